// Reading the TLS settings.
#include "config/tls_settings.h"

#include "config/config_words.h"
#include "config/fingerprint.h"

// Turns the text of the TLS settings into a mode, a problem text or a file path. TlsModeOf and
// CheckTlsMode sort words by the same two tests, REQUIRED first and then ParseSwitchWord, so the
// two must change together. Certificate and key are treated as a pair: UsesMadeTlsFiles decides
// for both paths.
TlsMode TlsModeOf(const ByteString& value) {
  ByteString word = value;
  UpperCase(&word);
  if (word == "REQUIRED") return TlsMode::kRequired;
  switch (ParseSwitchWord(value)) {
    case 0:
      return TlsMode::kOff;
    case 1:
      return TlsMode::kOn;
    default:
      return TlsMode::kRequired;
  }
}

static std::string CheckTlsMode(const char* key, const ByteString& value) {
  ByteString word = value;
  UpperCase(&word);
  // 2 is ParseSwitchWord's answer for no switch word, which TlsModeOf turns into kRequired; the
  // text below promises that same result.
  if (word == "REQUIRED" || ParseSwitchWord(value) != 2) return std::string();
  return std::string(key) + " = " + value.str() +
         " is no TLS mode (off, on, required): required is used";
}

std::string CheckServerTlsMode(const ByteString& value) {
  return CheckTlsMode("TLS", value);
}

std::string CheckNetworkTlsMode(const ByteString& value) {
  return CheckTlsMode("NETWORK_TLS", value);
}

std::string CheckFingerprintSetting(const ByteString& value) {
  Fingerprint unused{};
  // An empty value is accepted before parsing, since it sets no fingerprint. Only the verdict
  // counts here; the parsed bytes are dropped.
  if (value.empty() || ParseFingerprint(value.view(), &unused)) return std::string();
  return "NETWORK_FINGERPRINT = " + value.str() +
         " is no fingerprint (SHA256: and 32 bytes in hex, pairs may be separated by "
         "\":\")";
}

std::string TlsFilesSettingProblem(const SettingsRecord& settings) {
  // Both set or both empty is sound, so equal emptiness means no problem.
  if (settings.TLS_CERTIFICATE.empty() == settings.TLS_KEY.empty()) return std::string();
  return settings.TLS_KEY.empty() ? "TLS_CERTIFICATE is set without TLS_KEY"
                                  : "TLS_KEY is set without TLS_CERTIFICATE";
}

bool UsesMadeTlsFiles(const SettingsRecord& settings) {
  return settings.TLS_CERTIFICATE.empty() && settings.TLS_KEY.empty();
}

ByteString TlsCertificatePath(const SettingsRecord& settings,
                              const ByteString& config_file) {
  // With only one of the pair set, this returns the setting as it stands, even when empty; a made
  // file is not mixed with a configured one.
  if (!UsesMadeTlsFiles(settings)) return settings.TLS_CERTIFICATE;
  return BesideConfigFile(config_file, kMadeTlsCertificateName);
}

ByteString TlsKeyPath(const SettingsRecord& settings, const ByteString& config_file) {
  if (!UsesMadeTlsFiles(settings)) return settings.TLS_KEY;
  return BesideConfigFile(config_file, kMadeTlsKeyName);
}
