#include "upstream_connection.h"

#include <fmt/core.h>

#include <array>
#include <utility>

#include "http_client.h"
#include "user_agent.h"

namespace policy = connection_policy;
using Progress = UpstreamSocket::Progress;

namespace {

// What one read takes from the socket at most; a TLS record is 16 KiB.
constexpr std::size_t kReadSize = 16UL * 1024;

constexpr std::uint32_t kHttp2RefusedStream = 7;
constexpr std::uint32_t kHttp2Cancel = 8;

const std::string kClosedUnanswered = "the server closed the connection without answering";
const std::string kClosedShort = "the server closed the connection before the answer was complete";

}  // namespace

// A call carried as an HTTP/2 stream: the stream's nghttp2 user data, gone when it closes.
struct UpstreamConnection::Stream final : Http2StreamListener {
  Stream(UpstreamConnection& connection, CallHandle carried)
      : owner(connection), call(std::move(carried)) {}
  virtual ~Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  void onResponseHeader(std::string_view name, std::string_view value) override {
    if (!fault.empty()) return;
    Result<void> taken;
    if (name == ":status") {
      unsigned status = 0;
      for (char c : value) status = status * 10 + static_cast<unsigned>(c - '0');
      // An interim answer says nothing of the final one.
      if (status >= 200 || status < 100) answer.status(status);
      answer.markStarted();
    } else if (!name.starts_with(':')) {
      taken = answer.field(name, value);
    }
    if (!taken) fault = taken.error().text;
  }
  void onResponseData(std::string_view bytes) override {
    if (!fault.empty()) return;
    if (auto taken = answer.data(bytes); !taken) fault = taken.error().text;
  }
  void onStreamClosed(bool answered, std::uint32_t errorCode) override {
    owner.streamClosed(*this, answered, errorCode);
  }

  UpstreamConnection& owner;
  CallHandle call;
  std::vector<std::pair<std::string, std::string>> headers;  // sent, so kept as long as it lives
  AnswerAssembler answer;
  std::string fault;
  std::int32_t id = 0;
};

UpstreamConnection::UpstreamConnection(HttpClient& loop, UpstreamPool::Host& host,
                                       std::uint64_t id, std::size_t countedRoom)
    : loop_(loop), host_(host), id_(id), countedRoom_(countedRoom), settingsLimit_(loop.executor()) {}

UpstreamConnection::~UpstreamConnection() {
  if (setUp_) cancelSetUp(*setUp_);
  close("");
  session_.reset();
}

void UpstreamConnection::start() {
  setUp_ = setUpConnection(loop_.executor(), UpstreamPool::instance().origin(host_),
                           [this](Result<std::unique_ptr<UpstreamSocket>> socket) {
                             setUp_.reset();
                             setUpDone(std::move(socket));
                           });
}

void UpstreamConnection::setUpFailed(const Error& why) {
  // The call that waited longest ends with the set-up's failure; the others go on.
  phase_ = Phase::closed;
  if (socket_) socket_->close();
  PoolWork work = UpstreamPool::instance().setUpEnded(host_, {id_, &loop_}, countedRoom_, false,
                                                      policy::Protocol::unknown, 0);
  if (work.failed) answerCall(work.failed, tl::unexpected(why));
  work.failed.reset();
  handle(std::move(work));
  ended();
}

void UpstreamConnection::setUpDone(Result<std::unique_ptr<UpstreamSocket>> socket) {
  auto& pool = UpstreamPool::instance();
  const ConnectionRef self{id_, &loop_};
  if (!socket) return setUpFailed(socket.error());
  socket_ = std::move(*socket);
  http2_ = socket_->negotiatedProtocol() == "h2";
  phase_ = Phase::open;
  idleSince_ = Clock::now();
  std::size_t room = 1;
  if (http2_) {
    capacity_ = pool.streamsAtOnce(host_, false, 0);
    auto session = Http2Session::start(*this, capacity_);
    if (!session) return setUpFailed(session.error());
    session_ = std::move(*session);
    room = capacity_;
  }
  // Over HTTP/2 the connection stays counted on until the server's SETTINGS say what it carries,
  // within the set-up's limit: a server that never sends them must not hold its host's calls.
  counted_ = http2_ ? countedRoom_ : 0;
  if (http2_) {
    settingsLimit_.expires_after(kSetUpLimit);
    settingsLimit_.async_wait([this](const boost::system::error_code& ec) {
      if (ec == boost::asio::error::operation_aborted) return;  // settled, or gone
      if (counted_ > 0) close("the server sent no HTTP/2 settings");
    });
  }
  PoolWork work = pool.setUpEnded(host_, self, http2_ ? 0 : countedRoom_, true,
                                  http2_ ? policy::Protocol::http2 : policy::Protocol::http1, room);
  handle(std::move(work));
  // The handshake may have read the server's first frames (its SETTINGS) with its own: they are
  // read now, not when the socket next becomes readable.
  if (http2_ && phase_ != Phase::closed) readFrames();
  if (!http2_ && !call_) readWhileIdle();
}

void UpstreamConnection::handle(PoolWork work) {
  for (auto& call : work.calls) carry(std::move(call));
  loop_.handle(host_, work);
}

void UpstreamConnection::carry(CallHandle call) {
  if (phase_ != Phase::open || (!http2_ && call_)) {
    // Closed, or going away, since the pool placed it: it looks for room again.
    loop_.submit(host_, std::move(call));
    return;
  }
  if (http2_ && !UpstreamPool::instance().takesAnotherStream(host_, submitted_)) {
    // It has carried what a connection of this host carries in its life: it goes once its
    // streams end, and the call goes to another.
    phase_ = Phase::draining;
    UpstreamPool::instance().withdraw(host_, id_, SIZE_MAX);
    session_->goAway();
    flush();
    loop_.submit(host_, std::move(call));
    if (carried_ == 0) close("");
    return;
  }
  ++carried_;
  if (http2_) return startStream(std::move(call));
  call_ = std::move(call);
  const Origin& origin = UpstreamPool::instance().origin(host_);
  const HttpRequest& request = call_->request;
  RequestHead head{.target = call_->target,
                   .authority = origin.authority,
                   .userAgent = userAgent(),
                   .proxyAuthorization =
                       origin.absoluteForm() && origin.proxy
                           ? std::string_view(origin.proxy->authorization)
                           : std::string_view()};
  out_ = http1RequestBytes(head, request.headers, request.body);
  sent_ = 0;
  parser_.emplace();
  answerBegun_ = false;
  writeRequest();
}

// HTTP/1.1 ---------------------------------------------------------------------------------

void UpstreamConnection::writeRequest() {
  while (sent_ < out_.size()) {
    auto outcome = socket_->write(out_.data() + sent_, out_.size() - sent_);
    if (outcome.progress == Progress::moved) {
      sent_ += outcome.bytes;
      continue;
    }
    if (outcome.progress == Progress::wantRead || outcome.progress == Progress::wantWrite) {
      socket_->await(outcome.progress, [this] {
        if (phase_ != Phase::closed) writeRequest();
      });
      return;
    }
    return http1Failed(outcome.progress == Progress::closed ? kClosedUnanswered : outcome.error,
                       true);
  }
  std::string().swap(out_);
  // The answer takes a round trip at least: wait for it rather than read the socket empty now.
  armRead();
}

void UpstreamConnection::armRead() {
  if (reading_ || !socket_ || !socket_->isOpen()) return;
  reading_ = true;
  socket_->await(Progress::wantRead, [this] {
    reading_ = false;
    onReadable();
  });
}

void UpstreamConnection::onReadable() {
  if (phase_ == Phase::closed) return;
  if (http2_) return readFrames();
  if (!call_) return readWhileIdle();
  if (out_.empty()) return readAnswer();  // the request is out
}

void UpstreamConnection::readAnswer() {
  for (;;) {
    auto room = in_.prepare(kReadSize);
    auto outcome = socket_->read(static_cast<char*>(room.data()), room.size());
    if (outcome.progress == Progress::wantRead || outcome.progress == Progress::wantWrite) {
      if (in_.size() == 0) in_.shrink_to_fit();  // nothing held while the answer is awaited
      return armRead();
    }
    if (outcome.progress == Progress::failed) {
      return http1Failed(outcome.error, !answerBegun_);
    }
    if (outcome.progress == Progress::closed) {
      if (!parser_->got_some()) {
        return http1Failed(answerBegun_ ? kClosedShort : kClosedUnanswered, !answerBegun_);
      }
      // A body that runs to the connection's end ends here.
      boost::beast::error_code ec;
      parser_->put_eof(ec);
      if (!ec && parser_->is_done()) return answerOver(parser_->answer().finish(), false);
      return http1Failed(kClosedShort, false);
    }
    in_.commit(outcome.bytes);
    answerBegun_ = true;  // an interim answer too: the server has the request
    while (in_.size() > 0) {
      boost::beast::error_code ec;
      std::size_t used = parser_->put(in_.data(), ec);
      in_.consume(used);
      if (ec == boost::beast::http::error::need_more) break;
      if (ec) {
        std::string text = parser_->fault().empty() ? answerParseErrorText(ec) : parser_->fault();
        return http1Failed(text, false);
      }
      if (!parser_->is_done()) {
        if (used == 0) break;
        continue;
      }
      if (parser_->status() / 100 == 1) {  // an interim answer: the final one follows
        parser_.emplace();
        continue;
      }
      bool keepAlive = parser_->keep_alive() && in_.size() == 0;
      return answerOver(parser_->answer().finish(), keepAlive);
    }
  }
}

void UpstreamConnection::answerOver(Result<HttpResponse> outcome, bool keepAlive) {
  CallHandle call = std::move(call_);
  parser_.reset();
  in_.clear();
  in_.shrink_to_fit();
  --carried_;
  ++answered_;
  // The answer goes last: its callback may start another call, on this very connection.
  if (!keepAlive || socket_->holdsBytes()) {
    // Bytes after an answer, unasked, make a connection unfit to carry another.
    close("");
    return answerCallFrom(loop_.executor(), call, std::move(outcome));
  }
  idleSince_ = Clock::now();
  loop_.idleConnection();
  // A server that closes right after its answer may have closed already, with no readiness
  // left to tell: the socket is read until it has nothing, so that a closed connection is found
  // now and not by the next call.
  readWhileIdle();
  if (phase_ == Phase::open) handle(UpstreamPool::instance().roomFreed(host_, {id_, &loop_}, 1));
  answerCallFrom(loop_.executor(), call, std::move(outcome));
}

void UpstreamConnection::http1Failed(const std::string& text, bool nothingCame) {
  CallHandle call = std::move(call_);
  parser_.reset();
  --carried_;
  // A kept connection that the server closed as this call went out: the call never reached it.
  if (nothingCame && answered_ > 0) {
    close("");
    return resendOrFail(std::move(call), text);
  }
  close("");
  answerCall(call, fail(text));
}

void UpstreamConnection::readWhileIdle() {
  // The server may close an idle connection, or send TLS tickets: read until it has nothing.
  std::array<char, 512> scratch{};
  for (;;) {
    auto outcome = socket_->read(scratch.data(), scratch.size());
    if (outcome.progress == Progress::wantRead || outcome.progress == Progress::wantWrite) {
      return armRead();
    }
    // Closed, failed, or bytes nobody asked for: it carries no more calls.
    return close("");
  }
}

// HTTP/2 -----------------------------------------------------------------------------------

void UpstreamConnection::startStream(CallHandle call) {
  const Origin& origin = UpstreamPool::instance().origin(host_);
  const HttpRequest& request = call->request;
  auto* stream = new Stream(*this, call);
  stream->headers = request.headers;
  stream->headers.emplace_back("user-agent", userAgent());
  stream->headers.emplace_back("accept-encoding", "gzip");
  Http2Request h2{.method = "POST",
                  .scheme = origin.address.tls ? "https" : "http",
                  .authority = origin.authority,
                  .path = call->target,
                  .headers = stream->headers,
                  .body = request.body};
  auto id = session_->submit(h2, *stream);
  if (!id) {
    delete stream;
    --carried_;
    return resendOrFail(std::move(call), id.error().text);
  }
  stream->id = *id;
  ++submitted_;
  streams_.insert(stream);
  if (!inSession_ && !flushing_) flush();
}

void UpstreamConnection::flush() {
  if (writing_ || flushing_ || phase_ == Phase::closed) return;
  // nghttp2 may close streams while it writes (its own RST_STREAM for a faulty answer): their
  // room is handed on only once it has returned, and the streams that room starts are taken
  // in the next turn of this loop, never from inside nghttp2.
  flushing_ = true;
  for (;;) {
    const std::size_t before = out_.size();
    auto taken = session_->takeOutput(out_);
    if (!taken) {
      flushing_ = false;
      return connectionFailed(taken.error().text);
    }
    releaseRoom();
    if (phase_ == Phase::closed) {
      flushing_ = false;
      return;
    }
    if (out_.size() == before || !session_->wantsWrite()) break;
  }
  flushing_ = false;
  while (sent_ < out_.size()) {
    auto outcome = socket_->write(out_.data() + sent_, out_.size() - sent_);
    if (outcome.progress == Progress::moved) {
      sent_ += outcome.bytes;
      continue;
    }
    if (outcome.progress == Progress::wantWrite || outcome.progress == Progress::wantRead) {
      writing_ = true;
      socket_->await(outcome.progress, [this] {
        writing_ = false;
        flush();
      });
      return;
    }
    return connectionFailed(outcome.progress == Progress::closed ? kClosedShort : outcome.error);
  }
  out_.clear();
  sent_ = 0;
  if (out_.capacity() > 64UL * 1024) std::string().swap(out_);
  if (phase_ == Phase::draining && session_->openStreams() == 0) close("");
}

void UpstreamConnection::readFrames() {
  std::array<std::uint8_t, kReadSize> chunk;  // NOLINT(cppcoreguidelines-pro-type-member-init)
  for (;;) {
    auto outcome = socket_->read(reinterpret_cast<char*>(chunk.data()), chunk.size());
    if (outcome.progress == Progress::wantRead || outcome.progress == Progress::wantWrite) break;
    if (outcome.progress != Progress::moved) {
      return connectionFailed(outcome.progress == Progress::closed ? kClosedShort : outcome.error);
    }
    inSession_ = true;
    auto received = session_->receive({chunk.data(), outcome.bytes});
    inSession_ = false;
    if (!received) return connectionFailed(received.error().text);
    if (phase_ == Phase::closed) return;
  }
  if (refuseHeld_) return close("the server takes no stream on the connection");
  settle();
  releaseRoom();
  if (phase_ == Phase::closed) return;
  flush();
  if (phase_ == Phase::closed) return;
  armRead();
}

void UpstreamConnection::streamClosed(Stream& stream, bool answered, std::uint32_t errorCode) {
  streams_.erase(&stream);
  std::unique_ptr<Stream> gone(&stream);
  --carried_;
  // Room comes back only below the limit in force: a server that lowered it gets no more.
  if (phase_ == Phase::open && carried_ < capacity_) ++freed_;
  if (!stream.fault.empty()) {
    answerCall(stream.call, fail(stream.fault));
  } else if (answered) {
    ++answered_;
    answerCall(stream.call, stream.answer.hasStatus() ? stream.answer.finish()
                                                      : fail("the server's answer has no status"));
  } else if (errorCode == kHttp2RefusedStream) {
    resendOrFail(std::move(stream.call), "the server refused the stream each time it was sent");
  } else if (phase_ == Phase::closed) {
    answerCall(stream.call, fail(closingText_));
  } else {
    answerCall(stream.call, fail(http2ErrorText(errorCode)));
  }
  if (carried_ == 0) {
    idleSince_ = Clock::now();
    loop_.idleConnection();
  }
  if (!inSession_ && !flushing_) releaseRoom();
}

void UpstreamConnection::releaseRoom() {
  if (freed_ == 0 || phase_ != Phase::open) {
    freed_ = 0;
    if (phase_ == Phase::draining && carried_ == 0) close("");
    return;
  }
  std::size_t room = std::exchange(freed_, 0);
  handle(UpstreamPool::instance().roomFreed(host_, {id_, &loop_}, room));
}

void UpstreamConnection::onSettings(std::uint32_t maxConcurrentStreams) {
  auto& pool = UpstreamPool::instance();
  pool.stated(host_, maxConcurrentStreams);
  settingsArrived_ = true;
  std::uint32_t streams = pool.streamsAtOnce(host_, true, maxConcurrentStreams);
  if (phase_ == Phase::open && streams > capacity_) freed_ += streams - capacity_;
  if (phase_ == Phase::open && streams < capacity_) pool.withdraw(host_, id_, capacity_ - streams);
  capacity_ = streams;
  settling_ = counted_ > 0;
  // A connection that takes no stream: those it holds go elsewhere, never having been sent.
  if (streams == 0 && phase_ == Phase::open) {
    phase_ = Phase::draining;
    pool.withdraw(host_, id_, SIZE_MAX);
    session_->goAway();
    refuseHeld_ = true;
  }
}

void UpstreamConnection::onGoaway(std::int32_t lastStreamId, std::uint32_t errorCode) {
  if (phase_ != Phase::open) return;
  phase_ = Phase::draining;
  auto& pool = UpstreamPool::instance();
  pool.withdraw(host_, id_, SIZE_MAX);
  // Client streams are odd-numbered from 1: those at or below the last one were ours.
  auto carried = static_cast<std::uint32_t>(lastStreamId < 0 ? 0 : (lastStreamId + 1) / 2);
  pool.wentAway(host_, carried, submitted_ > carried, errorCode);
}

void UpstreamConnection::connectionFailed(const std::string& text) {
  if (phase_ == Phase::closed) return;
  close(text);
}

// Both ------------------------------------------------------------------------------------

void UpstreamConnection::resendOrFail(CallHandle call, const std::string& text) {
  if (!policy::mayResend(call->resends)) return answerCall(call, fail(text));
  ++call->resends;
  loop_.submit(host_, std::move(call));
}

void UpstreamConnection::close(const std::string& why) {
  if (phase_ == Phase::closed) return;
  const bool wasOpen = phase_ == Phase::open;
  phase_ = Phase::closed;
  if (wasOpen) UpstreamPool::instance().withdraw(host_, id_, SIZE_MAX);
  closingText_ = why.empty() ? kClosedShort : why;
  settling_ = counted_ > 0;
  settle();
  // Streams still open fail with the connection's fault (streamClosed reads closingText_).
  if (session_) session_->closeAll(kHttp2Cancel);
  if (call_) {
    CallHandle call = std::move(call_);
    answerCall(call, fail(why.empty() ? kClosedShort : why));
  }
  carried_ = 0;
  if (socket_) socket_->close();
  ended();
}

void UpstreamConnection::settle() {
  if (!settling_) return;
  settling_ = false;  // the SETTINGS limit, when it runs out, finds nothing counted
  std::size_t counted = std::exchange(counted_, 0);
  loop_.handle(host_, UpstreamPool::instance().settled(host_, counted));
}

void UpstreamConnection::ended() { loop_.connectionEnded(id_); }
