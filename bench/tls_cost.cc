// The server's side of one request and its reply over TLS, in user space alone:
// SESSIONS server sessions, each with its client, through memory (no socket), a
// request record taken in and read, the reply written and its record taken out,
// one session after the other, as a burst reaches the server. Prints the time per
// request.
//
// Usage: tls-cost MODULE [SESSIONS (1000)] [ROUNDS (200)]
//   (cmake --build build --target tls-cost; build/tls-cost build/ternox-tls.so)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "net/tls.h"

namespace {

void Carry(TlsStream* from, TlsStream* to) {
  std::string_view bytes = from->Output();
  if (bytes.empty()) return;
  to->Put(bytes.data(), bytes.size());
  from->Consume(bytes.size());
}

std::string TakeOutput(TlsStream* stream) {
  std::string_view bytes = stream->Output();
  std::string taken(bytes);
  stream->Consume(bytes.size());
  return taken;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tls-cost MODULE [SESSIONS] [ROUNDS]\n");
    return 2;
  }
  SetTlsModulePathForTesting(argv[1]);
  int sessions = argc > 2 ? std::atoi(argv[2]) : 1000;
  int rounds = argc > 3 ? std::atoi(argv[3]) : 200;
  std::string key, certificate, problem;
  if (!MakeSelfSignedCredentials({"localhost"}, &key, &certificate, &problem)) {
    std::fprintf(stderr, "tls-cost: %s\n", problem.c_str());
    return 1;
  }
  auto server_context = TlsContext::ForServer(certificate, key, &problem);
  auto client_context = TlsContext::ForClient("", &problem);
  if (server_context == nullptr || client_context == nullptr) {
    std::fprintf(stderr, "tls-cost: %s\n", problem.c_str());
    return 1;
  }
  std::vector<std::unique_ptr<TlsStream>> servers, clients;
  for (int i = 0; i < sessions; ++i) {
    servers.push_back(TlsStream::Start(server_context.get(), true));
    clients.push_back(TlsStream::Start(client_context.get(), false));
    char buffer[256];
    size_t count = 0;
    for (int step = 0; step < 10; ++step) {
      clients[i]->Handshake();
      Carry(clients[i].get(), servers[i].get());
      servers[i]->Read(buffer, sizeof buffer, &count);
      Carry(servers[i].get(), clients[i].get());
    }
  }
  const std::string request = "GET VAR ups ups.status\n";
  const std::string reply = "VAR ups ups.status \"OL\"\n";
  std::vector<std::string> wire(static_cast<size_t>(sessions));
  double seconds = 0;
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < sessions; ++i) {
      size_t taken = 0;
      clients[i]->Write(request.data(), request.size(), &taken);
      wire[i] = TakeOutput(clients[i].get());
    }
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < sessions; ++i) {
      TlsStream* server = servers[i].get();
      char line[1026];
      size_t used = 0, count = 0;
      server->Put(wire[i].data(), wire[i].size());
      while (server->Read(line + used, sizeof line - used, &count) == TlsResult::kOk)
        used += count;
      if (used != request.size()) {
        std::fprintf(stderr, "tls-cost: session %d read %zu bytes\n", i, used);
        return 1;
      }
      size_t taken = 0;
      server->Write(reply.data(), reply.size(), &taken);
      wire[i] = TakeOutput(server);
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
                   .count();
    for (int i = 0; i < sessions; ++i) {
      char line[256];
      size_t count = 0;
      clients[i]->Put(wire[i].data(), wire[i].size());
      clients[i]->Read(line, sizeof line, &count);
    }
  }
  std::printf("%.3f us a request, the server's side, %d sessions, %s\n",
              1e6 * seconds / (static_cast<double>(sessions) * rounds), sessions,
              servers[0]->Agreed().c_str());
  return 0;
}
