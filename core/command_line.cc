// Splitting and reading the command line, and the usage text.
#include "core/command_line.h"

#include <string_view>

#include "platform/platform.h"

uint8_t CommandCode = kCommandNone;
ByteString ConfigName;

static constexpr int kExitUsage = 255;

static constexpr char kUsageText[] =
    "Ternox 1.4\r\n\r\n"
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
  arguments.push_back(ByteString(argc > 0 && argv[0] != nullptr ? argv[0] : ""));
  for (int i = 1; i < argc; ++i) {
    ByteString parameter(argv[i]);
    if (!parameter.empty()) arguments.push_back(parameter);
  }
  return arguments;
}

// The parameter as a command word: ASCII upper case, a leading "/" read as "-".
static ByteString CommandWordOf(const ByteString& parameter) {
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
                    ByteString* config_name) {
  config_name->clear();
  *code = kCommandNone;
  size_t count = arguments.size() - 1;
  if (count > 2) return false;
  bool rehearse = false;
  for (size_t i = 1; i <= count; ++i) {
    ByteString word = CommandWordOf(arguments[i]);
    if (word == "-REHEARSE") {
      rehearse = true;
    } else if (word == "-CHECK") {
      *code = kCommandCheck;
    } else if (word == "-DOWN") {
      *code = kCommandDown;
    } else if (word == "-SHUTDOWN") {
      *code = kCommandShutdown;
    } else if (word == "-REBOOT") {
      *code = kCommandReboot;
    } else if (word == "-T") {
      *code = kCommandTestConfig;
    } else if (word == "-?" || word == "-H") {
      return false;
    } else if (word == "--HELP" || word == "--VERSION") {
      *code = word == "--HELP" ? kCommandHelp : kCommandVersion;
      return true;  // Answered at once, like "-?": what follows is not looked at.
    } else if (arguments[i][0] == '-') {
      return false;  // A mistyped option must never start a daemon on the defaults.
    } else if (config_name->empty()) {
      *config_name = arguments[i];  // Linux paths keep their case and their "/".
    } else {
      return false;
    }
  }
  // Whatever word comes with it, a rehearsal never turns into a real shutdown.
  if (rehearse) *code = kCommandRehearse;
  return true;
}

void ParseCommandLine(int argc, const char* const* argv) {
  if (!ReadParameters(SplitCommandLine(argc, argv), &CommandCode, &ConfigName)) {
    ShowUsage();
  }
  if (CommandCode == kCommandHelp) ShowHelp();
  if (CommandCode == kCommandVersion) ShowVersion();
}

void ShowUsage() {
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
      "   --help      This text (rc=0); --version: the version (rc=0)\r\n"
      "A file name beginning with \"-\" is given as ./-name.\r\n");
  ExitProcess(0);
}

void ShowVersion() {
  WriteConsole("ternox 1.4\r\n");
  ExitProcess(0);
}
