// Bad input and hostile clients against the real daemon's server: clear answers,
// bounded resources, and the monitor loop on time throughout.
#include <sys/resource.h>

#include <memory>
#include <string>
#include <vector>

#include "log/log_texts.h"
#include "tests/net_fixture.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class NetAttackTest : public NetTest {
 protected:
  // The monitor loop polls on time: three polls take about 4.5 s.
  void ExpectPollingOnTime() {
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitForPolls('Q', 3));
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(5500));
  }
  // A power event is logged and served at once, attack or not.
  void ExpectPowerEventServed() {
    ups_.Do("status 10");
    ASSERT_TRUE(WaitForLog(kLogOnBattery, 1, seconds(4)));
    NetClient client(port_);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.Request("GET VAR ups ups.status"), "VAR ups ups.status \"OB\"");
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(500));
  }
};

TEST_F(NetAttackTest, BadLinesGetClearAnswersOnOneConnection) {
  ConfigureServer();
  StartServing();
  static const struct {
    std::string line;
    std::string reply;
  } kCases[] = {
      {"GET VAR ups ups.status\r", "VAR ups ups.status \"OL\""},
      {"   ", "ERR UNKNOWN-COMMAND"},
      {std::string("\0\0\0", 3), "ERR UNKNOWN-COMMAND"},
      {"\x80\xfe\xff GET", "ERR UNKNOWN-COMMAND"},
      {"GET VAR ups ups.status\x01", "ERR VAR-NOT-SUPPORTED"},
      {"GET VAR", "ERR INVALID-ARGUMENT"},
      {"GET VAR ups ups.status extra", "ERR INVALID-ARGUMENT"},
      {"GET VAR ups \"ups.status", "ERR INVALID-ARGUMENT"},
      {"GET VAR ups \"ups.status\"x", "ERR INVALID-ARGUMENT"},
      {"GET VAR \"ups\" \"ups.status\"", "VAR ups ups.status \"OL\""},
      {"LIST VAR " + std::string(1000, 'u'), "ERR UNKNOWN-UPS"},
      {"USERNAME " + std::string(1014, 'n'), "OK"},
      {"PASSWORD two words", "ERR INVALID-ARGUMENT"},
      {"PASSWORD \"two words\"", "OK"},
      {"LOGIN ups", "ERR ACCESS-DENIED"},
      {"FSD ups", "ERR ACCESS-DENIED"},
      {"", "ERR UNKNOWN-COMMAND"},
      {"a b c d e f g h i j", "ERR UNKNOWN-COMMAND"},
      {"LIST a b c d e f g h i j", "ERR INVALID-ARGUMENT"},
      {"NETVER", "1.3"},
  };
  NetClient client(port_);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    ASSERT_TRUE(client.Send(c.line + "\n"));
    EXPECT_EQ(client.ReadLine(), c.reply);
  }
  // A line of 1024 bytes is served; one byte more is answered and closed.
  std::string longest = "GET VAR ups ups.status" + std::string(1024 - 22, ' ');
  EXPECT_EQ(client.Request(longest), "VAR ups ups.status \"OL\"");
  EXPECT_EQ(client.Request(longest + " "), "ERR INVALID-ARGUMENT");
  EXPECT_TRUE(client.WaitForClose());
}

// Many clients, each with a request line sent in pieces, the pieces of all of them
// interleaved: each connection's line is its own, however the server holds it.
TEST_F(NetAttackTest, LinesSentInPiecesStayTheirConnectionsOwn) {
  ConfigureServer();
  StartServing();
  static const char* const kVariables[] = {"ups.status",     "device.type",
                                           "driver.name",    "driver.version",
                                           "ups.timer.shutdown", "driver.parameter.port"};
  constexpr size_t kClients = 60;
  std::vector<std::unique_ptr<NetClient>> clients;
  std::vector<std::string> lines, expected;
  for (size_t i = 0; i < kClients; ++i) {
    std::string source = "127.0.5." + std::to_string(2 + i % 4);
    clients.push_back(std::make_unique<NetClient>(port_, true, source.c_str()));
    std::string variable = kVariables[i % std::size(kVariables)];
    lines.push_back("GET VAR ups " + variable + "\n");
    std::string reply = NetClient(port_).Request("GET VAR ups " + variable);
    ASSERT_EQ(reply.rfind("VAR ups " + variable + " ", 0), 0u) << reply;
    expected.push_back(reply);
  }
  // Cut at a place of its own for each: the first piece of every one, then the rest
  // with a whole second line and the start of a third, then the end of the third.
  for (size_t i = 0; i < kClients; ++i)
    ASSERT_TRUE(clients[i]->Send(lines[i].substr(0, 3 + i % 15)));
  for (size_t i = 0; i < kClients; ++i)
    ASSERT_TRUE(clients[i]->Send(lines[i].substr(3 + i % 15) + lines[i] +
                                 lines[i].substr(0, 5 + i % 12)));
  for (size_t i = 0; i < kClients; ++i) {
    EXPECT_EQ(clients[i]->ReadLine(), expected[i]) << i;
    EXPECT_EQ(clients[i]->ReadLine(), expected[i]) << i;
  }
  for (size_t i = 0; i < kClients; ++i)
    ASSERT_TRUE(clients[i]->Send(lines[i].substr(5 + i % 12)));
  for (size_t i = 0; i < kClients; ++i) EXPECT_EQ(clients[i]->ReadLine(), expected[i]) << i;
}

TEST_F(NetAttackTest, MegabyteLineIsAnsweredAndClosed) {
  ConfigureServer();
  StartServing();
  NetClient client(port_);
  client.Send(std::string(1 << 20, 'A') + "\n");  // the server may close before the end
  EXPECT_EQ(client.ReadLine(), "ERR INVALID-ARGUMENT");
  EXPECT_TRUE(client.WaitForClose());
  EXPECT_EQ(NetClient(port_).Request("NETVER"), "1.3");
}

TEST_F(NetAttackTest, ThousandConnectionsAtOnceGet256Served) {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 1100) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &files);
  }
  if (files.rlim_cur < 1100) GTEST_SKIP() << "needs 1100 descriptors";
  ConfigureServer("MAX_CONNECTIONS = 256\n");
  StartServing();
  // From 40 addresses, 25 each: fewer than an address may hold without a login.
  std::vector<std::string> sources;
  for (int i = 0; i < 40; ++i) sources.push_back("127.0.1." + std::to_string(i + 1));
  std::vector<std::unique_ptr<NetClient>> clients;
  for (int i = 0; i < 1000; ++i) {
    clients.push_back(std::make_unique<NetClient>(port_, false, sources[i % 40].c_str()));
  }
  // Every connection is either served or closed, none is left waiting: each
  // newcomer took the place of the oldest.
  size_t served = 0;
  size_t closed = 0;
  for (auto& client : clients) {
    pollfd writable{client->fd(), POLLOUT, 0};
    ASSERT_EQ(poll(&writable, 1, 5000), 1);
    client->Send("NETVER\n");
  }
  for (auto& client : clients) {
    std::string reply = client->ReadLine(seconds(5));
    if (reply == "1.3") {
      ++served;
    } else if (client->closed()) {
      ++closed;
    }
  }
  EXPECT_EQ(served, 256u);
  EXPECT_EQ(closed, 744u);
  ExpectPollingOnTime();
  // One more comes in, and one of the served ones makes room for it.
  EXPECT_EQ(NetClient(port_).Request("NETVER"), "1.3");
  auto closed_now = [&] {
    size_t count = 0;
    for (auto& client : clients) count += client->WaitForClose(milliseconds(0));
    return count;
  };
  EXPECT_TRUE(WaitUntil([&] { return closed_now() >= 745; }, seconds(5)));
  EXPECT_EQ(closed_now(), 745u);
  ExpectPowerEventServed();
}

TEST_F(NetAttackTest, StalledAndNonReadingClientsHarmNobody) {
  ConfigureServer();
  StartServing();
  NetClient stalled(port_);
  ASSERT_TRUE(stalled.Send("GET VAR ups ups.st"));  // and never the rest

  // A client that sends and sends and never reads its replies.
  NetClient greedy(port_);
  int small = 4096;
  setsockopt(greedy.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string burst;
  for (int i = 0; i < 2000; ++i) burst += "GET VAR ups ups.status\n";
  auto start = std::chrono::steady_clock::now();
  bool cut_off = false;
  while (!cut_off && std::chrono::steady_clock::now() - start < seconds(20)) {
    pollfd writable{greedy.fd(), POLLOUT, 0};
    if (poll(&writable, 1, 100) != 1) continue;
    cut_off =
        send(greedy.fd(), burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
        errno != EAGAIN;
  }
  EXPECT_TRUE(cut_off) << "a client that never reads must be closed";

  NetClient polite(port_);
  auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(polite.Request("GET VAR ups ups.status"), "VAR ups ups.status \"OL\"");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, milliseconds(500));
  ExpectPollingOnTime();
  ExpectPowerEventServed();
  // The half line is still waiting for its end, which is answered as usual.
  EXPECT_FALSE(stalled.WaitForClose(milliseconds(10)));
  EXPECT_EQ(stalled.Request("atus"), "VAR ups ups.status \"OB\"");
}

TEST_F(NetAttackTest, WrongPasswordsSlowTheirAddressOnly) {
  ConfigureServer();
  StartServing();
  using Clock = std::chrono::steady_clock;
  // Each login on a connection of its own, as a guesser must: a password is set
  // once per connection. The time it took in `*took`.
  auto login = [&](const char* source, const std::string& password,
                   Clock::duration* took) {
    NetClient client(port_, true, source);
    EXPECT_EQ(client.Request("USERNAME mon"), "OK");
    EXPECT_EQ(client.Request("PASSWORD " + password), "OK");
    auto start = Clock::now();
    EXPECT_TRUE(client.Send("LOGIN ups\n"));
    std::string reply = client.ReadLine(seconds(10));
    *took = Clock::now() - start;
    return reply;
  };
  // No wait after the first refusal, then 1 s, 2 s, 4 s, 8 s.
  static const milliseconds kLeastWaits[] = {milliseconds(0),    milliseconds(0),
                                             milliseconds(900),  milliseconds(1900),
                                             milliseconds(3900), milliseconds(7900)};
  Clock::duration took{};
  for (milliseconds least : kLeastWaits) {
    SCOPED_TRACE(least.count());
    ASSERT_EQ(login("127.0.0.2", "guess", &took), "ERR ACCESS-DENIED");
    EXPECT_GE(took, least);
    EXPECT_LT(took, least + milliseconds(1500));
  }
  // The seventh waits; meanwhile another address logs in at once, and the guessing
  // address's other requests are answered at once.
  NetClient seventh(port_, true, "127.0.0.2");
  ASSERT_EQ(seventh.Request("USERNAME mon"), "OK");
  ASSERT_EQ(seventh.Request("PASSWORD monpass"), "OK");
  auto asked = Clock::now();
  ASSERT_TRUE(seventh.Send("LOGIN ups\nGET NUMLOGINS ups\n"));
  EXPECT_EQ(seventh.ReadLine(milliseconds(100)), "");
  EXPECT_EQ(login("127.0.0.1", "monpass", &took), "OK");
  EXPECT_LT(took, milliseconds(500));
  NetClient reader(port_, true, "127.0.0.2");
  auto read_at = Clock::now();
  EXPECT_EQ(reader.Request("GET VAR ups ups.status"), "VAR ups ups.status \"OL\"");
  EXPECT_LT(Clock::now() - read_at, milliseconds(500));
  ExpectPollingOnTime();
  EXPECT_EQ(seventh.ReadLine(seconds(10)), "OK");
  EXPECT_GE(Clock::now() - asked, seconds(2));
  // The request sent behind the delayed login is answered after it.
  EXPECT_EQ(seventh.ReadLine(), "NUMLOGINS ups 1");

  // One line at the first refusal; the count of the others is told a minute after
  // it. A success ends the waits of its name.
  EXPECT_EQ(LogCount(RefusedLoginsText("mon", "127.0.0.2", 1)), 1u);
  EXPECT_EQ(EventTexts().size(), 3u);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(login("127.0.0.2", "guess", &took), "ERR ACCESS-DENIED");
    EXPECT_LT(took, milliseconds(500));
  }
}

}  // namespace
