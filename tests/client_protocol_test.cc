// Request words and reply lines of the protocol, as the secondary reads them.
#include "net/client_protocol.h"

#include <string>

#include "gtest/gtest.h"

namespace {

TEST(ClientProtocolTest, RequestWordsAreQuotedOnlyWhenNeeded) {
  EXPECT_EQ(RequestWord("mon"), "mon");
  // An empty word still needs its quotes, or it would vanish from the request line.
  EXPECT_EQ(RequestWord(""), "\"\"");
  EXPECT_EQ(RequestWord("a b"), "\"a b\"");
  // Inside the quotes, a quote and a backslash each get a backslash in front.
  EXPECT_EQ(RequestWord("x\"y\\z"), "\"x\\\"y\\\\z\"");
}

TEST(ClientProtocolTest, ReplyLines) {
  std::string value = "unchanged";
  EXPECT_TRUE(
      ReadVariableReply("VAR ups ups.status \"OB LB\"", "ups", "ups.status", &value));
  EXPECT_EQ(value, "OB LB");
  // UPS and variable names match in any case, but "var" for VAR is refused below; the escapes are
  // undone.
  EXPECT_TRUE(ReadVariableReply("VAR UPS Ups.Status \"a \\\"q\\\" \\\\\"", "ups",
                                "ups.status", &value));
  EXPECT_EQ(value, "a \"q\" \\");
  for (const char* bad :
       {"VAR other ups.status \"OL\"", "VAR ups battery.charge \"OL\"",
        "VAR ups ups.status OL", "VAR ups ups.status \"OL", "VAR ups ups.status \"OL\" x",
        "VAR ups ups.status", "var ups ups.status \"OL\"", " VAR ups ups.status \"OL\"",
        "ERR DATA-STALE", ""}) {
    // A refused reply must leave the caller's value alone, so it is reset before each try.
    value = "unchanged";
    EXPECT_FALSE(ReadVariableReply(bad, "ups", "ups.status", &value)) << bad;
    EXPECT_EQ(value, "unchanged") << bad;
  }

  std::string reason;
  EXPECT_TRUE(IsErrorReply("ERR ACCESS-DENIED", &reason));
  EXPECT_EQ(reason, "ACCESS-DENIED");
  EXPECT_TRUE(IsErrorReply("ERR DATA-STALE extra words", &reason));
  EXPECT_EQ(reason, "DATA-STALE");
  // With no word after ERR, a fixed text stands in for the reason.
  EXPECT_TRUE(IsErrorReply("ERR", &reason));
  EXPECT_EQ(reason, "unknown reason");
  // A reason is cut to 40 characters.
  EXPECT_TRUE(IsErrorReply("ERR " + std::string(100, 'X'), &reason));
  EXPECT_EQ(reason, std::string(40, 'X'));
  EXPECT_FALSE(IsErrorReply("ERROR", &reason));
  EXPECT_FALSE(IsErrorReply("OK", &reason));

  EXPECT_TRUE(IsOkReply("OK"));
  EXPECT_TRUE(IsOkReply("OK Goodbye"));
  EXPECT_FALSE(IsOkReply("OKAY"));
  EXPECT_FALSE(IsOkReply("ok"));

  // Words are split at blanks, so a double blank does no harm and "OBLB" does not hold LB.
  EXPECT_TRUE(HasStatusWord("OB  LB", "LB"));
  EXPECT_FALSE(HasStatusWord("OBLB", "LB"));
  EXPECT_FALSE(HasStatusWord("", "OL"));
}

}  // namespace
