// A raw client of the network service that goes over to TLS after STARTTLS, for
// tests of the server's TLS; the TLS itself is the program's own layer.
#ifndef TERNOX_TESTS_TLS_CLIENT_H_
#define TERNOX_TESTS_TLS_CLIENT_H_

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>

#include "net/tls.h"
#include "tests/net_fixture.h"

class TlsClient {
 public:
  explicit TlsClient(int port) : clear_(port) {
    std::string problem;
    context_ = TlsContext::ForClient("", &problem);
  }

  NetClient& clear() { return clear_; }

  // STARTTLS and the handshake; empty when both worked, else what went wrong.
  std::string StartTls() {
    std::string reply = clear_.Request("STARTTLS");
    if (reply != "OK STARTTLS") return "STARTTLS -> " + reply;
    stream_ = TlsStream::Start(context_.get(), false);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      TlsResult result = stream_->Handshake();
      if (!SendOutput()) return "send failed";
      if (result == TlsResult::kOk) return "";
      if (result != TlsResult::kWantMore) return "handshake: " + stream_->ErrorText();
      if (!Receive(deadline)) return "no handshake reply";
    }
  }

  // The server's certificate, after StartTls.
  std::string PeerFingerprint() {
    Fingerprint fingerprint{};
    if (stream_ == nullptr || !stream_->PeerFingerprint(&fingerprint)) return "";
    return FingerprintText(fingerprint);
  }

  // A request over TLS and its reply line; empty when none came.
  std::string Request(const std::string& line) {
    std::string text = line + "\n";
    size_t taken = 0;
    if (stream_->Write(text.data(), text.size(), &taken) != TlsResult::kOk) return "";
    if (!SendOutput()) return "";
    return ReadLine();
  }

  std::string ReadLine(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::string line;
      if (TakeLine(&plain_, &line)) return line;
      char buffer[1024];
      size_t count = 0;
      TlsResult result = stream_->Read(buffer, sizeof buffer, &count);
      if (result == TlsResult::kOk) {
        plain_.append(buffer, count);
        continue;
      }
      if (result != TlsResult::kWantMore) {
        closed_ = true;
        return "";
      }
      if (!Receive(deadline)) return "";
    }
  }

  // True once the server has ended the session or the connection.
  bool WaitForClose() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!closed_) {
      char buffer[256];
      size_t count = 0;
      TlsResult result = stream_->Read(buffer, sizeof buffer, &count);
      if (result == TlsResult::kOk) continue;
      if (result != TlsResult::kWantMore) return true;
      if (!Receive(deadline)) return closed_;
    }
    return true;
  }

 private:
  bool SendOutput() {
    std::string_view bytes = stream_->Output();
    if (bytes.empty()) return true;
    bool sent = clear_.Send(std::string(bytes));
    stream_->Consume(bytes.size());
    return sent;
  }

  // Hands the next bytes from the server to the TLS stream; false when none came
  // before the deadline or the connection ended.
  bool Receive(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{clear_.fd(), POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    ssize_t n = recv(clear_.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    return stream_->Put(buffer, static_cast<size_t>(n));
  }

  NetClient clear_;
  std::unique_ptr<TlsContext> context_;
  std::unique_ptr<TlsStream> stream_;
  std::string plain_;
  bool closed_ = false;
};

#endif  // TERNOX_TESTS_TLS_CLIENT_H_
