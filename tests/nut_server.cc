// Running upsd and dummy-ups in a test directory, and asking the server.
#include "tests/nut_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "tests/fake_ups_server.h"

static const char kServerProgram[] = "/lib/nut/upsd";
static const char kDriverProgram[] = "/lib/nut/dummy-ups";

bool NutServer::Available() {
  return access(kServerProgram, X_OK) == 0 && access(kDriverProgram, X_OK) == 0;
}

// Both programs want to drop root for their own user; as root in a test they
// stay root ("-u root"), as anyone else they run as that user anyway.
static std::vector<std::string> PeerCommand(const char* program,
                                            std::vector<std::string> arguments) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // With -F the program stays in the foreground, so the process that ChildProcess starts is the
  // server or driver itself, not a parent that soon exits.
  argv.push_back("-F");
  if (geteuid() == 0) {
    argv.push_back("-u");
    argv.push_back("root");
  }
  return argv;
}

// A certificate database with upsd's key and a certificate for 127.0.0.1, made by
// certutil, and the certificate as PEM; the upsd.conf lines that use them.
static std::string MakeCertificateDatabase(const ScopedTempDir& dir) {
  std::string database = dir.File("db");
  mkdir(database.c_str(), 0700);
  // certutil seeds its key generation from this file (-z); without it, it would ask for random
  // typing at a keyboard.
  WriteWholeFile(dir.File("noise"), std::string(64, 'n') + std::to_string(getpid()));
  ChildOptions options;
  options.stderr_path = dir.File("certutil.err");
  std::string output;
  // The order matters: -N creates the database, then -S puts a key and a self-signed certificate
  // (-x) into it under the nickname "upsd", which -L and CERTIDENT below refer to.
  const std::vector<std::vector<std::string>> kSteps = {
      {"-N", "--empty-password"},
      {"-S", "-x", "-n", "upsd", "-s", "CN=127.0.0.1", "-t", "CTu,u,u", "--extSAN",
       "ip:127.0.0.1", "-k", "ec", "-q", "nistp256", "-v", "120", "-z", dir.File("noise")},
  };
  for (const auto& step : kSteps) {
    std::vector<std::string> argv{"/usr/bin/certutil"};
    argv.insert(argv.end(), step.begin(), step.end());
    argv.insert(argv.end(), {"-d", "sql:" + database});
    if (RunToEnd(argv, &output, options) != 0)
      throw std::runtime_error("certutil failed: " + ReadWholeFile(dir.File("certutil.err")));
  }
  if (RunToEnd({"/usr/bin/certutil", "-L", "-n", "upsd", "-a", "-d", "sql:" + database},
               &output, options) != 0)
    throw std::runtime_error("certutil -L failed");
  WriteWholeFile(dir.File("upsd.pem"), output);
  return "CERTPATH " + database + "\nCERTIDENT \"upsd\" \"\"\nDISABLE_WEAK_SSL 1\n";
}

NutServer::NutServer(const std::string& status, const std::string& user,
                     const std::string& password, bool tls) {
  // Chosen once and written to upsd.conf, so a server started again by StartServer listens on the
  // same port.
  port_ = FreeLocalPort();
  std::string tls_lines = tls ? MakeCertificateDatabase(dir_) : "";
  WriteWholeFile(dir_.File("ups.dev"), "ups.status: " + status + "\n");
  WriteWholeFile(dir_.File("ups.conf"),
                 "[ups]\n  driver = dummy-ups\n  port = " + dir_.File("ups.dev") +
                     "\n  pollinterval = 1\n  desc = \"test\"\n");
  // upsd calls the driver's data stale after MAXAGE seconds; 5 leaves room for several polls at
  // the interval of 1 s set above.
  WriteWholeFile(dir_.File("upsd.conf"),
                 "LISTEN 127.0.0.1 " + std::to_string(port_) + "\nMAXAGE 5\n" + tls_lines);
  WriteWholeFile(dir_.File("upsd.users"),
                 "[" + user + "]\n  password = " + password + "\n  upsmon secondary\n");
  chmod(dir_.File("upsd.users").c_str(), 0600);
  ChildOptions options;
  // Driver and server must share the state path: the driver makes its socket there and upsd looks
  // for it there.
  options.environment["NUT_CONFPATH"] = dir_.path();
  options.environment["NUT_STATEPATH"] = dir_.path();
  options.stderr_path = dir_.File("driver.err");
  driver_ =
      std::make_unique<ChildProcess>(PeerCommand(kDriverProgram, {"-a", "ups"}), options);
  if (!StartServer()) throw std::runtime_error("upsd did not come up");
}

// True means that upsd listens and also has the driver's data: an empty reply or an "ERR" line
// does not start with "VAR " and is asked again. The new process starts before the old
// ChildProcess is released, so stop a running server first, or it still holds the port.
bool NutServer::StartServer() {
  ChildOptions options;
  options.environment["NUT_CONFPATH"] = dir_.path();
  options.environment["NUT_STATEPATH"] = dir_.path();
  options.stderr_path = dir_.File("upsd.err");
  server_ = std::make_unique<ChildProcess>(PeerCommand(kServerProgram, {}), options);
  return WaitUntil([&] { return Ask("GET VAR ups ups.status").starts_with("VAR "); });
}

void NutServer::StopServer() { server_->KillGroup(); }

bool NutServer::WaitForStatus(const std::string& status) {
  return WaitUntil([&] {
    // The whole line is compared, so when waiting for "OB" a status of "OB LB" does not count.
    return Ask("GET VAR ups ups.status") == "VAR ups ups.status \"" + status + "\"";
  });
}

bool NutServer::SetStatus(const std::string& status) {
  WriteWholeFile(dir_.File("ups.dev"), "ups.status: " + status + "\n");
  return WaitForStatus(status);
}

int NutServer::Logins() {
  std::string reply = Ask("GET NUMLOGINS ups");
  const std::string prefix = "NUMLOGINS ups ";
  if (!reply.starts_with(prefix)) return -1;
  return std::stoi(reply.substr(prefix.size()));
}

// One request on a connection of its own; the reply line, or empty.
std::string NutServer::Ask(const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  // Two seconds for each recv, not for the whole reply; a silent server ends the read loop with an
  // empty line.
  timeval limit{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port_);
  std::string line;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    std::string text = request + "\n";
    // MSG_NOSIGNAL makes sending on a closed connection fail; otherwise SIGPIPE would end the test
    // program.
    if (send(fd, text.data(), text.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(text.size())) {
      // The newline is left out. A time-out or a closed connection also ends the loop, so a
      // partial line may be returned.
      char c;
      while (line.size() < 1024 && recv(fd, &c, 1, 0) == 1 && c != '\n') line += c;
    }
  }
  close(fd);
  return line;
}
