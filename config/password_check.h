// The warning about a network password that other users can read.
#ifndef TERNOX_CONFIG_PASSWORD_CHECK_H_
#define TERNOX_CONFIG_PASSWORD_CHECK_H_

// Logs a warning when the settings hold a NETWORK_PASSWORD and the configuration
// file it came from is readable by its group or others. The password itself is
// never part of the line.
void WarnIfPasswordReadable();

#endif  // TERNOX_CONFIG_PASSWORD_CHECK_H_
