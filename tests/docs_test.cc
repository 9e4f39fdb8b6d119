// The documents hold to the program: every setting the loader knows is in the
// settings reference, the manual page and the shipped configuration, and the
// README's steps for driving the simulator by hand run as written.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/settings_table.h"
#include "config/tls_settings.h"
#include "tests/test_support.h"

namespace {

const std::filesystem::path kSource = TERNOX_SOURCE_DIR;

std::string SourceFile(const std::string& name) {
  return ReadWholeFile((kSource / name).string());
}

bool IsKeyByte(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// Whether `text` holds `key` as a word of its own (not as part of a longer key).
bool MentionsKey(const std::string& text, const std::string& key) {
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    bool starts = at == 0 || !IsKeyByte(text[at - 1]);
    size_t end = at + key.size();
    if (starts && (end == text.size() || !IsKeyByte(text[end]))) return true;
  }
  return false;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The keys of the rows of the settings table in a Markdown text: rows that begin
// with "| `KEY`".
std::set<std::string> TableKeys(const std::string& markdown) {
  std::set<std::string> keys;
  for (const std::string& line : Lines(markdown)) {
    if (line.rfind("| `", 0) != 0) continue;
    size_t end = line.find('`', 3);
    std::string key = line.substr(3, end - 3);
    bool all_key_bytes = !key.empty();
    for (char c : key) all_key_bytes = all_key_bytes && IsKeyByte(c);
    if (all_key_bytes) keys.insert(key);
  }
  return keys;
}

TEST(DocsTest, SettingsReferenceHasARowForEveryKeyAndNoOther) {
  std::string settings = SourceFile("docs/SETTINGS.md");
  ASSERT_FALSE(settings.empty());
  std::set<std::string> rows = TableKeys(settings);
  std::set<std::string> known;
  for (size_t i = 0; i < kSettingCount; ++i) known.insert(kSettingRows[i].key);
  for (const std::string& key : known) {
    EXPECT_EQ(rows.count(key), 1u) << key << " has no row in docs/SETTINGS.md";
  }
  // The environment's table has rows too; any other row must be a known key.
  for (const std::string& key : rows) {
    if (key.rfind("TERNOX_", 0) == 0 || key == "COMSPEC" || key == "ETC") continue;
    EXPECT_EQ(known.count(key), 1u) << key << " in docs/SETTINGS.md is no setting";
  }
}

TEST(DocsTest, ManualPageNamesEverySetting) {
  std::string manual = SourceFile("packaging/ternox.8.in");
  ASSERT_FALSE(manual.empty());
  for (size_t i = 0; i < kSettingCount; ++i) {
    EXPECT_TRUE(MentionsKey(manual, kSettingRows[i].key)) << kSettingRows[i].key;
  }
}

// The purge knows the TLS pair the daemon made by the line the daemon writes first.
TEST(DocsTest, PurgeKnowsTheMadeTlsPairByTheDaemonsMarker) {
  std::string postrm = SourceFile("packaging/postrm");
  EXPECT_NE(postrm.find(std::string("made=\"") + kMadeTlsMarker + "\""), std::string::npos)
      << postrm;
  for (const char* name : {kMadeTlsKeyName, kMadeTlsCertificateName}) {
    EXPECT_NE(postrm.find(name), std::string::npos) << name;
  }
}

TEST(DocsTest, ReadmeLinksEveryReferenceDocument) {
  std::string readme = SourceFile("README.md");
  ASSERT_FALSE(readme.empty());
  // It keeps its first two commands: the demonstration, then the tests.
  size_t demo = readme.find("    bash scripts/demo.sh");
  size_t tests = readme.find("    bash scripts/test.sh");
  EXPECT_NE(demo, std::string::npos);
  EXPECT_LT(demo, tests);
  EXPECT_EQ(readme.find("\n    ", 0), readme.find("\n    bash scripts/demo.sh"));
  for (const char* document : {"docs/SETTINGS.md", "docs/NETWORK.md", "docs/SECURITY.md",
                               "docs/BENCHMARKS.md", "docs/DEVELOPING.md"}) {
    EXPECT_NE(readme.find(std::string("](") + document + ")"), std::string::npos)
        << document << " is not linked from the README";
    EXPECT_TRUE(std::filesystem::is_regular_file(kSource / document)) << document;
  }
}

// `-t` on a file: each setting's shown value and source, by key.
std::map<std::string, std::pair<std::string, std::string>> CheckedSettings(
    const std::string& file, ScopedTempDir* dir) {
  ChildOptions options;
  options.environment["TERNOX_RUNTIME_DIR"] = dir->File("run");
  options.unset.push_back("ETC");
  std::string output;
  (void)RunToEnd({TernoxBinary(), "-t", file}, &output, options);
  std::map<std::string, std::pair<std::string, std::string>> shown;
  for (std::string line : Lines(output)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("   ", 0) != 0) continue;
    size_t equals = line.find(" = ");
    size_t source = line.rfind("   (");
    if (equals == std::string::npos || source == std::string::npos || source < equals)
      continue;
    shown[line.substr(3, equals - 3)] = {line.substr(equals + 3, source - equals - 3),
                                         line.substr(source + 4)};
  }
  return shown;
}

// The shipped configuration shows every key of the settings table, each with its
// default, as the loader reads it.
TEST(DocsTest, ShippedConfigurationShowsEveryKeyWithItsDefault) {
  ScopedTempDir dir;
  std::string shipped = (kSource / "packaging" / "TERNOX.CFG").string();
  // Copied beside an empty one, so that both have the same directory (the users
  // file's default is beside the configuration).
  WriteWholeFile(dir.File("shipped.cfg"), ReadWholeFile(shipped));
  WriteWholeFile(dir.File("empty.cfg"), "");
  auto from_file = CheckedSettings(dir.File("shipped.cfg"), &dir);
  auto defaults = CheckedSettings(dir.File("empty.cfg"), &dir);
  for (size_t i = 0; i < kSettingCount; ++i) {
    std::string key = kSettingRows[i].key;
    ASSERT_EQ(from_file.count(key), 1u) << key << " is not shown by -t";
    EXPECT_NE(from_file[key].second.find("shipped.cfg:"), std::string::npos)
        << key << " is not in packaging/TERNOX.CFG";
    // The shipped file names the installed log, where a build from the source tree
    // has its own beside the program.
    if (key == "LOG_NAME") continue;
    EXPECT_EQ(from_file[key].first, defaults[key].first)
        << key << " is not shown with its default in packaging/TERNOX.CFG";
  }
}

// The indented blocks of the README's section `heading`, each as one text.
std::vector<std::string> SectionBlocks(const std::string& readme, const std::string& heading) {
  std::vector<std::string> blocks;
  bool inside = false;
  std::string block;
  for (const std::string& line : Lines(readme)) {
    if (line.rfind("#", 0) == 0) {
      if (inside) break;
      inside = line == heading;
      continue;
    }
    if (!inside) continue;
    if (line.rfind("    ", 0) == 0) {
      block += line.substr(4) + "\n";
    } else if (!block.empty() && !line.empty()) {
      blocks.push_back(block);
      block.clear();
    }
  }
  if (!block.empty()) blocks.push_back(block);
  return blocks;
}

// The README's steps, as a newcomer types them in a fresh clone: the simulator in
// one terminal, the daemon in a second, then a mains failure typed into the
// simulator, which ends in the (harmless) power-off. Only the build's directory is
// put where this build has it.
TEST(DocsTest, ReadmeStepsForTheSimulatorRunAsWritten) {
  std::vector<std::string> blocks =
      SectionBlocks(SourceFile("README.md"), "### Driving the simulator by hand");
  ASSERT_EQ(blocks.size(), 3u);
  std::string build = TernoxBinary().substr(0, TernoxBinary().rfind('/') + 1);
  for (std::string& block : blocks) {
    for (size_t at = block.find("build/"); at != std::string::npos;
         at = block.find("build/", at + build.size())) {
      block.replace(at, 6, build);
    }
  }
  ScopedTempDir dir;
  ChildOptions options;
  options.pipe_stdin = true;
  options.environment["TMPDIR"] = dir.path();  // where mktemp -d makes R
  options.environment["TERNOX_RUNTIME_DIR"] = dir.File("unused-run");
  ChildProcess simulator({"/bin/bash", "-c", blocks[0]}, options);
  std::string private_dir = simulator.ReadLine();
  ASSERT_EQ(private_dir.rfind(dir.path() + "/", 0), 0u) << private_dir;
  ASSERT_TRUE(WaitUntil([&] { return FileExists(private_dir + "/ttyUPS"); }));

  ChildOptions second;
  second.environment["R"] = private_dir;
  second.environment["TERNOX_RUNTIME_DIR"] = dir.File("unused-run");
  ChildProcess daemon({"/bin/bash", "-c", blocks[1]}, second);
  std::string log = private_dir + "/TERNOX.LOG";
  auto logged = [&](const std::string& text) {
    return ReadWholeFile(log).find(text) != std::string::npos;
  };
  ASSERT_TRUE(WaitUntil([&] { return logged("Communication established"); }))
      << ReadWholeFile(log);
  // The README's own harmless commands are in force: the runtime directory is R's.
  EXPECT_TRUE(WaitUntil([&] { return FileExists(private_dir + "/run"); }));
  EXPECT_FALSE(FileExists(dir.File("unused-run")));
  simulator.Send(blocks[2]);
  ASSERT_TRUE(WaitUntil([&] { return logged("UPS on battery"); })) << ReadWholeFile(log);
  ASSERT_TRUE(WaitUntil([&] { return logged("System shutdown"); }, std::chrono::seconds(30)))
      << ReadWholeFile(log);
  std::string console;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (console.find("would power off") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::string line = daemon.ReadLine(std::chrono::seconds(1));
    if (!line.empty()) console += line + "\n";
  }
  EXPECT_NE(console.find("hook: mains power is gone"), std::string::npos) << console;
  EXPECT_NE(console.find("would power off"), std::string::npos) << console;
}

}  // namespace
