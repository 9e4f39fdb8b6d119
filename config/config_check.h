// Checking a configuration: what each setting is, where it came from, and what in
// the file or on the machine will not work as the administrator expects.
#ifndef TERNOX_CONFIG_CONFIG_CHECK_H_
#define TERNOX_CONFIG_CONFIG_CHECK_H_

#include <cstdint>
#include <string>
#include <vector>

struct ConfigProblem {
  int32_t line;      // line of the configuration file it concerns; 0 for none
  bool in_file;      // the file's text is at fault (not the machine around it)
  std::string text;  // what is wrong, and what the daemon does about it
};

// The problems of the settings as LoadSettings left them and of the file they
// came from (read again for its lines): values that are no number or no switch
// word, hooks cut by "#" or ";", a byte-order mark, lines the loader rejected, a
// port device that is missing, no terminal or not openable by this user (skipped
// for a network UPS, NAME@HOST[:PORT]), a log directory that is missing or not
// writable, hook programs not found, an unusable runtime directory. A running
// daemon leaves out the port and the runtime directory, which it reports itself
// when it opens them; a rehearsal leaves out the port, which it never opens. Main
// thread, or with DaemonMutex held once threads exist.
std::vector<ConfigProblem> CheckConfiguration(bool check_port = true,
                                              bool check_runtime_directory = true);

// "line N: text", or the text alone for a problem without a line.
std::string ConfigProblemText(const ConfigProblem& problem);

// `ternox -t`: after LoadSettings, writes every setting with its value and its
// source, then every problem, to standard output. 0 without problems, else 1.
int ReportConfigCheck();

// The daemon's start: every problem as a "WARNING: " log line.
void LogConfigProblems(const std::vector<ConfigProblem>& problems);

#endif  // TERNOX_CONFIG_CONFIG_CHECK_H_
