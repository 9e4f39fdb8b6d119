// The daemon's claim on the runtime directory, and making itself known there.
#ifndef TERNOX_CORE_INSTANCE_H_
#define TERNOX_CORE_INSTANCE_H_

// Start-up, before the start line: takes the runtime directory's lock. False only
// when another daemon holds it (then this one must not run); a directory that
// cannot be used lets the daemon run unmarked, told by PublishInstance.
bool ClaimInstance();

// Start-up, once the port is open: creates the control queue, then the instance
// marker, and logs one line for each that cannot be made and what that means.
void PublishInstance();

#endif  // TERNOX_CORE_INSTANCE_H_
