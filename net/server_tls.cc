// Reading, and making once, the server's certificate and key.
#include "net/server_tls.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "config/listen_address.h"
#include "config/tls_settings.h"
#include "platform/platform.h"

namespace {

// The names a made certificate is issued for: this machine's name and every
// address LISTEN names (but the wildcards).
std::vector<std::string> NamesOfThisServer(const SettingsRecord& settings) {
  std::vector<std::string> names;
  std::string host = MachineHostName();
  // The certificate's subject is the first name, so the list must never start out empty: a machine
  // without a name goes by localhost.
  names.push_back(host.empty() ? "localhost" : host);
  std::vector<std::string> bad;
  for (const ListenAddress& address : ParseListenSetting(settings.LISTEN.view(), &bad)) {
    if (address.host == "0.0.0.0" || address.host == "::") continue;
    bool known = false;
    for (const std::string& name : names) known = known || name == address.host;
    if (!known) names.push_back(address.host);
  }
  return names;
}

// Both texts are made in memory before any file is touched, so a failed `make` leaves nothing on
// disk. The key is written first. If the certificate's write then fails, the key stays alone, and
// the next LoadServerTls reports half a pair instead of making another.
bool MakePair(const SettingsRecord& settings, const TlsPairWork& work,
              const std::string& key_path, const std::string& certificate_path,
              std::string* problem) {
  std::string key, certificate, why;
  if (!work.make(NamesOfThisServer(settings), &key, &certificate, &why)) {
    *problem = "cannot make a TLS key and certificate: " + why;
    return false;
  }
  // PEM allows text before its BEGIN line, so the marker can head both files and they still read
  // as PEM.
  std::string marker = std::string(kMadeTlsMarker) + "\n";
  if (int error = CreateFileAtomically(key_path, marker + key, 0600)) {
    *problem = key_path + ": " + DescribeError(error);
    return false;
  }
  if (int error = CreateFileAtomically(certificate_path, marker + certificate, 0644)) {
    *problem = certificate_path + ": " + DescribeError(error);
    return false;
  }
  return true;
}

bool MakeHere(const std::vector<std::string>& names, std::string* key_pem,
              std::string* certificate_pem, std::string* problem) {
  return MakeSelfSignedCredentials(names, key_pem, certificate_pem, problem);
}

bool JudgeHere(const std::string& certificate_pem, const std::string& key_pem,
               Fingerprint* fingerprint, std::string* problem) {
  // The context is made only to learn whether it can be, and is freed as this statement ends. The
  // fingerprint is taken only of a pair that passed.
  return TlsContext::ForServer(certificate_pem, key_pem, problem) != nullptr &&
         CertificateFingerprint(certificate_pem, fingerprint, problem);
}

}  // namespace

// The header's extern declaration gives this const external linkage; without it the table would be
// local to this file.
const TlsPairWork kTlsPairHere = {MakeHere, JudgeHere};

ServerTlsState LoadServerTls(const SettingsRecord& settings,
                             const ByteString& config_file, bool make,
                             const TlsPairWork& work, ServerTls* tls, bool* made,
                             std::string* problem) {
  *made = false;
  // The paths are set before anything can fail, so the caller has them with every result,
  // kToBeMade and kFailed included.
  tls->certificate_path = TlsCertificatePath(settings, config_file).str();
  tls->key_path = TlsKeyPath(settings, config_file).str();
  *problem = TlsFilesSettingProblem(settings);
  if (!problem->empty()) return ServerTlsState::kFailed;
  if (UsesMadeTlsFiles(settings)) {
    bool has_key = PathExists(tls->key_path);
    bool has_certificate = PathExists(tls->certificate_path);
    if (has_key != has_certificate) {
      // One of a made pair alone is never replaced: it may be all that is left of
      // a key the secondaries have pinned.
      *problem = (has_key ? tls->key_path : tls->certificate_path) + " exists without " +
                 (has_key ? tls->certificate_path : tls->key_path) +
                 ": remove it to have a new pair made";
      return ServerTlsState::kFailed;
    }
    // Both files exist here or neither does, so `has_key` answers for the pair.
    if (!has_key) {
      if (!make) return ServerTlsState::kToBeMade;
      // A new pair is not returned from memory: it goes on to be read back and judged below like a
      // configured one.
      if (!MakePair(settings, work, tls->key_path, tls->certificate_path, problem))
        return ServerTlsState::kFailed;
      *made = true;
    }
  }
  std::string certificate, key;
  if (ReadPemFile(tls->certificate_path, &certificate, problem) != 0 ||
      ReadPemFile(tls->key_path, &key, problem) != 0)
    return ServerTlsState::kFailed;
  std::string why;
  // The texts are filled in before the judgement, so they are also set when it fails; only kReady
  // means that they serve.
  tls->certificate_pem = certificate;
  tls->key_pem = std::move(key);
  if (!work.judge(tls->certificate_pem, tls->key_pem, &tls->fingerprint, &why)) {
    *problem = tls->certificate_path + ": " + why;
    return ServerTlsState::kFailed;
  }
  return ServerTlsState::kReady;
}
