// The TLS module: TLS 1.2 and later over memory buffers, certificates and their
// digests, with OpenSSL. It never touches a descriptor: the daemon moves the bytes.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <string>

#include "net/tls_module.h"

namespace {

// What the module keeps of one session: the TLS state and its two memory buffers,
// one of bytes from the peer, one of bytes for it.
struct Stream {
  // Runs TLS sessions entirely in memory and makes or digests certificates, reached by the daemon
  // through `kTable`. A context carries the settings and certificates; each stream made from it
  // joins an SSL object to two buffers. Put fills `from_peer`, the handshake, reads and writes
  // work on it and leave bytes in `to_peer`, and Output and Consume empty that. An operation that
  // reports "want more" is called again after the next Put, once pending output has been sent.
  // OpenSSL's error queue belongs to the thread, not to a stream, so functions here clear it
  // around their work.
  SSL* ssl = nullptr;
  BIO* from_peer = nullptr;  // owned by `ssl`
  BIO* to_peer = nullptr;    // owned by `ssl`
  std::string error;         // why the last operation failed
};

// A null `append` means the caller does not want the text, which is then dropped.
void AppendText(TlsAppend append, void* target, const std::string& text) {
  if (append != nullptr) append(target, text.data(), text.size());
}

// The library's reason for the last failure, its queue emptied.
std::string LibraryError(const char* what) {
  std::string text = what;
  // The oldest entry in the queue is taken, as the later ones tend to be consequences of it. The
  // text reads like "TLS failed: reason", or ends in the bare error number when the library has no
  // words for it.
  unsigned long code = ERR_get_error();
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    text += ": ";
    text += reason != nullptr ? reason : "error " + std::to_string(code);
  }
  ERR_clear_error();
  return text;
}

// For TLS 1.3 the server's order: AES-128 first, as most peers order it, and
// ChaCha20 last, for peers that ask for nothing else.
constexpr char kServerSuites[] =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

// Never asks for a pass phrase: an encrypted key is refused, not prompted for.
int NoPassPhrase(char*, int, int, void*) { return -1; }

// The buffer does not copy `bytes`, so they must stay in place until it is freed.
BIO* ReadBuffer(const char* bytes, size_t size) {
  return BIO_new_mem_buf(bytes, static_cast<int>(size));
}

// Shared by both sides. A peer that offers nothing newer than TLS 1.1 fails in the handshake, and
// one that asks to renegotiate is refused.
bool CommonSettings(SSL_CTX* context) {
  SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  return SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) == 1;
}

void* NewServerContext(const char* certificate_pem, size_t certificate_size,
                       const char* key_pem, size_t key_size, TlsAppend error,
                       void* error_target) {
  ERR_clear_error();
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr || !CommonSettings(context)) {
    AppendText(error, error_target, LibraryError("cannot set up TLS"));
    SSL_CTX_free(context);
    return nullptr;
  }
  SSL_CTX_set_options(context, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_TICKET);
  if (SSL_CTX_set_ciphersuites(context, kServerSuites) != 1) {
    AppendText(error, error_target, LibraryError("cannot set up TLS"));
    SSL_CTX_free(context);
    return nullptr;
  }
  SSL_CTX_set_num_tickets(context, 0);
  // A session holds its record buffers only while a record is under way, as a
  // connection its own: an idle one holds none, and a busy server reuses the same
  // few, which stay in the cache, instead of touching two of its own per session.
  SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  std::string problem;
  BIO* certificates = ReadBuffer(certificate_pem, certificate_size);
  X509* certificate = PEM_read_bio_X509_AUX(certificates, nullptr, NoPassPhrase, nullptr);
  if (certificate == nullptr || SSL_CTX_use_certificate(context, certificate) != 1) {
    problem = LibraryError("no certificate in the certificate file");
  }
  X509_free(certificate);
  // The rest of the file is the chain up to the authority, as it is sent.
  while (problem.empty()) {
    X509* link = PEM_read_bio_X509(certificates, nullptr, NoPassPhrase, nullptr);
    if (link == nullptr) break;
    if (SSL_CTX_add0_chain_cert(context, link) != 1) {
      X509_free(link);
      problem = LibraryError("bad certificate chain");
    }
  }
  BIO_free(certificates);
  ERR_clear_error();  // the end of the chain
  if (problem.empty()) {
    BIO* key_buffer = ReadBuffer(key_pem, key_size);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_buffer, nullptr, NoPassPhrase, nullptr);
    BIO_free(key_buffer);
    if (key == nullptr) {
      problem = LibraryError("no usable private key in the key file");
    } else if (SSL_CTX_use_PrivateKey(context, key) != 1 ||
               SSL_CTX_check_private_key(context) != 1) {
      problem = LibraryError("the key does not belong to the certificate");
    }
    EVP_PKEY_free(key);
  }
  if (!problem.empty()) {
    AppendText(error, error_target, problem);
    SSL_CTX_free(context);
    return nullptr;
  }
  return context;
}

void* NewClientContext(const char* authorities_pem, size_t authorities_size,
                       TlsAppend error, void* error_target) {
  ERR_clear_error();
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr || !CommonSettings(context)) {
    AppendText(error, error_target, LibraryError("cannot set up TLS"));
    SSL_CTX_free(context);
    return nullptr;
  }
  // The chain is judged after the handshake (peer_verified), so that a certificate
  // that does not match can be logged with its digest.
  SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
  // With no authorities given, the store stays empty, since the system's own are never loaded. The
  // peer can then be recognised by its digest only.
  if (authorities_size > 0) {
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    BIO* buffer = ReadBuffer(authorities_pem, authorities_size);
    int added = 0;
    for (;;) {
      X509* authority = PEM_read_bio_X509(buffer, nullptr, NoPassPhrase, nullptr);
      if (authority == nullptr) break;
      // The store keeps its own reference, so ours is freed either way.
      if (X509_STORE_add_cert(store, authority) == 1) ++added;
      X509_free(authority);
    }
    BIO_free(buffer);
    ERR_clear_error();
    // A file that has text but no certificate is an error. Going on would quietly treat it like
    // the case of no authorities at all.
    if (added == 0) {
      AppendText(error, error_target, "no certificate in the authorities file");
      SSL_CTX_free(context);
      return nullptr;
    }
  }
  return context;
}

// Streams already made stay usable, because SSL_new gives each its own reference to the context.
void FreeContext(void* context) { SSL_CTX_free(static_cast<SSL_CTX*>(context)); }

void* NewStream(void* context, int server, const char* host) {
  auto* stream = new Stream;
  stream->ssl = SSL_new(static_cast<SSL_CTX*>(context));
  stream->from_peer = BIO_new(BIO_s_mem());
  stream->to_peer = BIO_new(BIO_s_mem());
  if (stream->ssl == nullptr || stream->from_peer == nullptr ||
      stream->to_peer == nullptr) {
    // The buffers are freed one by one because `ssl` does not own them yet. Each of these calls
    // accepts null, so it does not matter which allocation failed.
    BIO_free(stream->from_peer);
    BIO_free(stream->to_peer);
    SSL_free(stream->ssl);
    delete stream;
    ERR_clear_error();
    return nullptr;
  }
  // An empty buffer of bytes from the peer means "wait for more", not the end.
  BIO_set_mem_eof_return(stream->from_peer, -1);
  // From here on `ssl` owns both buffers, and only SSL_free may release them.
  SSL_set_bio(stream->ssl, stream->from_peer, stream->to_peer);
  if (server) {
    SSL_set_accept_state(stream->ssl);
  } else {
    SSL_set_connect_state(stream->ssl);
    if (host != nullptr && *host != '\0') {
      X509_VERIFY_PARAM* param = SSL_get0_param(stream->ssl);
      // A wildcard must be a whole label: "*.example.org" can match, "www*.example.org" cannot.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      // An address must be in the certificate as an address; a name as a name,
      // and only a name is sent as the server name.
      if (X509_VERIFY_PARAM_set1_ip_asc(param, host) != 1) {
        X509_VERIFY_PARAM_set1_host(param, host, 0);
        SSL_set_tlsext_host_name(stream->ssl, host);
      }
    }
  }
  // A host that is not an address may have left an error from the attempt to parse it as one.
  ERR_clear_error();
  return stream;
}

void FreeStream(void* handle) {
  auto* stream = static_cast<Stream*>(handle);
  if (stream == nullptr) return;
  SSL_free(stream->ssl);  // and its buffers
  delete stream;
}

int Put(void* handle, const char* bytes, size_t size) {
  auto* stream = static_cast<Stream*>(handle);
  // Nothing to add is a success; BIO_write would not report it as one.
  if (size == 0) return kTlsModuleOk;
  if (BIO_write(stream->from_peer, bytes, static_cast<int>(size)) !=
      static_cast<int>(size)) {
    stream->error = "out of memory";
    return kTlsModuleFailed;
  }
  return kTlsModuleOk;
}

// The library's queue of errors must be empty before a TLS operation for its outcome
// to be told right. Every failure empties it, so it nearly always is: looking is
// cheaper than emptying it again on every record.
void EmptyErrorQueue() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

// The result of an SSL call that returned `result`.
int Outcome(Stream* stream, int result) {
  // Must directly follow the SSL call on the same thread: SSL_get_error looks at the error queue
  // as well as at `result`.
  int reason = SSL_get_error(stream->ssl, result);
  switch (reason) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:  // the buffer for the peer always takes everything
      ERR_clear_error();
      return kTlsModuleWantMore;
    case SSL_ERROR_ZERO_RETURN:
      ERR_clear_error();
      return kTlsModuleClosed;
    default:
      stream->error = LibraryError("TLS failed");
      return kTlsModuleFailed;
  }
}

int Handshake(void* handle) {
  auto* stream = static_cast<Stream*>(handle);
  EmptyErrorQueue();
  int result = SSL_do_handshake(stream->ssl);
  return result == 1 ? kTlsModuleOk : Outcome(stream, result);
}

int Read(void* handle, char* buffer, size_t capacity, size_t* count) {
  auto* stream = static_cast<Stream*>(handle);
  *count = 0;
  // Once the handshake is done, nothing can come out without bytes from the peer
  // that the library has not taken yet: a read would only fail for want of more.
  if (SSL_is_init_finished(stream->ssl) && !SSL_has_pending(stream->ssl) &&
      BIO_ctrl_pending(stream->from_peer) == 0)
    return kTlsModuleWantMore;
  EmptyErrorQueue();
  int result = SSL_read_ex(stream->ssl, buffer, capacity, count);
  return result == 1 ? kTlsModuleOk : Outcome(stream, result);
}

int Write(void* handle, const char* bytes, size_t size, size_t* count) {
  auto* stream = static_cast<Stream*>(handle);
  *count = 0;
  if (size == 0) return kTlsModuleOk;
  EmptyErrorQueue();
  int result = SSL_write_ex(stream->ssl, bytes, size, count);
  return result == 1 ? kTlsModuleOk : Outcome(stream, result);
}

void Close(void* handle) {
  auto* stream = static_cast<Stream*>(handle);
  ERR_clear_error();
  // Before the handshake is complete there is no session to end, and SSL_shutdown would fail. A
  // single call queues our closing alert without waiting for the peer's.
  if (SSL_is_init_finished(stream->ssl)) (void)SSL_shutdown(stream->ssl);
  ERR_clear_error();  // the peer may be gone already: nothing to do about it
}

size_t Output(void* handle, const char** bytes) {
  auto* stream = static_cast<Stream*>(handle);
  char* data = nullptr;
  // Looks at the waiting bytes without removing them. The pointer lasts until `to_peer` is next
  // written or read, so the same bytes are returned again until Consume drops them.
  long size = BIO_get_mem_data(stream->to_peer, &data);
  *bytes = data;
  return size > 0 ? static_cast<size_t>(size) : 0;
}

void Consume(void* handle, size_t size) {
  auto* stream = static_cast<Stream*>(handle);
  char scratch[4096];
  // Reading is what removes bytes from the buffer, so they go through `scratch`: 5000 bytes take
  // two rounds, 4096 and then 904. Asking for more than is there stops at the empty buffer.
  while (size > 0) {
    size_t part = size < sizeof scratch ? size : sizeof scratch;
    int taken = BIO_read(stream->to_peer, scratch, static_cast<int>(part));
    if (taken <= 0) break;
    size -= static_cast<size_t>(taken);
  }
}

void ErrorText(void* handle, TlsAppend error, void* error_target) {
  AppendText(error, error_target, static_cast<Stream*>(handle)->error);
}

int Digest(X509* certificate, uint8_t digest[kTlsDigestBytes]) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Written to `md` first, which has room for the largest digest, so the caller's bytes change
  // only on success.
  if (X509_digest(certificate, EVP_sha256(), md, &length) != 1 ||
      length != kTlsDigestBytes) {
    ERR_clear_error();
    return 0;
  }
  std::memcpy(digest, md, kTlsDigestBytes);
  return 1;
}

int PeerDigest(void* handle, uint8_t digest[kTlsDigestBytes]) {
  // A borrowed pointer, not to be freed. On a server stream it is null, because NewServerContext
  // never has clients asked for a certificate.
  X509* certificate = SSL_get0_peer_certificate(static_cast<Stream*>(handle)->ssl);
  return certificate != nullptr && Digest(certificate, digest);
}

int PeerVerified(void* handle, TlsAppend reason, void* reason_target) {
  auto* stream = static_cast<Stream*>(handle);
  // Has to come before the verify result, which is X509_V_OK also when the peer sent no
  // certificate.
  if (SSL_get0_peer_certificate(stream->ssl) == nullptr) {
    AppendText(reason, reason_target, "no certificate");
    return 0;
  }
  // Covers the chain and, when NewStream was given a host, the name or address too. The handshake
  // recorded it without stopping on a bad one.
  long result = SSL_get_verify_result(stream->ssl);
  if (result == X509_V_OK) return 1;
  AppendText(reason, reason_target, X509_verify_cert_error_string(result));
  return 0;
}

void Agreed(void* handle, TlsAppend text, void* text_target) {
  SSL* ssl = static_cast<Stream*>(handle)->ssl;
  const char* suite = SSL_CIPHER_get_name(SSL_get_current_cipher(ssl));
  AppendText(text, text_target, std::string(SSL_get_version(ssl)) + " " + suite);
}

int CertificateDigest(const char* pem, size_t size, uint8_t digest[kTlsDigestBytes]) {
  BIO* buffer = ReadBuffer(pem, size);
  X509* certificate = PEM_read_bio_X509(buffer, nullptr, NoPassPhrase, nullptr);
  BIO_free(buffer);
  int done = certificate != nullptr && Digest(certificate, digest);
  X509_free(certificate);
  ERR_clear_error();
  return done;
}

bool AddExtension(X509* certificate, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The new certificate stands as both issuer and subject, as it signs itself.
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  bool added = extension != nullptr && X509_add_ext(certificate, extension, -1) == 1;
  // X509_add_ext adds a copy, so ours is freed whether or not that worked.
  X509_EXTENSION_free(extension);
  return added;
}

// The PEM text a writer leaves in a memory buffer, handed on.
bool HandOver(BIO* buffer, TlsAppend append, void* target) {
  char* data = nullptr;
  long size = BIO_get_mem_data(buffer, &data);
  // An empty buffer counts as a failure, so no empty PEM text is handed on.
  if (size <= 0) return false;
  append(target, data, static_cast<size_t>(size));
  return true;
}

// A self-signed certificate: made once and kept, so valid for a century.
constexpr long kCertificateDays = 36525;

int MakeCredentials(const char* const* names, size_t name_count, TlsAppend key_out,
                    void* key_target, TlsAppend certificate_out, void* certificate_target,
                    TlsAppend error, void* error_target) {
  ERR_clear_error();
  if (name_count == 0) {
    AppendText(error, error_target, "no name for the certificate");
    return 0;
  }
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* certificate = X509_new();
  BIGNUM* serial = BN_new();
  BIO* key_pem = BIO_new(BIO_s_mem());
  BIO* certificate_pem = BIO_new(BIO_s_mem());
  std::string alternative_names;
  for (size_t i = 0; i < name_count; ++i) {
    // Parsed only to learn whether the name is an address; the result is dropped at once. Two host
    // names "alpha" and "beta" give "DNS:alpha,DNS:beta".
    ASN1_OCTET_STRING* address = a2i_IPADDRESS(names[i]);
    bool numeric = address != nullptr;
    ASN1_OCTET_STRING_free(address);
    ERR_clear_error();
    if (!alternative_names.empty()) alternative_names += ",";
    alternative_names += (numeric ? "IP:" : "DNS:") + std::string(names[i]);
  }
  X509_NAME* subject =
      certificate != nullptr ? X509_get_subject_name(certificate) : nullptr;
  // The chain stops at the first failure, so the null checks must stay ahead of the calls that use
  // those objects. Signing follows every change to the certificate, because the signature covers
  // them all, and the PEM texts are written last. Subject and issuer both take the first name. The
  // 127-bit serial is never negative and fits in 16 bytes. The end date is passed in days: as
  // seconds, 36525 * 86400 = 3155760000 would overflow a 32-bit long.
  bool made = key != nullptr && certificate != nullptr && serial != nullptr &&
              key_pem != nullptr && certificate_pem != nullptr &&
              X509_set_version(certificate, X509_VERSION_3) == 1 &&
              BN_rand(serial, 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
              BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(certificate)) != nullptr &&
              X509_gmtime_adj(X509_getm_notBefore(certificate), 0) != nullptr &&
              X509_time_adj_ex(X509_getm_notAfter(certificate), kCertificateDays, 0,
                               nullptr) != nullptr &&
              X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>(names[0]),
                                         -1, -1, 0) == 1 &&
              X509_set_issuer_name(certificate, subject) == 1 &&
              X509_set_pubkey(certificate, key) == 1 &&
              AddExtension(certificate, NID_basic_constraints, "critical,CA:FALSE") &&
              AddExtension(certificate, NID_key_usage, "critical,digitalSignature") &&
              AddExtension(certificate, NID_ext_key_usage, "serverAuth") &&
              AddExtension(certificate, NID_subject_alt_name, alternative_names) &&
              X509_sign(certificate, key, EVP_sha256()) > 0 &&
              PEM_write_bio_PrivateKey(key_pem, key, nullptr, nullptr, 0, nullptr,
                                       nullptr) == 1 &&
              PEM_write_bio_X509(certificate_pem, certificate) == 1;
  int done = 0;
  if (!made) {
    AppendText(error, error_target, LibraryError("cannot make a certificate"));
  } else if (HandOver(key_pem, key_out, key_target) &&
             HandOver(certificate_pem, certificate_out, certificate_target)) {
    done = 1;
  }
  // All of these accept null, so one cleanup serves every outcome.
  BIO_free(certificate_pem);
  BIO_free(key_pem);
  BN_free(serial);
  X509_free(certificate);
  EVP_PKEY_free(key);
  ERR_clear_error();
  return done;
}

const TlsModuleTable kTable = {
    kTlsModuleVersion,
    NewServerContext,
    NewClientContext,
    FreeContext,
    NewStream,
    FreeStream,
    Put,
    Handshake,
    Read,
    Write,
    Close,
    Output,
    Consume,
    ErrorText,
    PeerDigest,
    PeerVerified,
    Agreed,
    CertificateDigest,
    MakeCredentials,
};

}  // namespace

// C linkage keeps the plain name that the daemon looks up as kTlsModuleEntry, and default
// visibility exports it even when the module is built with hidden symbols.
extern "C" __attribute__((visibility("default"))) const TlsModuleTable*
TernoxTlsModule() {
  return &kTable;
}
