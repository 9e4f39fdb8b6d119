// The TLS settings of both sides read as the code uses them: the mode words, the
// pinned fingerprint, and where the server's key and certificate are.
#ifndef TERNOX_CONFIG_TLS_SETTINGS_H_
#define TERNOX_CONFIG_TLS_SETTINGS_H_

#include <string>

#include "base/byte_string.h"
#include "config/settings.h"

enum class TlsMode { kOff, kOn, kRequired };

// TLS and NETWORK_TLS: off, on (or another switch word) or required, in any case.
// Any other word is a configuration error (CheckTlsMode) and reads as required:
// a mistyped mode must never send a password in the clear.
TlsMode TlsModeOf(const ByteString& value);
std::string CheckServerTlsMode(const ByteString& value);   // TLS
std::string CheckNetworkTlsMode(const ByteString& value);  // NETWORK_TLS
// NETWORK_FINGERPRINT: empty, or a fingerprint as ParseFingerprint reads it.
std::string CheckFingerprintSetting(const ByteString& value);

// The files made once beside the configuration file when TLS is on and neither
// TLS_CERTIFICATE nor TLS_KEY is set.
inline constexpr char kMadeTlsKeyName[] = "TERNOX.KEY";
inline constexpr char kMadeTlsCertificateName[] = "TERNOX.CRT";
// The first line of both made files: the package's purge removes a file of these
// names only when it begins so, and so never one that the administrator put there
// (PEM readers skip text before the PEM block). packaging/postrm holds the same
// line.
inline constexpr char kMadeTlsMarker[] =
    "# Made by ternox for this machine; purging the package removes it";
// "TLS_CERTIFICATE is set without TLS_KEY" (or the other way round), or empty.
std::string TlsFilesSettingProblem(const SettingsRecord& settings);
// True when the settings ask for the key and certificate the daemon makes.
bool UsesMadeTlsFiles(const SettingsRecord& settings);
// TLS_CERTIFICATE and TLS_KEY, or the made files beside `config_file`.
ByteString TlsCertificatePath(const SettingsRecord& settings,
                              const ByteString& config_file);
ByteString TlsKeyPath(const SettingsRecord& settings, const ByteString& config_file);

#endif  // TERNOX_CONFIG_TLS_SETTINGS_H_
