// The server's TLS credentials: the certificate and key the settings name, or the
// pair the daemon makes once beside the configuration file.
#ifndef TERNOX_NET_SERVER_TLS_H_
#define TERNOX_NET_SERVER_TLS_H_

#include <memory>
#include <string>

#include "base/byte_string.h"
#include "config/settings.h"
#include "net/tls.h"

struct ServerTls {
  std::unique_ptr<TlsContext> context;  // null when TLS cannot be offered
  std::string certificate_path;
  std::string key_path;
  Fingerprint fingerprint{};
  // The PEM texts the context was made of, for the server process to make its own.
  std::string certificate_pem;
  std::string key_pem;
};

enum class ServerTlsState {
  kReady,     // `context` and `fingerprint` are set
  kToBeMade,  // the made pair does not exist yet (only when not `make`)
  kFailed,    // `*problem` says why
};

// Reads the certificate and key for TLS on: TLS_CERTIFICATE and TLS_KEY, or, with
// both empty, TERNOX.CRT and TERNOX.KEY beside `config_file`, which are made first
// when neither exists and `make` is set (the key mode 0600); `*made` then tells so.
// A made pair is never replaced. Only regular files are read.
ServerTlsState LoadServerTls(const SettingsRecord& settings,
                             const ByteString& config_file, bool make, ServerTls* tls,
                             bool* made, std::string* problem);

#endif  // TERNOX_NET_SERVER_TLS_H_
