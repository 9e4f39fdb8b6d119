// Control-queue datagrams of arbitrary size and content, through a real socket.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "core/control.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/targets.h"
#include "platform/platform.h"

namespace {

// Sets up the queue and the client socket on the first call only; later calls reuse both and just
// copy the kept address out.
int Client(sockaddr_un* address) {
  static int fd = -1;
  static sockaddr_un target;
  if (fd < 0) {
    if (PlainEnvironmentValue("TERNOX_RUNTIME_DIR").empty()) {
      // mkdtemp writes the final name into this array, so it cannot be a string literal. The
      // variable must be set before the queue is created.
      char pattern[] = "/tmp/ternox-fuzz-XXXXXX";
      FUZZ_CHECK(mkdtemp(pattern) != nullptr);
      setenv("TERNOX_RUNTIME_DIR", pattern, 1);
    }
    FUZZ_CHECK(CreateControlQueue() == 0);
    std::memset(&target, 0, sizeof target);
    target.sun_family = AF_UNIX;
    std::string path = RuntimeDirectory() + "/control";
    std::memcpy(target.sun_path, path.c_str(), path.size() + 1);
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(fd >= 0);
  }
  *address = target;
  return fd;
}

}  // namespace

int FuzzControlDatagram(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  sockaddr_un address;
  int fd = Client(&address);
  ssize_t sent =
      sendto(fd, data, size, 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
  FUZZ_CHECK(sent == static_cast<ssize_t>(size));

  uint32_t value = 0;
  // Preset so that the check after the read shows the sender was filled in, even for a datagram of
  // the wrong size.
  uint32_t sender = 12345;
  int result = ReadControlRequest(&value, &sender);
  FUZZ_CHECK(sender == EffectiveUserId());
  uint8_t code = AcceptedRequest(result, value, sender);
  uint32_t sent_value = 0;
  if (size == 4) std::memcpy(&sent_value, data, 4);
  bool valid = size == 4 && sent_value >= 2 && sent_value <= 4;
  // On a little-endian machine the bytes 03 00 00 00 must give code 3; 05 00 00 00, or three bytes
  // of any content, must give 0.
  FUZZ_CHECK(code == (valid ? sent_value : 0));
  FUZZ_CHECK((result == 0) == (size == 4));
  return 0;
}
