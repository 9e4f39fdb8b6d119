// ternox-upssim: a UPS on a pseudo terminal, for tests, the demonstration and
// rehearsals. It answers the daemon's one-letter commands; its status and its
// manners change from commands on standard input and from a timed scenario file.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr char kHelp[] =
    "Usage: ternox-upssim [options]\n"
    "\n"
    "Stands in for a UPS on a pseudo terminal. The first line on standard output is\n"
    "the device path to give the daemon as PORT.\n"
    "\n"
    "Options:\n"
    "  --link PATH        also make PATH a symbolic link to the device (removed on "
    "exit)\n"
    "  --status TEXT      initial answer to \"Q\" (default 08)\n"
    "  --scenario FILE    run the timed steps of FILE\n"
    "  --transcript FILE  append every byte received, with its time, to FILE\n"
    "  --pace             send at the pace of a 2400 bit/s line\n"
    "  --quiet            do not report applied commands on standard error\n"
    "  --help             show this text\n"
    "\n"
    "Protocol: \"Y\" is answered \"SM\", \"Q\" the status, \"S\" \"OK\", and the second\n"
    "\"K\" of a pair \"OK\"; every reply ends in CR LF. Other bytes get no answer.\n"
    "\n"
    "Commands (one per line on standard input, or in the scenario):\n"
    "  status TEXT        answer \"Q\" with TEXT: 08 on line, 10 on battery, 0C boost,\n"
    "                     40 battery low, or any other text\n"
    "  silent | answer    stop or resume answering\n"
    "  no-lf on|off       end replies with CR only\n"
    "  split N            write each reply in pieces of N bytes, 30 ms apart (0: whole)\n"
    "  alert TEXT         put TEXT (e.g. !) in front of every reply; no TEXT: none\n"
    "  accept-s on|off    answer \"S\" (default on)\n"
    "  accept-k on|off    answer the second \"K\" of a pair (default on)\n"
    "  first-k TEXT       answer the first \"K\" of a pair with TEXT, whatever reply K\n"
    "                     says; no TEXT: back to the default (reply K, else silence)\n"
    "  reply L TEXT       answer the command letter L with TEXT (\"\" for an empty\n"
    "                     line); no TEXT: the default answer again\n"
    "  send TEXT          write TEXT to the line now\n"
    "  pace on|off        2400 bit/s pacing\n"
    "  echo TEXT          print TEXT on standard output (to know a command was done)\n"
    "  quit               end the simulator\n"
    "TEXT may use \\r, \\n, \\s (space), \\\\ and \\xHH.\n"
    "\n"
    "Scenario file: one step per line, SECONDS COMMAND, where SECONDS (decimals\n"
    "allowed) counts from the simulator's start. Lines starting with # are comments.\n"
    "Example:  0 status 08\n"
    "          5 status 10\n"
    "         12 status 08\n";

// The simulator's whole manner of answering. main owns the one instance; Apply changes it, while
// Serve, Reply and SendToLine only read it, so a command takes effect from the next reply on.
struct Behaviour {
  std::string status = "08";
  bool answering = true;
  bool no_lf = false;
  // Piece size in bytes; 0 sends a reply in one go. Pacing, when on, takes precedence over it.
  size_t split = 0;
  std::string alert;
  bool accept_s = true;
  bool accept_k = true;
  std::optional<std::string> first_k;  // answer to the first "K" of a pair
  bool pace = false;
  // An entry holding an empty text still counts as an answer: it sends a bare line end. Only
  // erasing the entry brings the default back.
  std::map<char, std::string> replies;  // overrides per command letter
  bool quit = false;
};

struct Step {
  double at;
  std::string command;
};

// The handler does no more than set this flag, which is all that is needed: the signal interrupts
// poll, and main's loop condition then sees it.
volatile sig_atomic_t stop_requested = 0;
void RequestStop(int) { stop_requested = 1; }

using Clock = std::chrono::steady_clock;
// A steady clock, so that setting the system time moves neither the scenario steps nor the
// transcript times.
Clock::time_point start_time;
bool quiet = false;

double SecondsSinceStart() {
  return std::chrono::duration<double>(Clock::now() - start_time).count();
}

// Goes to standard error, which leaves standard output to the device path and the echo texts that
// a test reads.
void Report(const std::string& text) {
  if (quiet) return;
  std::string line = "upssim: " + text + "\n";
  (void)!write(STDERR_FILENO, line.data(), line.size());
}

// An unknown escape yields the character after the backslash, which is also how a doubled
// backslash becomes one. A backslash at the very end is kept as it is.
std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char c = text[++i];
    if (c == 'r')
      out += '\r';
    else if (c == 'n')
      out += '\n';
    else if (c == 's')
      out += ' ';
    else if (c == 'x' && i + 2 < text.size() && isxdigit(text[i + 1]) &&
             isxdigit(text[i + 2])) {
      // For \x41 the index stands on the x: the two digits give 65, the letter A, and the index
      // moves past them. Without two hex digits the x itself is kept.
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else
      out += c;
  }
  return out;
}

std::string Trim(const std::string& text) {
  size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(start, end - start + 1);
}

// On a word other than on or off, *value stays untouched, so a mistyped command leaves the setting
// as it was.
bool ParseOnOff(const std::string& word, bool* value) {
  if (word == "on")
    *value = true;
  else if (word == "off")
    *value = false;
  else
    return false;
  return true;
}

// write may take only part of the data, so the rest is offered again. An error other than an
// interruption drops what is left without a report.
void WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void Pause(long microseconds) {
  timespec t{microseconds / 1000000, (microseconds % 1000000) * 1000};
  // nanosleep puts the time still to sleep back into t, so an interrupted pause goes on with the
  // remainder instead of starting over.
  while (nanosleep(&t, &t) == -1 && errno == EINTR) {
  }
}

// Returns only when the last byte is written, pauses included; meanwhile main's loop neither reads
// the line nor runs scenario steps.
void SendToLine(int master, const Behaviour& b, const std::string& bytes) {
  if (b.pace) {
    // 10 bits a byte at 2400 bit/s.
    for (char c : bytes) {
      WriteAll(master, &c, 1);
      // 10 bits / 2400 bit/s = 4.167 ms for one byte.
      Pause(4167);
    }
    return;
  }
  if (b.split == 0) {
    WriteAll(master, bytes.data(), bytes.size());
    return;
  }
  // With a split of 3, the four bytes of "SM" CR LF go out as three, a pause, then one; std::min
  // keeps the last piece within the text.
  for (size_t at = 0; at < bytes.size(); at += b.split) {
    if (at > 0) Pause(30000);
    WriteAll(master, bytes.data() + at, std::min(b.split, bytes.size() - at));
  }
}

void Reply(int master, const Behaviour& b, const std::string& text) {
  // Silence is decided here and not in SendToLine, so the send command still reaches the line
  // while the simulator is silent.
  if (!b.answering) return;
  SendToLine(master, b, b.alert + text + (b.no_lf ? "\r" : "\r\n"));
}

// Applies one command line; returns false for one it does not know.
bool Apply(const std::string& line, Behaviour* b, int master) {
  std::string text = Trim(line);
  if (text.empty() || text[0] == '#') return true;
  // "reply Q 10" gives the word "reply" and the rest "Q 10"; a word standing alone gives an empty
  // rest.
  std::string word = text.substr(0, text.find_first_of(" \t"));
  std::string rest = word.size() < text.size() ? Trim(text.substr(word.size())) : "";
  bool ok = true;
  // Without a text this branch is passed over and the command ends up as unknown, so the status is
  // not emptied by accident.
  if (word == "status" && !rest.empty())
    b->status = Unescape(rest);
  else if (word == "silent")
    b->answering = false;
  else if (word == "answer")
    b->answering = true;
  else if (word == "no-lf")
    ok = ParseOnOff(rest, &b->no_lf);
  else if (word == "accept-s")
    ok = ParseOnOff(rest, &b->accept_s);
  else if (word == "accept-k")
    ok = ParseOnOff(rest, &b->accept_k);
  else if (word == "first-k") {
    // Three cases: no text unsets the answer, a pair of quotes sets an empty one that sends just
    // the line end, and anything else is unescaped.
    if (rest.empty())
      b->first_k.reset();
    else
      b->first_k = rest == "\"\"" ? "" : Unescape(rest);
  } else if (word == "pace")
    ok = ParseOnOff(rest, &b->pace);
  else if (word == "alert")
    b->alert = Unescape(rest);
  else if (word == "split")
    b->split = static_cast<size_t>(atoi(rest.c_str()));
  else if (word == "send")
    SendToLine(master, *b, Unescape(rest));
  else if (word == "reply" && !rest.empty()) {
    // The letter is the first character of the rest, compared as it stands: Q and q are different
    // commands.
    char letter = rest[0];
    std::string answer = Trim(rest.substr(1));
    if (answer.empty())
      b->replies.erase(letter);
    else
      b->replies[letter] = answer == "\"\"" ? "" : Unescape(answer);
  } else if (word == "echo") {
    // Written in sequence with the other commands, so a test that reads this text knows the ones
    // before it have been applied. Escapes are not decoded here.
    std::string out = rest + "\n";
    WriteAll(STDOUT_FILENO, out.data(), out.size());
  } else if (word == "quit" || word == "exit")
    b->quit = true;
  else
    ok = false;
  Report(ok ? text : "unknown command: " + text);
  return ok;
}

// A bad line clears *ok but reading goes on, so one run reports each bad line of the file. The
// steps come back in order of time, as main's loop needs them.
std::vector<Step> LoadScenario(const char* path, bool* ok) {
  std::vector<Step> steps;
  std::ifstream in(path);
  *ok = static_cast<bool>(in);
  std::string line;
  while (std::getline(in, line)) {
    std::string text = Trim(line);
    if (text.empty() || text[0] == '#') continue;
    std::istringstream fields(text);
    double at = 0;
    if (!(fields >> at)) {
      fprintf(stderr, "ternox-upssim: bad scenario line: %s\n", text.c_str());
      *ok = false;
      continue;
    }
    // The rest of the line still has its leading blank, which Apply trims. A line with only a time
    // gives an empty command, and that does nothing.
    std::string command;
    std::getline(fields, command);
    steps.push_back(Step{at, command});
  }
  // Stable, so steps with the same time run in the order the file gives them.
  std::stable_sort(steps.begin(), steps.end(),
                   [](const Step& a, const Step& b) { return a.at < b.at; });
  return steps;
}

void RecordByte(FILE* transcript, char c) {
  if (transcript == nullptr) return;
  // Unsigned, because a negative char would print as more than two hex digits and is not a valid
  // argument for isprint.
  unsigned char u = static_cast<unsigned char>(c);
  fprintf(transcript, "%.6f %02X %c\n", SecondsSinceStart(), u, isprint(u) ? c : '.');
  // Flushed byte by byte, so that a test can follow the transcript while the simulator runs.
  fflush(transcript);
}

// Answers the commands in `bytes`; `pending_k` remembers a first "K".
void Serve(int master, const Behaviour& b, const char* bytes, size_t count,
           bool* pending_k, FILE* transcript) {
  for (size_t i = 0; i < count; ++i) {
    char c = bytes[i];
    RecordByte(transcript, c);
    // Worked out before *pending_k is overwritten. For K K K the first is pending, the second
    // completes the pair and the third starts a new one; another byte in between cancels a pending
    // K.
    bool second_k = c == 'K' && *pending_k;
    *pending_k = c == 'K' && !second_k;
    auto override_reply = b.replies.find(c);
    // first-k wins over a reply set for K, but only for the first of a pair; otherwise a reply set
    // for K answers both. With neither set, the first K falls through every branch and gets no
    // answer.
    if (c == 'K' && !second_k && b.first_k) {
      Reply(master, b, *b.first_k);
    } else if (override_reply != b.replies.end()) {
      Reply(master, b, override_reply->second);
    } else if (c == 'Y') {
      Reply(master, b, "SM");
    } else if (c == 'Q') {
      Reply(master, b, b.status);
    } else if (c == 'S' && b.accept_s) {
      Reply(master, b, "OK");
    } else if (second_k && b.accept_k) {
      Reply(master, b, "OK");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Taken before anything else: scenario steps and transcript times count from here.
  start_time = Clock::now();
  Behaviour behaviour;
  const char* link_path = nullptr;
  const char* scenario_path = nullptr;
  const char* transcript_path = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    // An option whose value is missing fails its own test below and is reported as unknown.
    bool has_value = i + 1 < argc;
    if (option == "--help" || option == "-h") {
      fputs(kHelp, stdout);
      return 0;
    } else if (option == "--link" && has_value) {
      link_path = argv[++i];
    } else if (option == "--status" && has_value) {
      behaviour.status = Unescape(argv[++i]);
    } else if (option == "--scenario" && has_value) {
      scenario_path = argv[++i];
    } else if (option == "--transcript" && has_value) {
      transcript_path = argv[++i];
    } else if (option == "--pace") {
      behaviour.pace = true;
    } else if (option == "--quiet") {
      quiet = true;
    } else {
      fprintf(stderr, "ternox-upssim: unknown option %s (see --help)\n", option.c_str());
      return 2;
    }
  }

  std::vector<Step> steps;
  if (scenario_path != nullptr) {
    bool ok = false;
    // Loaded before the terminal is opened, so a bad scenario ends the run before a device path is
    // printed.
    steps = LoadScenario(scenario_path, &ok);
    if (!ok) {
      fprintf(stderr, "ternox-upssim: cannot use scenario %s\n", scenario_path);
      return 2;
    }
  }
  FILE* transcript = nullptr;
  if (transcript_path != nullptr) {
    transcript = fopen(transcript_path, "ae");
    if (transcript == nullptr) {
      fprintf(stderr, "ternox-upssim: cannot open %s: %s\n", transcript_path,
              strerror(errno));
      return 2;
    }
  }

  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  // The device end can be opened only after grantpt and unlockpt have succeeded.
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    fprintf(stderr, "ternox-upssim: cannot open a pseudo terminal: %s\n",
            strerror(errno));
    return 1;
  }
  const char* device = ptsname(master);
  // Holding the device end open keeps the terminal alive between the daemon's
  // opens, and makes it raw before anyone else uses it.
  int device_end = device != nullptr ? open(device, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
  termios raw;
  if (device_end < 0 || tcgetattr(device_end, &raw) != 0) {
    fprintf(stderr, "ternox-upssim: cannot open %s: %s\n", device ? device : "?",
            strerror(errno));
    return 1;
  }
  // Raw mode turns off echo and line-end translation. With echo on, a reply would come back to the
  // master as input, and the K of "OK" would be taken for a command.
  cfmakeraw(&raw);
  tcsetattr(device_end, TCSANOW, &raw);
  // A copy, because ptsname returns a buffer that a later call may overwrite.
  std::string device_path = device;
  if (link_path != nullptr) {
    // symlink fails when the name exists, so a link left by an earlier run has to go first;
    // finding none is no error.
    unlink(link_path);
    if (symlink(device_path.c_str(), link_path) != 0) {
      fprintf(stderr, "ternox-upssim: cannot link %s: %s\n", link_path, strerror(errno));
      return 1;
    }
  }
  printf("%s\n", device_path.c_str());
  // Standard output is buffered in blocks when it is a pipe, and a test waiting for the path would
  // otherwise not get it.
  fflush(stdout);

  struct sigaction on_stop {};
  on_stop.sa_handler = RequestStop;
  sigaction(SIGTERM, &on_stop, nullptr);
  sigaction(SIGINT, &on_stop, nullptr);
  // Writing to a closed pipe then gives an error, which WriteAll drops, instead of ending the
  // process with the link still in place.
  signal(SIGPIPE, SIG_IGN);

  size_t next_step = 0;
  bool stdin_open = true;
  // Kept outside the loop, since the two K of a pair may arrive in separate reads.
  bool pending_k = false;
  std::string input_line;
  while (!stop_requested && !behaviour.quit) {
    // Steps that came due while a reply was being sent are caught up here, one after the other.
    while (next_step < steps.size() && steps[next_step].at <= SecondsSinceStart()) {
      Apply(steps[next_step++].command, &behaviour, master);
    }
    int timeout_ms = -1;
    if (next_step < steps.size()) {
      double wait = steps[next_step].at - SecondsSinceStart();
      // The added millisecond makes up for the cut-off fraction: 0.4 ms left would become 0 and
      // the loop would spin until the step is due. The lower bound matters because poll takes a
      // negative time as no limit.
      timeout_ms = std::max(0, static_cast<int>(wait * 1000) + 1);
    }
    pollfd fds[2] = {{master, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    // After the end of standard input its entry is left out; poll would report it as ready each
    // time and the loop would spin.
    int n = poll(fds, stdin_open ? 2 : 1, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents & (POLLERR | POLLNVAL)) break;
    if (fds[0].revents & POLLIN) {
      char bytes[256];
      ssize_t got = read(master, bytes, sizeof bytes);
      if (got > 0)
        Serve(master, behaviour, bytes, static_cast<size_t>(got), &pending_k, transcript);
    }
    // A closed pipe may show POLLHUP without POLLIN; reading it then returns 0, which marks the
    // end.
    if (stdin_open && (fds[1].revents & (POLLIN | POLLHUP))) {
      char bytes[256];
      ssize_t got = read(STDIN_FILENO, bytes, sizeof bytes);
      if (got <= 0) {
        stdin_open = false;  // Go on serving the line; the scenario may still run.
        continue;
      }
      input_line.append(bytes, static_cast<size_t>(got));
      size_t end;
      // One read may bring several lines or part of one: after "silent", a line end and "ans", the
      // first is applied and "ans" waits for the rest.
      while ((end = input_line.find('\n')) != std::string::npos) {
        Apply(input_line.substr(0, end), &behaviour, master);
        input_line.erase(0, end + 1);
      }
    }
  }
  if (link_path != nullptr) unlink(link_path);
  return 0;
}
