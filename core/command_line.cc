// Splitting and reading the command line, and the usage text.
#include "core/command_line.h"

#include <string_view>

#include "platform/platform.h"

// Turns argv into a command code and a configuration file name, held in these two globals.
// ParseCommandLine runs the steps in order: SplitCommandLine drops empty parameters,
// ReadParameters sorts the rest into words and a file name, and the outcome is either kept or ends
// the process in one of the Show functions. ReadParameters itself touches no globals and prints
// nothing.
uint8_t CommandCode = kCommandNone;
ByteString ConfigName;

// Lies apart from the 0, 1 and 2 that the usage text gives for -check, so a script can tell a bad
// command line from an answer.
static constexpr int kExitUsage = 255;

static constexpr char kUsageText[] =
    "Ternox " TERNOX_VERSION "\r\n\r\n"  // kBanner
    "Usage:    TERNOX [command] [config_name]\r\n\r\n"
    "Commands:\r\n"
    "   -check      Check TERNOX and UPS presence\r\n"
    "               rc=0 - ok, rc=1 - no TERNOX, rc=2 - no UPS\r\n"
    "   -shutdown   ShutDown OS\r\n"
    "   -down       ShutDown OS and UPS\r\n"
    "   -reboot     ShutDown OS and reboot PC\r\n\r\n"
    "Run without command for daemon mode.\r\n";

std::vector<ByteString> SplitCommandLine(int argc, const char* const* argv) {
  std::vector<ByteString> arguments;
  // Entry 0 is filled even when argv is empty, because ReadParameters takes one off the size to
  // count the parameters.
  arguments.push_back(ByteString(argc > 0 && argv[0] != nullptr ? argv[0] : ""));
  for (int i = 1; i < argc; ++i) {
    ByteString parameter(argv[i]);
    if (!parameter.empty()) arguments.push_back(parameter);
  }
  return arguments;
}

// The parameter as a command word: ASCII upper case, a leading "/" read as "-".
static ByteString CommandWordOf(const ByteString& parameter) {
  // Only the copy is changed. "/down" becomes "-DOWN" and matches, while "/etc/ups.cfg" becomes
  // "-ETC/UPS.CFG", matches no word, and is then taken as a file name from the untouched
  // parameter.
  ByteString word;
  for (size_t i = 0; i < parameter.size(); ++i) {
    char c = parameter[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (i == 0 && c == '/') c = '-';
    word += c;
  }
  return word;
}

bool ReadParameters(const std::vector<ByteString>& arguments, uint8_t* code,
                    ByteString* config_name, ByteString* unknown_option) {
  config_name->clear();
  *code = kCommandNone;
  size_t count = arguments.size() - 1;
  // One command word and one file name are the most that can be meant.
  if (count > 2) return false;
  uint8_t command = kCommandNone;
  // -t, -rehearse, --help and --version stand alone: beside a command word the
  // command line is ambiguous (is "-t -shutdown" a check or a shutdown?).
  uint8_t standalone = kCommandNone;
  for (size_t i = 1; i <= count; ++i) {
    ByteString word = CommandWordOf(arguments[i]);
    if (word == "-CHECK") {
      command = kCommandCheck;
    } else if (word == "-DOWN") {
      command = kCommandDown;
    } else if (word == "-SHUTDOWN") {
      command = kCommandShutdown;
    } else if (word == "-REBOOT") {
      command = kCommandReboot;
    } else if (word == "-T" || word == "-REHEARSE" || word == "--HELP" ||
               word == "--VERSION") {
      // A second standalone word is refused even when it repeats the first, as in "-t -t".
      if (standalone != kCommandNone) return false;
      standalone = word == "-T"          ? kCommandTestConfig
                   : word == "-REHEARSE" ? kCommandRehearse
                   : word == "--HELP"    ? kCommandHelp
                                         : kCommandVersion;
    } else if (word == "-?" || word == "-H") {
      // These ask for the usage text, so unknown_option stays empty and no error line precedes it;
      // unlike --help, they end with exit code 255.
      return false;
    } else if (arguments[i][0] == '-') {
      // A mistyped option must never start a daemon on the defaults.
      if (unknown_option != nullptr) *unknown_option = arguments[i];
      return false;
    } else if (config_name->empty()) {
      *config_name = arguments[i];  // Linux paths keep their case and their "/".
    } else {
      return false;
    }
  }
  // Tested after the loop, so the order of the words makes no difference. A file name beside
  // either kind is fine: "-t my.cfg" gives kCommandTestConfig and "my.cfg".
  if (standalone != kCommandNone && command != kCommandNone) return false;
  *code = standalone != kCommandNone ? standalone : command;
  return true;
}

void ParseCommandLine(int argc, const char* const* argv) {
  ByteString unknown_option;
  if (!ReadParameters(SplitCommandLine(argc, argv), &CommandCode, &ConfigName,
                      &unknown_option)) {
    if (!unknown_option.empty()) {
      WriteStandardErrorIgnoringErrors("ternox: unknown option \"" +
                                       unknown_option.str() + "\"\n");
    }
    // Does not return, so the lines below see only a command line that was read in full.
    ShowUsage();
  }
  if (CommandCode == kCommandHelp) ShowHelp();
  if (CommandCode == kCommandVersion) ShowVersion();
}

void ShowUsage() {
  // The size is given without the array's closing NUL, which would otherwise be written too.
  WriteConsole(std::string_view(kUsageText, sizeof kUsageText - 1));
  ExitProcess(kExitUsage);
}

void ShowHelp() {
  WriteConsole(std::string_view(kUsageText, sizeof kUsageText - 1));
  WriteConsole(
      "\r\n"
      "Linux additions:\r\n"
      "   -t          Check the configuration: every setting, where it came\r\n"
      "               from, and every problem; rc=0 - ok, rc=1 - problems\r\n"
      "   -rehearse   Rehearse a power failure on the configuration with a\r\n"
      "               simulated UPS; never shuts down; rc=0 - all went as\r\n"
      "               configured, rc=1 - problems\r\n"
      "   --help      This text (rc=0); --version: the version (rc=0)\r\n"
      "-t, -rehearse, --help and --version stand alone, without a command word.\r\n"
      "A file name beginning with \"-\" is given as ./-name.\r\n");
  ExitProcess(0);
}

void ShowVersion() {
  WriteConsole("ternox " TERNOX_VERSION "\r\n");
  ExitProcess(0);
}
