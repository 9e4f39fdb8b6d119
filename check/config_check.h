// Checking a configuration: what each setting is, where it came from, and what in
// the file or on the machine will not work as the administrator expects.
#ifndef TERNOX_CHECK_CONFIG_CHECK_H_
#define TERNOX_CHECK_CONFIG_CHECK_H_

#include <string>
#include <vector>

#include "config/config_file.h"

// What a check looks at beyond the file's text. A running daemon leaves out the
// port, the runtime directory and the users file, which it reports itself when it
// opens them; a rehearsal leaves out the port, which it never opens.
struct CheckScope {
  bool port = true;
  bool runtime_directory = true;
  bool users_file = true;
  // The TLS files judged with the TLS library: the server's key and certificate
  // and NETWORK_CA's authorities (a daemon, which never loads it, judges them where
  // TLS lives and logs what it finds).
  bool server_tls = true;
  bool listen = true;  // LISTEN addresses (a daemon judges and logs its own)
};

// The problems of `loaded`: those of the file's text (values that are no number,
// no switch word or no usable PORT, LISTEN or UPS_NAME, hooks cut by "#" or ";", a
// byte-order mark, lines the loader rejected), then those of the machine around it:
// a port device that is missing, no terminal or not openable by this user, a log
// directory that is missing or not writable, hook programs not found, a users file
// that will not be used, a NETWORK_PASSWORD others may read, a LISTEN address
// that cannot be listened on (one this machine does not have, or a port another
// program holds), an unusable runtime directory. By line, those without one at the end. Any thread; it writes nothing.
std::vector<ConfigProblem> CheckConfiguration(const LoadedConfig& loaded,
                                              const CheckScope& scope);

// "line N: text", or the text alone for a problem without a line.
std::string ConfigProblemText(const ConfigProblem& problem);

// `ternox -t`: the loader's messages, every setting with its value and its source,
// then every problem, to standard output. 0 without problems, else 1.
int ReportConfigCheck(const LoadedConfig& loaded);

// Every problem as a "WARNING: " log line.
void LogConfigProblems(const std::vector<ConfigProblem>& problems);

#endif  // TERNOX_CHECK_CONFIG_CHECK_H_
