// The table of functions the TLS module (ternox-tls.so) hands the daemon. The daemon
// loads the module only when TLS is configured, so that a daemon without TLS maps
// none of the TLS library. Only plain C types cross this line: the module carries
// its own copy of the C++ runtime.
#ifndef TERNOX_NET_TLS_MODULE_H_
#define TERNOX_NET_TLS_MODULE_H_

#include <cstddef>
#include <cstdint>

// Raised whenever a function below changes; the daemon refuses another version.
constexpr uint32_t kTlsModuleVersion = 2;
constexpr char kTlsModuleEntry[] = "TernoxTlsModule";

constexpr size_t kTlsDigestBytes = 32;

// Results of the stream operations.
enum TlsModuleResult : int {
  kTlsModuleOk = 0,        // done (for a read or write: `*count` bytes)
  kTlsModuleWantMore = 1,  // needs bytes from the peer first
  kTlsModuleClosed = 2,    // the peer ended the TLS session
  kTlsModuleFailed = 3,    // the session is broken; see the error text
};

// Receives a text or bytes the module produces (an error, a PEM file).
typedef void (*TlsAppend)(void* target, const char* bytes, size_t size);

struct TlsModuleTable {
  uint32_t version;

  // Contexts. Null on failure, with why given to `error`.
  void* (*new_server_context)(const char* certificate_pem, size_t certificate_size,
                              const char* key_pem, size_t key_size, TlsAppend error,
                              void* error_target);
  // `authorities_pem` may be empty: no authority then.
  void* (*new_client_context)(const char* authorities_pem, size_t authorities_size,
                              TlsAppend error, void* error_target);
  void (*free_context)(void* context);

  // Streams over bytes the caller moves: what the peer sent goes in with `put`,
  // what must go to the peer comes out of `output` and is let go with `consume`.
  // `host` (client streams only, may be null) is the name or address the
  // certificate must be issued for when the context has authorities.
  void* (*new_stream)(void* context, int server, const char* host);
  void (*free_stream)(void* stream);
  int (*put)(void* stream, const char* bytes, size_t size);
  int (*handshake)(void* stream);
  int (*read)(void* stream, char* buffer, size_t capacity, size_t* count);
  int (*write)(void* stream, const char* bytes, size_t size, size_t* count);
  // Queues the end of the session (close_notify) for the peer.
  void (*close)(void* stream);
  size_t (*output)(void* stream, const char** bytes);
  void (*consume)(void* stream, size_t size);
  // Why the last operation failed, for the log.
  void (*error_text)(void* stream, TlsAppend error, void* error_target);

  // After the handshake: the SHA-256 digest of the peer's certificate (0 when it
  // sent none), and whether it was issued by the context's authorities for `host`
  // (1), with the reason when not.
  int (*peer_digest)(void* stream, uint8_t digest[kTlsDigestBytes]);
  int (*peer_verified)(void* stream, TlsAppend reason, void* reason_target);
  // After the handshake: the protocol and suite agreed on ("TLSv1.3
  // TLS_AES_128_GCM_SHA256").
  void (*agreed)(void* stream, TlsAppend text, void* text_target);

  // The digest of the first certificate in a PEM text; 0 when there is none.
  int (*certificate_digest)(const char* pem, size_t size,
                            uint8_t digest[kTlsDigestBytes]);
  // A new private key and a certificate signed by it for the names (a host name or
  // an IPv4 or IPv6 address each; the first is its subject), as PEM. 0 on failure,
  // with why given to `error`.
  int (*make_credentials)(const char* const* names, size_t name_count, TlsAppend key,
                          void* key_target, TlsAppend certificate,
                          void* certificate_target, TlsAppend error, void* error_target);
};

extern "C" typedef const TlsModuleTable* (*TlsModuleEntry)();

#endif  // TERNOX_NET_TLS_MODULE_H_
