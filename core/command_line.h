// The command line: command word and configuration file name.
#ifndef TERNOX_CORE_COMMAND_LINE_H_
#define TERNOX_CORE_COMMAND_LINE_H_

#include <cstdint>
#include <vector>

#include "base/byte_string.h"
#include "base/version.h"

// 0 none (daemon), 1 check, 2 down, 3 shutdown, 4 reboot. Values 2 to 4 are also
// control-queue requests and ShutdownSystem codes. Set once, on the main thread.
enum : uint8_t {
  kCommandNone = 0,
  kCommandCheck = 1,
  kCommandDown = 2,
  kCommandShutdown = 3,
  kCommandReboot = 4,
  // Linux additions, handled before any request is made of a daemon.
  kCommandTestConfig = 5,  // -t: check the configuration and report
  kCommandHelp = 6,        // --help: usage text, exit code 0
  kCommandVersion = 7,     // --version
  // Rehearses a power failure on the configuration; never a request value.
  kCommandRehearse = 8,
};
extern uint8_t CommandCode;
// The configuration file named on the command line, as given; empty if none.
extern ByteString ConfigName;

// Entry 0 is the program name, then the parameters: one per non-empty argv
// element, each cut at 255 bytes.
std::vector<ByteString> SplitCommandLine(int argc, const char* const* argv);

// Reads the parameters of `arguments` into `*code` and `*config_name`. Returns
// false when the command line cannot be used and the usage text is due; when that
// is for a parameter that begins with "-" and is no command word, it is put in
// `*unknown_option` (when given) as it was typed.
bool ReadParameters(const std::vector<ByteString>& arguments, uint8_t* code,
                    ByteString* config_name, ByteString* unknown_option = nullptr);

// Sets CommandCode and ConfigName, or shows the usage text (exit 255), after naming
// an unknown option on standard error.
void ParseCommandLine(int argc, const char* const* argv);

// The usage text on standard output, then exit code 255.
[[noreturn]] void ShowUsage();
// --help: the usage text, then exit code 0. --version: "ternox " and the version,
// exit code 0.
[[noreturn]] void ShowHelp();
[[noreturn]] void ShowVersion();

#endif  // TERNOX_CORE_COMMAND_LINE_H_
