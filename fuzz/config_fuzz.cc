// The configuration file and the line reader over arbitrary file contents.
#include <stdlib.h>

#include <string>
#include <vector>

#include "config/config_file.h"
#include "config/config_reader.h"
#include "config/settings.h"
#include "config/settings_table.h"
#include "core/command_line.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/targets.h"

// The loader writes nothing; what it gives must hold together.
int FuzzConfigFile(const uint8_t* data, size_t size) {
  unsetenv("ETC");
  ConfigName = ByteString(InMemoryFile(reinterpret_cast<const char*>(data), size));
  LoadedConfig loaded = ReadConfiguration(ConfigName);
  FUZZ_CHECK(loaded.settings.PORT.size() <= 255);
  FUZZ_CHECK(loaded.source_lines.size() == kSettingCount);
  for (const ConfigProblem& problem : loaded.problems) FUZZ_CHECK(problem.in_file);
  return 0;
}

// The lines a file holds by the line-end rules, computed the simple way.
static std::vector<std::string> ReferenceLines(const std::string& bytes) {
  std::vector<std::string> lines;
  std::string line;
  size_t i = 0;
  while (i < bytes.size()) {
    char c = bytes[i];
    if (c != '\r' && c != '\n') {
      if (line.size() < 255) line += c;
      ++i;
      continue;
    }
    bool pair = i + 1 < bytes.size() && (bytes[i + 1] == '\r' || bytes[i + 1] == '\n') &&
                bytes[i + 1] != c;
    i += pair ? 2 : 1;
    lines.push_back(line);
    line.clear();
  }
  if (!bytes.empty() && bytes.back() != '\r' && bytes.back() != '\n')
    lines.push_back(line);
  return lines;
}

// The first two bytes give a number of filler bytes put in front of the rest, so
// that short inputs reach the 65,536-byte buffer boundary.
int FuzzLineReader(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t filler = static_cast<size_t>(data[0]) << 8 | data[1];
  std::string bytes(filler, 'x');
  bytes.append(reinterpret_cast<const char*>(data + 2), size - 2);
  std::string path = InMemoryFile(bytes.data(), bytes.size());

  ConfigReader* reader = nullptr;
  FUZZ_CHECK(OpenConfigReader(&reader, ByteString(path)) == 0);
  std::vector<std::string> lines;
  ByteString line;
  int32_t code;
  while ((code = ReadConfigLine(reader, &line)) == 0) {
    lines.push_back(line.str());
    FUZZ_CHECK(lines.size() <= bytes.size());
  }
  FUZZ_CHECK(code == kConfigEndOfFile);
  FUZZ_CHECK(ReadConfigLine(reader, &line) == kConfigEndOfFile);
  FUZZ_CHECK(ConfigLineNumber(reader) == static_cast<int32_t>(lines.size()));
  CloseConfigReader(&reader);
  FUZZ_CHECK(lines == ReferenceLines(bytes));
  return 0;
}
