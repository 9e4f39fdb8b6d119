// The server's TLS credentials: the certificate and key the settings name, or the
// pair the daemon makes once beside the configuration file.
#ifndef TERNOX_NET_SERVER_TLS_H_
#define TERNOX_NET_SERVER_TLS_H_

#include <string>
#include <vector>

#include "base/byte_string.h"
#include "config/settings.h"
#include "net/tls.h"

struct ServerTls {
  std::string certificate_path;
  std::string key_path;
  Fingerprint fingerprint{};
  // The PEM texts, for the server process to make its context of.
  std::string certificate_pem;
  std::string key_pem;
};

// What reading the pair needs of the TLS library: a new key and self-signed
// certificate for `names`, and the judgement that a pair serves (a server's
// context can be made of it), with its certificate's fingerprint. Each false with
// why in `*problem`.
struct TlsPairWork {
  bool (*make)(const std::vector<std::string>& names, std::string* key_pem,
               std::string* certificate_pem, std::string* problem);
  bool (*judge)(const std::string& certificate_pem, const std::string& key_pem,
                Fingerprint* fingerprint, std::string* problem);
};
// Done in this process, which loads the TLS module (-t may).
extern const TlsPairWork kTlsPairHere;

enum class ServerTlsState {
  kReady,     // the PEM texts and `fingerprint` are set
  kToBeMade,  // the made pair does not exist yet (only when not `make`)
  kFailed,    // `*problem` says why
};

// Reads the certificate and key for TLS on: TLS_CERTIFICATE and TLS_KEY, or, with
// both empty, TERNOX.CRT and TERNOX.KEY beside `config_file`, which are made first
// when neither exists and `make` is set (the key mode 0600); `*made` then tells so.
// A made pair is never replaced. Only regular files are read.
ServerTlsState LoadServerTls(const SettingsRecord& settings,
                             const ByteString& config_file, bool make,
                             const TlsPairWork& work, ServerTls* tls, bool* made,
                             std::string* problem);

#endif  // TERNOX_NET_SERVER_TLS_H_
