#include "http_client.h"

#include <fmt/core.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <mutex>
#include <string_view>
#include <utility>

#include "curl_library.h"

using boost::system::error_code;

namespace {

// Idle connections (and easy handles) beyond this are closed: a burst of callers should not
// leave hundreds of upstream connections open for good.
constexpr long kMaxIdleConnections = 64;

// A loop whose burst of calls has ended gives the heap's free pages back once it has been quiet
// for a while, so that the burst's callers are gone too: glibc keeps freed memory unless it lies
// at the top of the heap, and a burst leaves it scattered.
constexpr auto kQuietTime = std::chrono::seconds(1);

// A call holds its receive buffer while it waits for the answer; an answer is a few hundred bytes.
constexpr long kReceiveBufferSize = 1024;     // libcurl's smallest
constexpr long kSendBufferSize = 16L * 1024;  // libcurl's smallest

// Only setting up a connection is bounded; the answer itself may take as long as it takes.
constexpr long kConnectTimeoutMs = ConnectionPolicy::kSetUpLimit.count();

using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

std::string composeUserAgent() {
  auto library = curlLibrary();
  const char* version = library ? (*library)->versionInfo(CURLVERSION_NOW)->version : "unknown";
#if defined(__clang__)
  std::string compiler =
      fmt::format("clang/{}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  std::string compiler = fmt::format("gcc/{}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  std::string compiler = "c++";
#endif
#if defined(__x86_64__)
  const char* arch = "amd64";
#elif defined(__aarch64__)
  const char* arch = "arm64";
#else
  const char* arch = "unknown";
#endif
  return fmt::format("hello-model/{} libcurl/{} {} (linux {})", HELLO_MODEL_VERSION, version,
                     compiler, arch);
}

bool isValidHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

// libcurl drops a header whose value is empty or blank unless it is written as "Name;".
// Leading and trailing blanks are not part of a field value on the wire anyway.
std::string headerLine(const std::string& name, const std::string& value) {
  bool blank = value.find_first_not_of(" \t") == std::string::npos;
  return blank ? name + ";" : name + ": " + value;
}

std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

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

// Made by the first call that succeeds and kept for the life of the process, as libcurl is.
Result<CURLSH*> sharedSessions(const CurlLibrary& curl) {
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

// Whether this libcurl's own CA store is one file (not a folder alone).
bool defaultStoreIsOneFile(const CurlLibrary& curl) {
  const curl_version_info_data* info = curl.versionInfo(CURLVERSION_NOW);
  return info->age >= CURLVERSION_SEVENTH && info->cainfo != nullptr;
}

// libcurl's parse of `url`; `what` names it in the error, which never echoes the URL itself, as
// it may carry credentials.
Result<UrlHandle> parseUrl(const CurlLibrary& curl, const std::string& url, std::string_view what) {
  UrlHandle parsed{curl.url(), curl.urlCleanup};
  if (!parsed) return fail("out of memory");
  if (CURLUcode code = curl.urlSet(parsed.get(), CURLUPART_URL, url.c_str(), 0)) {
    return fail(fmt::format("invalid {}: {}", what, curl.urlStrerror(code)));
  }
  return parsed;
}

}  // namespace

Result<void> checkRequest(const HttpRequest& request) {
  auto library = curlLibrary();
  if (!library) return tl::unexpected(library.error());
  if (auto url = parseUrl(**library, request.url, "URL"); !url) {
    return tl::unexpected(url.error());
  }
  for (const auto& [name, value] : request.headers) {
    if (!isValidHeaderValue(value)) {
      return fail(fmt::format("invalid header field value for \"{}\"", name));
    }
  }
  return {};
}

Result<void> checkBaseAddress(const std::string& url) {
  auto library = curlLibrary();
  if (!library) return tl::unexpected(library.error());
  const CurlLibrary& curl = **library;
  // libcurl takes up to three slashes after the scheme, so "http:///v1" would name the host
  // "v1": the authority is looked for here.
  std::size_t authority = url.find("://");
  if (authority == std::string::npos) return fail("invalid base address: no scheme://");
  authority += 3;
  if (authority == url.size() || url.find_first_of("/?#", authority) == authority) {
    return fail("invalid base address: it has no host, not scheme://host[:port][/path]");
  }
  auto parsed = parseUrl(curl, url, "base address");
  if (!parsed) return tl::unexpected(parsed.error());
  auto has = [&](CURLUPart part) {
    char* value = nullptr;
    CURLUcode code = curl.urlGet(parsed->get(), part, &value, 0);
    bool present = code == CURLUE_OK && value != nullptr && value[0] != '\0';
    curl.free(value);
    return present;
  };
  const char* extra = has(CURLUPART_USER) || has(CURLUPART_PASSWORD) ? "a user"
                      : has(CURLUPART_QUERY)                         ? "a query"
                      : has(CURLUPART_FRAGMENT)                      ? "a fragment"
                      : !has(CURLUPART_HOST)                         ? "no host"
                                                                     : nullptr;
  if (extra) {
    return fail(
        fmt::format("invalid base address: it has {}, not scheme://host[:port][/path]", extra));
  }
  return {};
}

// One call in flight; owned through the easy handle's private pointer until it finishes.
struct HttpClient::Transfer {
  HttpClient* client = nullptr;
  CURL* easy = nullptr;
  bool sent = false;                           // the whole request is out
  curl_socket_t connection = CURL_SOCKET_BAD;  // the socket it went out on, while sent
  bool opening = false;      // setting up a connection of its own, not yet sending on it
  std::uint64_t number = 0;  // in the order calls were posted
  std::chrono::steady_clock::time_point posted;
  int carried = 0;  // times carried on after libcurl gave up sending it again
  HttpRequest request;
  HeaderList headers{nullptr, nullptr};
  HttpResponse response;
  char errorText[CURL_ERROR_SIZE] = "";
  HttpCallback done;
};

// A socket of curl's, watched by the loop. curl owns the descriptor and closes it itself.
struct HttpClient::SocketWatch {
  explicit SocketWatch(const boost::asio::any_io_executor& loop) : descriptor(loop) {}

  boost::asio::posix::stream_descriptor descriptor;
  int wanted = CURL_POLL_NONE;
  bool reading = false;
  bool writing = false;
  // Opened by this client for curl, so its close is seen too (onClose): its watch may then
  // outlive curl's interest and stay registered while the connection idles in the pool, which
  // saves two epoll_ctl calls a call.
  bool openedHere = false;
  CURL* easy = nullptr;  // the transfer curl last named for it
};

HttpClient::HttpClient(boost::asio::any_io_executor loop)
    : loop_(std::move(loop)),
      timer_(loop_),
      trimTimer_(loop_),
      unsentTimer_(loop_),
      curl_(nullptr),
      multi_(nullptr),
      share_(nullptr) {}

// Loads libcurl and makes the multi handle on the first call that needs them. A failure may
// pass (out of descriptors or memory), so none is kept: the next call tries again.
Result<void> HttpClient::prepare() {
  if (multi_) return {};
  auto library = curlLibrary();
  if (!library) return tl::unexpected(library.error());
  curl_ = *library;
  // The multi handle shares connections, DNS answers and the CA store between its transfers;
  // TLS sessions are shared by every loop.
  auto share = sharedSessions(*curl_);
  if (!share) return tl::unexpected(share.error());
  share_ = *share;
  auto multi = newMulti();
  if (!multi) return tl::unexpected(multi.error());
  multi_ = *multi;
  policy_.libraryWaitsForSetUps(curlQuirks(*curl_).pipewaitWaitsForEverySetUp);
  return {};
}

// A multi handle whose sockets and timer this client's loop watches, set up in full or not at all.
Result<CURLM*> HttpClient::newMulti() {
  std::unique_ptr<CURLM, CURLMcode (*)(CURLM*)> multi{curl_->multiInit(), curl_->multiCleanup};
  if (!multi) return fail("cannot make libcurl's multi handle");
  CURLMcode code = CURLM_OK;
  auto set = [&](CURLMoption option, auto value) {
    if (code == CURLM_OK) code = curl_->multiSetopt(multi.get(), option, value);
  };
  set(CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
  set(CURLMOPT_SOCKETFUNCTION, onSocket);
  set(CURLMOPT_SOCKETDATA, this);
  set(CURLMOPT_TIMERFUNCTION, onTimer);
  set(CURLMOPT_TIMERDATA, this);
  if (code != CURLM_OK) {
    return fail(
        fmt::format("cannot set up libcurl's multi handle: {}", curl_->multiStrerror(code)));
  }
  return multi.release();
}

HttpClient::~HttpClient() {
  if (!curl_) return;
  // Calls still in flight end with the client, unanswered: their callers go with the loop.
  for (CURL* easy : inFlight_) {
    curl_->multiRemoveHandle(multi_, easy);
    Transfer* transfer = nullptr;
    curl_->easyGetinfo(easy, CURLINFO_PRIVATE, &transfer);
    delete transfer;
    curl_->easyCleanup(easy);
  }
  idleHandles_.clear();
  curl_->multiCleanup(multi_);
  // What curl did not close through us is curl's to close, never ours.
  for (auto& [fd, socket] : sockets_) socket->descriptor.release();
}

Result<void> HttpClient::post(HttpRequest request, HttpCallback done) {
  if (auto ready = prepare(); !ready) return ready;
  auto transfer = std::make_unique<Transfer>();
  transfer->request = std::move(request);
  transfer->done = std::move(done);
  transfer->headers = HeaderList{nullptr, curl_->slistFreeAll};
  for (const auto& [name, value] : transfer->request.headers) {
    curl_slist* extended =
        curl_->slistAppend(transfer->headers.get(), headerLine(name, value).c_str());
    if (!extended) return fail("out of memory");
    (void)transfer->headers.release();  // `extended` is the same list, grown
    transfer->headers.reset(extended);
  }

  EasyHandle handle{nullptr, curl_->easyCleanup};
  bool reused = !idleHandles_.empty();
  if (reused) {
    handle = std::move(idleHandles_.back());
    idleHandles_.pop_back();
    curl_->easyReset(handle.get());  // forget the last call's options
  } else {
    handle.reset(curl_->easyInit());
  }
  CURL* easy = handle.get();
  if (!easy) return fail("out of memory");
  // A libcurl that refuses an option (one older than the option) must not send a weaker request.
  CURLcode refused = CURLE_OK;
  CURLoption refusedOption{};
  auto set = [&](CURLoption option, auto value) {
    if (refused != CURLE_OK) return;
    refused = curl_->easySetopt(easy, option, value);
    refusedOption = option;
  };
  transfer->client = this;
  transfer->easy = easy;
  const HttpRequest& call = transfer->request;
  set(CURLOPT_PRIVATE, transfer.get());
  set(CURLOPT_SHARE, share_);
  set(CURLOPT_URL, call.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_POST, 1L);
  set(CURLOPT_POSTFIELDS, call.body.data());
  set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
  set(CURLOPT_HTTPHEADER, transfer->headers.get());
  set(CURLOPT_USERAGENT, userAgent().c_str());
  set(CURLOPT_ACCEPT_ENCODING, "");  // every encoding this libcurl decodes
  set(CURLOPT_WRITEFUNCTION, appendBody);
  set(CURLOPT_WRITEDATA, &transfer->response.body);
  set(CURLOPT_ERRORBUFFER, transfer->errorText);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  // The answer may be slow to come; keep-alive probes notice a peer that vanished meanwhile.
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  // Requests and answers are small: smaller buffers per transfer keep a burst of calls lean
  // (libcurl's defaults are 16 KiB to receive and 64 KiB to send).
  if (!reused) {
    set(CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  } else {
    // A reused handle may keep the receive buffer of its first use, already this size; libcurl
    // then refuses to size it anew.
    (void)curl_->easySetopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  }
  set(CURLOPT_UPLOAD_BUFFERSIZE, kSendBufferSize);
  set(CURLOPT_OPENSOCKETFUNCTION, onOpen);
  set(CURLOPT_OPENSOCKETDATA, transfer.get());
  set(CURLOPT_CLOSESOCKETFUNCTION, onClose);
  set(CURLOPT_CLOSESOCKETDATA, this);
  // Calls that start together wait for the first connection to say whether it multiplexes
  // (HTTP/2) instead of each opening its own.
  set(CURLOPT_PIPEWAIT, 1L);
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, onProgress);
  set(CURLOPT_XFERINFODATA, transfer.get());
  // libcurl keeps a loop's parsed CA store for its later connections only when the store comes
  // from one file alone; Debian's libcurl also names a certificate folder by default, so without
  // this every new connection would parse the CA file again (over 30 ms of CPU for the system's).
  if (!call.caFile.empty()) set(CURLOPT_CAINFO, call.caFile.c_str());
  if (!call.caFile.empty() || defaultStoreIsOneFile(*curl_)) {
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  if (refused != CURLE_OK) {
    return fail(fmt::format("libcurl refused option {}: {}", static_cast<int>(refusedOption),
                            curl_->easyStrerror(refused)));
  }
  if (CURLMcode code = curl_->multiAddHandle(multi_, easy); code != CURLM_OK) {
    return fail(curl_->multiStrerror(code));
  }
  inFlight_.insert(easy);
  policy_.callStarted();
  applyPolicy();  // before curl looks for a connection for it, on the loop's next turn
  transfer->number = ++posted_;
  transfer->posted = std::chrono::steady_clock::now();
  unsent_.emplace(transfer->number, easy);
  if (unsent_.size() == 1) armUnsentLimit();
  (void)handle.release();    // the multi handle holds it until finish()
  (void)transfer.release();  // and the handle holds the transfer
  return {};
}

// A call waiting for a connection another call sets up, or for the library to let it open one,
// is not bounded by its own set-up limit (libcurl starts that afresh once it may try): the loop
// ends it should it still not be sending a little after that limit.
void HttpClient::armUnsentLimit() {
  if (unsent_.empty()) return;
  Transfer* oldest = nullptr;
  curl_->easyGetinfo(unsent_.begin()->second, CURLINFO_PRIVATE, &oldest);
  unsentTimer_.expires_at(oldest->posted + ConnectionPolicy::kUnsentLimit);
  unsentTimer_.async_wait([this](error_code ec) {
    if (!ec) endUnsent();
  });
}

void HttpClient::endUnsent() {
  auto now = std::chrono::steady_clock::now();
  while (!unsent_.empty()) {
    CURL* easy = unsent_.begin()->second;
    Transfer* transfer = nullptr;
    curl_->easyGetinfo(easy, CURLINFO_PRIVATE, &transfer);
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - transfer->posted);
    if (waited < ConnectionPolicy::kUnsentLimit) break;
    finish(easy, fail(fmt::format("Connection timed out after {} milliseconds", waited.count())));
  }
  armUnsentLimit();
}

void HttpClient::noteSending(Transfer& call) {
  if (unsent_.erase(call.number) == 0 || !unsent_.empty()) return;
  unsentTimer_.cancel();
}

int HttpClient::onSocket(CURL* easy, curl_socket_t fd, int what, void* client, void* /*watch*/) {
  auto* self = static_cast<HttpClient*>(client);
  auto found = self->sockets_.find(fd);
  if (what == CURL_POLL_REMOVE) {
    if (found == self->sockets_.end()) return 0;
    if (found->second->openedHere) {
      found->second->wanted = CURL_POLL_NONE;  // a wait still pending finds nothing to do
    } else {
      self->forget(fd);
    }
    return 0;
  }
  auto socket = found != self->sockets_.end() ? found->second : self->startWatching(fd);
  if (!socket) return -1;
  socket->easy = easy;
  self->watch(socket, what);
  return 0;
}

std::shared_ptr<HttpClient::SocketWatch> HttpClient::startWatching(curl_socket_t fd) {
  auto socket = std::make_shared<SocketWatch>(loop_);
  error_code ec;
  socket->descriptor.assign(fd, ec);
  if (ec) return nullptr;
  sockets_.emplace(fd, socket);
  return socket;
}

curl_socket_t HttpClient::onOpen(void* transfer, curlsocktype /*purpose*/, curl_sockaddr* address) {
  auto* call = static_cast<Transfer*>(transfer);
  HttpClient* self = call->client;
  curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd == CURL_SOCKET_BAD) return fd;
  if (call->sent) self->noteSentAgain(*call);  // a connection of its own, for a call sent before
  self->policy_.connectionOpened(!call->opening);
  call->opening = true;
  // curl closes some sockets of its own with close(2) (its resolver's socketpair) and may say
  // CURL_POLL_REMOVE for them only after this new socket took the same number: a watch still
  // kept under the number is for a socket that is gone.
  self->forget(fd);
  if (auto socket = self->startWatching(fd)) socket->openedHere = true;
  return fd;
}

int HttpClient::onClose(void* client, curl_socket_t fd) {
  auto* self = static_cast<HttpClient*>(client);
  self->forget(fd);
  self->answeredOn_.erase(fd);
  self->policy_.connectionClosed();
  return ::close(fd);
}

void HttpClient::forget(curl_socket_t fd) {
  auto found = sockets_.find(fd);
  if (found == sockets_.end()) return;
  // Stops watching without closing (the socket is curl's); waits still pending end as aborted.
  found->second->descriptor.release();
  sockets_.erase(found);
}

void HttpClient::watch(const std::shared_ptr<SocketWatch>& socket, int what) {
  socket->wanted = what;
  if (what & CURL_POLL_IN) awaitReady(socket, true);
  if (what & CURL_POLL_OUT) awaitReady(socket, false);
}

// One wait per direction at a time; when it fires, curl acts and says what it wants next.
void HttpClient::awaitReady(const std::shared_ptr<SocketWatch>& socket, bool toRead) {
  using Descriptor = boost::asio::posix::stream_descriptor;
  bool& pending = toRead ? socket->reading : socket->writing;
  if (pending) return;
  pending = true;
  auto ready = toRead ? Descriptor::wait_read : Descriptor::wait_write;
  socket->descriptor.async_wait(ready, [this, socket, toRead](error_code ec) {
    (toRead ? socket->reading : socket->writing) = false;
    if (!socket->descriptor.is_open()) return;  // curl is done with this socket
    if (ec) return rewatch(socket);
    act(socket->descriptor.native_handle(), readiness(toRead));
    if (!socket->descriptor.is_open()) return;
    if (toRead) releaseReadBuffer(socket->easy);
    watch(socket, socket->wanted);
  });
}

// What the loop tells curl of a socket that is ready. Over HTTP/2, libcurl 7.88 hands the events
// of a connection to whichever of its calls runs first, and a call that starts its request then
// sees only "readable": its body waits for the next run, and should its whole answer come first
// (a server that answers before it reads the body), libcurl fails the body's send with "Stream
// error in the HTTP/2 framing layer" and drops the answer. Told nothing, each call asks the
// socket itself (one poll), so a body goes out with its headers. Until the first answer, the
// connection may be either.
int HttpClient::readiness(bool readable) const {
  if (policy_.protocol() != ConnectionPolicy::Protocol::oneCallAtATime) return 0;
  return readable ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
}

// The loop lost track of a socket that curl still uses (the wait failed): watch it afresh, and
// should even that fail, let curl find out what is wrong with it rather than wait for nothing.
void HttpClient::rewatch(const std::shared_ptr<SocketWatch>& stale) {
  curl_socket_t fd = stale->descriptor.native_handle();
  int wanted = stale->wanted;
  forget(fd);
  if (auto fresh = startWatching(fd)) return watch(fresh, wanted);
  act(fd, CURL_CSELECT_ERR);
}

int HttpClient::onTimer(CURLM* /*multi*/, long timeoutMs, void* client) {
  auto* self = static_cast<HttpClient*>(client);
  // curl must not be called back from inside its own callback, so even "now" goes through the
  // loop. Re-arming the loop's timer costs a system call, and curl moves its timer often: a
  // timer that fires early is harmless (curl finds nothing due and asks again), so a pending
  // one is kept when it is due no later than asked.
  if (timeoutMs < 0) {
    if (self->timerArmed_) self->timer_.cancel();
    self->timerArmed_ = false;
    return 0;
  }
  if (timeoutMs == 0) {
    boost::asio::post(self->loop_, [self] { self->act(CURL_SOCKET_TIMEOUT, 0); });
    return 0;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  if (self->timerArmed_ && self->timer_.expiry() <= deadline) return 0;
  self->timerArmed_ = true;
  self->timer_.expires_at(deadline);
  self->timer_.async_wait([self](error_code ec) {
    if (ec) return;  // re-armed or stopped: a newer wait, if any, is the one that counts
    self->timerArmed_ = false;
    self->act(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

// libcurl 7.88 keeps a transfer's upload buffer (16 KiB, its smallest) until the answer has
// ended, though only the request passes through it: most of what a call waiting for its answer
// holds. Once the whole request is out (a transfer's body counts as sent only once it has left the
// buffer), the buffer is let go; setting the option frees it, and curl would make a new one
// should the request be sent again. Options are set only once curl has returned.
int HttpClient::onProgress(void* transfer, curl_off_t /*toReceive*/, curl_off_t /*received*/,
                           curl_off_t toSend, curl_off_t sent) {
  auto* call = static_cast<Transfer*>(transfer);
  if (sent > 0) call->client->noteSending(*call);
  if (call->opening && sent > 0) {
    call->opening = false;
    call->client->policy_.connectionReady();
  }
  if (call->sent && sent < toSend) call->client->noteSentAgain(*call);
  if (!call->sent && toSend > 0 && sent == toSend) {
    call->sent = true;
    call->client->curl_->easyGetinfo(call->easy, CURLINFO_ACTIVESOCKET, &call->connection);
    call->client->sentRequests_.push_back(call->easy);
  }
  return 0;
}

// A call that had gone out in full is on its way again: the connection refused its stream or went
// away. The others it refused show themselves only once each is given a connection again, so the
// connection's calls are counted on the loop's next turn, once libcurl has read all it said.
void HttpClient::noteSentAgain(Transfer& call) {
  call.sent = false;
  curl_socket_t connection = std::exchange(call.connection, CURL_SOCKET_BAD);
  if (connection == CURL_SOCKET_BAD ||
      std::ranges::find(refusing_, connection) != refusing_.end()) {
    return;
  }
  refusing_.push_back(connection);
  if (refusing_.size() > 1) return;
  boost::asio::post(loop_, [this] { countKept(); });
}

// The calls still on a connection that sent others back are those it carries; the others are on
// their way again, which their own progress would tell only once they are sent anew.
void HttpClient::countKept() {
  for (curl_socket_t connection : std::exchange(refusing_, {})) {
    std::size_t kept = 0;
    auto answered = answeredOn_.find(connection);
    for (CURL* easy : inFlight_) {
      Transfer* transfer = nullptr;
      curl_->easyGetinfo(easy, CURLINFO_PRIVATE, &transfer);
      if (!transfer || transfer->connection != connection) continue;
      curl_socket_t now = CURL_SOCKET_BAD;
      curl_->easyGetinfo(easy, CURLINFO_ACTIVESOCKET, &now);
      if (now == connection) {
        ++kept;
      } else {
        transfer->sent = false;
        transfer->connection = CURL_SOCKET_BAD;
      }
    }
    policy_.callsRefused(kept, answered == answeredOn_.end() ? 0 : answered->second);
  }
  applyPolicy();
}

// libcurl has OpenSSL release a connection's buffers once they are empty, but only on the path
// that reads the answer: the session tickets a TLS 1.3 server sends after the handshake arrive
// while the call waits for its answer, and the read buffer they were read into (16 KiB) stays
// until the answer comes. SSL_free_buffers frees it, and refuses while unread bytes are in it;
// it is called only before any of the answer has come, so no record of it can still point into
// the buffer (which OpenSSL before 3.0.14 did not check).
// Over HTTP/2 a connection carries other calls whose answers pass through that buffer.
void HttpClient::releaseReadBuffer(CURL* easy) {
  if (policy_.protocol() != ConnectionPolicy::Protocol::oneCallAtATime) return;
  if (!inFlight_.contains(easy)) return;  // a handle since cleaned up or put aside
  Transfer* transfer = nullptr;
  curl_->easyGetinfo(easy, CURLINFO_PRIVATE, &transfer);
  if (!transfer || !transfer->sent) return;
  long answerBytes = 0;
  curl_->easyGetinfo(easy, CURLINFO_HEADER_SIZE, &answerBytes);
  if (answerBytes != 0) return;
  curl_tlssessioninfo* tls = nullptr;
  if (curl_->easyGetinfo(easy, CURLINFO_TLS_SSL_PTR, &tls) != CURLE_OK || !tls) return;
  if (tls->backend == CURLSSLBACKEND_OPENSSL && tls->internals) {
    (void)curl_->sslFreeBuffers(tls->internals);
  }
}

void HttpClient::dropUploadBuffers() {
  // A refusal only keeps the buffer until the call ends.
  for (CURL* easy : sentRequests_) {
    (void)curl_->easySetopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kSendBufferSize);
  }
  sentRequests_.clear();
}

void HttpClient::act(curl_socket_t fd, int events) {
  int running = 0;
  CURLMcode code = curl_->multiSocketAction(multi_, fd, events, &running);
  dropUploadBuffers();
  finishDone();
  if (code != CURLM_OK) failAll(curl_->multiStrerror(code));
  applyPolicy();
}

void HttpClient::finishDone() {
  int left = 0;
  while (CURLMsg* message = curl_->multiInfoRead(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURL* easy = message->easy_handle;
    CURLcode code = message->data.result;
    if (code == CURLE_OK) {
      finish(easy, {});
      continue;
    }
    if (gaveUpSendingAgain(easy, code)) {
      carryAgain(easy);
      continue;
    }
    finish(easy, tl::unexpected(failure(easy, code)));
  }
}

// libcurl's own words when every connection it sent the call on went away or refused it, with
// nothing of an answer come back. The code is that of the last attempt's failure: a receive error
// for a refused stream.
bool HttpClient::gaveUpSendingAgain(CURL* easy, CURLcode code) const {
  Transfer* transfer = nullptr;
  curl_->easyGetinfo(easy, CURLINFO_PRIVATE, &transfer);
  long headerBytes = 0;
  curl_->easyGetinfo(easy, CURLINFO_HEADER_SIZE, &headerBytes);
  return (code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR) && headerBytes == 0 &&
         std::string_view{transfer->errorText}.starts_with("Connection died") &&
         policy_.mayCarryAgain(transfer->carried);
}

// The call goes back to libcurl on the loop's next turn, once the sockets that have something to
// say have been read.
void HttpClient::carryAgain(CURL* easy) {
  Transfer* transfer = nullptr;
  curl_->easyGetinfo(easy, CURLINFO_PRIVATE, &transfer);
  ++transfer->carried;
  transfer->errorText[0] = '\0';
  if (transfer->opening) {  // its last attempt had a connection of its own, set up and then refused
    transfer->opening = false;
    policy_.connectionReady();
  }
  std::erase(sentRequests_, easy);
  curl_->multiRemoveHandle(multi_, easy);
  carried_.push_back(easy);
  if (carried_.size() > 1) return;
  boost::asio::post(loop_, [this] {
    for (CURL* call : std::exchange(carried_, {})) {
      if (CURLMcode code = curl_->multiAddHandle(multi_, call); code != CURLM_OK) {
        finish(call, fail(curl_->multiStrerror(code)));
      }
    }
  });
}

// curl's own text for this transfer says more than the generic one for its code.
Error HttpClient::failure(CURL* easy, CURLcode code) const {
  Transfer* transfer = nullptr;
  curl_->easyGetinfo(easy, CURLINFO_PRIVATE, &transfer);
  return Error{transferFailureText(*curl_, easy, code, transfer ? transfer->errorText : "")};
}

// curl could not go on (out of memory, a broken socket table): no call it carries may wait on.
void HttpClient::failAll(const char* why) {
  while (!inFlight_.empty()) finish(*inFlight_.begin(), fail(why));
}

// An answer tells whether its host multiplexes.
void HttpClient::learnMultiplexing(CURL* easy) {
  long version = 0;
  curl_->easyGetinfo(easy, CURLINFO_HTTP_VERSION, &version);
  if (version != 0) policy_.answered(version >= CURL_HTTP_VERSION_2_0);  // 0: no answer came
}

// Should libcurl refuse a setting, it stays as it was and the next change tries again.
void HttpClient::applyPolicy() {
  if (!multi_) return;
  std::size_t cap = policy_.connectionCap();
  if (cap != appliedCap_ && curl_->multiSetopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS,
                                               static_cast<long>(cap)) == CURLM_OK) {
    appliedCap_ = cap;
  }
  std::size_t streams = policy_.streamsPerConnection();
  if (streams != appliedStreams_ && curl_->multiSetopt(multi_, CURLMOPT_MAX_CONCURRENT_STREAMS,
                                                       static_cast<long>(streams)) == CURLM_OK) {
    appliedStreams_ = streams;
  }
}

// Armed as a burst ends; the hand-back comes once a second has passed and no call is in flight,
// so that a trickle of calls after the burst does not put it off for good.
void HttpClient::handBackMemoryWhenQuiet() {
  if (handBackDue_) {
    // Not from inside finish(): curl is still reading the finished transfers of its multi handle.
    boost::asio::post(loop_, [this] {
      if (handBackDue_ && inFlight_.empty()) handBackMemory();
    });
    return;
  }
  if (trimTimerArmed_) return;
  trimTimerArmed_ = true;
  trimTimer_.expires_after(kQuietTime);
  trimTimer_.async_wait([this](error_code ec) {
    trimTimerArmed_ = false;
    if (ec) return;
    handBackDue_ = true;
    if (inFlight_.empty()) handBackMemory();  // else the last call in flight to end asks again
  });
}

void HttpClient::handBackMemory() {
  handBackDue_ = false;
  dropIdle();
  malloc_trim(0);
}

// What a burst left idle, connections and handles, lies scattered over the heap and would keep
// most of its pages from going back: the loop starts afresh instead. The next call opens a
// connection (its TLS session resumed) and parses the CA file again.
void HttpClient::dropIdle() {
  idleHandles_.clear();
  curl_->multiCleanup(multi_);
  multi_ = nullptr;  // the next call makes it anew (prepare) should this fail
  appliedCap_ = 0;
  appliedStreams_ = ConnectionPolicy::kStreamsPerConnection;
  policy_.startAfresh();
  if (auto multi = newMulti()) multi_ = *multi;
}

void HttpClient::finish(CURL* easy, Result<void> outcome) {
  inFlight_.erase(easy);
  std::erase(sentRequests_, easy);  // a handle that goes idle keeps no pending option
  if (policy_.callEnded()) handBackMemoryWhenQuiet();
  learnMultiplexing(easy);
  curl_->multiRemoveHandle(multi_, easy);
  Transfer* raw = nullptr;
  curl_->easyGetinfo(easy, CURLINFO_PRIVATE, &raw);
  std::unique_ptr<Transfer> transfer{raw};
  std::erase(carried_, easy);
  noteSending(*transfer);
  if (transfer->opening && outcome) policy_.connectionReady();
  if (transfer->opening && !outcome) policy_.setUpFailed();
  curl_->easyGetinfo(easy, CURLINFO_RESPONSE_CODE, &transfer->response.status);
  if (outcome && transfer->connection != CURL_SOCKET_BAD &&
      policy_.protocol() == ConnectionPolicy::Protocol::multiplexed) {
    ++answeredOn_[transfer->connection];
  }
  // The idle handle must not point into the finished transfer.
  curl_->easySetopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_->easySetopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_->easySetopt(easy, CURLOPT_PRIVATE, nullptr);
  EasyHandle handle{easy, curl_->easyCleanup};
  if (idleHandles_.size() < static_cast<std::size_t>(kMaxIdleConnections)) {
    idleHandles_.push_back(std::move(handle));
  }
  if (!outcome) {
    transfer->done(tl::unexpected(std::move(outcome.error())));
  } else {
    transfer->done(std::move(transfer->response));
  }
}

namespace {

// Each loop's client is a service of the loop's execution context: it lives as long as the loop
// and goes with it, transfers still in flight included.
class LoopClient : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;  // how Asio finds the service

  explicit LoopClient(boost::asio::execution_context& context) : service(context) {}

  HttpClient& clientOn(const boost::asio::any_io_executor& loop) {
    if (!client_) client_ = std::make_unique<HttpClient>(loop);
    return *client_;
  }

 private:
  void shutdown() override { client_.reset(); }

  std::unique_ptr<HttpClient> client_;
};

}  // namespace

HttpClient& loopHttpClient(const boost::asio::any_io_executor& loop) {
  auto& context = boost::asio::query(loop, boost::asio::execution::context);
  return boost::asio::use_service<LoopClient>(context).clientOn(loop);
}

const std::string& userAgent() {
  static const std::string value = composeUserAgent();
  return value;
}
