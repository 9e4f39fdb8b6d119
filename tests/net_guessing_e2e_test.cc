// Guessers, hogs and floods against the real daemon's server, each attack repeated
// for a few seconds from many loopback addresses and threads: the guesses it
// answers, the lines it logs, its memory, and how long a real secondary takes to
// log in meanwhile. The figures are printed for the benchmark notes.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log/log_texts.h"
#include "net/address_slots.h"
#include "net/known_logins.h"
#include "net/login_guard.h"
#include "tests/net_fixture.h"
#include "tests/process_watch.h"
#include "tests/tls_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Texts = std::vector<std::string>;

// The resident memory of `pid`, in KiB; -1 when it cannot be read.
long ResidentKiB(pid_t pid) {
  std::string status = ReadWholeFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + 6, nullptr, 10);
}

// Runs `work(thread, deadline)` on `threads` threads until `deadline`.
void OnThreads(int threads, Clock::time_point deadline,
               const std::function<void(int, Clock::time_point)>& work) {
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) running.emplace_back(work, t, deadline);
  for (std::thread& thread : running) thread.join();
}

milliseconds Left(Clock::time_point deadline) {
  return std::max(milliseconds(0),
                  std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
}

double PerMinute(int count, Clock::duration window) {
  return count * 60.0 / std::chrono::duration<double>(window).count();
}

void Figure(const char* what, double value) {
  std::printf("[ figure ] %s: %.1f\n", what, value);
  testing::Test::RecordProperty(what, std::to_string(value));
}

class NetGuessingTest : public NetTest {
 protected:
  // One login on a connection of its own from `source`: the reply, or empty when
  // none came within `limit` (the guesser gives up and goes on).
  std::string Guess(const std::string& source, const std::string& user,
                    const std::string& password, milliseconds limit) {
    NetClient client(port_, true, source.c_str());
    if (client.Request("USERNAME " + user) != "OK" ||
        client.Request("PASSWORD " + password) != "OK" || !client.Send("LOGIN ups\n"))
      return "";
    return client.ReadLine(limit);
  }
  // How long a login of `user` from `source` took; seconds(99) when it failed.
  Clock::duration TimeLogin(const char* source, const std::string& user,
                            const std::string& password) {
    auto start = Clock::now();
    NetClient client(port_, true, source);
    for (const std::string& request :
         {"USERNAME " + user, "PASSWORD " + password, std::string("LOGIN ups")}) {
      if (!client.Send(request + "\n") || client.ReadLine(seconds(10)) != "OK")
        return seconds(99);
    }
    return Clock::now() - start;
  }
  pid_t Server() { return ServerProcessOf(daemons_.back()->pid()); }
  // Guesses of mon's password from 1,200 addresses in turn for `window`, on 32
  // threads that give each try 300 ms and 16 that wait for their answers;
  // `meanwhile` runs on a thread of its own once the flood is under way. The
  // guesses answered.
  int FloodMon(Clock::duration window, const std::function<void()>& meanwhile) {
    std::atomic<int> tries{0};
    std::atomic<int> answered{0};
    std::thread during([&] {
      EXPECT_TRUE(WaitUntil([&] { return tries >= 150; }, seconds(4)));
      meanwhile();
    });
    OnThreads(48, Clock::now() + window, [&](int thread, Clock::time_point deadline) {
      bool patient = thread >= 32;
      for (int i = thread; Clock::now() < deadline; i += 48) {
        std::string source =
            "127.1." + std::to_string(i % 1200 / 200) + "." + std::to_string(i % 200 + 1);
        std::string reply = Guess(source, "mon", "guess" + std::to_string(i),
                                  patient ? Left(deadline)
                                          : std::min(milliseconds(300), Left(deadline)));
        ++tries;
        answered += reply == "ERR ACCESS-DENIED";
      }
    });
    during.join();
    return answered;
  }
  std::string KnownLoginsFile() { return RuntimeDir() + "/known-logins"; }
  // Whether the known logins' file holds the line `pair`.
  bool KnownLoginsHold(const std::string& pair) {
    return ReadWholeFile(KnownLoginsFile()).find("\n" + pair + "\n") != std::string::npos;
  }
  // Ends the daemon as a service manager would, and waits for its end.
  void StopDaemon() {
    ASSERT_EQ(kill(daemons_.back()->pid(), SIGTERM), 0);
    ASSERT_GE(daemons_.back()->Wait(), 0);
  }
  // The log lines about refused logins.
  Texts RefusalLines() {
    Texts lines;
    for (const std::string& text : LogTexts()) {
      if (text.starts_with("Refused ")) lines.push_back(text);
    }
    return lines;
  }
};

// One address alternates a wrong guess of the primary account with a good login of
// a secondary account, on 8 threads: a good login of one name never ends the
// slowing of another.
TEST_F(NetGuessingTest, GuessesBetweenGoodLoginsOfAnotherNameAreSlowed) {
  ConfigureServer();
  StartServing();
  std::atomic<int> guesses{0};
  std::atomic<int> logins{0};
  auto window = seconds(4);
  OnThreads(8, Clock::now() + window, [&](int thread, Clock::time_point deadline) {
    for (int i = 0; Clock::now() < deadline; ++i) {
      // A guesser gives a reply 300 ms, then goes on.
      std::string reply = Guess("127.0.0.2", "boss", "guess" + std::to_string(thread) +
                                                         "x" + std::to_string(i),
                                std::min(milliseconds(300), Left(deadline)));
      guesses += reply == "ERR ACCESS-DENIED";
      logins += Guess("127.0.0.2", "mon", "monpass", Left(deadline)) == "OK";
    }
  });
  Figure("alternating: guesses answered a minute", PerMinute(guesses, window));
  Figure("alternating: good logins a minute", PerMinute(logins, window));
  // 4 s: two at once, then after 1 s and after 2 s more.
  EXPECT_LE(guesses, 4);
  EXPECT_GE(guesses, 3);
  EXPECT_GT(logins, 40) << "the good logins are not slowed";
  EXPECT_EQ(RefusalLines(), Texts{RefusedLoginsText("boss", "127.0.0.2", 1)});
}

// 1,200 addresses in turn guess the passwords of both accounts and of names that
// are no account, on 32 threads that give each try 300 ms and 16 that wait for
// their answers. The secondary that logged in from its own address before logs in
// again at once meanwhile.
TEST_F(NetGuessingTest, ManyAddressesGuessAboutOnceASecondPerAccount) {
  ConfigureServer();
  StartServing();
  NetClient before(port_);
  ASSERT_EQ(LogIn(&before, "mon", "monpass"), "");
  ASSERT_EQ(before.Request("LOGOUT"), "OK Goodbye");
  pid_t server = Server();
  ASSERT_GT(server, 0);
  long resident_before = ResidentKiB(server);
  std::vector<std::string> sources;
  for (int i = 0; i < 1200; ++i)
    sources.push_back("127.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1));
  static const char* const kNames[] = {"mon", "boss", ""};  // "": a new name each time
  std::atomic<int> answered[3] = {0, 0, 0};
  std::atomic<int> tries{0};
  Clock::duration secondary_took{};
  Clock::duration fresh_took{};
  auto window = seconds(5);
  auto start = Clock::now();
  Clock::duration fresh_during{};
  std::thread secondary([&] {
    EXPECT_TRUE(WaitUntil([&] { return tries >= 150; }, seconds(4)));  // into the flood
    secondary_took = TimeLogin("127.0.0.1", "mon", "monpass");
    // A new secondary, from an address never logged in from, waits its turn with
    // the guessers (shown, not asserted: it depends on how many wait).
    fresh_during = TimeLogin("127.0.0.8", "mon", "monpass");
  });
  OnThreads(48, start + window, [&](int thread, Clock::time_point deadline) {
    bool patient = thread >= 32;
    for (int i = thread; Clock::now() < deadline; i += 48) {
      int kind = patient ? 0 : i % 3;
      std::string name = kind == 2 ? "n" + std::to_string(i) : kNames[kind];
      std::string reply =
          Guess(sources[i % sources.size()], name, "guess" + std::to_string(i),
                patient ? Left(deadline) : std::min(milliseconds(300), Left(deadline)));
      ++tries;
      answered[kind] += reply == "ERR ACCESS-DENIED";
    }
  });
  secondary.join();
  long resident_after = ResidentKiB(server);
  Figure("many addresses: tries a minute", PerMinute(tries, window));
  Figure("many addresses: guesses of mon answered a minute", PerMinute(answered[0], window));
  Figure("many addresses: guesses of boss answered a minute", PerMinute(answered[1], window));
  Figure("many addresses: guesses of other names answered a minute",
         PerMinute(answered[2], window));
  Figure("many addresses: secondary's login (ms)",
         std::chrono::duration<double, std::milli>(secondary_took).count());
  Figure("many addresses: server RSS before (KiB)", resident_before);
  Figure("many addresses: server RSS after (KiB)", resident_after);
  // Five at once, then one a second, for each account and for the other names.
  for (auto& count : answered) {
    EXPECT_LE(count, static_cast<int>(kAccountBurst) + 5 + 1);
    EXPECT_GE(count, 5);
  }
  EXPECT_GT(tries, 500);
  EXPECT_LT(secondary_took, milliseconds(1000));
  EXPECT_LT(resident_after - resident_before, 4096);
  Figure("many addresses: new address's login during the flood (ms)",
         std::chrono::duration<double, std::milli>(fresh_during).count());
  // Once the flood is over, a new address logs in within the account's bound.
  fresh_took = TimeLogin("127.0.0.9", "mon", "monpass");
  Figure("many addresses: new address's login after the flood (ms)",
         std::chrono::duration<double, std::milli>(fresh_took).count());
  EXPECT_LT(fresh_took, seconds(2)) << testing::PrintToString(LogTexts());
  // One line for each account and one for the other names; the counts follow a
  // minute after.
  Texts lines = RefusalLines();
  EXPECT_EQ(lines.size(), 3u) << testing::PrintToString(lines);
  for (const char* start_of_line :
       {"Refused login as mon, from 127.1.", "Refused login as boss, from 127.1.",
        "Refused login for another name, from 127.1."}) {
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& line) {
                              return line.starts_with(start_of_line);
                            }),
              1)
        << start_of_line;
  }
}

// A secondary that logged in once is still known to the primary after its server
// process was killed and started again, and after the daemon itself was: during a
// guessing flood of its account from many addresses it logs in at once, while an
// address never logged in from waits its turn with the guessers.
TEST_F(NetGuessingTest, ASecondaryKnownBeforeARestartLogsInAtOnceDuringAFlood) {
  ConfigureServer();
  StartServing();
  {
    NetClient before(port_, true, "127.0.0.5");
    ASSERT_EQ(LogIn(&before, "mon", "monpass"), "");
  }
  // Kept for the next daemon: a file of its own in the runtime directory.
  ASSERT_TRUE(WaitUntil([&] { return KnownLoginsHold("127.0.0.5 mon"); }));
  struct stat info {};
  ASSERT_EQ(stat(KnownLoginsFile().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  static const char* const kRestarts[] = {"server process killed", "daemon restarted"};
  for (int round = 0; round < 2; ++round) {
    const std::string restart = kRestarts[round];
    SCOPED_TRACE(restart);
    pid_t first = Server();
    ASSERT_GT(first, 0);
    if (round == 0) {
      ASSERT_EQ(kill(first, SIGKILL), 0);
      ASSERT_TRUE(WaitUntil([&] {
        pid_t next = Server();
        return next > 0 && next != first && NetClient(port_).Request("NETVER") == "1.3";
      }));
    } else {
      StopDaemon();
      StartServing();
    }
    pid_t server = Server();
    long resident_before = ResidentKiB(server);
    Clock::duration known_took{};
    Clock::duration fresh_took{};
    std::string fresh = "127.0.0." + std::to_string(8 + round);
    int answered = FloodMon(seconds(5), [&] {
      known_took = TimeLogin("127.0.0.5", "mon", "monpass");
      fresh_took = TimeLogin(fresh.c_str(), "mon", "monpass");
    });
    long resident_after = ResidentKiB(server);
    Figure((restart + ": guesses of mon answered a minute").c_str(),
           PerMinute(answered, seconds(5)));
    Figure((restart + ": known secondary's login during the flood (ms)").c_str(),
           std::chrono::duration<double, std::milli>(known_took).count());
    Figure((restart + ": new address's login during the flood (ms)").c_str(),
           std::chrono::duration<double, std::milli>(fresh_took).count());
    Figure((restart + ": server RSS before (KiB)").c_str(), resident_before);
    Figure((restart + ": server RSS after (KiB)").c_str(), resident_after);
    EXPECT_LT(known_took, seconds(1));
    EXPECT_LE(answered, static_cast<int>(kAccountBurst) + 5 + 1);
  }
}

// The file is read with care: one that is not as the daemon writes it, or larger
// than it ever writes, is ignored with one line, and the daemon serves as without
// it. An account a reload drops leaves the file with its pairs.
TEST_F(NetGuessingTest, ABadKnownLoginsFileIsIgnoredWithOneLine) {
  ConfigureServer();
  static const struct {
    const char* name;
    std::string text;
    std::string line;
  } kCases[] = {
      {"not as written", "ternox known logins 1\n127.0.0.5 mon extra\n",
       KnownLoginsIgnoredText(KnownLoginsFile(), "not as this program writes it")},
      {"too large", "ternox known logins 1\n" + std::string(kMostKnownFileBytes, '#'),
       KnownLoginsTooLargeText(KnownLoginsFile(), kMostKnownFileBytes)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(std::filesystem::create_directories(RuntimeDir()) ||
                std::filesystem::is_directory(RuntimeDir()));
    WriteWholeFile(KnownLoginsFile(), c.text);
    ASSERT_EQ(chmod(KnownLoginsFile().c_str(), 0600), 0);
    StartServing();
    ASSERT_TRUE(WaitForLog(c.line));
    NetClient secondary(port_, true, "127.0.0.5");
    EXPECT_EQ(LogIn(&secondary, "mon", "monpass"), "");
    StopDaemon();
    EXPECT_EQ(LogCount(c.line), 1u);
  }
  StartServing();
  NetClient boss(port_, true, "127.0.0.6");
  ASSERT_EQ(LogIn(&boss, "boss", "bosspass"), "");
  ASSERT_TRUE(WaitUntil([&] { return KnownLoginsHold("127.0.0.6 boss"); }));
  WriteWholeFile(Users(), "mon monpass secondary\n");
  ASSERT_EQ(kill(daemons_.back()->pid(), SIGHUP), 0);
  EXPECT_TRUE(WaitUntil([&] {
    return KnownLoginsHold("127.0.0.5 mon") &&
           ReadWholeFile(KnownLoginsFile()).find(" boss\n") == std::string::npos;
  }, seconds(10))) << ReadWholeFile(KnownLoginsFile());
}

// One account logs in again and again from one address: 16 sessions, and then a
// refusal for each further login, told once; other addresses log in at once.
TEST_F(NetGuessingTest, AnAddressHoldsAtMostSixteenSessions) {
  ConfigureServer();
  StartServing();
  std::vector<std::unique_ptr<NetClient>> sessions;
  for (size_t i = 0; i < kMostSessionsPerAddress; ++i) {
    sessions.push_back(std::make_unique<NetClient>(port_, true, "127.0.0.2"));
    ASSERT_EQ(LogIn(sessions.back().get(), "mon", "monpass"), "") << i;
  }
  int refused = 0;
  auto start = Clock::now();
  for (int i = 0; i < 256; ++i) {
    NetClient more(port_, true, "127.0.0.2");
    refused += LogIn(&more, "mon", "monpass") == "LOGIN ups -> ERR ACCESS-DENIED";
  }
  Figure("one address: refused logins of a full address a minute",
         PerMinute(refused, Clock::now() - start));
  EXPECT_EQ(refused, 256);
  EXPECT_LT(TimeLogin("127.0.0.3", "mon", "monpass"), milliseconds(500));
  EXPECT_LT(TimeLogin("127.0.0.1", "boss", "bosspass"), milliseconds(500));
  EXPECT_EQ(RefusalLines(), Texts{SessionsFullText("mon", "127.0.0.2", 1,
                                                   kMostSessionsPerAddress)});
  // The addresses of the sessions are shown to a session only.
  NetClient anonymous(port_);
  EXPECT_EQ(anonymous.Request("LIST CLIENT ups"), "ERR ACCESS-DENIED");
  NetClient& first = *sessions.front();
  ASSERT_EQ(first.Request("LIST CLIENT ups"), "BEGIN LIST CLIENT ups");
  size_t listed = 0;
  for (std::string line = first.ReadLine(); line != "END LIST CLIENT ups";
       line = first.ReadLine()) {
    ASSERT_FALSE(line.empty());
    ++listed;
  }
  EXPECT_EQ(listed, kMostSessionsPerAddress);  // the two others logged out when closed
  // One session ends: its place is free again.
  ASSERT_EQ(sessions.back()->Request("LOGOUT"), "OK Goodbye");
  ASSERT_TRUE(sessions.back()->WaitForClose());
  NetClient again(port_, true, "127.0.0.2");
  EXPECT_EQ(LogIn(&again, "mon", "monpass"), "");
}

// A stranger churns connections from 16 addresses, half of them stalling in a TLS
// handshake, so that a table of 256 is full all the time: a TLS secondary in the
// middle of its handshake or its login is busy, and the stranger's connections
// give way before it. With 512 addresses, one connection each, every place turns
// over faster than the handshake's round trips: then a secondary whose address
// logged in before holds its place while any stranger's is left.
TEST_F(NetGuessingTest, ATlsSecondaryGetsInThroughChurnAndAHandshakeFlood) {
  ConfigureServer("TLS = on\nMAX_CONNECTIONS = 256\n");
  StartServing();
  static const struct {
    const char* name;
    int addresses;
    size_t held;  // connections kept from each address
    bool known;   // the secondary's address logged in before
  } kCases[] = {
      {"16 addresses", 16, kMostWithoutLoginPerAddress - 1, false},
      {"512 addresses", 512, 1, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.known) {
      NetClient before(port_);
      ASSERT_EQ(LogIn(&before, "mon", "monpass"), "");
    }
    long resident_before = ResidentKiB(Server());
    long resident_most = resident_before;
    std::atomic<bool> stop{false};
    std::atomic<long> opened{0};
    std::vector<std::thread> churners;
    for (int t = 0; t < 16; ++t) {
      churners.emplace_back([&, t] {
        std::vector<std::vector<std::unique_ptr<NetClient>>> held(c.addresses);
        while (!stop) {
          for (int a = t; a < c.addresses && !stop; a += 16) {
            std::string source =
                "127.0." + std::to_string(2 + a / 250) + "." + std::to_string(a % 250 + 1);
            // Replaces the oldest of the address's connections.
            if (held[a].size() >= c.held) held[a].erase(held[a].begin());
            held[a].push_back(std::make_unique<NetClient>(port_, false, source.c_str()));
            NetClient& next = *held[a].back();
            ++opened;
            pollfd writable{next.fd(), POLLOUT, 0};
            if (a % 2 == 0 && poll(&writable, 1, 100) == 1)
              next.Send(std::string("STARTTLS\n\x16\x03\x01\x02\x00\x01", 15));
            // Paced by the server: until it answers or closes, 1 ms at most (10
            // under a sanitizer, which slows the server and not the stranger).
            pollfd answer{next.fd(), POLLIN, 0};
            (void)poll(&answer, 1, UnderSanitizer() ? 10 : 1);
          }
        }
      });
    }
    ASSERT_TRUE(WaitUntil([&] { return opened > 2000; }, seconds(10)));
    int got_in = 0;
    std::vector<double> took_ms;
    for (int attempt = 0; attempt < 8; ++attempt) {
      auto start = Clock::now();
      TlsClient secondary(port_);
      bool in = secondary.StartTls().empty() && secondary.Request("USERNAME mon") == "OK" &&
                secondary.Request("PASSWORD monpass") == "OK" &&
                secondary.Request("LOGIN ups") == "OK" &&
                secondary.Request("GET VAR ups ups.status") == "VAR ups ups.status \"OL\"";
      got_in += in;
      resident_most = std::max(resident_most, ResidentKiB(Server()));
      took_ms.push_back(
          std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    long churned = opened;
    stop = true;
    for (std::thread& churner : churners) churner.join();
    std::string what = std::string("churn from ") + c.name;
    Figure((what + ": connections opened by the stranger").c_str(),
           static_cast<double>(churned));
    Figure((what + ": TLS secondary got in (of 8)").c_str(), got_in);
    Figure((what + ": slowest TLS login (ms)").c_str(),
           *std::max_element(took_ms.begin(), took_ms.end()));
    Figure((what + ": server RSS before (KiB)").c_str(), resident_before);
    Figure((what + ": server RSS at most, during (KiB)").c_str(), resident_most);
    EXPECT_EQ(got_in, 8);
  }
}

}  // namespace
