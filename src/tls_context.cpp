#include "tls_context.h"

#include <fmt/core.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <map>
#include <mutex>
#include <utility>

namespace {

using ContextHandle = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using SessionHandle = std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)>;

// ALPN's wire form: each protocol name after its length.
constexpr unsigned char kHttp2AndHttp1[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
constexpr unsigned char kHttp1Only[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// The newest session each host gave, offered to every new connection to it. A TLS 1.3 ticket is
// meant for one use where a client must not be linked across connections; this client names
// itself to the API by its key on every call, so reuse gives nothing away, and a burst of new
// connections resumes instead of each paying for a full handshake. Each loop keeps its own:
// OpenSSL counts a session's holders with atomics ThreadSanitizer cannot see, so a session
// freed on one loop while another loop's handshake copied it showed as a race.
class SessionStore {
 public:
  void keep(const std::string& peer, SSL_SESSION* session) {
    SSL_SESSION_up_ref(session);
    sessions_.insert_or_assign(peer, SessionHandle{session, SSL_SESSION_free});
  }

  /// The session to offer, with a reference of its own, or nullptr.
  SessionHandle take(const std::string& peer) {
    auto found = sessions_.find(peer);
    if (found == sessions_.end()) return {nullptr, SSL_SESSION_free};
    SSL_SESSION_up_ref(found->second.get());
    return {found->second.get(), SSL_SESSION_free};
  }

 private:
  std::map<std::string, SessionHandle, std::less<>> sessions_;
};

SessionStore& sessionStore() {
  thread_local SessionStore store;  // the loop's: handshakes and their callbacks run on it
  return store;
}

// The key a connection's sessions are kept under; OpenSSL's ex-data carries it to the callback
// and frees it with the connection.
int peerKeyIndex() {
  static const int index =
      SSL_get_ex_new_index(0, nullptr, nullptr, nullptr,
                           [](void*, void* key, CRYPTO_EX_DATA*, int, long, void*) {
                             delete static_cast<std::string*>(key);
                           });
  return index;
}

int onNewSession(SSL* ssl, SSL_SESSION* session) {
  const auto* key = static_cast<const std::string*>(SSL_get_ex_data(ssl, peerKeyIndex()));
  if (key && SSL_SESSION_is_resumable(session)) sessionStore().keep(*key, session);
  return 0;  // the store took a reference of its own
}

Result<ContextHandle> makeContext(const std::string& caFile) {
  ContextHandle context{SSL_CTX_new(TLS_client_method()), SSL_CTX_free};
  if (!context) return fail("TLS: cannot make a context (out of memory)");
  SSL_CTX* ctx = context.get();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // A connection that waits for its answer holds no read or write buffer.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                            SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // One read takes a record and what follows it, rather than a record's header and then its
  // body in two: every reader here reads until OpenSSL asks for more, so nothing waits unseen.
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, onNewSession);
  int loaded = caFile.empty() ? SSL_CTX_set_default_verify_paths(ctx)
                              : SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr);
  ERR_clear_error();
  if (loaded != 1) {
    return fail(caFile.empty() ? std::string("TLS: cannot load the system's CA certificates")
                               : fmt::format("TLS: cannot load CA certificates from {}", caFile));
  }
  return context;
}

// One context a CA file; the file comes from the environment, so in practice there is one.
class Contexts {
 public:
  Result<SSL_CTX*> forFile(std::string_view caFile) {
    std::lock_guard lock(mutex_);
    auto found = contexts_.find(caFile);
    if (found != contexts_.end()) return found->second.get();
    auto made = makeContext(std::string(caFile));
    if (!made) return tl::unexpected(made.error());
    SSL_CTX* ctx = made->get();
    contexts_.emplace(std::string(caFile), std::move(*made));
    return ctx;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, ContextHandle, std::less<>> contexts_;
};

Contexts& contexts() {
  static Contexts all;
  return all;
}

}  // namespace

Result<SslHandle> newTlsConnection(std::string_view caFile, const TlsPeer& peer, int fd,
                                   bool offerHttp2) {
  auto ctx = contexts().forFile(caFile);
  if (!ctx) return tl::unexpected(ctx.error());
  SslHandle ssl{SSL_new(*ctx), SSL_free};
  if (!ssl) return fail("TLS: out of memory");
  SSL* s = ssl.get();
  bool ok = SSL_set_fd(s, fd) == 1;
  if (peer.ipLiteral) {
    ok = ok && X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), peer.host.c_str()) == 1;
  } else {
    // SSL_set_tlsext_host_name() is a macro with a C cast: its call, spelled out.
    ok = ok &&
         SSL_ctrl(s, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                  const_cast<char*>(peer.host.c_str())) == 1 &&
         SSL_set1_host(s, peer.host.c_str()) == 1;
  }
  ok = ok && (offerHttp2 ? SSL_set_alpn_protos(s, kHttp2AndHttp1, sizeof kHttp2AndHttp1)
                         : SSL_set_alpn_protos(s, kHttp1Only, sizeof kHttp1Only)) == 0;
  auto* key = new std::string(fmt::format("{}:{}", peer.host, peer.port));
  ok = ok && SSL_set_ex_data(s, peerKeyIndex(), key) == 1;
  if (!ok) {
    delete key;
    ERR_clear_error();
    return fail("TLS: cannot set up the connection");
  }
  if (auto session = sessionStore().take(*key)) SSL_set_session(s, session.get());
  SSL_set_connect_state(s);
  return ssl;
}
