// The secondary's side of TLS, over the platform's connection to a server.
#include "net/client_tls.h"

#include <cerrno>

#include "platform/platform.h"

// Moves TLS records between a stream, which does the cryptography, and a connection, which carries
// the bytes. SendOutput empties what the stream has produced onto the connection, and
// ReceiveRecords feeds it what arrives. Handshake has to come first, because it stores the
// connection and creates the stream that the other methods use without a check.
int ClientTls::SendOutput(int64_t deadline) {
  std::string_view records = stream_->Output();
  if (records.empty()) return 0;
  int error = SendToServer(connection_, records, deadline);
  // Dropped after a failed send too, so that a later call does not send the same records again.
  stream_->Consume(records.size());
  return error;
}

// Hands what the server sent next to the TLS stream.
int ClientTls::ReceiveRecords(int64_t deadline, bool* closed) {
  char records[4096];
  size_t count = 0;
  *closed = false;
  int error = ReceiveFromServer(connection_, records, sizeof records, deadline, &count);
  if (error != 0) return error;
  if (count == 0) {
    *closed = true;
    return 0;
  }
  return stream_->Put(records, count) ? 0 : ENOMEM;
}

int ClientTls::Handshake(TlsContext* context, int connection, const std::string& host,
                         int64_t deadline, std::string* problem) {
  connection_ = connection;
  stream_ = TlsStream::Start(context, false, host);
  if (stream_ == nullptr) {
    *problem = DescribeError(ENOMEM);
    return EPROTO;
  }
  for (;;) {
    TlsResult result = stream_->Handshake();
    // Sent before the result is judged: a finished or failed handshake may still have a last
    // message for the server.
    if (int error = SendOutput(deadline)) return error;
    if (result == TlsResult::kOk) return 0;
    if (result != TlsResult::kWantMore) {
      *problem = stream_->ErrorText();
      return EPROTO;
    }
    bool closed = false;
    if (int error = ReceiveRecords(deadline, &closed)) return error;
    if (closed) {
      *problem = "the server closed the connection";
      return EPROTO;
    }
  }
}

int ClientTls::Send(std::string_view bytes, int64_t deadline) {
  size_t taken = 0;
  if (stream_->Write(bytes.data(), bytes.size(), &taken) != TlsResult::kOk) return EPROTO;
  return SendOutput(deadline);
}

int ClientTls::Receive(char* buffer, size_t capacity, int64_t deadline, size_t* count) {
  *count = 0;
  // One receive brings at most 4096 bytes while a TLS record can carry 16384, so a single record
  // may take several rounds.
  for (;;) {
    TlsResult result = stream_->Read(buffer, capacity, count);
    if (result == TlsResult::kOk) return 0;
    if (result == TlsResult::kClosed) return 0;
    if (result != TlsResult::kWantMore) return EPROTO;
    // Records without data (a session ticket) are taken on the way.
    bool closed = false;
    if (int error = ReceiveRecords(deadline, &closed)) return error;
    if (closed) return 0;
  }
}
