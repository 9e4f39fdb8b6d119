// Fingerprints, and the daemon's side of the TLS module: loading it and calling it.
#include "net/tls.h"

#include <cerrno>
#include <mutex>

#include "config/settings.h"
#include "net/tls_module.h"
#include "platform/platform.h"

namespace {

constexpr char kModuleName[] = "ternox-tls.so";
// A certificate with its chain, a key or a few authorities are some KiB.
constexpr size_t kLargestPemFile = 256 * 1024;

// Written once, under `module_lock`; the table never changes after.
std::mutex module_lock;
std::string module_path_for_testing;
// Set before the outcome of the load is known. Tried with `module` still null means that loading
// failed for good, and `module_problem` says why.
bool module_tried = false;
// The context and stream methods read this without the lock. They may, because a context is made
// only after TlsAvailable returned true, a stream needs a context, and the pointer does not change
// once set.
const TlsModuleTable* module = nullptr;
std::string module_problem;

// The module's way to hand back text: `target` must be a std::string of the caller's. The string
// grows here, in the program's own C++ runtime, so no C++ object crosses to the module. It adds to
// what the string holds and does not replace it.
void AppendTo(void* target, const char* bytes, size_t size) {
  static_cast<std::string*>(target)->append(bytes, size);
}

// A result the program does not know counts as a failure, like kTlsModuleFailed itself.
TlsResult AsResult(int result) {
  switch (result) {
    case kTlsModuleOk:
      return TlsResult::kOk;
    case kTlsModuleWantMore:
      return TlsResult::kWantMore;
    case kTlsModuleClosed:
      return TlsResult::kClosed;
    default:
      return TlsResult::kFailed;
  }
}

}  // namespace

// On an error `*bytes` may hold the part read so far, so only a return of 0 makes it usable. An
// empty file is no error here: it gives 0 and no bytes.
int ReadPemFile(const std::string& path, std::string* bytes, std::string* problem) {
  bytes->clear();
  int handle = -1;
  std::string not_regular;
  int error = OpenFileForReading(path, &handle, &not_regular);
  if (error != 0) {
    *problem =
        path + ": " + (not_regular.empty() ? DescribeError(error) : "is " + not_regular);
    return error;
  }
  char buffer[4096];
  for (;;) {
    size_t count = 0;
    error = ReadFile(handle, buffer, sizeof buffer, &count);
    if (error != 0 || count == 0) break;
    bytes->append(buffer, count);
    // Checked after each piece, so at most one buffer is held beyond the limit: a file of 262144
    // bytes passes, one of 262145 ends with EFBIG.
    if (bytes->size() > kLargestPemFile) {
      error = EFBIG;
      break;
    }
  }
  // Every way out of the loop comes through here, so the handle is closed once, after a failed
  // read too.
  CloseFile(handle);
  if (error != 0) *problem = path + ": " + DescribeError(error);
  return error;
}

// Takes `module_lock` itself, so it must not be called with the lock held: a std::mutex cannot be
// locked twice by one thread.
std::string TlsModulePath() {
  {
    std::lock_guard<std::mutex> hold(module_lock);
    if (!module_path_for_testing.empty()) return module_path_for_testing;
  }
#ifdef TERNOX_INSTALLED_TLS_MODULE
  return TERNOX_INSTALLED_TLS_MODULE;
#else
  return ProgramDirectory().str() + kModuleName;
#endif
}

void SetTlsModulePathForTesting(const std::string& path) {
  std::lock_guard<std::mutex> hold(module_lock);
  module_path_for_testing = path;
}

bool TlsAvailable(std::string* problem) {
  // Once tried, the module's path is not looked up again: the network server asks
  // from inside its sandbox, where the program's own path cannot be read.
  bool tried = false;
  {
    std::lock_guard<std::mutex> hold(module_lock);
    tried = module_tried;
  }
  // Worked out between the two holds of the lock, because TlsModulePath needs the lock for itself.
  std::string path = tried ? std::string() : TlsModulePath();
  std::lock_guard<std::mutex> hold(module_lock);
  // Looked at again, since another thread may have loaded the module while the lock was free; the
  // path is then not used.
  if (!module_tried) {
    // Set first, so a failed load is not tried again: later callers get the same answer and the
    // same reason.
    module_tried = true;
    void* entry = nullptr;
    std::string why;
    if (LoadProgramModule(path, kTlsModuleEntry, &entry, &why) != 0) {
      module_problem = "cannot load the TLS module " + path + ": " + why;
    } else {
      const TlsModuleTable* table = reinterpret_cast<TlsModuleEntry>(entry)();
      // The version is compared before any function of the table is called, as a table of another
      // version may have other functions in those places.
      if (table == nullptr || table->version != kTlsModuleVersion) {
        module_problem = "the TLS module " + path + " is of another version";
      } else {
        module = table;
      }
    }
  }
  // `problem` may be null for a caller that needs only the answer.
  if (module == nullptr && problem != nullptr) *problem = module_problem;
  return module != nullptr;
}

std::unique_ptr<TlsContext> TlsContext::ForServer(std::string_view certificate_pem,
                                                  std::string_view key_pem,
                                                  std::string* problem) {
  if (!TlsAvailable(problem)) return nullptr;
  // AppendTo writes the module's reason through `problem`, so it must not be null here, though
  // TlsAvailable would accept that. The sizes go along because a string_view need not end in a
  // zero byte.
  void* handle =
      module->new_server_context(certificate_pem.data(), certificate_pem.size(),
                                 key_pem.data(), key_pem.size(), AppendTo, problem);
  if (handle == nullptr) return nullptr;
  // The constructor is private, which std::make_unique could not reach.
  return std::unique_ptr<TlsContext>(new TlsContext(handle));
}

std::unique_ptr<TlsContext> TlsContext::ForClient(std::string_view authorities_pem,
                                                  std::string* problem) {
  if (!TlsAvailable(problem)) return nullptr;
  void* handle = module->new_client_context(authorities_pem.data(),
                                            authorities_pem.size(), AppendTo, problem);
  if (handle == nullptr) return nullptr;
  return std::unique_ptr<TlsContext>(new TlsContext(handle));
}

// Needs no check of `module` or the handle: an object exists only if the module was loaded and
// gave a handle that is not null.
TlsContext::~TlsContext() { module->free_context(handle_); }

std::unique_ptr<TlsStream> TlsStream::Start(TlsContext* context, bool server,
                                            const std::string& host) {
  void* handle = module->new_stream(context->handle_, server ? 1 : 0, host.c_str());
  if (handle == nullptr) return nullptr;
  return std::unique_ptr<TlsStream>(new TlsStream(handle));
}

TlsStream::~TlsStream() { module->free_stream(handle_); }

bool TlsStream::Put(const char* bytes, size_t size) {
  return module->put(handle_, bytes, size) == kTlsModuleOk;
}

TlsResult TlsStream::Handshake() { return AsResult(module->handshake(handle_)); }

TlsResult TlsStream::Read(char* buffer, size_t capacity, size_t* count) {
  return AsResult(module->read(handle_, buffer, capacity, count));
}

TlsResult TlsStream::Write(const char* bytes, size_t size, size_t* count) {
  return AsResult(module->write(handle_, bytes, size, count));
}

void TlsStream::Close() { module->close(handle_); }

std::string_view TlsStream::Output() {
  // The view is over the module's bytes, not a copy. Send from it first, then Consume just what
  // went out: after 10 of 100 bytes sent, Consume(10).
  const char* bytes = nullptr;
  size_t size = module->output(handle_, &bytes);
  return std::string_view(bytes, size);
}

void TlsStream::Consume(size_t size) { module->consume(handle_, size); }

std::string TlsStream::ErrorText() {
  std::string text;
  module->error_text(handle_, AppendTo, &text);
  return text;
}

bool TlsStream::PeerFingerprint(Fingerprint* fingerprint) {
  // The module writes kTlsDigestBytes bytes straight into the array, so Fingerprint must have room
  // for them. False means that the peer sent no certificate.
  return module->peer_digest(handle_, fingerprint->data()) == 1;
}

bool TlsStream::PeerVerified(std::string* reason) {
  return module->peer_verified(handle_, AppendTo, reason) == 1;
}

std::string TlsStream::Agreed() {
  std::string text;
  module->agreed(handle_, AppendTo, &text);
  return text;
}

bool CertificateFingerprint(std::string_view certificate_pem, Fingerprint* fingerprint,
                            std::string* problem) {
  if (!TlsAvailable(problem)) return false;
  if (module->certificate_digest(certificate_pem.data(), certificate_pem.size(),
                                 fingerprint->data()) == 1)
    return true;
  *problem = "no certificate in it";
  return false;
}

bool MakeSelfSignedCredentials(const std::vector<std::string>& names,
                               std::string* key_pem, std::string* certificate_pem,
                               std::string* problem) {
  if (!TlsAvailable(problem)) return false;
  std::vector<const char*> list;
  // These pointers borrow from `names`, which outlives the call below.
  for (const std::string& name : names) list.push_back(name.c_str());
  // AppendTo only adds, so text left from before would end up ahead of the new PEM.
  key_pem->clear();
  certificate_pem->clear();
  return module->make_credentials(list.data(), list.size(), AppendTo, key_pem, AppendTo,
                                  certificate_pem, AppendTo, problem) == 1;
}
