// Claiming the runtime directory and publishing the control queue and the marker,
// with a log line for whatever cannot be made.
#include "core/instance.h"

#include <cerrno>
#include <string>

#include "log/event_log.h"
#include "log/log_texts.h"
#include "platform/platform.h"

// Set by ClaimInstance on the main thread, read by PublishInstance after it.
static int claim_result = 0;
static std::string claim_problem;

bool ClaimInstance() {
  claim_result = ClaimRuntimeDirectory(&claim_problem);
  return claim_result != EWOULDBLOCK;
}

void PublishInstance() {
  std::string directory = RuntimeDirectory();
  if (claim_result != 0) {
    LogEvent(RuntimeDirectoryRefusedText(directory, claim_problem));
    return;
  }
  if (int error = CreateControlQueue()) {
    LogEvent(ControlSocketFailedText(directory, error));
  }
  if (int error = CreateInstanceMarker()) {
    LogEvent(InstanceMarkerFailedText(directory, error));
  }
}
