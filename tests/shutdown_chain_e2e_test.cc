// The chain from a low battery to the UPS's switch-off, end to end with the real
// binaries: a primary on the simulator, a Ternox secondary following it through a
// link the test can reset, and one fault put in at one moment of the chain. Every
// row checks the same invariant: the UPS is told to switch off only after every
// secondary that was logged in when the shutdown began has run its power-off, or
// HOSTSYNC ran out, and the log says which.
#include <signal.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "log/log_texts.h"
#include "tests/net_fixture.h"
#include "tests/secondary_daemon.h"

namespace {

using Texts = std::vector<std::string>;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kHostsync = 6;

// A TCP link between the secondary and the primary that the test can break as a
// network would: every connection through it ends with a reset, on both sides.
class ResettableLink {
 public:
  explicit ResettableLink(int target_port) : target_port_(target_port) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        listen(listener_, 16) == 0 &&
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port_ = ntohs(address.sin_port);
    if (pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { Run(); });
  }
  ~ResettableLink() {
    stop_ = true;
    Wake();
    thread_.join();
    for (auto& [a, b] : pairs_) {
      close(a);
      close(b);
    }
    close(listener_);
    close(wake_[0]);
    close(wake_[1]);
  }
  int port() const { return port_; }
  size_t Accepted() const { return accepted_; }
  void ResetAll() {
    reset_ = true;
    Wake();
    WaitUntil([&] { return !reset_; }, seconds(5));
  }

 private:
  void Wake() { (void)!write(wake_[1], "x", 1); }
  static void Reset(int fd) {
    linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(fd);
  }
  // Copies what `from` has to `to`; false when either side ended.
  static bool Forward(int from, int to) {
    char buffer[4096];
    ssize_t n = recv(from, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    return send(to, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
  }
  void Run() {
    while (!stop_) {
      std::vector<pollfd> watched{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      for (auto& [a, b] : pairs_) {
        watched.push_back({a, POLLIN, 0});
        watched.push_back({b, POLLIN, 0});
      }
      if (poll(watched.data(), watched.size(), 1000) < 0) continue;
      if (watched[0].revents != 0) {
        char drain[16];
        (void)!read(wake_[0], drain, sizeof drain);
      }
      if (reset_) {
        for (auto& [a, b] : pairs_) {
          Reset(a);
          Reset(b);
        }
        pairs_.clear();
        reset_ = false;
        continue;
      }
      // Only the pairs that were watched are looked at; one accepted now is next.
      size_t polled = pairs_.size();
      if (watched[1].revents & POLLIN) Accept();
      std::vector<std::pair<int, int>> kept;
      for (size_t i = 0; i < pairs_.size(); ++i) {
        if (i >= polled) {
          kept.push_back(pairs_[i]);
          continue;
        }
        auto [a, b] = pairs_[i];
        bool ok = true;
        if (watched[2 + 2 * i].revents != 0) ok = Forward(a, b);
        if (ok && watched[3 + 2 * i].revents != 0) ok = Forward(b, a);
        if (ok) {
          kept.emplace_back(a, b);
        } else {
          close(a);
          close(b);
        }
      }
      pairs_ = std::move(kept);
    }
  }
  void Accept() {
    int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(target_port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(server);
      close(client);
      return;
    }
    pairs_.emplace_back(client, server);
    ++accepted_;
  }

  int target_port_;
  int port_ = -1;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::atomic<bool> reset_{false};
  std::atomic<size_t> accepted_{0};
  std::vector<std::pair<int, int>> pairs_;  // the link thread's own
  std::thread thread_;
};

// The moment of the chain the fault comes at.
enum class Phase {
  kOnBattery,      // the UPS runs on battery; the shutdown comes after the fault
  kShutdownBegun,  // the fault, and the shutdown at once after it
  kDuringWait,     // the primary waits for its secondaries
  kSecondaryDown,  // the secondary runs its EXEC_DOWN
};

enum class Fault {
  kNone,
  kServerKilled,
  kServerStopped,
  kPasswordChanged,      // the primary's reload: the secondary's password is another
  kAccountRemoved,       // ... its account is gone
  kUsersFileRefused,     // ... the users file may be read by others: every login refused
  kTlsRequired,          // ... TLS required, the secondary in the clear
  kListenUnavailable,    // ... LISTEN on an address this machine does not have
  kPrimaryReloaded,      // ... nothing the sessions depend on
  kSecondaryReloaded,    // the secondary's reload, its session's terms kept
  kSecondaryNewSession,  // the secondary's reload with NETWORK_TLS changed
  kUpsLinkLost,          // the primary's UPS stops answering
  kConnectionReset,      // the secondary's connection is reset on the way
};

struct Row {
  Phase phase;
  Fault fault;
  // Why the invariant cannot hold for this row; null when it must.
  const char* cannot_hold = nullptr;
};

const char* PhaseName(Phase phase) {
  switch (phase) {
    case Phase::kOnBattery: return "OnBattery";
    case Phase::kShutdownBegun: return "ShutdownBegun";
    case Phase::kDuringWait: return "DuringWait";
    case Phase::kSecondaryDown: return "SecondaryDown";
  }
  return "?";
}

const char* FaultName(Fault fault) {
  switch (fault) {
    case Fault::kNone: return "NoFault";
    case Fault::kServerKilled: return "ServerKilled";
    case Fault::kServerStopped: return "ServerStopped";
    case Fault::kPasswordChanged: return "PasswordChanged";
    case Fault::kAccountRemoved: return "AccountRemoved";
    case Fault::kUsersFileRefused: return "UsersFileRefused";
    case Fault::kTlsRequired: return "TlsRequired";
    case Fault::kListenUnavailable: return "ListenUnavailable";
    case Fault::kPrimaryReloaded: return "PrimaryReloaded";
    case Fault::kSecondaryReloaded: return "SecondaryReloaded";
    case Fault::kSecondaryNewSession: return "SecondaryNewSession";
    case Fault::kUpsLinkLost: return "UpsLinkLost";
    case Fault::kConnectionReset: return "ConnectionReset";
  }
  return "?";
}

std::string RowName(const Row& row) {
  return std::string(PhaseName(row.phase)) + "_" + FaultName(row.fault);
}
void PrintTo(const Row& row, std::ostream* out) { *out << RowName(row); }

// Faults after which the primary no longer counts the secondary, by the rules
// themselves: its login was revoked, it logged out, its connection closed.
bool EndsTheSession(Fault fault) {
  return fault == Fault::kPasswordChanged || fault == Fault::kAccountRemoved ||
         fault == Fault::kUsersFileRefused || fault == Fault::kTlsRequired ||
         fault == Fault::kSecondaryNewSession || fault == Fault::kConnectionReset;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

class ShutdownChainTest : public NetTest, public testing::WithParamInterface<Row> {
 protected:
  ~ShutdownChainTest() override {
    if (stopped_server_ > 0) kill(stopped_server_, SIGCONT);
  }

  std::string Seen() { return dir_.File("secondary-record-at-exec-down"); }
  std::string Gate() { return dir_.File("gate"); }
  std::string Began() { return dir_.File("secondary-exec-down-began"); }

  // The primary's configuration on port_, with `extra` lines; its EXEC_DOWN keeps
  // what the secondary's power-off command had recorded by then.
  void ConfigurePrimary(const std::string& extra = "", const std::string& listen = "") {
    Configure("LISTEN = " + (listen.empty() ? "127.0.0.1:" + std::to_string(port_) : listen) +
              "\nUSERS_FILE = " + Users() + "\nHOSTSYNC = " + std::to_string(kHostsync) +
              "\nSHUTDOWN_DELAY = " + std::to_string(delay_) +
              "\nEXEC_DOWN = cat " + secondary_.Record() + " > " + Seen() +
              " 2>/dev/null || true && echo EXEC_DOWN >> " + Hooks() + "\n" + extra);
  }
  void ConfigureSecondary(const std::string& extra = "") {
    std::string script = dir_.File("gate.sh");
    WriteWholeFile(script, "touch " + Began() + "\nfor i in $(seq 300); do\n  [ -e " +
                               Gate() + " ] && break\n  sleep 0.1\ndone\necho EXEC_DOWN >> " +
                               secondary_.Hooks() + "\n");
    secondary_.Configure("ups@127.0.0.1:" + std::to_string(link_->port()),
                         "NETWORK_USER = mon\nNETWORK_PASSWORD = monpass\n"
                         "SHUTDOWN_DELAY = 3600\nEXEC_DOWN = sh " + script + "\n" + extra);
  }
  void WriteUsers(const std::string& lines) {
    WriteWholeFile(Users(), lines);
    ASSERT_EQ(chmod(Users().c_str(), 0600), 0);
  }
  void OpenGate() { WriteWholeFile(Gate(), ""); }
  pid_t Primary() { return daemons_.front()->pid(); }

  size_t ReloadLines(TestDaemon& daemon) {
    Texts log = daemon.LogTexts();
    return static_cast<size_t>(std::count_if(log.begin(), log.end(), [](const std::string& t) {
      return StartsWith(t, "SIGHUP: ");
    }));
  }
  void ReloadPrimary() {
    size_t before = ReloadLines(*this);
    kill(Primary(), SIGHUP);
    // No reload is taken during a shutdown: then nothing comes.
    if (GetParam().phase == Phase::kOnBattery || GetParam().phase == Phase::kShutdownBegun)
      WaitUntil([&] { return ReloadLines(*this) > before; }, seconds(10));
  }
  void ReloadSecondary() {
    size_t before = ReloadLines(secondary_);
    kill(secondary_pid_, SIGHUP);
    if (GetParam().phase == Phase::kOnBattery || GetParam().phase == Phase::kShutdownBegun)
      WaitUntil([&] { return ReloadLines(secondary_) > before; }, seconds(10));
  }
  uint32_t Logins() {
    std::string reply = NetClient(port_).Request("GET NUMLOGINS ups");
    return StartsWith(reply, "NUMLOGINS ups ") ? std::stoul(reply.substr(14)) : 99;
  }
  // The secondary follows the UPS: its link is up, as its log last said.
  bool SecondaryFollows() {
    Texts log = secondary_.LogTexts();
    for (auto it = log.rbegin(); it != log.rend(); ++it) {
      if (*it == kLogLinkEstablished) return true;
      if (*it == kLogLinkLost) return false;
    }
    return false;
  }

  void Apply(Fault fault) {
    switch (fault) {
      case Fault::kNone:
        break;
      case Fault::kServerKilled: {
        // Just before the shutdown, often enough that the server rests 8 s between
        // restarts when it begins.
        int times = GetParam().phase == Phase::kShutdownBegun ? 4 : 1;
        pid_t last = -1;
        for (int i = 0; i < times; ++i) {
          pid_t server = -1;
          ASSERT_TRUE(WaitUntil([&] {
            server = ServerProcessOf(Primary());
            return server > 0 && server != last;
          }));
          kill(server, SIGKILL);
          last = server;
        }
        break;
      }
      case Fault::kServerStopped:
        stopped_server_ = ServerProcessOf(Primary());
        ASSERT_GT(stopped_server_, 0);
        kill(stopped_server_, SIGSTOP);
        break;
      case Fault::kPasswordChanged:
        WriteUsers("boss bosspass primary\nmon otherpass secondary\n");
        ReloadPrimary();
        break;
      case Fault::kAccountRemoved:
        WriteUsers("boss bosspass primary\n");
        ReloadPrimary();
        break;
      case Fault::kUsersFileRefused:
        ASSERT_EQ(chmod(Users().c_str(), 0644), 0);
        ReloadPrimary();
        break;
      case Fault::kTlsRequired:
        ConfigurePrimary("TLS = required\n");
        ReloadPrimary();
        break;
      case Fault::kListenUnavailable:
        ConfigurePrimary("", "192.0.2.1:" + std::to_string(port_));
        ReloadPrimary();
        break;
      case Fault::kPrimaryReloaded:
        ConfigurePrimary("HOOK_TIMEOUT = 61\n");
        ReloadPrimary();
        break;
      case Fault::kSecondaryReloaded:
        ConfigureSecondary("SHUTDOWN_DELAY = 3500\n");
        ReloadSecondary();
        break;
      case Fault::kSecondaryNewSession:
        ConfigureSecondary("NETWORK_TLS = on\n");
        ReloadSecondary();
        break;
      case Fault::kUpsLinkLost:
        ups_.Do("silent");
        break;
      case Fault::kConnectionReset:
        link_->ResetAll();
        break;
    }
  }

  // Before the shutdown: waits, bounded, until the fault has had its effect on the
  // secondary (it follows again, or it is seen to have lost its link).
  void Settle(Fault fault, size_t accepted_before) {
    auto lost = [&] { return secondary_.LogCount(kLogLinkLost) > 0; };
    switch (fault) {
      case Fault::kServerKilled:
        WaitUntil([&] { return link_->Accepted() > accepted_before && Logins() == 1; },
                  seconds(10));
        break;
      case Fault::kServerStopped:
      case Fault::kPasswordChanged:
      case Fault::kAccountRemoved:
      case Fault::kUsersFileRefused:
      case Fault::kTlsRequired:
        WaitUntil(lost, seconds(10));
        break;
      case Fault::kSecondaryNewSession:
      case Fault::kConnectionReset:
        WaitUntil([&] { return link_->Accepted() > accepted_before && Logins() == 1; },
                  seconds(10));
        break;
      case Fault::kUpsLinkLost:
        WaitForLog(kLogLinkLost);
        secondary_.WaitForLog(kLogLinkLost);
        break;
      default:
        break;
    }
  }

  // The shutdown: the battery low; with the UPS silent, the delay running out, or
  // at once the administrator's -shutdown.
  void Trigger(const Row& row) {
    bool silent = row.fault == Fault::kUpsLinkLost &&
                  (row.phase == Phase::kOnBattery || row.phase == Phase::kShutdownBegun);
    if (!silent) {
      ups_.Do("status 40");
    } else if (row.phase == Phase::kShutdownBegun) {
      StartClient("-shutdown");
    }
  }

  SecondaryDaemon secondary_;
  std::unique_ptr<ResettableLink> link_;
  pid_t stopped_server_ = -1;
  pid_t secondary_pid_ = -1;
  int delay_ = 3600;
};

TEST_P(ShutdownChainTest, UpsSwitchesOffOnlyAfterTheSecondariesAreDownOrHostsyncRanOut) {
  const Row& row = GetParam();
  // Without its UPS the primary's shutdown comes from its delay.
  if (row.fault == Fault::kUpsLinkLost && row.phase == Phase::kOnBattery) delay_ = 12;
  port_ = FreeLocalPort();
  ASSERT_GT(port_, 0);
  WriteUsers("boss bosspass primary\nmon monpass secondary\n");
  ConfigurePrimary();
  StartServing();
  link_ = std::make_unique<ResettableLink>(port_);
  ASSERT_GT(link_->port(), 0);
  ConfigureSecondary();
  secondary_pid_ = secondary_.StartDaemon().pid();
  ASSERT_TRUE(secondary_.WaitForLog(kLogLinkEstablished));
  ASSERT_TRUE(WaitUntil([&] { return Logins() >= 1; }))
      << testing::PrintToString(LogTexts()) << testing::PrintToString(secondary_.LogTexts());
  ups_.Do("status 10");
  ASSERT_TRUE(WaitForLog(kLogOnBattery));
  ASSERT_TRUE(secondary_.WaitForLog(kLogOnBattery));
  // While the gate is shut the secondary cannot finish its shutdown: the faults of
  // the shutdown's phases come while the primary still waits for it.
  bool gate_late = row.phase == Phase::kDuringWait || row.phase == Phase::kSecondaryDown;
  if (!gate_late) OpenGate();

  bool secondary_in = false;  // logged in when the shutdown began, by its own view
  switch (row.phase) {
    case Phase::kOnBattery: {
      size_t accepted = link_->Accepted();
      Apply(row.fault);
      Settle(row.fault, accepted);
      secondary_in = SecondaryFollows();
      Trigger(row);
      break;
    }
    case Phase::kShutdownBegun:
      Apply(row.fault);
      secondary_in = SecondaryFollows();
      Trigger(row);
      break;
    case Phase::kDuringWait:
      secondary_in = true;
      Trigger(row);
      ASSERT_TRUE(WaitUntil([&] {
        Texts log = LogTexts();
        return std::any_of(log.begin(), log.end(), [](const std::string& t) {
          return StartsWith(t, "Waiting for secondaries to log out: ");
        });
      }));
      Apply(row.fault);
      OpenGate();
      break;
    case Phase::kSecondaryDown:
      secondary_in = true;
      Trigger(row);
      ASSERT_TRUE(WaitUntil([&] { return FileExists(Began()); }, seconds(20)));
      Apply(row.fault);
      OpenGate();
      break;
  }
  ASSERT_TRUE(WaitForRecord()) << "the primary never powered off";
  ASSERT_TRUE(WaitUntil([&] { return FileExists(Seen()); }));

  Texts log = LogTexts();
  auto has = [&](const std::string& prefix) {
    return std::any_of(log.begin(), log.end(),
                       [&](const std::string& t) { return StartsWith(t, prefix); });
  };
  bool waited = has("Waiting for secondaries to log out: ");
  bool all_left = has(kLogAllSecondariesLeft);
  bool ran_out = has("HOSTSYNC ran out: ");
  bool secondary_down = ReadWholeFile(Seen()).find("poweroff") != std::string::npos;
  std::cout << "[ CHAIN    ] " << RowName(row) << ": secondary logged in at the start "
            << (secondary_in ? "yes" : "no") << ", primary "
            << (!waited ? "did not wait" : all_left ? "saw all leave" : "ran out of HOSTSYNC")
            << ", secondary down at the switch-off " << (secondary_down ? "yes" : "no")
            << "\n";
  // A server killed during the shutdown is started again at once, and its
  // secondary is waited for until it has left; the server's end is logged while
  // the shutdown waits, before the line that ends the wait.
  if (row.fault == Fault::kServerKilled && row.phase != Phase::kOnBattery) {
    // The one secondary is counted once, however the server's end and its new
    // login fall, and its logout ends the wait.
    EXPECT_TRUE(has("Waiting for secondaries to log out: 1 logged in"))
        << "the secondary was not counted exactly once";
    EXPECT_TRUE(all_left && secondary_down) << "HOSTSYNC ran out, or nobody was waited for";
    auto ended = std::find_if(log.begin(), log.end(), [](const std::string& t) {
      return StartsWith(t, "Network server ended");
    });
    auto over = std::find_if(log.begin(), log.end(), [](const std::string& t) {
      return t == kLogAllSecondariesLeft || StartsWith(t, "HOSTSYNC ran out: ");
    });
    EXPECT_TRUE(ended < over) << "the server's end was not logged during the shutdown";
  }
  // A stopped server answers nobody: once the shutdown has begun it is seen, ended
  // and started again while the shutdown waits, as a killed one is.
  if (row.fault == Fault::kServerStopped) {
    auto seen = std::find_if(log.begin(), log.end(), [](const std::string& t) {
      return StartsWith(t, "Network server did not answer within ");
    });
    auto over = std::find_if(log.begin(), log.end(), [](const std::string& t) {
      return t == kLogAllSecondariesLeft || StartsWith(t, "HOSTSYNC ran out: ");
    });
    EXPECT_TRUE(waited && seen < over) << "the stopped server was not seen during the wait";
  }
  // A secondary whose link was lost acts on the FSD it is served at once: nothing of
  // that cycle (the link established, its hook) comes before.
  if (row.fault == Fault::kUpsLinkLost && row.phase == Phase::kOnBattery) {
    Texts seen = secondary_.LogTexts();
    auto lost = std::find(seen.begin(), seen.end(), std::string(kLogLinkLost));
    EXPECT_TRUE(lost != seen.end() && lost + 1 != seen.end() &&
                StartsWith(lost[1], "Forced shutdown (FSD) requested by "))
        << "the secondary did something else first";
  }
  // The log says which, whenever the primary waited.
  if (waited) {
    EXPECT_NE(all_left, ran_out) << "the log must say how the wait ended";
  }
  if (row.cannot_hold != nullptr) {
    std::cout << "[ CHAIN    ] " << RowName(row) << " is not held to it: " << row.cannot_hold
              << "\n";
    return;
  }
  if (secondary_in) {
    EXPECT_TRUE(secondary_down || ran_out)
        << "the UPS was told to switch off before the secondary was down, and HOSTSYNC "
           "had not run out";
  }
  if (secondary_down && waited) {
    EXPECT_TRUE(all_left || ran_out);
  }
  if (HasFailure()) {
    for (const std::string& t : log) std::cout << "  primary: " << t << "\n";
    for (const std::string& t : secondary_.LogTexts()) std::cout << "  secondary: " << t << "\n";
  }
}

// Rows the rules themselves exempt: the fault is one of the three ends of a
// session that the wait honours (a LOGOUT, a closed connection), or the
// administrator's own revocation of the secondary's login just as the shutdown
// begins.
constexpr char kClosedConnection[] =
    "a closed connection ends the secondary's session, and the wait with it";
constexpr char kOwnLogout[] =
    "the secondary's reload logs it out, and a LOGOUT ends the wait";
constexpr char kRevoked[] =
    "the reload revoked the secondary's login as the shutdown began: it is no longer "
    "one of the secondaries the primary waits for";

std::vector<Row> AllRows() {
  std::vector<Row> rows;
  const Fault kFaults[] = {
      Fault::kNone,           Fault::kServerKilled,        Fault::kServerStopped,
      Fault::kPasswordChanged, Fault::kAccountRemoved,     Fault::kUsersFileRefused,
      Fault::kTlsRequired,    Fault::kListenUnavailable,   Fault::kPrimaryReloaded,
      Fault::kSecondaryReloaded, Fault::kSecondaryNewSession, Fault::kUpsLinkLost,
      Fault::kConnectionReset,
  };
  for (Phase phase : {Phase::kOnBattery, Phase::kShutdownBegun, Phase::kDuringWait,
                      Phase::kSecondaryDown}) {
    for (Fault fault : kFaults) {
      Row row{phase, fault};
      // No reload is taken during a daemon's own shutdown: those faults change
      // nothing there. The secondary's own shutdown may not have begun yet while
      // the primary waits.
      bool taken = phase == Phase::kOnBattery || phase == Phase::kShutdownBegun ||
                   fault == Fault::kConnectionReset ||
                   (phase == Phase::kDuringWait && fault == Fault::kSecondaryNewSession);
      if (phase != Phase::kOnBattery && taken && EndsTheSession(fault)) {
        row.cannot_hold = fault == Fault::kConnectionReset       ? kClosedConnection
                          : fault == Fault::kSecondaryNewSession ? kOwnLogout
                                                                 : kRevoked;
      }
      rows.push_back(row);
    }
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Rows, ShutdownChainTest, testing::ValuesIn(AllRows()),
                         [](const testing::TestParamInfo<Row>& param_info) {
                           return RowName(param_info.param);
                         });

}  // namespace
