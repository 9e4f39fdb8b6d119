// The daemon's server with TLS: STARTTLS, TLS required, the key and certificate it
// makes once and the fingerprint it logs and -t prints, and TLS clients that are
// slow or send more than they should.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "config/tls_settings.h"
#include "log/log_texts.h"
#include "tests/net_fixture.h"
#include "tests/secondary_daemon.h"
#include "tests/tls_client.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class TlsServerTest : public NetTest {
 protected:
  std::string MadeKey() { return dir_.File("TERNOX.KEY"); }
  std::string MadeCertificate() { return dir_.File("TERNOX.CRT"); }
  // The fingerprint of a PEM certificate file, as the program computes it.
  std::string FingerprintOf(const std::string& path) {
    Fingerprint fingerprint{};
    std::string problem;
    if (!CertificateFingerprint(ReadWholeFile(path), &fingerprint, &problem)) return "";
    return FingerprintText(fingerprint);
  }
};

TEST_F(TlsServerTest, RequiredRefusesAllButTheWayToTlsAndServesOverIt) {
  ConfigureServer("TLS = required\n");
  StartServing();
  // The pair is made at the first start; the key is for this user alone.
  struct stat key {};
  ASSERT_EQ(stat(MadeKey().c_str(), &key), 0);
  EXPECT_EQ(key.st_mode & 0777, 0600u);
  // Both say that the daemon made them, so that a purge knows them from the
  // administrator's own.
  for (const std::string& made : {MadeKey(), MadeCertificate()}) {
    EXPECT_TRUE(ReadWholeFile(made).starts_with(std::string(kMadeTlsMarker) + "\n")) << made;
  }
  std::string fingerprint = FingerprintOf(MadeCertificate());
  ASSERT_TRUE(fingerprint.starts_with("SHA256:")) << fingerprint;
  EXPECT_EQ(LogCount(TlsPairMadeText(MadeKey(), MadeCertificate())), 1u);
  EXPECT_EQ(LogCount(TlsCertificateText(MadeCertificate(), fingerprint)), 1u);
  // -t shows the same fingerprint.
  std::string check;
  EXPECT_EQ(RunCommand("-t", &check), 0) << check;
  EXPECT_NE(check.find("TLS certificate: " + MadeCertificate() + ", " + fingerprint +
                       "\r\n"),
            std::string::npos)
      << check;

  TlsClient client(port_);
  static const struct {
    const char* request;
    const char* reply;
  } kClear[] = {
      {"VER", "Ternox 1.4 UPS network server"},
      {"NETVER", "1.3"},
      {"PROTVER", "1.3"},
      {"USERNAME mon", "ERR ACCESS-DENIED"},
      {"PASSWORD monpass", "ERR ACCESS-DENIED"},
      {"LOGIN ups", "ERR ACCESS-DENIED"},
      {"GET VAR ups ups.status", "ERR ACCESS-DENIED"},
      {"LIST UPS", "ERR ACCESS-DENIED"},
      {"FSD ups", "ERR ACCESS-DENIED"},
      {"NOSUCH", "ERR UNKNOWN-COMMAND"},
  };
  for (const auto& step : kClear) {
    EXPECT_EQ(client.clear().Request(step.request), step.reply) << step.request;
  }
  EXPECT_TRUE(client.clear().Request("HELP").starts_with("Commands: "));

  ASSERT_EQ(client.StartTls(), "");
  EXPECT_EQ(client.PeerFingerprint(), fingerprint);
  EXPECT_EQ(client.Request("STARTTLS"), "ERR ALREADY-SSL-MODE");
  EXPECT_EQ(client.Request("USERNAME mon"), "OK");
  EXPECT_EQ(client.Request("PASSWORD monpass"), "OK");
  EXPECT_EQ(client.Request("LOGIN ups"), "OK");
  EXPECT_EQ(client.Request("GET VAR ups ups.status"), "VAR ups ups.status \"OL\"");
  EXPECT_EQ(client.Request("GET NUMLOGINS ups"), "NUMLOGINS ups 1");
  EXPECT_EQ(client.Request("LOGOUT"), "OK Goodbye");
  EXPECT_TRUE(client.WaitForClose());

  // The pair is kept: the next start shows the same certificate and makes none.
  ASSERT_TRUE(WaitUntil([&] {
    return NetClient(port_).Request("GET NUMLOGINS ups") == "ERR ACCESS-DENIED";
  }));
  daemons_.clear();
  StartServing();
  TlsClient again(port_);
  ASSERT_EQ(again.StartTls(), "");
  EXPECT_EQ(again.PeerFingerprint(), fingerprint);
  EXPECT_EQ(LogCount(TlsCertificateText(MadeCertificate(), fingerprint)), 2u);
  EXPECT_EQ(LogCount(TlsPairMadeText(MadeKey(), MadeCertificate())), 1u);
}

TEST_F(TlsServerTest, OnOffersTlsBesideTheClearSessionAndOffOffersNone) {
  ConfigureServer("TLS = on\n");
  StartServing();
  NetClient plain(port_);
  EXPECT_EQ(LogIn(&plain, "mon", "monpass"), "");
  TlsClient secure(port_);
  ASSERT_EQ(secure.StartTls(), "");
  EXPECT_EQ(secure.Request("GET NUMLOGINS ups"), "NUMLOGINS ups 1");

  daemons_.clear();
  ConfigureServer("TLS = off\n");
  StartServing();
  EXPECT_EQ(NetClient(port_).Request("STARTTLS"), "ERR FEATURE-NOT-CONFIGURED");
}

TEST_F(TlsServerTest, NothingSentBehindStartTlsIsTakenAsAClearRequest) {
  ConfigureServer("TLS = on\n");
  StartServing();
  // A request slipped in behind STARTTLS, in the same segment, as an attacker on
  // the path would add it: it belongs to the handshake, which it breaks.
  NetClient client(port_);
  ASSERT_TRUE(client.Send("STARTTLS\nUSERNAME mon\nPASSWORD monpass\nLOGIN ups\n"));
  EXPECT_EQ(client.ReadLine(), "OK STARTTLS");
  EXPECT_TRUE(client.WaitForClose());
  EXPECT_EQ(client.ReadLine(milliseconds(100)), "");
  EXPECT_EQ(NetClient(port_).Request("GET NUMLOGINS ups"), "NUMLOGINS ups 0");
}

TEST_F(TlsServerTest, StalledHandshakeDelaysNoOtherClient) {
  ConfigureServer("TLS = on\n");
  StartServing();
  // Clients that stop in the middle of a handshake, one after STARTTLS, one after
  // a few bytes of its hello.
  NetClient silent(port_);
  ASSERT_EQ(silent.Request("STARTTLS"), "OK STARTTLS");
  NetClient halfway(port_);
  ASSERT_EQ(halfway.Request("STARTTLS"), "OK STARTTLS");
  ASSERT_TRUE(halfway.Send(std::string("\x16\x03\x01\x02\x00\x01", 6)));
  for (int i = 0; i < 5; ++i) {
    auto start = std::chrono::steady_clock::now();
    TlsClient client(port_);
    ASSERT_EQ(client.StartTls(), "");
    EXPECT_EQ(client.Request("GET VAR ups ups.status"), "VAR ups ups.status \"OL\"");
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1000));
  }
  // The monitor loop polls on meanwhile.
  EXPECT_TRUE(WaitForPolls('Q', 2));
}

TEST_F(TlsServerTest, ConfiguredPairIsServedAndAPairThatDoesNotMatchIsNot) {
  std::string key, certificate, other_key, other_certificate, problem;
  ASSERT_TRUE(MakeSelfSignedCredentials({"ups-host"}, &key, &certificate, &problem));
  ASSERT_TRUE(
      MakeSelfSignedCredentials({"ups-host"}, &other_key, &other_certificate, &problem));
  WriteWholeFile(dir_.File("server.crt"), certificate);
  WriteWholeFile(dir_.File("server.key"), key);
  WriteWholeFile(dir_.File("other.key"), other_key);
  chmod(dir_.File("server.key").c_str(), 0600);
  ConfigureServer("TLS = required\nTLS_CERTIFICATE = " + dir_.File("server.crt") +
                  "\nTLS_KEY = " + dir_.File("server.key") + "\n");
  StartServing();
  TlsClient client(port_);
  ASSERT_EQ(client.StartTls(), "");
  EXPECT_EQ(client.PeerFingerprint(), FingerprintOf(dir_.File("server.crt")));
  EXPECT_FALSE(FileExists(MadeKey()));
  EXPECT_FALSE(FileExists(MadeCertificate()));

  // A key of another certificate: TLS is not offered, and since it is required,
  // nothing but the way to it is served; the log says why.
  daemons_.clear();
  ConfigureServer("TLS = required\nTLS_CERTIFICATE = " + dir_.File("server.crt") +
                  "\nTLS_KEY = " + dir_.File("other.key") + "\n");
  StartServing(false);
  EXPECT_EQ(NetClient(port_).Request("STARTTLS"), "ERR FEATURE-NOT-CONFIGURED");
  EXPECT_EQ(NetClient(port_).Request("GET VAR ups ups.status"), "ERR ACCESS-DENIED");
  bool logged = false;
  for (const std::string& text : LogTexts()) {
    logged = logged || text.starts_with(std::string(kLogTlsNotOfferedPrefix) +
                                        dir_.File("server.crt") + ": ");
  }
  EXPECT_TRUE(logged);
}

// A Ternox primary with TLS required and a Ternox secondary that has pinned its
// certificate: the session is made, followed, and waited for at the shutdown.
TEST_F(TlsServerTest, PinnedSecondaryFollowsAndIsWaitedFor) {
  ConfigureServer("TLS = required\nHOSTSYNC = 30\n");
  StartServing();
  Fingerprint fingerprint{};
  std::string problem;
  ASSERT_TRUE(CertificateFingerprint(ReadWholeFile(dir_.File("TERNOX.CRT")), &fingerprint,
                                     &problem));
  // The pair was made, and its fingerprint taken, where TLS lives: the daemon maps
  // no TLS code, and logs the fingerprint all the same.
  EXPECT_EQ(LogCount(TlsCertificateText(dir_.File("TERNOX.CRT"), FingerprintText(fingerprint))),
            1u);
  std::string maps = ReadWholeFile("/proc/" + std::to_string(daemons_.back()->pid()) + "/maps");
  EXPECT_EQ(maps.find("libssl"), std::string::npos);
  EXPECT_EQ(maps.find("ternox-tls"), std::string::npos);
  SecondaryDaemon secondary;
  secondary.Configure(Where(), "NETWORK_TLS = required\nNETWORK_FINGERPRINT = " +
                                   FingerprintText(fingerprint) +
                                   "\nNETWORK_USER = mon\nNETWORK_PASSWORD = monpass\n");
  secondary.StartDaemon();
  ASSERT_TRUE(secondary.WaitForLog(kLogLinkEstablished));
  // The secondary says once that TLS is verified, with the fingerprint it matched;
  // the primary says where it serves, and who logged in from where.
  EXPECT_EQ(secondary.LogCount(TlsVerifiedText(Where(), "NETWORK_FINGERPRINT",
                                               FingerprintText(fingerprint))),
            1u);
  EXPECT_EQ(LogCount(ServingText("ups", "127.0.0.1", port_)), 1u);
  ASSERT_TRUE(WaitForLog(NetworkLoginText("mon", "127.0.0.1")));
  EXPECT_EQ(NetClient(port_).Request("VER"), "Ternox 1.4 UPS network server");
  ASSERT_TRUE(WaitUntil([&] {
    return NetClient(port_).Request("GET NUMLOGINS ups") == "ERR ACCESS-DENIED";
  }));
  ups_.Do("status 10");
  ASSERT_TRUE(secondary.WaitForLog(kLogOnBattery));
  ups_.Do("status 40");
  // The secondary goes down first and logs out; the primary has waited for it.
  ASSERT_TRUE(secondary.WaitForRecord());
  ASSERT_TRUE(WaitForLog(kLogAllSecondariesLeft));
  EXPECT_EQ(LogCount(WaitingForSecondariesText(1, 30)), 1u);
  EXPECT_TRUE(WaitForLog(NetworkLogoutText("mon", "127.0.0.1")));
  EXPECT_EQ(LogCount(NetworkLoginText("mon", "127.0.0.1")), 1u);
}

// A secondary that speaks in the clear to a primary that requires TLS is told so,
// and its log says that TLS is required, never that a password was wrong.
TEST_F(TlsServerTest, SecondaryInTheClearLogsThatTheServerRequiresTls) {
  ConfigureServer("TLS = required\n");
  StartServing();
  SecondaryDaemon secondary;
  secondary.Configure(Where(), "NETWORK_USER = mon\nNETWORK_PASSWORD = monpass\n");
  secondary.StartDaemon();
  std::string text = TlsRequiredByServerText("mon", Where());
  ASSERT_TRUE(secondary.WaitForLog(text)) << testing::PrintToString(secondary.LogTexts());
  ASSERT_TRUE(secondary.WaitForLog(kLogLinkLost));
  EXPECT_EQ(secondary.LogCount(text), 1u);
  EXPECT_EQ(secondary.LogCount(LoginRefusedText("mon", Where(), "ACCESS-DENIED")), 0u);
  // No password was sent, so none was refused on the primary's side.
  EXPECT_EQ(LogCount(NetworkLoginText("mon", "127.0.0.1")), 0u);
  for (const std::string& line : LogTexts()) {
    EXPECT_EQ(line.find("Refused login"), std::string::npos) << line;
  }
}

}  // namespace
