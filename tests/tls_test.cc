// The TLS layer on its own: fingerprints as written in a configuration, and a server
// and a client stream talking through memory, with certificates made for the test.
#include "net/tls.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "gtest/gtest.h"
#include "platform/platform.h"
#include "tests/test_support.h"

namespace {

TEST(FingerprintTest, ReadAsWrittenAndWrittenAsRead) {
  const std::string with_colons =
      "SHA256:00:01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F:"
      "A0:B1:C2:D3:E4:F5:66:77:88:99:AA:BB:CC:DD:EE:FF";
  Fingerprint read{};
  ASSERT_TRUE(ParseFingerprint(with_colons, &read));
  EXPECT_EQ(read[10], 0x0A);
  EXPECT_EQ(read[31], 0xFF);
  EXPECT_EQ(FingerprintText(read), with_colons);

  static const struct {
    const char* text;
    bool good;
  } kCases[] = {
      {"sha256:000102030405060708090a0b0c0d0e0fa0b1c2d3e4f566778899aabbccddeeff", true},
      {"SHA256:000102030405060708090A0B0C0D0E0FA0B1C2D3E4F566778899AABBCCDDEEFF", true},
      // One byte short, one too many, a digit that is no hex digit.
      {"SHA256:000102030405060708090A0B0C0D0E0FA0B1C2D3E4F566778899AABBCCDDEE", false},
      {"SHA256:000102030405060708090A0B0C0D0E0FA0B1C2D3E4F566778899AABBCCDDEEFF00",
       false},
      {"SHA256:000102030405060708090A0B0C0D0E0FA0B1C2D3E4F566778899AABBCCDDEEFG", false},
      // Separators on some pairs only, or a trailing one.
      {"SHA256:00:0102030405060708090A0B0C0D0E0FA0B1C2D3E4F566778899AABBCCDDEEFF", false},
      {"SHA256:00:01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F:"
       "A0:B1:C2:D3:E4:F5:66:77:88:99:AA:BB:CC:DD:EE:FF:",
       false},
      // Another digest, or none named.
      {"SHA1:000102030405060708090A0B0C0D0E0FA0B1C2D3E4F566778899AABBCCDDEEFF", false},
      {"000102030405060708090A0B0C0D0E0FA0B1C2D3E4F566778899AABBCCDDEEFF", false},
      {"", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    Fingerprint parsed{};
    bool good = ParseFingerprint(c.text, &parsed);
    EXPECT_EQ(good, c.good);
    if (good) {
      EXPECT_EQ(parsed, read);
    }
  }
}

struct Credentials {
  std::string key;
  std::string certificate;
};

Credentials Make(const std::vector<std::string>& names) {
  Credentials made;
  std::string problem;
  EXPECT_TRUE(MakeSelfSignedCredentials(names, &made.key, &made.certificate, &problem))
      << problem;
  return made;
}

// Moves what each side has for the other until neither has anything.
void Carry(TlsStream* from, TlsStream* to) {
  std::string_view bytes = from->Output();
  if (bytes.empty()) return;
  ASSERT_TRUE(to->Put(bytes.data(), bytes.size()));
  from->Consume(bytes.size());
}

// Runs the handshake of both sides through memory; the client's last result.
TlsResult Handshake(TlsStream* client, TlsStream* server) {
  TlsResult client_result = TlsResult::kWantMore;
  for (int round = 0; round < 10; ++round) {
    client_result = client->Handshake();
    Carry(client, server);
    TlsResult server_result = server->Handshake();
    Carry(server, client);
    if (client_result == TlsResult::kFailed || server_result == TlsResult::kFailed) break;
    if (client_result == TlsResult::kOk && server_result == TlsResult::kOk) break;
  }
  return client->Handshake();
}

// A server for "ups-host" and a client that trusts no authority.
struct Contexts {
  std::unique_ptr<TlsContext> server;
  std::unique_ptr<TlsContext> client;
};

Contexts MakeContexts() {
  Credentials made = Make({"ups-host"});
  Contexts contexts;
  std::string problem;
  contexts.server = TlsContext::ForServer(made.certificate, made.key, &problem);
  EXPECT_NE(contexts.server, nullptr) << problem;
  contexts.client = TlsContext::ForClient("", &problem);
  EXPECT_NE(contexts.client, nullptr) << problem;
  return contexts;
}

TEST(TlsTest, MadeCertificateServesAndIsKnownByItsFingerprint) {
  Credentials server = Make({"ups-host", "127.0.0.1"});
  ASSERT_NE(server.key.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
  std::string problem;
  Fingerprint expected{};
  ASSERT_TRUE(CertificateFingerprint(server.certificate, &expected, &problem)) << problem;
  // Another pair is another key and another certificate.
  Credentials other = Make({"ups-host"});
  Fingerprint other_fingerprint{};
  ASSERT_TRUE(CertificateFingerprint(other.certificate, &other_fingerprint, &problem));
  EXPECT_NE(other_fingerprint, expected);
  EXPECT_NE(other.key, server.key);

  auto server_context = TlsContext::ForServer(server.certificate, server.key, &problem);
  ASSERT_NE(server_context, nullptr) << problem;
  auto client_context = TlsContext::ForClient("", &problem);
  ASSERT_NE(client_context, nullptr) << problem;
  auto server_stream = TlsStream::Start(server_context.get(), true);
  auto client_stream = TlsStream::Start(client_context.get(), false, "127.0.0.1");
  ASSERT_EQ(Handshake(client_stream.get(), server_stream.get()), TlsResult::kOk)
      << client_stream->ErrorText() << server_stream->ErrorText();
  Fingerprint seen{};
  ASSERT_TRUE(client_stream->PeerFingerprint(&seen));
  EXPECT_EQ(FingerprintText(seen), FingerprintText(expected));
  // Without authorities, nothing vouches for the server.
  EXPECT_FALSE(client_stream->PeerVerified(&problem));

  // A request and its reply, through the session.
  size_t count = 0;
  ASSERT_EQ(client_stream->Write("NETVER\n", 7, &count), TlsResult::kOk);
  EXPECT_EQ(count, 7u);
  Carry(client_stream.get(), server_stream.get());
  char buffer[64];
  ASSERT_EQ(server_stream->Read(buffer, sizeof buffer, &count), TlsResult::kOk);
  EXPECT_EQ(std::string(buffer, count), "NETVER\n");
  EXPECT_EQ(server_stream->Read(buffer, sizeof buffer, &count), TlsResult::kWantMore);
  // The end of the session reaches the other side as such.
  server_stream->Close();
  Carry(server_stream.get(), client_stream.get());
  EXPECT_EQ(client_stream->Read(buffer, sizeof buffer, &count), TlsResult::kClosed);
}

// The client offers the library's default order, AES-256 first; the server's own
// order holds, AES-128 first.
TEST(TlsTest, ServerChoosesTheSuiteByItsOwnOrder) {
  Contexts contexts = MakeContexts();
  ASSERT_TRUE(contexts.server && contexts.client);
  TlsContext* server_context = contexts.server.get();
  TlsContext* client_context = contexts.client.get();
  auto server_stream = TlsStream::Start(server_context, true);
  auto client_stream = TlsStream::Start(client_context, false);
  ASSERT_EQ(Handshake(client_stream.get(), server_stream.get()), TlsResult::kOk);
  EXPECT_EQ(server_stream->Agreed(), "TLSv1.3 TLS_AES_128_GCM_SHA256");
  EXPECT_EQ(client_stream->Agreed(), server_stream->Agreed());
}

// What the server reads, every line it has, in whatever pieces the records reach
// it: two records in one piece, a record cut after its header or in its middle,
// a record byte by byte, the end of the session behind a record; and read into a
// buffer smaller than a record.
TEST(TlsTest, RecordsAreReadInWhateverPiecesTheyCome) {
  Contexts contexts = MakeContexts();
  ASSERT_TRUE(contexts.server && contexts.client);
  TlsContext* server_context = contexts.server.get();
  TlsContext* client_context = contexts.client.get();
  static const struct {
    const char* name;
    size_t piece;     // bytes a Put; 0: all at once
    bool close;       // the client ends the session after its lines
    size_t capacity;  // of the buffer read into
  } kCases[] = {
      {"all at once", 0, false, 64},  {"a header alone", 5, false, 64},
      {"in 7s", 7, false, 64},        {"byte by byte", 1, false, 64},
      {"and the end", 0, true, 64},   {"the end in 3s", 3, true, 64},
      {"2 bytes a read", 0, false, 2}, {"2 bytes a read, the end", 0, true, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto server_stream = TlsStream::Start(server_context, true);
    auto client_stream = TlsStream::Start(client_context, false);
    ASSERT_EQ(Handshake(client_stream.get(), server_stream.get()), TlsResult::kOk);
    char buffer[64];
    size_t count = 0;
    ASSERT_EQ(server_stream->Read(buffer, sizeof buffer, &count), TlsResult::kWantMore);
    Carry(server_stream.get(), client_stream.get());
    std::string wire;
    for (const char* line : {"VER\n", "NETVER\n"}) {  // a record each
      ASSERT_EQ(client_stream->Write(line, std::strlen(line), &count), TlsResult::kOk);
      std::string_view record = client_stream->Output();
      wire.append(record);
      client_stream->Consume(record.size());
    }
    if (c.close) {
      client_stream->Close();
      wire.append(client_stream->Output());
    }
    std::string read;
    TlsResult last = TlsResult::kWantMore;
    size_t piece = c.piece == 0 ? wire.size() : c.piece;
    for (size_t at = 0; at < wire.size() && last != TlsResult::kClosed; at += piece) {
      ASSERT_TRUE(server_stream->Put(wire.data() + at, std::min(piece, wire.size() - at)));
      for (;;) {
        last = server_stream->Read(buffer, c.capacity, &count);
        if (last != TlsResult::kOk) break;
        read.append(buffer, count);
      }
      ASSERT_NE(last, TlsResult::kFailed) << server_stream->ErrorText();
    }
    EXPECT_EQ(read, "VER\nNETVER\n");
    EXPECT_EQ(last, c.close ? TlsResult::kClosed : TlsResult::kWantMore);
  }
}

TEST(TlsTest, AuthoritiesVouchOnlyForTheNamesOfTheCertificate) {
  Credentials server = Make({"ups-host", "127.0.0.1", "::1"});
  Credentials stranger = Make({"ups-host"});
  std::string problem;
  auto server_context = TlsContext::ForServer(server.certificate, server.key, &problem);
  ASSERT_NE(server_context, nullptr) << problem;
  static const struct {
    const char* host;
    bool by_itself;  // the certificate as its own authority
  } kCases[] = {
      {"ups-host", true},    {"127.0.0.1", true},  {"::1", true},
      {"other-host", false}, {"127.0.0.2", false}, {"ups", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.host);
    for (bool own : {true, false}) {
      auto client_context = TlsContext::ForClient(
          own ? server.certificate : stranger.certificate, &problem);
      ASSERT_NE(client_context, nullptr) << problem;
      auto server_stream = TlsStream::Start(server_context.get(), true);
      auto client_stream = TlsStream::Start(client_context.get(), false, c.host);
      ASSERT_EQ(Handshake(client_stream.get(), server_stream.get()), TlsResult::kOk);
      std::string reason;
      EXPECT_EQ(client_stream->PeerVerified(&reason), own && c.by_itself) << reason;
      if (!(own && c.by_itself)) {
        EXPECT_FALSE(reason.empty());
      }
    }
  }
}

TEST(TlsTest, CredentialsThatCannotServeAreRefusedWithTheReason) {
  Credentials one = Make({"one"});
  Credentials two = Make({"two"});
  // An encrypted key is refused, never asked for a pass phrase.
  const std::string encrypted_key =
      "-----BEGIN ENCRYPTED PRIVATE KEY-----\n"
      "MIHsMFcGCSqGSIb3DQEFDTBKMCkGCSqGSIb3DQEFDDAcBAhrK0A5hIkK3gICCAAw\n"
      "-----END ENCRYPTED PRIVATE KEY-----\n";
  static const struct {
    const char* name;
    const std::string* certificate;
    const std::string* key;
    const char* reason;
  } kCases[] = {
      {"key of another certificate", &one.certificate, &two.key,
       "the key does not belong to the certificate"},
      {"no certificate", &one.key, &one.key, "no certificate in the certificate file"},
      {"no key", &one.certificate, &one.certificate,
       "no usable private key in the key file"},
      {"encrypted key", &one.certificate, &encrypted_key,
       "no usable private key in the key file"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string problem;
    EXPECT_EQ(TlsContext::ForServer(*c.certificate, *c.key, &problem), nullptr);
    EXPECT_TRUE(problem.starts_with(c.reason)) << problem;
  }
  std::string problem;
  EXPECT_EQ(TlsContext::ForClient(one.key, &problem), nullptr);
  EXPECT_EQ(problem, "no certificate in the authorities file");
  Fingerprint unused{};
  EXPECT_FALSE(CertificateFingerprint("not a certificate", &unused, &problem));
}

TEST(TlsTest, ModuleOthersMayWriteIsNeverLoaded) {
  ScopedTempDir dir;
  std::string copy = dir.File("ternox-tls.so");
  WriteWholeFile(copy, ReadWholeFile(TlsModulePath()));
  static const struct {
    mode_t mode;
    const char* problem;
  } kCases[] = {
      {0775, "refused: owned by uid "},
      {0757, "refused: owned by uid "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(chmod(copy.c_str(), c.mode), 0);
    void* entry = nullptr;
    std::string problem;
    EXPECT_EQ(LoadProgramModule(copy, "TernoxTlsModule", &entry, &problem), EPERM);
    EXPECT_EQ(entry, nullptr);
    EXPECT_TRUE(problem.starts_with(c.problem)) << problem;
  }
  void* entry = nullptr;
  std::string problem;
  EXPECT_EQ(LoadProgramModule(dir.path(), "TernoxTlsModule", &entry, &problem), EINVAL);
  EXPECT_EQ(LoadProgramModule(dir.File("missing"), "TernoxTlsModule", &entry, &problem),
            ENOENT);
}

}  // namespace
