#include "http_client.h"

#include <fmt/core.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <utility>

using boost::system::error_code;

namespace {

// A sanitizer's allocator stands in for glibc's, which then is never set up: its malloc_trim
// would set it up from two loops at once, which glibc does not guard against (a crash, seen under
// AddressSanitizer), and has nothing to hand back.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define HELLO_MODEL_SANITIZED
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(HELLO_MODEL_SANITIZED)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

}  // namespace

HttpClient::HttpClient(boost::asio::any_io_executor loop)
    : loop_(std::move(loop)), timer_(loop_), unsentTimer_(loop_), quietTimer_(loop_) {}

// Loads libcurl and makes the multi handle on the first call that needs them. A failure may
// pass (out of descriptors or memory), so none is kept: the next call tries again.
Result<void> HttpClient::prepare() {
  if (multi_) return {};
  auto library = curlLibrary();
  if (!library) return tl::unexpected(library.error());
  curl_ = *library;
  auto share = sharedTlsSessions(*curl_);
  if (!share) return tl::unexpected(share.error());
  share_ = *share;
  auto multi = newMulti();
  if (!multi) return tl::unexpected(multi.error());
  multi_ = *multi;
  quirks_ = curlQuirks(*curl_);
  // Where libcurl names a call's connection while it is under way, the loop learns each server's
  // stream limit and caps set-ups itself; libcurl 8.0 and 8.1 are left their own wait.
  policy_.libraryWaitsForSetUps(quirks_.pipewaitWaitsForEverySetUp &&
                                !quirks_.namesConnectionsById);
  return {};
}

// A multi handle whose sockets and timer this client's loop watches, set up in full or not at all.
// It shares connections, DNS answers and the CA store between its transfers.
Result<CURLM*> HttpClient::newMulti() {
  std::unique_ptr<CURLM, CURLMcode (*)(CURLM*)> multi{curl_->multiInit(), curl_->multiCleanup};
  if (!multi) return fail("cannot make libcurl's multi handle");
  CURLMcode code = CURLM_OK;
  auto set = [&](CURLMoption option, auto value) {
    if (code == CURLM_OK) code = curl_->multiSetopt(multi.get(), option, value);
  };
  set(CURLMOPT_MAXCONNECTS, static_cast<long>(ConnectionPolicy::kMostIdleConnections));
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
  for (auto& [easy, call] : calls_) {
    curl_->multiRemoveHandle(multi_, easy);
    curl_->easyCleanup(easy);
  }
  idleHandles_.clear();
  curl_->multiCleanup(multi_);
}

Result<void> HttpClient::post(HttpRequest request, HttpCallback done) {
  if (auto ready = prepare(); !ready) return ready;
  bool reused = false;
  EasyHandle handle = takeHandle(reused);
  if (!handle) return fail("out of memory");
  auto call = std::make_unique<Transfer>();
  call->client = this;
  call->easy = handle.get();
  call->request = std::move(request);
  call->done = std::move(done);
  TransferHooks hooks{.open = onOpen,
                      .close = onClose,
                      .closeData = this,
                      .progress = onProgress,
                      .share = share_,
                      .pipewait = policy_.waitsForSetUps(),
                      .defaultStoreIsOneFile = quirks_.defaultStoreIsOneFile};
  if (auto set = setTransferOptions(*curl_, *call, hooks, reused); !set) return set;
  // Before libcurl's own clocks for the call start, so that its time is never less than theirs.
  auto now = Clock::now();
  call->posted = now;
  call->setUpClockAtPost = policy_.setUpClock(now);
  if (CURLMcode code = curl_->multiAddHandle(multi_, call->easy); code != CURLM_OK) {
    return fail(curl_->multiStrerror(code));
  }
  call->number = ++posted_;
  policy_.callStarted();
  // Before curl looks for a connection for it.
  applyPolicy();
  calls_.emplace(handle.release(), std::move(call));  // the multi handle holds it until finish()
  armUnsentLimit();
  // curl starts the call now, where it asks to: over an open connection it is sent before the
  // loop turns. A call that ends meanwhile is told so on the loop's next turn, never inside post().
  posting_ = true;
  runDue();
  posting_ = false;
  return {};
}

HttpClient::EasyHandle HttpClient::takeHandle(bool& reused) {
  reused = !idleHandles_.empty();
  if (!reused) return {curl_->easyInit(), curl_->easyCleanup};
  EasyHandle handle = std::move(idleHandles_.back());
  idleHandles_.pop_back();
  curl_->easyReset(handle.get());  // forget the last call's options
  return handle;
}

// The example's per-socket context, made at libcurl's first interest in a socket and handed back
// by libcurl with each callback after. A connection this client opened has had one since then.
int HttpClient::onSocket(CURL* easy, curl_socket_t fd, int what, void* client, void* socketp) {
  auto* self = static_cast<HttpClient*>(client);
  auto* watch = static_cast<SocketWatch*>(socketp);
  if (what == CURL_POLL_REMOVE) {
    if (watch) self->letGo(*watch);
    return 0;
  }
  if (!watch) watch = self->adopt(fd);
  if (!watch) return -1;
  watch->easy = easy;
  watch->want(what);
  return 0;
}

SocketWatch* HttpClient::adopt(curl_socket_t fd) {
  std::shared_ptr<SocketWatch> watch;
  if (auto mine = opened_.find(fd); mine != opened_.end()) {
    watch = mine->second;
  } else {
    watch = SocketWatch::start(loop_, fd, false, onReady, this);
    if (!watch) return nullptr;
    librarySockets_.push_back(watch);
  }
  (void)curl_->multiAssign(multi_, fd, watch.get());
  return watch.get();
}

// libcurl is done with the socket for now. A connection of this client's stays watched while it
// idles; a wait still pending finds nothing to do.
void HttpClient::letGo(SocketWatch& watch) {
  watch.want(CURL_POLL_NONE);
  watch.easy = nullptr;  // the call is done with it: a later event is no call's
  if (watch.openedHere()) return;
  watch.stop();
  std::erase_if(librarySockets_, [&](const auto& kept) { return kept.get() == &watch; });
}

curl_socket_t HttpClient::onOpen(void* transfer, curlsocktype /*purpose*/, curl_sockaddr* address) {
  auto* call = static_cast<Transfer*>(transfer);
  HttpClient* self = call->client;
  curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd == CURL_SOCKET_BAD) return fd;
  if (call->stage == Stage::sent) self->noteSentAgain(*call);  // a connection of its own, anew
  self->policy_.connectionOpened(call->stage != Stage::settingUp, Clock::now());
  call->stage = Stage::settingUp;
  // libcurl 7.88 closes its resolver's socketpair with close(2) and keeps the number's entry,
  // which a new socket then takes: that watch is for a socket that is gone, and must stop before
  // the loop watches the new one under the same number. Assigning replaces libcurl's pointer.
  std::erase_if(self->librarySockets_, [fd](const auto& stale) {
    if (stale->fd() != fd) return false;
    stale->stop();
    return true;
  });
  // The name its calls will know the connection by: the socket itself where libcurl names none.
  self->connectionOfSocket_[fd] = self->quirks_.namesConnectionsById
                                      ? connectionOf(*self->curl_, self->quirks_, call->easy)
                                      : fd;
  if (auto watch = SocketWatch::start(self->loop_, fd, true, onReady, self)) {
    self->opened_[fd] = watch;
    (void)self->curl_->multiAssign(self->multi_, fd, watch.get());
  }
  return fd;
}

int HttpClient::onClose(void* client, curl_socket_t fd) {
  auto* self = static_cast<HttpClient*>(client);
  if (auto mine = self->opened_.find(fd); mine != self->opened_.end()) {
    // libcurl says it is done with a socket before it closes it; should it still keep the
    // number, its pointer must not outlive the watch.
    (void)self->curl_->multiAssign(self->multi_, fd, nullptr);
    mine->second->stop();
    self->opened_.erase(mine);
  }
  if (auto known = self->connectionOfSocket_.find(fd); known != self->connectionOfSocket_.end()) {
    self->answeredOn_.erase(known->second);
    self->connectionOfSocket_.erase(known);
  }
  self->policy_.connectionClosed();
  return ::close(fd);
}

// Over HTTP/2, libcurl 7.88 hands the events of a connection to whichever of its calls runs
// first, and a call that starts its request then sees only "readable": its body waits for the
// next run, and should its whole answer come first (a server that answers before it reads the
// body), libcurl fails the body's send with "Stream error in the HTTP/2 framing layer" and drops
// the answer. Told nothing, each call asks the socket itself (one poll), so a body goes out with
// its headers.
void HttpClient::onReady(void* client, SocketWatch& watch, SocketWatch::Event event) {
  auto* self = static_cast<HttpClient*>(client);
  using Event = SocketWatch::Event;
  int events = event == Event::broken            ? CURL_CSELECT_ERR
               : !self->policy_.tellsReadiness() ? 0
               : event == Event::readable        ? CURL_CSELECT_IN
                                                 : CURL_CSELECT_OUT;
  self->act(watch.fd(), events);
  self->runDue();
  if (event != Event::readable || !watch.watching() || !self->policy_.releasesReadBuffers()) {
    return;
  }
  auto call = self->calls_.find(watch.easy);  // a handle since ended is not touched
  if (call != self->calls_.end() && call->second->stage == Stage::sent) {
    releaseTlsReadBuffer(*self->curl_, watch.easy);
  }
}

int HttpClient::onTimer(CURLM* /*multi*/, long timeoutMs, void* client) {
  auto* self = static_cast<HttpClient*>(client);
  // curl must not be called back from inside its own callback: "now" runs as soon as the call
  // into curl that asked for it has returned (runDue). Cancelling or re-arming the loop's timer
  // costs a system call each, and curl moves its timer often: a timer that fires early is
  // harmless (curl finds nothing due and asks again), so one armed is kept, unless asked for
  // sooner, even when curl no longer needs it.
  if (timeoutMs == 0) {
    self->dueNow_ = true;
    return 0;
  }
  if (timeoutMs < 0) return 0;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  if (self->timerArmed_ && self->timer_.expiry() <= deadline) return 0;
  self->timerArmed_ = true;
  self->timer_.expires_at(deadline);
  self->timer_.async_wait([self](error_code ec) {
    if (ec) return;  // re-armed or stopped: a newer wait, if any, is the one that counts
    self->timerArmed_ = false;
    self->act(CURL_SOCKET_TIMEOUT, 0);
    self->runDue();
  });
  return 0;
}

// Where each call stands, from what libcurl has sent of it.
int HttpClient::onProgress(void* transfer, curl_off_t /*toReceive*/, curl_off_t /*received*/,
                           curl_off_t toSend, curl_off_t sent) {
  auto* call = static_cast<Transfer*>(transfer);
  HttpClient* self = call->client;
  if (sent > 0 && call->stage == Stage::settingUp) self->policy_.connectionReady(Clock::now());
  if (sent > 0 && (call->stage == Stage::held || call->stage == Stage::settingUp)) {
    call->stage = Stage::sending;
  }
  if (call->stage == Stage::sent && self->sentAgain(*call, toSend, sent)) {
    self->noteSentAgain(*call);
  }
  if (call->stage == Stage::sending && toSend > 0 && sent == toSend) {
    call->stage = Stage::sent;
    call->connection = connectionOf(*self->curl_, self->quirks_, call->easy);
    self->justSent_.push_back(call->easy);
  }
  return 0;
}

// libcurl 7.88 counts a call sent again from nothing; 8.14 shows no new send in its counts, only
// its new connection.
bool HttpClient::sentAgain(const Transfer& call, curl_off_t toSend, curl_off_t sent) const {
  if (sent < toSend) return true;
  return quirks_.namesConnectionsById &&
         connectionOf(*curl_, quirks_, call.easy) != call.connection;
}

// A call that had gone out in full is on its way again: the connection refused its stream or went
// away. The others it refused show themselves only once each is given a connection again, so the
// connection's calls are counted on the loop's next turn, once libcurl has read all it said.
void HttpClient::noteSentAgain(Transfer& call) {
  call.stage = Stage::sending;
  long long connection = std::exchange(call.connection, -1);
  if (connection == -1 || std::ranges::find(refusing_, connection) != refusing_.end()) {
    return;
  }
  refusing_.push_back(connection);
  if (refusing_.size() > 1) return;
  boost::asio::post(loop_, [this] { countKept(); });
}

// The calls still on a connection that sent others back are those it carries; the others are on
// their way again, which their own progress would tell only once they are sent anew.
void HttpClient::countKept() {
  for (long long connection : std::exchange(refusing_, {})) {
    std::size_t kept = 0;
    for (auto& [easy, call] : calls_) {
      if (call->connection != connection) continue;
      if (connectionOf(*curl_, quirks_, easy) == connection) {
        ++kept;
        continue;
      }
      call->connection = -1;
      // One taken out of libcurl meanwhile goes back on the loop's next turn all the same.
      if (call->stage != Stage::carried) call->stage = Stage::sending;
    }
    auto answered = answeredOn_.find(connection);
    policy_.callsRefused(kept, answered == answeredOn_.end() ? 0 : answered->second);
  }
  applyPolicy();
}

void HttpClient::act(curl_socket_t fd, int events) {
  dueNow_ = false;
  if (!multi_) return;  // a timer kept armed outlived the multi handle it was for
  int running = 0;
  CURLMcode code = curl_->multiSocketAction(multi_, fd, events, &running);
  for (CURL* easy : std::exchange(justSent_, {})) releaseSendBuffer(*curl_, easy, kSendBufferSize);
  drainDone();
  if (code != CURLM_OK) failAll(curl_->multiStrerror(code));
  applyPolicy();
}

// What curl asked to run at once, in this turn of the loop: a few rounds, then the next turn, so
// that a curl that keeps asking cannot hold the loop.
void HttpClient::runDue() {
  static constexpr int kMostRounds = 8;
  for (int round = 0; dueNow_ && multi_; ++round) {
    if (round == kMostRounds) {
      boost::asio::post(loop_, [this] { runDue(); });
      return;
    }
    act(CURL_SOCKET_TIMEOUT, 0);
  }
}

void HttpClient::drainDone() {
  int left = 0;
  while (CURLMsg* message = curl_->multiInfoRead(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURLcode code = message->data.result;
    auto found = calls_.find(message->easy_handle);
    if (found == calls_.end()) continue;
    Transfer& call = *found->second;
    if (code == CURLE_OK) {
      finish(call, {});
    } else if (policy_.mayCarryAgain(endingOf(call, code))) {
      carry(call);
    } else {
      auto took = std::chrono::ceil<std::chrono::milliseconds>(Clock::now() - call.posted);
      finish(call, fail(transferFailureText(*curl_, call.easy, code, call.errorText, took)));
    }
  }
}

ConnectionPolicy::Ending HttpClient::endingOf(const Transfer& call, CURLcode code) const {
  return {.gaveUpSendingAgain = gaveUpSendingAgain(*curl_, call.easy, code, call.errorText),
          .triedItself = call.stage != Stage::held,
          .connectionFailed = isConnectionFailure(code),
          .timesCarried = call.carried};
}

// The call goes back to libcurl on the loop's next turn, once the sockets that have something to
// say have been read.
void HttpClient::carry(Transfer& call) {
  ++call.carried;
  call.errorText[0] = '\0';
  // Its last attempt had a connection of its own, set up and then refused.
  if (call.stage == Stage::settingUp) policy_.connectionReady(Clock::now());
  call.resume = call.stage == Stage::held ? Stage::held : Stage::sending;
  call.stage = Stage::carried;
  curl_->multiRemoveHandle(multi_, call.easy);
  std::erase(justSent_, call.easy);
  if (std::exchange(carrying_, true)) return;
  boost::asio::post(loop_, [this] { handBackCarried(); });
}

void HttpClient::handBackCarried() {
  carrying_ = false;
  std::vector<Transfer*> carried;
  for (auto& [easy, call] : calls_) {
    if (call->stage == Stage::carried) carried.push_back(call.get());
  }
  std::ranges::sort(carried, {}, &Transfer::number);
  for (Transfer* call : carried) {
    call->stage = call->resume;
    if (CURLMcode code = curl_->multiAddHandle(multi_, call->easy); code != CURLM_OK) {
      finish(*call, fail(curl_->multiStrerror(code)));
    }
  }
  runDue();
}

void HttpClient::finish(Transfer& ended, Result<void> outcome) {
  CURL* easy = ended.easy;
  auto node = calls_.extract(easy);
  std::unique_ptr<Transfer> call = std::move(node.mapped());
  if (policy_.callEnded()) handBackMemoryWhenQuiet();
  // An answer tells whether its host multiplexes (0: no answer came).
  long version = 0;
  curl_->easyGetinfo(easy, CURLINFO_HTTP_VERSION, &version);
  if (version != 0) policy_.answered(version >= CURL_HTTP_VERSION_2_0);
  curl_->multiRemoveHandle(multi_, easy);
  if (call->stage == Stage::settingUp && outcome) policy_.connectionReady(Clock::now());
  if (call->stage == Stage::settingUp && !outcome) policy_.setUpFailed(Clock::now());
  curl_->easyGetinfo(easy, CURLINFO_RESPONSE_CODE, &call->response.status);
  if (outcome && call->connection != -1 &&
      policy_.protocol() == ConnectionPolicy::Protocol::multiplexed) {
    ++answeredOn_[call->connection];
  }
  detachTransfer(*curl_, easy);  // the idle handle must not point into the finished call
  EasyHandle handle{easy, curl_->easyCleanup};
  if (idleHandles_.size() < ConnectionPolicy::kMostIdleConnections) {
    idleHandles_.push_back(std::move(handle));
  }
  Result<HttpResponse> result = std::move(call->response);
  if (!outcome) result = tl::unexpected(std::move(outcome.error()));
  if (!posting_) return call->done(std::move(result));
  boost::asio::post(loop_, [done = std::move(call->done), result = std::move(result)]() mutable {
    done(std::move(result));
  });
}

// curl could not go on (out of memory, a broken socket table): no call it carries may wait on.
void HttpClient::failAll(const char* why) {
  while (!calls_.empty()) finish(*calls_.begin()->second, fail(why));
}

// A call waiting for a connection another call sets up, or for the library to let it open one,
// is not bounded by its own set-up limit (libcurl starts that afresh once it may try): the loop
// ends it should it have waited on set-ups a little longer than that limit and still not be
// sending. The timer is set for the earliest such end; the set-up clock runs no faster than time.
void HttpClient::armUnsentLimit() {
  if (unsentTimerArmed_) return;
  const Transfer* oldest = nullptr;
  for (const auto& [easy, call] : calls_) {
    bool unsent = call->stage == Stage::held || call->stage == Stage::settingUp;
    if (unsent && (!oldest || call->number < oldest->number)) oldest = call.get();
  }
  if (!oldest) return;
  auto now = Clock::now();
  auto waited = policy_.setUpClock(now) - oldest->setUpClockAtPost;
  unsentTimerArmed_ = true;
  unsentTimer_.expires_at(now + (ConnectionPolicy::kUnsentLimit - waited));
  unsentTimer_.async_wait([this](error_code ec) {
    unsentTimerArmed_ = false;
    if (!ec) endUnsent();
  });
}

void HttpClient::endUnsent() {
  auto now = Clock::now();
  std::vector<Transfer*> due;
  for (auto& [easy, call] : calls_) {
    bool unsent = call->stage == Stage::held || call->stage == Stage::settingUp;
    if (unsent && policy_.waitedTooLong(call->setUpClockAtPost, now)) due.push_back(call.get());
  }
  std::ranges::sort(due, {}, &Transfer::number);
  for (Transfer* call : due) {
    auto waited = std::chrono::ceil<std::chrono::milliseconds>(now - call->posted);
    finish(*call, fail(fmt::format("Connection timed out after {} milliseconds", waited.count())));
  }
  armUnsentLimit();
  runDue();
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

// Armed as a burst ends; the hand-back comes once the quiet time has passed and no call is in
// flight, so that a trickle of calls after the burst does not put it off for good. glibc keeps
// freed memory unless it lies at the top of the heap, and a burst leaves it scattered.
void HttpClient::handBackMemoryWhenQuiet() {
  if (handBackDue_) {
    // Not from inside finish(): curl is still reading the finished transfers of its multi handle.
    boost::asio::post(loop_, [this] {
      if (handBackDue_ && calls_.empty()) handBackMemory();
    });
    return;
  }
  if (quietTimerArmed_) return;
  quietTimerArmed_ = true;
  quietTimer_.expires_after(ConnectionPolicy::kQuietTime);
  quietTimer_.async_wait([this](error_code ec) {
    quietTimerArmed_ = false;
    if (ec) return;
    handBackDue_ = true;
    if (calls_.empty()) handBackMemory();  // else the last call in flight to end asks again
  });
}

// What a burst left idle, connections and handles, lies scattered over the heap and would keep
// most of its pages from going back: the loop starts afresh instead. The next call opens a
// connection (its TLS session resumed) and parses the CA file again.
void HttpClient::handBackMemory() {
  handBackDue_ = false;
  idleHandles_.clear();
  answeredOn_.clear();  // a new multi handle numbers its connections afresh
  curl_->multiCleanup(multi_);
  multi_ = nullptr;  // the next call makes it anew (prepare) should this fail
  appliedCap_ = 0;
  appliedStreams_ = ConnectionPolicy::kStreamsPerConnection;
  policy_.startAfresh();
  if (auto multi = newMulti()) multi_ = *multi;
  if (!kSanitized) malloc_trim(0);
}
