/*
 * Checks that a ByteString holds up to 255 bytes and drops the rest, and that a NUL counts as
 * content.
 */
#include "base/byte_string.h"

#include <string>

#include "gtest/gtest.h"

TEST(ByteStringTest, KeepsFirst255BytesOfAnythingLonger) {
  std::string long_text(300, 'x');
  long_text[254] = 'y';
  ByteString built(long_text);
  EXPECT_EQ(built.size(), 255u);
  EXPECT_EQ(built.back(), 'y');

  ByteString appended(std::string(250, 'a'));
  // Room for five more: "bcdef" fits, "gh" and the later 'z' are dropped.
  appended += "bcdefgh";
  EXPECT_EQ(appended.view(), std::string(250, 'a') + "bcdef");
  appended += 'z';
  EXPECT_EQ(appended.size(), 255u);
  EXPECT_EQ(appended.back(), 'f');
}

TEST(ByteStringTest, HoldsAnyByteAndComparesWhole) {
  ByteString text(std::string("a\0b", 3));
  EXPECT_EQ(text.size(), 3u);
  EXPECT_EQ(text.CString(), "a");
  EXPECT_FALSE(ByteString("40") == "4");
  EXPECT_FALSE(ByteString("08x") == "08");
  EXPECT_TRUE(ByteString("OK") == "OK");
  ByteString cut("abcdef");
  cut.Truncate(3);
  // Truncating beyond the size leaves the text alone.
  cut.Truncate(10);
  EXPECT_EQ(cut, "abc");
}
