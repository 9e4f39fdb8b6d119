// A secondary's TLS over its connection to the server: the handshake after
// "OK STARTTLS", and requests and replies through it, each by the poll's deadline.
#ifndef TERNOX_NET_CLIENT_TLS_H_
#define TERNOX_NET_CLIENT_TLS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "net/tls.h"

class ClientTls {
 public:
  // Runs the handshake on `connection` (ConnectToServer's) by `deadline`: 0,
  // ETIMEDOUT, or EPROTO with why in `*problem`. The certificate is judged by
  // `context`'s authorities for `host` (PeerVerified).
  int Handshake(TlsContext* context, int connection, const std::string& host,
                int64_t deadline, std::string* problem);
  // As SendToServer and ReceiveFromServer, through TLS: a count of 0 received
  // means that the server ended the session or closed the connection.
  int Send(std::string_view bytes, int64_t deadline);
  int Receive(char* buffer, size_t capacity, int64_t deadline, size_t* count);

  bool PeerFingerprint(Fingerprint* fingerprint) {
    return stream_->PeerFingerprint(fingerprint);
  }
  bool PeerVerified(std::string* reason) { return stream_->PeerVerified(reason); }

 private:
  int SendOutput(int64_t deadline);
  int ReceiveRecords(int64_t deadline, bool* closed);

  int connection_ = -1;
  std::unique_ptr<TlsStream> stream_;
};

#endif  // TERNOX_NET_CLIENT_TLS_H_
