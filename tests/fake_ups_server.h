// UPS servers written for tests, well-behaved or bad on purpose, on 127.0.0.1.
#ifndef TERNOX_TESTS_FAKE_UPS_SERVER_H_
#define TERNOX_TESTS_FAKE_UPS_SERVER_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/tls.h"

// What the server does with each request line.
enum class ServerManner {
  kAnswers,          // OK to the login, the status to GET VAR, OK Goodbye to LOGOUT
  kNeverAnswers,     // accepts and reads, and never writes
  kGarbage,          // answers every line with bytes of no protocol
  kClosesAfterLine,  // reads one line and closes the connection
  kEndlessLine,      // answers with bytes and no line end, until the client goes
  kRefusesLogin,     // ERR ACCESS-DENIED to LOGIN (and to GET VAR without one)
  kStale,  // as kAnswers, but ERR DATA-STALE to GET VAR: the server has lost its UPS
};

// Serves one connection at a time on a port of its own; stopped and joined when
// the object goes. Waits are bounded by a stop pipe, so it never hangs a test.
class FakeUpsServer {
 public:
  // On 127.0.0.1 (::1 when `ipv6`) at `port`, or at a free one when it is 0.
  explicit FakeUpsServer(ServerManner manner, const std::string& status = "OL",
                         uint16_t port = 0, bool ipv6 = false);
  ~FakeUpsServer();
  FakeUpsServer(const FakeUpsServer&) = delete;
  FakeUpsServer& operator=(const FakeUpsServer&) = delete;

  uint16_t port() const { return port_; }
  // "ups@127.0.0.1:PORT"
  std::string PortSetting() const;
  void SetStatus(const std::string& status);
  // From now on STARTTLS is granted and the session goes on in TLS with this
  // certificate and key (PEM); requests received through TLS are recorded with
  // "tls: " before them. Only the answers of kAnswers are given through TLS.
  void OfferTls(const std::string& certificate_pem, const std::string& key_pem);
  // `bytes` in the same write as the grant of STARTTLS, as a relay in the middle
  // could put them there.
  void SendBehindStartTls(const std::string& bytes);
  // Every request line received so far, in order.
  std::vector<std::string> Requests();
  size_t Connections();

 private:
  void Serve();
  void ServeConnection(int fd);
  bool Answer(int fd, const std::string& line);  // false: close the connection
  // The reply of a well-behaved server; `*close` after LOGOUT.
  std::string StandardAnswer(const std::string& line, bool* close);
  void ServeTls(int fd, std::string pending);
  bool WaitReadable(int fd);                     // false once stopped

  ServerManner manner_;
  int listener_ = -1;
  int stop_pipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::mutex lock_;  // guards the five below
  std::string status_;
  std::vector<std::string> requests_;
  size_t connections_ = 0;
  std::unique_ptr<TlsContext> tls_;
  std::string behind_start_tls_;
  std::thread thread_;
};

// A free TCP port on 127.0.0.1 at the moment of the call (nothing listens on it).
uint16_t FreeLocalPort();

#endif  // TERNOX_TESTS_FAKE_UPS_SERVER_H_
