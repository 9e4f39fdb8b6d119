// A secondary with TLS, end to end: the real daemon against a server written here
// that grants STARTTLS with a certificate of the test's, and a pair of Ternox
// daemons over TLS. What the server received shows that no password left the
// secondary before its server was known.
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "log/log_texts.h"
#include "net/tls.h"
#include "tests/fake_ups_server.h"
#include "tests/nut_server.h"
#include "tests/secondary_daemon.h"

namespace {

using Texts = std::vector<std::string>;
using std::chrono::seconds;

constexpr char kLogin[] = "NETWORK_USER = mon\nNETWORK_PASSWORD = secret\n";

struct Pair {
  std::string key;
  std::string certificate;
  std::string fingerprint;
};

Pair MakePair(const std::vector<std::string>& names) {
  Pair pair;
  std::string problem;
  EXPECT_TRUE(MakeSelfSignedCredentials(names, &pair.key, &pair.certificate, &problem));
  Fingerprint fingerprint{};
  EXPECT_TRUE(CertificateFingerprint(pair.certificate, &fingerprint, &problem));
  pair.fingerprint = FingerprintText(fingerprint);
  return pair;
}

// True when every request the server received was STARTTLS (one a connection).
bool OnlyStartTls(const Texts& requests) {
  return !requests.empty() && std::all_of(requests.begin(), requests.end(),
                                          [](const std::string& request) {
                                            return request == "STARTTLS";
                                          });
}

class TlsSecondaryTest : public testing::Test {
 protected:
  // Starts the secondary on `server` with `extra` settings and the login.
  void Follow(FakeUpsServer* server, const std::string& extra) {
    secondary_.Configure(server->PortSetting(), extra + kLogin);
    secondary_.StartDaemon();
  }
  std::string File(const std::string& name, const std::string& text) {
    std::string path = dir_.File(name);
    WriteWholeFile(path, text);
    return path;
  }
  // Waits until the server has seen `count` connections.
  bool WaitForConnections(FakeUpsServer* server, size_t count) {
    return WaitUntil([&] { return server->Connections() >= count; });
  }

  ScopedTempDir dir_;
  SecondaryDaemon secondary_;
};

// Bytes a relay in the middle put behind the server's grant of STARTTLS are no
// reply: the secondary never acts on them.
TEST_F(TlsSecondaryTest, BytesBehindTheGrantOfStartTlsAreNoReply) {
  Pair server = MakePair({"ups-host", "127.0.0.1"});
  FakeUpsServer ups(ServerManner::kAnswers, "OL");
  ups.OfferTls(server.certificate, server.key);
  ups.SendBehindStartTls("VAR ups ups.status \"OB LB\"\n");
  secondary_.Configure(ups.PortSetting(), "NETWORK_TLS = required\nNETWORK_FINGERPRINT = " +
                                              server.fingerprint + "\n");
  secondary_.StartDaemon();
  // Each session fails, and the secondary tries again; taken as a reply, the bytes
  // would have it shut down.
  EXPECT_TRUE(WaitUntil([&] {
    return ups.Connections() >= 3 || secondary_.LogCount(kLogBatteryLow) > 0;
  }));
  for (const std::string& text : secondary_.LogTexts()) {
    EXPECT_NE(text, kLogBatteryLow);
    EXPECT_NE(text, kLogOnBattery);
    EXPECT_NE(text, kLogSystemShutdown);
  }
  EXPECT_EQ(secondary_.LogCount(kLogLinkEstablished), 0u);
}

TEST_F(TlsSecondaryTest, CertificateIsJudgedBeforeAnyPasswordIsSent) {
  Pair server = MakePair({"ups-host", "127.0.0.1"});
  Pair stranger = MakePair({"ups-host", "127.0.0.1"});
  Pair misnamed = MakePair({"ups-host"});
  std::string own_authority = File("own.pem", server.certificate);
  std::string other_authority = File("other.pem", stranger.certificate);
  // The server's own fingerprint in all but its last digit: a pin must match whole.
  std::string near_pin = server.fingerprint;
  near_pin.back() = near_pin.back() == '0' ? '1' : '0';
  const Texts kThroughTls = {"STARTTLS", "tls: USERNAME mon", "tls: PASSWORD secret",
                             "tls: LOGIN ups"};
  static const struct {
    const char* name;
    const Pair* shown;     // the certificate the server shows
    std::string settings;  // of the secondary
    const char* refusal;   // the reason logged, or null when the session works
    const char* verified_by = nullptr;  // for a session that works
  } kCases[] = {
      {"pinned", &server,
       "NETWORK_TLS = required\nNETWORK_FINGERPRINT = " + server.fingerprint + "\n",
       nullptr, "NETWORK_FINGERPRINT"},
      {"signed", &server, "NETWORK_TLS = required\nNETWORK_CA = " + own_authority + "\n",
       nullptr, "NETWORK_CA"},
      {"pinned and signed", &server,
       "NETWORK_TLS = on\nNETWORK_CA = " + own_authority +
           "\nNETWORK_FINGERPRINT = " + server.fingerprint + "\n",
       nullptr, "NETWORK_FINGERPRINT, NETWORK_CA"},
      {"unverified", &server, "NETWORK_TLS = on\n", nullptr, nullptr},
      {"wrong pin", &stranger,
       "NETWORK_TLS = required\nNETWORK_FINGERPRINT = " + server.fingerprint + "\n",
       "not NETWORK_FINGERPRINT"},
      {"pin right in its first half only", &server,
       "NETWORK_TLS = required\nNETWORK_FINGERPRINT = " + near_pin + "\n",
       "not NETWORK_FINGERPRINT"},
      {"wrong pin, TLS on", &stranger,
       "NETWORK_TLS = on\nNETWORK_FINGERPRINT = " + server.fingerprint + "\n",
       "not NETWORK_FINGERPRINT"},
      {"other authority", &server,
       "NETWORK_TLS = required\nNETWORK_CA = " + other_authority + "\n",
       "not signed for 127.0.0.1 by NETWORK_CA: self-signed certificate"},
      {"other name", &misnamed,
       "NETWORK_TLS = required\nNETWORK_CA = " +
           File("misnamed.pem", misnamed.certificate) + "\n",
       "not signed for 127.0.0.1 by NETWORK_CA: IP address mismatch"},
      {"nothing to judge by", &server, "NETWORK_TLS = required\n",
       "NETWORK_TLS = required, but neither NETWORK_FINGERPRINT nor NETWORK_CA is set"},
  };
  // All at once: each case is a server and a secondary of its own.
  std::vector<std::unique_ptr<FakeUpsServer>> servers;
  std::vector<std::unique_ptr<SecondaryDaemon>> secondaries;
  for (const auto& c : kCases) {
    servers.push_back(std::make_unique<FakeUpsServer>(ServerManner::kAnswers, "OB"));
    servers.back()->OfferTls(c.shown->certificate, c.shown->key);
    secondaries.push_back(std::make_unique<SecondaryDaemon>());
    secondaries.back()->Configure(servers.back()->PortSetting(), c.settings + kLogin);
    secondaries.back()->StartDaemon();
  }
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const auto& c = kCases[i];
    SCOPED_TRACE(c.name);
    FakeUpsServer& ups = *servers[i];
    SecondaryDaemon& secondary = *secondaries[i];
    if (c.refusal == nullptr) {
      ASSERT_TRUE(secondary.WaitForLog(kLogOnBattery));
      Texts requests = ups.Requests();
      ASSERT_GE(requests.size(), kThroughTls.size() + 1);
      EXPECT_EQ(Texts(requests.begin(), requests.begin() + 4), kThroughTls);
      EXPECT_EQ(requests[4], "tls: GET VAR ups ups.status");
      // Logged once, with the fingerprint it matched, however many polls follow.
      std::string works =
          c.verified_by != nullptr
              ? TlsVerifiedText(ups.PortSetting(), c.verified_by, server.fingerprint)
              : TlsNotVerifiedText(ups.PortSetting(), server.fingerprint);
      ASSERT_TRUE(WaitUntil([&] { return ups.Requests().size() >= 7; }));
      EXPECT_EQ(secondary.LogCount(works), 1u) << testing::PrintToString(secondary.LogTexts());
      continue;
    }
    // Refused at every poll, logged once, and nothing but STARTTLS ever reached
    // the server.
    std::string text =
        CertificateRefusedText(ups.PortSetting(), c.refusal, c.shown->fingerprint);
    ASSERT_TRUE(secondary.WaitForLog(text))
        << testing::PrintToString(secondary.LogTexts());
    ASSERT_TRUE(WaitForConnections(&ups, 3));
    EXPECT_EQ(secondary.LogCount(text), 1u);
    EXPECT_TRUE(OnlyStartTls(ups.Requests())) << testing::PrintToString(ups.Requests());
    EXPECT_EQ(secondary.LogCount(kLogLinkEstablished), 0u);
  }
}

TEST_F(TlsSecondaryTest, ServerWithoutTlsIsUsedInTheClearOnlyWhenTlsIsNotRequired) {
  Pair server = MakePair({"127.0.0.1"});
  {
    FakeUpsServer ups(ServerManner::kAnswers, "OB");
    Follow(&ups, "NETWORK_TLS = on\nNETWORK_FINGERPRINT = " + server.fingerprint + "\n");
    ASSERT_TRUE(secondary_.WaitForLog(kLogOnBattery));
    Texts requests = ups.Requests();
    ASSERT_GE(requests.size(), 4u);
    EXPECT_EQ(Texts(requests.begin(), requests.begin() + 4),
              (Texts{"STARTTLS", "USERNAME mon", "PASSWORD secret", "LOGIN ups"}));
  }
  FakeUpsServer ups(ServerManner::kAnswers, "OB");
  SecondaryDaemon secondary;
  secondary.Configure(ups.PortSetting(),
                      "NETWORK_TLS = required\nNETWORK_FINGERPRINT = " +
                          server.fingerprint + "\n" + kLogin);
  secondary.StartDaemon();
  std::string text = StartTlsRefusedText(ups.PortSetting(), "UNKNOWN-COMMAND");
  ASSERT_TRUE(secondary.WaitForLog(text));
  ASSERT_TRUE(WaitForConnections(&ups, 3));
  EXPECT_EQ(secondary.LogCount(text), 1u);
  EXPECT_TRUE(OnlyStartTls(ups.Requests())) << testing::PrintToString(ups.Requests());
}

// upsd, built with NSS, with a certificate of its own: known by its fingerprint, or
// by the certificate as the authority, and refused for another fingerprint.
TEST(UpsdTlsTest, SecondaryFollowsUpsdOverTlsByPinOrAuthority) {
  if (!NutServer::Available() || access("/usr/bin/certutil", X_OK) != 0)
    GTEST_SKIP() << "nut-server or libnss3-tools missing";
  NutServer nut("OL", "mon", "secret", true);
  Fingerprint fingerprint{};
  std::string problem;
  ASSERT_TRUE(CertificateFingerprint(ReadWholeFile(nut.CertificateFile()), &fingerprint,
                                     &problem))
      << problem;
  Pair stranger = MakePair({"127.0.0.1"});
  const std::string kRequired = std::string("NETWORK_TLS = required\n") + kLogin;
  SecondaryDaemon pinned, signed_by, refused;
  pinned.Configure(nut.PortSetting(),
                   kRequired + "NETWORK_FINGERPRINT = " + FingerprintText(fingerprint) + "\n");
  signed_by.Configure(nut.PortSetting(), kRequired + "NETWORK_CA = " + nut.CertificateFile() + "\n");
  refused.Configure(nut.PortSetting(),
                    kRequired + "NETWORK_FINGERPRINT = " + stranger.fingerprint + "\n");
  for (SecondaryDaemon* daemon : {&pinned, &signed_by, &refused}) daemon->StartDaemon();
  ASSERT_TRUE(pinned.WaitForLog(kLogLinkEstablished)) << ReadWholeFile(pinned.Log());
  ASSERT_TRUE(signed_by.WaitForLog(kLogLinkEstablished)) << ReadWholeFile(signed_by.Log());
  ASSERT_TRUE(refused.WaitForLog(CertificateRefusedText(
      nut.PortSetting(), "not NETWORK_FINGERPRINT", FingerprintText(fingerprint))))
      << ReadWholeFile(refused.Log());
  EXPECT_EQ(nut.Logins(), 2);
  ASSERT_TRUE(nut.SetStatus("OB DISCHRG"));
  EXPECT_TRUE(pinned.WaitForLog(kLogOnBattery));
  EXPECT_TRUE(signed_by.WaitForLog(kLogOnBattery));
  EXPECT_EQ(refused.LogCount(kLogOnBattery), 0u);
}

}  // namespace
