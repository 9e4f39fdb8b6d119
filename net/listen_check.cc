// Opening a LISTEN address, or saying why it cannot be.
#include "net/listen_check.h"

#include "log/log_texts.h"
#include "platform/platform.h"

std::string OpenListenAddress(const ListenAddress& address, int* handle) {
  *handle = -1;
  if (int error = OpenListener(address.host, address.port, handle)) {
    *handle = -1;
    return CannotListenText(address.host, address.port, error);
  }
  return std::string();
}
