#include "curl_library.h"

#include <dlfcn.h>
#include <fmt/core.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <type_traits>

namespace {

constexpr unsigned kOldestLibcurl = 0x075500;  // 7.85.0

Result<CurlLibrary> load() {
  void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  // glibc keeps dlerror's text per thread.
  if (!library)
    return fail(
        fmt::format("cannot load libcurl: {}", dlerror()));  // NOLINT(concurrency-mt-unsafe)
  CurlLibrary curl{};
  const char* missing = nullptr;
  // dlsym on libcurl's handle also finds what its own dependencies (libssl) define.
  auto bind = [&](auto& function, const char* name) {
    void* symbol = dlsym(library, name);
    if (!symbol && !missing) missing = name;
    function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(symbol);
  };
  bind(curl.versionInfo, "curl_version_info");
  bind(curl.easyInit, "curl_easy_init");
  bind(curl.easyCleanup, "curl_easy_cleanup");
  bind(curl.easyReset, "curl_easy_reset");
  bind(curl.easySetopt, "curl_easy_setopt");
  bind(curl.easyGetinfo, "curl_easy_getinfo");
  bind(curl.easyStrerror, "curl_easy_strerror");
  bind(curl.multiInit, "curl_multi_init");
  bind(curl.multiCleanup, "curl_multi_cleanup");
  bind(curl.multiSetopt, "curl_multi_setopt");
  bind(curl.multiAddHandle, "curl_multi_add_handle");
  bind(curl.multiRemoveHandle, "curl_multi_remove_handle");
  bind(curl.multiSocketAction, "curl_multi_socket_action");
  bind(curl.multiInfoRead, "curl_multi_info_read");
  bind(curl.multiStrerror, "curl_multi_strerror");
  bind(curl.multiAssign, "curl_multi_assign");
  bind(curl.shareInit, "curl_share_init");
  bind(curl.shareCleanup, "curl_share_cleanup");
  bind(curl.shareSetopt, "curl_share_setopt");
  bind(curl.shareStrerror, "curl_share_strerror");
  bind(curl.slistAppend, "curl_slist_append");
  bind(curl.slistFreeAll, "curl_slist_free_all");
  bind(curl.sslFreeBuffers, "SSL_free_buffers");
  if (missing) return fail(fmt::format("cannot load libcurl: {} is missing", missing));
  // The newest option used (CURLOPT_PROTOCOLS_STR) came with 7.85.0; several event loops call
  // libcurl at once, which needs a build that says it is thread-safe.
  const curl_version_info_data* info = curl.versionInfo(CURLVERSION_NOW);
  if (info->version_num < kOldestLibcurl) {
    return fail(fmt::format("cannot load libcurl: version {} is older than 7.85.0", info->version));
  }
  if ((info->features & CURL_VERSION_THREADSAFE) == 0) {
    return fail("cannot load libcurl: it is not built thread-safe");
  }

  auto globalInit =
      reinterpret_cast<decltype(&curl_global_init)>(dlsym(library, "curl_global_init"));
  if (!globalInit || globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    return fail("cannot load libcurl: it did not initialise");
  }
  return curl;  // the library stays loaded for the life of the process
}

}  // namespace

Result<const CurlLibrary*> curlLibrary() {
  // Only success is kept: a load fails for passing reasons too (out of descriptors or memory),
  // and then the next call must try again.
  static std::atomic<const CurlLibrary*> loaded{nullptr};
  static std::mutex loading;
  if (const CurlLibrary* library = loaded.load(std::memory_order_acquire)) return library;
  std::lock_guard lock(loading);
  if (const CurlLibrary* library = loaded.load(std::memory_order_relaxed)) return library;
  auto made = load();
  if (!made) return tl::unexpected(made.error());
  const CurlLibrary* library = new CurlLibrary(*made);  // kept, like the library, for good
  loaded.store(library, std::memory_order_release);
  return library;
}

namespace {

// libcurl 8 words some codes anew ("Couldn't connect to server" became "Could not connect to
// server"); these are the words printed with every version, the newer ones.
std::string_view ownWords(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "Could not resolve proxy name";
    case CURLE_COULDNT_RESOLVE_HOST:
      return "Could not resolve hostname";
    case CURLE_COULDNT_CONNECT:
      return "Could not connect to server";
    default:
      return {};
  }
}

template <class Value>
Value infoOf(const CurlLibrary& curl, CURL* easy, CURLINFO info) {
  Value value{};
  curl.easyGetinfo(easy, info, &value);
  return value;
}

}  // namespace

std::string transferFailureText(const CurlLibrary& curl, CURL* easy, CURLcode code,
                                std::string_view detail, std::chrono::milliseconds took) {
  const long status = infoOf<long>(curl, easy, CURLINFO_RESPONSE_CODE);
  // A set-up that ran out of time: 7.88 names the step (the TCP connection, the proxy's tunnel,
  // the TLS handshake), 8.14 says the same for every step. The time is the call's own, as when
  // the loop ends a call, in whole milliseconds begun: libcurl 8.14's own total could read a
  // millisecond short of its limit.
  if (code == CURLE_OPERATION_TIMEDOUT && status == 0) {
    return fmt::format("Connection timed out after {} milliseconds", took.count());
  }
  // An answer over HTTP/1.1 cut short by a close. 7.88 tells OpenSSL to take a close without TLS's
  // closing alert as the end of the stream, and reports the body cut short; 8.14 reports
  // OpenSSL's "unexpected eof" instead, as a receive error with no system error behind it.
  const bool cutShort = code == CURLE_PARTIAL_FILE ||
                        (code == CURLE_RECV_ERROR && status != 0 &&
                         infoOf<long>(curl, easy, CURLINFO_OS_ERRNO) == 0 &&
                         infoOf<long>(curl, easy, CURLINFO_HTTP_VERSION) < CURL_HTTP_VERSION_2_0);
  if (cutShort) {
    const auto expected = infoOf<curl_off_t>(curl, easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T);
    const auto received = infoOf<curl_off_t>(curl, easy, CURLINFO_SIZE_DOWNLOAD_T);
    if (expected < 0) return "transfer closed with outstanding read data remaining";
    return fmt::format("transfer closed with {} bytes remaining to read", expected - received);
  }
  // Otherwise libcurl's text, its generic words for the code put in ours.
  const std::string_view generic = curl.easyStrerror(code);
  const std::string_view own = ownWords(code);
  if (detail.empty()) return std::string(own.empty() ? generic : own);
  if (own.empty() || !detail.ends_with(generic)) return std::string(detail);
  return fmt::format("{}{}", detail.substr(0, detail.size() - generic.size()), own);
}

CurlQuirks curlQuirks(const CurlLibrary& curl) {
  constexpr unsigned kPipewaitWaitsForEverySetUp = 0x080000;  // 8.0.0
  constexpr unsigned kNamesConnectionsById = 0x080200;        // 8.2.0
  const curl_version_info_data* info = curl.versionInfo(CURLVERSION_NOW);
  return CurlQuirks{
      .pipewaitWaitsForEverySetUp = info->version_num >= kPipewaitWaitsForEverySetUp,
      .defaultStoreIsOneFile = info->age >= CURLVERSION_SEVENTH && info->cainfo != nullptr,
      .namesConnectionsById = info->version_num >= kNamesConnectionsById};
}

long long connectionOf(const CurlLibrary& curl, const CurlQuirks& quirks, CURL* easy) {
  // CURLINFO_CONN_ID, named here as the headers of libcurl before 8.2 lack it.
  constexpr auto kConnId = static_cast<CURLINFO>(CURLINFO_OFF_T + 64);
  if (quirks.namesConnectionsById) {
    curl_off_t id = -1;
    if (curl.easyGetinfo(easy, kConnId, &id) != CURLE_OK) return -1;
    return id;
  }
  curl_socket_t fd = CURL_SOCKET_BAD;
  if (curl.easyGetinfo(easy, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK) return -1;
  return fd == CURL_SOCKET_BAD ? -1 : fd;
}

namespace {

// One share object holds the TLS sessions of every loop's client, so that a connection set up on
// one loop resumes the session a connection of another loop got. Each loop's thread holds a lock
// while libcurl reads or writes what it shares.
std::array<std::mutex, CURL_LOCK_DATA_LAST>& shareLocks() {
  static std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  return locks;
}

void lockShare(CURL* /*easy*/, curl_lock_data data, curl_lock_access /*access*/, void* /*user*/) {
  shareLocks()[static_cast<std::size_t>(data)].lock();
}

void unlockShare(CURL* /*easy*/, curl_lock_data data, void* /*user*/) {
  shareLocks()[static_cast<std::size_t>(data)].unlock();
}

}  // namespace

// Kept for the life of the process, as libcurl is; a failure may pass, so none is kept.
Result<CURLSH*> sharedTlsSessions(const CurlLibrary& curl) {
  static std::mutex making;
  static CURLSH* made = nullptr;
  std::lock_guard lock(making);
  if (made) return made;
  std::unique_ptr<CURLSH, CURLSHcode (*)(CURLSH*)> share{curl.shareInit(), curl.shareCleanup};
  if (!share) return fail("cannot make libcurl's share object");
  CURLSHcode code = curl.shareSetopt(share.get(), CURLSHOPT_LOCKFUNC, lockShare);
  if (code == CURLSHE_OK) code = curl.shareSetopt(share.get(), CURLSHOPT_UNLOCKFUNC, unlockShare);
  if (code == CURLSHE_OK) {
    code = curl.shareSetopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  if (code != CURLSHE_OK) {
    return fail(fmt::format("cannot share TLS sessions: {}", curl.shareStrerror(code)));
  }
  made = share.release();
  return made;
}

// libcurl 7.88 and 8.14 alike end such a call with their own words ("Connection died, tried 5
// times before giving up") and the code of the last attempt's failure: a receive error for a
// refused stream. No other fact tells this give-up from a connection that broke mid-exchange.
bool gaveUpSendingAgain(const CurlLibrary& curl, CURL* easy, CURLcode code,
                        std::string_view detail) {
  return (code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR) &&
         infoOf<long>(curl, easy, CURLINFO_HEADER_SIZE) == 0 &&
         detail.starts_with("Connection died");
}

bool isConnectionFailure(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

// libcurl 7.88 keeps a transfer's upload buffer (16 KiB, its smallest) until the answer has
// ended, though only the request passes through it: most of what a call waiting for its answer
// holds. Setting the option frees it, and libcurl makes a new one should the request be sent
// again.
void releaseSendBuffer(const CurlLibrary& curl, CURL* easy, long size) {
  (void)curl.easySetopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, size);
}

// libcurl has OpenSSL release a connection's buffers once they are empty, but only on the path
// that reads the answer: the session tickets a TLS 1.3 server sends after the handshake arrive
// while the call waits for its answer, and the read buffer they were read into (16 KiB) stays
// until the answer comes. SSL_free_buffers frees it, and refuses while unread bytes are in it;
// it is called only before any of the answer has come, so no record of it can still point into
// the buffer (which OpenSSL before 3.0.14 did not check).
void releaseTlsReadBuffer(const CurlLibrary& curl, CURL* easy) {
  if (infoOf<long>(curl, easy, CURLINFO_HEADER_SIZE) != 0) return;
  curl_tlssessioninfo* tls = nullptr;
  if (curl.easyGetinfo(easy, CURLINFO_TLS_SSL_PTR, &tls) != CURLE_OK || !tls) return;
  if (tls->backend == CURLSSLBACKEND_OPENSSL && tls->internals) {
    (void)curl.sslFreeBuffers(tls->internals);
  }
}
