// The TLS pair helper: its request and answer, both sides.
//
// Both are a count of fields on a line of their own, then each field as its length
// on a line and its bytes. A request is "make" and the names, or "judge", the
// certificate and the key; an answer is "ok" and the key and certificate made, or
// the fingerprint, or "fail" and why.
#include "net/tls_pair_helper.h"

#include <cerrno>
#include <string>
#include <vector>

#include "net/tls.h"
#include "platform/platform.h"

namespace {

constexpr int64_t kHelperLimitMs = 20000;
constexpr size_t kMostFields = 64;
// A field is a PEM text at most, with room for the marker line of a made pair.
constexpr size_t kLongestField = 256 * 1024 + 1024;

std::string Encode(const std::vector<std::string>& fields) {
  std::string bytes = std::to_string(fields.size()) + "\n";
  for (const std::string& field : fields) bytes += std::to_string(field.size()) + "\n" + field;
  return bytes;
}

// Reads a number and its line end at `*at`; false when there is none yet or it is
// no number within `most`.
bool ReadCount(const std::string& bytes, size_t* at, size_t most, size_t* count,
               bool* bad) {
  size_t end = bytes.find('\n', *at);
  if (end == std::string::npos) {
    *bad = bytes.size() - *at > 12;
    return false;
  }
  size_t value = 0;
  if (end == *at || end - *at > 12) {
    *bad = true;
    return false;
  }
  for (size_t i = *at; i < end; ++i) {
    if (bytes[i] < '0' || bytes[i] > '9') {
      *bad = true;
      return false;
    }
    value = value * 10 + static_cast<size_t>(bytes[i] - '0');
  }
  if (value > most) {
    *bad = true;
    return false;
  }
  *count = value;
  *at = end + 1;
  return true;
}

// The fields of `bytes` once all of them are there: 1 done, 0 more to come, -1 not
// what the other side writes.
int Decode(const std::string& bytes, std::vector<std::string>* fields) {
  fields->clear();
  size_t at = 0, count = 0;
  bool bad = false;
  if (!ReadCount(bytes, &at, kMostFields, &count, &bad)) return bad ? -1 : 0;
  for (size_t i = 0; i < count; ++i) {
    size_t size = 0;
    if (!ReadCount(bytes, &at, kLongestField, &size, &bad)) return bad ? -1 : 0;
    if (bytes.size() - at < size) return 0;
    fields->push_back(bytes.substr(at, size));
    at += size;
  }
  return at == bytes.size() ? 1 : -1;
}

// ---- The helper's side -------------------------------------------------------------

[[noreturn]] void Answer(const std::vector<std::string>& fields) {
  std::string bytes = Encode(fields);
  size_t written = 0;
  (void)WriteToFile(1, bytes, &written);  // the daemon sees what came
  ExitProcess(0);
}

std::vector<std::string> ReadRequest() {
  std::string bytes;
  std::vector<std::string> fields;
  for (;;) {
    int state = Decode(bytes, &fields);
    if (state == 1) return fields;
    if (state < 0) Answer({"fail", "the request does not read"});
    char buffer[4096];
    size_t count = 0;
    if (ReadFile(0, buffer, sizeof buffer, &count) != 0 || count == 0)
      Answer({"fail", "the request ended early"});
    bytes.append(buffer, count);
  }
}

// ---- The daemon's side -------------------------------------------------------------

bool PemText(const std::string& text) {
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (!((byte >= 0x20 && byte < 0x7f) || c == '\n' || c == '\r' || c == '\t'))
      return false;
  }
  return !text.empty();
}

// Runs the helper with `request`: its answer's fields after "ok", or false with why.
bool RunHelper(const std::vector<std::string>& request, size_t results,
               std::vector<std::string>* answer, std::string* problem) {
  HelperLaunch launch;
  launch.program = ExecutablePath();
  launch.arguments = {kTlsPairHelperWord};
  for (const char* const* entry = EnvironmentEntries(); *entry != nullptr; ++entry)
    launch.environment.push_back(*entry);
  launch.pipe_input = true;
  launch.pipe_output = true;
  HelperProcess helper;
  int error = launch.program.empty() ? ENOENT : StartHelperProcess(launch, &helper);
  if (error != 0) {
    *problem = "cannot start the TLS helper: " + DescribeError(error);
    return false;
  }
  std::string bytes;
  int state = SendToHelper(helper, Encode(request)) == 0 ? 0 : -1;
  int64_t deadline = MonotonicMilliseconds() + kHelperLimitMs;
  while (state == 0) {
    char buffer[4096];
    size_t count = 0;
    int64_t left = deadline - MonotonicMilliseconds();
    if (left <= 0 || ReadFromHelper(helper, buffer, sizeof buffer, left, &count) != 0 ||
        count == 0) {
      state = -1;
      break;
    }
    bytes.append(buffer, count);
    if (bytes.size() > kMostFields * kLongestField) state = -1;
    if (state == 0) state = Decode(bytes, answer);
  }
  EndHelperProcess(&helper);
  if (state == 1 && answer->size() == 2 && (*answer)[0] == "fail") {
    *problem = (*answer)[1].substr(0, 200);
    for (char& c : *problem) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    return false;
  }
  if (state != 1 || answer->size() != results + 1 || (*answer)[0] != "ok") {
    *problem = "the TLS helper gave no answer";
    return false;
  }
  answer->erase(answer->begin());
  return true;
}

bool MakeInHelper(const std::vector<std::string>& names, std::string* key_pem,
                  std::string* certificate_pem, std::string* problem) {
  std::vector<std::string> request = {"make"};
  request.insert(request.end(), names.begin(), names.end());
  std::vector<std::string> answer;
  if (!RunHelper(request, 2, &answer, problem)) return false;
  if (!PemText(answer[0]) || !PemText(answer[1])) {
    *problem = "the TLS helper gave no answer";
    return false;
  }
  *key_pem = std::move(answer[0]);
  *certificate_pem = std::move(answer[1]);
  return true;
}

bool JudgeInHelper(const std::string& certificate_pem, const std::string& key_pem,
                   Fingerprint* fingerprint, std::string* problem) {
  std::vector<std::string> answer;
  if (!RunHelper({"judge", certificate_pem, key_pem}, 1, &answer, problem)) return false;
  if (!ParseFingerprint(answer[0], fingerprint)) {
    *problem = "the TLS helper gave no answer";
    return false;
  }
  return true;
}

}  // namespace

const TlsPairWork kTlsPairInHelper = {MakeInHelper, JudgeInHelper};

void RunTlsPairHelper() {
  (void)NameThisProcess("ternox-tls");  // a name is only for the eye
  CloseDescriptorsAbove(2);
  std::vector<std::string> request = ReadRequest();
  std::string problem;
  // The module and the library's set-up now: the sandbox lets no code be mapped.
  if (!TlsAvailable(&problem)) Answer({"fail", problem});
  (void)TlsContext::ForClient("", &problem);
  (void)CurrentLocalTime();  // the time zone, read once, for a certificate's dates
  if (EnterServerSandbox(&problem) != 0) Answer({"fail", "no sandbox: " + problem});
  if (request.size() >= 2 && request[0] == "make") {
    std::vector<std::string> names(request.begin() + 1, request.end());
    std::string key, certificate;
    if (!kTlsPairHere.make(names, &key, &certificate, &problem)) Answer({"fail", problem});
    Answer({"ok", key, certificate});
  }
  if (request.size() == 3 && request[0] == "judge") {
    Fingerprint fingerprint{};
    if (!kTlsPairHere.judge(request[1], request[2], &fingerprint, &problem))
      Answer({"fail", problem});
    Answer({"ok", FingerprintText(fingerprint)});
  }
  Answer({"fail", "no such request"});
}
