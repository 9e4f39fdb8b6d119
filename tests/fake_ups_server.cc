// Implementation of the test servers.
#include "tests/fake_ups_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

// Listens on 127.0.0.1 at `*port`, or at a free port (stored) when it is 0.
static int ListenOnLoopback(uint16_t* port) {
  // Close-on-exec keeps the listener out of programs the test process executes, which could
  // otherwise hold the port open after the server is gone.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(*port);
  socklen_t size = sizeof address;
  // A failed socket() is only noticed here, before bind is tried. getsockname overwrites `address`
  // with the bound one, which turns port 0 into the number the kernel picked.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  *port = ntohs(address.sin_port);
  return fd;
}

static int ListenOnIpv6Loopback(uint16_t* port) {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  address.sin6_port = htons(*port);
  socklen_t size = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("cannot listen on ::1");
  }
  *port = ntohs(address.sin6_port);
  return fd;
}

// Binds a listener to learn a number, then closes it at once. The number is not reserved, so use
// it soon.
uint16_t FreeLocalPort() {
  uint16_t port = 0;  // any
  close(ListenOnLoopback(&port));
  return port;
}

// The socket listens before the constructor returns, so port() is final and an early client waits
// in the backlog. The thread starts last because Serve uses the listener and the stop pipe.
FakeUpsServer::FakeUpsServer(ServerManner manner, const std::string& status,
                             uint16_t port, bool ipv6)
    : manner_(manner), status_(status) {
  port_ = port;
  listener_ = ipv6 ? ListenOnIpv6Loopback(&port_) : ListenOnLoopback(&port_);
  if (pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  thread_ = std::thread(&FakeUpsServer::Serve, this);
}

// The byte is never read out of the pipe, so this one write ends both the wait inside a connection
// and the one in Serve. The join comes before the closes because the thread polls these
// descriptors.
FakeUpsServer::~FakeUpsServer() {
  (void)!write(stop_pipe_[1], "x", 1);
  thread_.join();
  close(listener_);
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
}

std::string FakeUpsServer::PortSetting() const {
  return "ups@127.0.0.1:" + std::to_string(port_);
}

// Takes effect at the next GET VAR, even on a connection already open.
void FakeUpsServer::SetStatus(const std::string& status) {
  std::lock_guard<std::mutex> hold(lock_);
  status_ = status;
}

std::vector<std::string> FakeUpsServer::Requests() {
  std::lock_guard<std::mutex> hold(lock_);
  return requests_;
}

// Counted at accept, so a client that never sent a line is included.
size_t FakeUpsServer::Connections() {
  std::lock_guard<std::mutex> hold(lock_);
  return connections_;
}

bool FakeUpsServer::WaitReadable(int fd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) continue;
    // The stop is looked at first, so it wins over a client that keeps sending. A hang-up also
    // sets revents; the caller's read then reports the end.
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

void FakeUpsServer::Serve() {
  while (WaitReadable(listener_)) {
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      // Released before ServeConnection, which takes the same non-recursive mutex for each line.
      std::lock_guard<std::mutex> hold(lock_);
      ++connections_;
    }
    ServeConnection(fd);
    close(fd);
  }
}

void FakeUpsServer::OfferTls(const std::string& certificate_pem,
                             const std::string& key_pem) {
  std::string problem;
  // Built before the lock is taken: a bad certificate or key throws and leaves `tls_` as it was.
  auto context = TlsContext::ForServer(certificate_pem, key_pem, &problem);
  if (context == nullptr) throw std::runtime_error("no TLS context: " + problem);
  std::lock_guard<std::mutex> hold(lock_);
  tls_ = std::move(context);
}

void FakeUpsServer::SendBehindStartTls(const std::string& bytes) {
  std::lock_guard<std::mutex> hold(lock_);
  behind_start_tls_ = bytes;
}

// A short write counts as failure. MSG_NOSIGNAL makes a vanished client an error instead of a
// SIGPIPE that would end the test process.
static bool Send(int fd, const std::string& text) {
  return send(fd, text.data(), text.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(text.size());
}

void FakeUpsServer::ServeConnection(int fd) {
  std::string pending;
  while (WaitReadable(fd)) {
    char buffer[512];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return;
    pending.append(buffer, static_cast<size_t>(n));
    // One read may bring several lines or part of one: after "LOGIN a\nGET", LOGIN is answered and
    // "GET" stays in `pending` for the next read.
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      bool tls = false;
      std::string behind;
      {
        std::lock_guard<std::mutex> hold(lock_);
        // Recorded before the reply goes out, so a client that has its answer finds its line in
        // Requests().
        requests_.push_back(line);
        tls = line == "STARTTLS" && tls_ != nullptr;
        behind = behind_start_tls_;
      }
      if (tls) {
        // Bytes read after the STARTTLS line already belong to the TLS session, so they go along
        // in `pending`. Plain text is never resumed on this connection.
        if (Send(fd, "OK STARTTLS\n" + behind)) ServeTls(fd, pending);
        return;
      }
      if (!Answer(fd, line)) return;
    }
  }
}

// The stream does no socket I/O itself: received bytes go in through Put, plain text comes out of
// Read, and records to send are fetched from Output.
void FakeUpsServer::ServeTls(int fd, std::string pending) {
  std::unique_ptr<TlsStream> stream;
  {
    std::lock_guard<std::mutex> hold(lock_);
    stream = TlsStream::Start(tls_.get(), true);
  }
  if (stream == nullptr || !stream->Put(pending.data(), pending.size())) return;
  std::string plain;
  for (;;) {
    char buffer[4096];
    size_t count = 0;
    TlsResult result = stream->Read(buffer, sizeof buffer, &count);
    if (result == TlsResult::kOk) plain.append(buffer, count);
    bool close = result == TlsResult::kClosed || result == TlsResult::kFailed;
    for (size_t end; !close && (end = plain.find('\n')) != std::string::npos;) {
      std::string line = plain.substr(0, end);
      plain.erase(0, end + 1);
      {
        std::lock_guard<std::mutex> hold(lock_);
        requests_.push_back("tls: " + line);
      }
      // StandardAnswer may lock `lock_` itself, so the block above must have ended.
      std::string reply = StandardAnswer(line, &close);
      size_t taken = 0;
      if (stream->Write(reply.data(), reply.size(), &taken) != TlsResult::kOk) close = true;
    }
    std::string_view records = stream->Output();
    // Sent whatever Read returned, since a handshake has records to send before there is any plain
    // text. Consume follows, once the bytes are out.
    if (!records.empty() && !Send(fd, std::string(records))) return;
    stream->Consume(records.size());
    if (close) return;
    // The stream may hold more plain text from bytes already taken off the socket; polling now
    // could wait for data that never comes.
    if (result == TlsResult::kOk) continue;
    if (!WaitReadable(fd)) return;
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0 || !stream->Put(buffer, static_cast<size_t>(n))) return;
  }
}

std::string FakeUpsServer::StandardAnswer(const std::string& line, bool* close) {
  *close = false;
  if (line.starts_with("USERNAME ") || line.starts_with("PASSWORD ") ||
      line.starts_with("LOGIN "))
    return "OK\n";
  if (line == "LOGOUT") {
    *close = true;
    return "OK Goodbye\n";
  }
  if (line.starts_with("GET VAR ")) {
    // For "GET VAR ups ups.status" the name starts at 8 and the next space is at 11, giving "ups".
    // Without a second space the rest of the line is taken. The variable asked for is not checked.
    std::string ups = line.substr(8, line.find(' ', 8) - 8);
    std::lock_guard<std::mutex> hold(lock_);
    return "VAR " + ups + " ups.status \"" + status_ + "\"\n";
  }
  return "ERR UNKNOWN-COMMAND\n";
}

bool FakeUpsServer::Answer(int fd, const std::string& line) {
  // LOGIN is left out on purpose: kRefusesLogin accepts the name and password and refuses
  // everything after them, keeping the connection open.
  bool login = line.starts_with("USERNAME ") || line.starts_with("PASSWORD ");
  switch (manner_) {
    case ServerManner::kNeverAnswers:
      return true;
    case ServerManner::kGarbage:
      return Send(fd, "\x01\xfe garbage ~~ VAR\r\n");
    case ServerManner::kClosesAfterLine:
      return false;
    case ServerManner::kEndlessLine: {
      // As much as the connection takes at once (never blocking, so that the
      // server always sees its stop), up to 4 MB, and never a line end.
      std::string bytes(4096, 'A');
      for (int i = 0; i < 1024; ++i) {
        if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) <= 0) break;
      }
      return true;
    }
    case ServerManner::kRefusesLogin:
      if (login) return Send(fd, "OK\n");
      return Send(fd, "ERR ACCESS-DENIED\n");
    case ServerManner::kStale:
      if (line.starts_with("GET VAR ")) return Send(fd, "ERR DATA-STALE\n");
      break;
    case ServerManner::kAnswers:
      break;
  }
  bool close = false;
  std::string reply = StandardAnswer(line, &close);
  // The reply is sent before `close` is looked at, so LOGOUT gets its goodbye first.
  return Send(fd, reply) && !close;
}
