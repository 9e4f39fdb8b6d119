// The README and the manual page describe every setting the loader knows.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "config/settings_table.h"
#include "tests/test_support.h"

namespace {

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

TEST(DocsTest, EverySettingIsDescribedInTheReadmeAndTheManualPage) {
  std::filesystem::path source = TERNOX_SOURCE_DIR;
  std::string readme = ReadWholeFile((source / "README.md").string());
  std::string manual = ReadWholeFile((source / "packaging" / "ternox.8.in").string());
  ASSERT_FALSE(readme.empty());
  ASSERT_FALSE(manual.empty());
  for (size_t i = 0; i < kSettingCount; ++i) {
    std::string key = kSettingRows[i].key;
    EXPECT_NE(readme.find("`" + key + "`"), std::string::npos) << key << " in README.md";
    EXPECT_TRUE(MentionsKey(manual, key)) << key << " in ternox.8.in";
  }
}

}  // namespace
