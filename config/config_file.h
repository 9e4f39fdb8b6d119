// The configuration file: its search, its KEY = value syntax and its messages.
#ifndef TERNOX_CONFIG_CONFIG_FILE_H_
#define TERNOX_CONFIG_CONFIG_FILE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/byte_string.h"
#include "config/config_reader.h"
#include "config/config_words.h"
#include "config/settings.h"

// After this many failed reads in a row the file is given up.
constexpr int kMostFailedReads = 3;

struct ConfigProblem {
  int32_t line;      // line of the configuration file it concerns; 0 for none
  bool in_file;      // the file's text is at fault (not the machine around it)
  std::string text;  // what is wrong, and what the daemon does about it
};

// What reading a configuration gives.
struct LoadedConfig {
  SettingsRecord settings;
  ByteString file;  // the file the settings came from; empty: none, the defaults
  // For each row of kSettingRows, the line that set it last; 0: its default.
  std::vector<int32_t> source_lines;
  // The loader's console messages ("Cannot open config file ...", " <!!!> Config
  // error in line N", "Config file not found. Using default settings."), in order,
  // without line ends.
  std::vector<std::string> console;
  // What is wrong with the file's text (every one in_file), by line.
  std::vector<ConfigProblem> problems;
  // The places the file was looked for, in order (ConfigFilePlaces).
  std::vector<ByteString> searched;
};

// Where a configuration is looked for, in order: `config_name` (when not empty),
// TERNOX.CFG in the program's directory, in $ETC, and the installed place.
std::vector<ByteString> ConfigFilePlaces(const ByteString& config_name);

// Defaults, then the first file found of ConfigFilePlaces(config_name). Writes nothing and
// changes nothing but what it returns, so that any thread may call it, with or
// without DaemonMutex.
LoadedConfig ReadConfiguration(const ByteString& config_name);

// Puts `loaded` in force: Settings and ConfigFilePath. Main thread before any other
// thread exists, or with DaemonMutex held.
void ApplyConfiguration(const LoadedConfig& loaded);

// The start-up's step: ReadConfiguration of `config_name`, each of its console
// messages handed to `pass_message` (the daemon's never waits for the console: a
// full pipe or a stopped terminal must not hold the start), and the result put in
// force. Main thread, before any other thread exists.
LoadedConfig LoadSettings(const ByteString& config_name,
                          void (*pass_message)(const std::string& message));

// 0 with the next entry's normalised key and value; 254 a line without separator;
// 255 end of file; else a read error code. `*line` (when given) is the line the
// entry stands on, as read.
int32_t NextConfigEntry(ConfigReader* reader, ByteString* key, ByteString* value,
                        ByteString* line = nullptr);

// " <!!!> Config error in line N", the loader's message for a line it rejects.
std::string ConfigErrorText(int32_t line_number);

#endif  // TERNOX_CONFIG_CONFIG_FILE_H_
