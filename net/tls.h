// TLS for STARTTLS, both sides: certificate fingerprints, contexts and streams over
// a connection's bytes. The TLS library lives in a module of its own, loaded the
// first time TLS is asked for; these functions are all the rest of the program sees.
#ifndef TERNOX_NET_TLS_H_
#define TERNOX_NET_TLS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/fingerprint.h"


// Reads a PEM file (a regular file only, of at most 256 KiB): 0, or the error with
// `*problem` naming the path.
int ReadPemFile(const std::string& path, std::string* bytes, std::string* problem);

// The module's path: beside the program, or where the package installs it.
std::string TlsModulePath();
// Tests load the module from the build tree.
void SetTlsModulePathForTesting(const std::string& path);

// Loads the module once (any thread); false, with why in `*problem`, when TLS
// cannot be had.
bool TlsAvailable(std::string* problem);

// The certificate and key a server shows, or the authorities a client accepts.
class TlsContext {
 public:
  // From PEM texts: the server's certificate (followed by its chain, if any) and
  // its private key (not encrypted). Null with `*problem` when they do not serve.
  static std::unique_ptr<TlsContext> ForServer(std::string_view certificate_pem,
                                               std::string_view key_pem,
                                               std::string* problem);
  // `authorities_pem` empty: none, the server is judged by its fingerprint alone.
  static std::unique_ptr<TlsContext> ForClient(std::string_view authorities_pem,
                                               std::string* problem);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

 private:
  friend class TlsStream;
  explicit TlsContext(void* handle) : handle_(handle) {}
  void* handle_;
};

enum class TlsResult { kOk, kWantMore, kClosed, kFailed };

// One TLS session over bytes the caller carries: what came from the peer goes in
// with Put; Output is what must go to it, let go with Consume once sent. Never
// waits for anything.
class TlsStream {
 public:
  // `host` (client side) is the name the certificate must be issued for when the
  // context has authorities. Null when out of memory.
  static std::unique_ptr<TlsStream> Start(TlsContext* context, bool server,
                                          const std::string& host = "");
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  bool Put(const char* bytes, size_t size);
  TlsResult Handshake();
  // Plain bytes, once there are some: kOk with `*count` > 0.
  TlsResult Read(char* buffer, size_t capacity, size_t* count);
  // Takes all of `bytes` once the handshake is done (kOk), or none (kWantMore).
  TlsResult Write(const char* bytes, size_t size, size_t* count);
  // Queues the end of the session for the peer.
  void Close();
  std::string_view Output();
  void Consume(size_t size);
  // Why the last operation failed.
  std::string ErrorText();
  // After the handshake.
  bool PeerFingerprint(Fingerprint* fingerprint);
  bool PeerVerified(std::string* reason);
  // The protocol and suite agreed on: "TLSv1.3 TLS_AES_128_GCM_SHA256".
  std::string Agreed();

 private:
  explicit TlsStream(void* handle) : handle_(handle) {}
  void* handle_;
};

// The fingerprint of the first certificate of a PEM text.
bool CertificateFingerprint(std::string_view certificate_pem, Fingerprint* fingerprint,
                            std::string* problem);

// A new key and a self-signed certificate for `names` (host names or addresses;
// the first is the subject), as PEM texts.
bool MakeSelfSignedCredentials(const std::vector<std::string>& names,
                               std::string* key_pem, std::string* certificate_pem,
                               std::string* problem);

#endif  // TERNOX_NET_TLS_H_
