// Name look-ups for the connection to a UPS server, bounded in time.
//
// getaddrinfo may wait many seconds for a name server. A numeric address is read
// with AI_NUMERICHOST, which never asks anyone. A name is looked up by
// getaddrinfo on a detached helper thread; the caller waits on a condition
// variable until the result is there or its deadline passes. A look-up that
// outlives the deadline keeps running, at most one at a time, and the next
// caller for the same host waits for it rather than starting another, so a slow
// name server costs one thread and never a pile of them. (getaddrinfo_a would do
// the same inside glibc, but on threads the sanitizers cannot see.)
#include "platform/linux/resolver.h"

#include <netdb.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/linux/threads.h"
#include "platform/platform.h"

namespace {

struct Lookup {
  std::string host;
  uint16_t port = 0;
  std::mutex lock;
  std::condition_variable finished;
  bool done = false;  // guarded by `lock`, like the two results
  int error = 0;
  std::vector<ServerAddress> addresses;
};

// The look-up that is still running, if any; guarded by `running_lock`.
std::mutex running_lock;
std::shared_ptr<Lookup> running;

int ErrorOfLookup(int code) {
  switch (code) {
    case 0:
      return 0;
    case EAI_SYSTEM:
      return errno != 0 ? errno : EIO;
    case EAI_MEMORY:
      return ENOMEM;
    case EAI_AGAIN:
      return EAGAIN;
    default:  // EAI_NONAME, EAI_NODATA, EAI_FAIL, ...: no address to try
      return EHOSTUNREACH;
  }
}

int Resolve(const std::string& host, uint16_t port, int flags,
            std::vector<ServerAddress>* addresses) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int code = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (code != 0) return ErrorOfLookup(code);
  addresses->clear();
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
    ServerAddress address{};
    std::memcpy(&address.bytes, entry->ai_addr, entry->ai_addrlen);
    address.size = entry->ai_addrlen;
    addresses->push_back(address);
  }
  freeaddrinfo(found);
  return addresses->empty() ? EHOSTUNREACH : 0;
}

void RunLookup(std::shared_ptr<Lookup> lookup) {
  std::vector<ServerAddress> addresses;
  int error = Resolve(lookup->host, lookup->port, 0, &addresses);
  std::lock_guard<std::mutex> hold(lookup->lock);
  lookup->error = error;
  lookup->addresses = std::move(addresses);
  lookup->done = true;
  lookup->finished.notify_all();
}

void* RunLookupThread(void* argument) {
  auto* lookup = static_cast<std::shared_ptr<Lookup>*>(argument);
  RunLookup(std::move(*lookup));
  delete lookup;
  return nullptr;
}

// The running look-up for `host`, or a new one when none runs for it.
std::shared_ptr<Lookup> LookupFor(const std::string& host, uint16_t port) {
  std::lock_guard<std::mutex> hold(running_lock);
  if (running != nullptr && running->host == host && running->port == port) {
    return running;
  }
  auto lookup = std::make_shared<Lookup>();
  lookup->host = host;
  lookup->port = port;
  auto* argument = new std::shared_ptr<Lookup>(lookup);
  if (StartThreadWithSmallStack(RunLookupThread, argument) != 0) {
    delete argument;
    return nullptr;  // No thread to spare: this attempt fails, the next tries again.
  }
  running = lookup;
  return lookup;
}

void Finish(const std::shared_ptr<Lookup>& lookup) {
  std::lock_guard<std::mutex> hold(running_lock);
  if (running == lookup) running = nullptr;
}

}  // namespace

int ResolveServer(const std::string& host, uint16_t port, int64_t deadline,
                  std::vector<ServerAddress>* addresses) {
  if (Resolve(host, port, AI_NUMERICHOST, addresses) == 0) return 0;
  std::shared_ptr<Lookup> lookup = LookupFor(host, port);
  if (lookup == nullptr) return EAGAIN;
  std::unique_lock<std::mutex> hold(lookup->lock);
  int64_t left = deadline - MonotonicMilliseconds();
  if (left > 0) {
    lookup->finished.wait_for(hold, std::chrono::milliseconds(left),
                              [&] { return lookup->done; });
  }
  if (!lookup->done) return ETIMEDOUT;
  int error = lookup->error;
  *addresses = lookup->addresses;
  hold.unlock();
  Finish(lookup);  // The next connection attempt asks afresh.
  return error;
}

void PrepareServerLookup(const std::string& host) {
  std::vector<ServerAddress> addresses;
  if (Resolve(host, 3493, AI_NUMERICHOST, &addresses) == 0) return;
  (void)Resolve(host, 3493, 0, &addresses);  // what it finds is looked up anew later
}
