// Serving one HTTP/1.1 connection on an event loop: requests are read, answered through the route
// table and written back in order. Generic over the stream so fuzzers can drive it in memory.
#pragma once

#include <poll.h>

#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>

#include "http_reply.h"
#include "request_reader.h"
#include "route_table.h"
#include "serving_hold.h"

/// How serving a connection ended.
enum class ConnectionEnd : std::uint8_t {
  peerGone,  // the client left, the stream failed or a stop closed it: nothing more is sent
  closing,   // our last reply said the connection closes: what the client still sent is drained
};

// The read buffer an idle connection may keep; the usual request fits in it.
constexpr std::size_t kKeptBufferSize = 4096;

// The most a connection's read buffer holds. What the parser has not taken yet (the end of a
// header, a chunk's size line, the trailers) never grows past it.
constexpr std::size_t kBufferLimit = 64UL * 1024;
static_assert(kHeaderLimit <= kBufferLimit, "a whole header must fit in the read buffer");

template <class Stream>
class HttpConnection;

/// Where a loop's connections are in a stop of their server.
enum class LoopStage : std::uint8_t {
  serving,
  stopping,        // see HttpConnection::closeIfWaiting()
  deadlinePassed,  // a stopping server no longer waits for requests on their way
};

/// What the connections served on one loop share with their server. The count of calls is read
/// from any thread; the rest is used on the loop's thread only.
template <class Stream>
struct LoopConnections {
  std::unordered_set<HttpConnection<Stream>*> all;  // each connection is here while it lives
  std::atomic<std::size_t> calls{0};  // requests read whose handler has not answered yet
  // Copied by each connection, which holds it until its last byte is out, and by each call,
  // which holds it until its handler answers: a stopping server ends when the last is let go.
  ServingHold hold;
  LoopStage stage = LoopStage::serving;
};

// How long a closing connection keeps reading what the client still sends, so that the kernel
// does not answer it with a reset that could destroy our last reply before it is read.
constexpr auto kLingerTime = std::chrono::seconds(2);

// Sent to a caller who shuts its sending side while its handler works (see awaitReset()). Every
// HTTP/1.1 client takes interim replies before the final one, and this one commits to no status.
constexpr std::string_view kInterimReply = "HTTP/1.1 100 Continue\r\n\r\n";

/// One connection, served without a thread of its own: requests are read, answered in order
/// through the route table and written back, until the client leaves or a reply closes the
/// connection; then `done`, if given, learns how it ended. A handler answers when it is done,
/// while the loop serves other connections. A client that shuts its sending side after its
/// requests still gets their replies: only a failed write or a reset ends a call's connection
/// early. Given `loop`, the connection is among the loop's connections while it lives and holds
/// up a stopping server until its last byte is out.
template <class Stream>
class HttpConnection : public std::enable_shared_from_this<HttpConnection<Stream>> {
 public:
  using Done = std::function<void(ConnectionEnd)>;

  HttpConnection(Stream stream, std::shared_ptr<const RouteTable> routes,
                 std::shared_ptr<LoopConnections<Stream>> loop = nullptr, Done done = nullptr)
      : stream_(std::move(stream)),
        routes_(std::move(routes)),
        loop_(std::move(loop)),
        done_(std::move(done)) {
    if (!loop_) return;
    loop_->all.insert(this);
    hold_ = loop_->hold;
  }

  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  ~HttpConnection() {
    if (loop_) loop_->all.erase(this);
  }

  void start() {
    if constexpr (requires(boost::beast::error_code ec) { stream_.non_blocking(true, ec); }) {
      // A write made outright returns at once where it would wait.
      boost::beast::error_code ec;
      stream_.non_blocking(true, ec);
      nonBlocking_ = !ec;
    }
    readHeader();
  }

  /// Run by a stopping server on each of its connections, at the stop and again at its deadline.
  /// A connection that waits for a request closes at once when nothing of one has come, and at
  /// the deadline when part of one has, or when it is new and its first request is most likely
  /// on its way. The requests read by then are answered.
  void closeIfWaiting() {
    if (waitsForRequest() && stopCloses()) cancel();
  }

 private:
  // Where the connection is in its life.
  enum class Phase : std::uint8_t {
    fresh,           // waits for its first request, or reads it
    reading,         // waits for its next request, or reads it
    calling,         // a request is read: its handler runs, on this connection's stack
    answeredInCall,  // the handler answered before it returned: the reply goes out once it has
    awaiting,        // the handler works on: a caller who hangs up is let go
    interim,         // as awaiting, while an interim reply goes out (see awaitReset())
    answering,       // a reply goes out; more requests may follow it
    answeringLast,   // a reply goes out that closes the connection
    resuming,        // the reply is out: the next request waits for the read ahead to end
    closing,         // the last reply is out: what the client still sends is drained
    ended,
  };

  // Made anew by readHeader() before each request is read, so engaged wherever it is used.
  RequestReader& reader() { return *reader_; }  // NOLINT(bugprone-unchecked-optional-access)

  void readHeader() {
    reader_.emplace();
    parseHeader();
  }

  // What Beast's async_read_header does, but through putHeader(): with Boost 1.81, a header
  // sent in many small reads would otherwise slip past the limit (see putHeader()).
  void parseHeader() {
    if (buffer_.size() > 0) {
      boost::beast::error_code ec;
      buffer_.consume(reader().putHeader(buffer_.data(), ec));
      if (ec != boost::beast::http::error::need_more) return onHeader(ec);
    }
    // A full buffer would hold a header over the limit, which the parser refuses before that.
    std::size_t room = boost::beast::read_size(buffer_, kBufferLimit);
    if (room == 0) return refuse(boost::beast::http::error::header_limit);
    // After the end of the stream, no read would ever complete: the socket gives no new event.
    if (peerDone_ || stopCloses()) return end(ConnectionEnd::peerGone);
    stream_.async_read_some(
        buffer_.prepare(room),
        [self = this->shared_from_this()](boost::beast::error_code ec, std::size_t got) {
          if (ec) return self->end(ConnectionEnd::peerGone);  // end of stream included
          self->buffer_.commit(got);
          self->parseHeader();
        });
  }

  void onHeader(boost::beast::error_code ec) {
    if (ec) return refuse(ec);
    if (reader().is_done()) return onRequest({});  // no body: skip a read that would finish at once
    if (!expectsContinue(reader())) return readBody();
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    boost::asio::async_write(
        stream_, boost::asio::buffer(kContinue),
        [self = this->shared_from_this()](boost::beast::error_code error, std::size_t) {
          if (error) return self->end(ConnectionEnd::peerGone);
          self->readBody();
        });
  }

  void readBody() {
    if (stopCloses()) return end(ConnectionEnd::peerGone);
    boost::beast::http::async_read(
        stream_, buffer_, reader(),
        [self = this->shared_from_this()](boost::beast::error_code ec, std::size_t) {
          self->onRequest(ec);
        });
  }

  void onRequest(boost::beast::error_code ec) {
    if (ec) return refuse(ec);
    const Request& request = reader().get();
    auto found = route(request, *routes_);
    if (auto* reply = std::get_if<Reply>(&found)) return send(std::move(*reply));
    const Route& matched = *std::get<const Route*>(found);
    // While the handler works, the connection is held through a slot that a caller who hangs up
    // empties: its socket closes at once, and the handler's answer then finds nobody to send to.
    auto slot = std::make_shared<std::shared_ptr<HttpConnection>>(this->shared_from_this());
    awaiting_ = slot;
    auto loop = stream_.get_executor();
    // Counted, and holding up a stopping server, until the handler is done, whether its caller
    // stayed or not: its line is printed before the server ends.
    if (loop_) ++loop_->calls;
    phase_ = Phase::calling;
    matched.handler(request, loop, [loop, slot, calls = loop_, hold = hold_] {
      boost::asio::dispatch(loop, [slot, calls, hold] {
        if (calls) --calls->calls;
        std::shared_ptr<HttpConnection> self = std::move(*slot);
        if (self) self->answer();  // else the caller hung up
      });
    });
    // The reply goes out once the handler no longer holds the request.
    if (phase_ == Phase::answeredInCall) return send(Reply{boost::beast::http::status::ok, 11});
    phase_ = Phase::awaiting;
    readAhead();
  }

  void answer() {
    awaiting_.reset();
    if (phase_ == Phase::calling) {
      phase_ = Phase::answeredInCall;
      return;
    }
    if (phase_ == Phase::interim) return;  // its end sends the reply
    send(Reply{boost::beast::http::status::ok, 11});
  }

  // Reads on while a handler works, so that a caller who hangs up is seen at once; bytes that
  // come meanwhile (a pipelined request) wait in the buffer for their turn. A caller whose next
  // request is already in the buffer is not read from.
  void readAhead() {
    if (buffer_.size() > 0) return;
    std::size_t room = boost::beast::read_size(buffer_, kBufferLimit);
    readingAhead_ = true;
    stream_.async_read_some(
        buffer_.prepare(room),
        [self = this->shared_from_this()](boost::beast::error_code ec, std::size_t got) {
          self->readingAhead_ = false;
          if (!ec) self->buffer_.commit(got);
          if (ec == boost::asio::error::eof) self->peerDone_ = true;
          // While the handler works, the end of the stream may be a hang-up, and an error is one.
          // An end seen before the reply is out closes the connection after it, and a reset fails
          // its write; an error seen after it (the client left, or a stopping server closed the
          // connection) ends it.
          switch (self->phase_) {
            case Phase::awaiting:
              if (ec == boost::asio::error::eof) return self->awaitReset();
              if (ec) return self->hangUp();
              return;
            case Phase::resuming:
              if (ec) return self->end(ConnectionEnd::peerGone);
              return self->readHeader();
            default:
              return;
          }
        });
  }

  // The caller has shut its sending side while its handler works: it may wait for the answer,
  // as HTTP allows, or have gone altogether, which its end of the connection does not tell
  // until something is sent to it. So an interim reply goes out now: a caller still there takes
  // it and waits on, while the socket of one that has gone answers with a reset, which lets its
  // call go at once instead of holding a descriptor until the handler answers. No byte of the
  // final reply goes out before the handler has answered: should the process end first, its
  // caller has no reply at all. HTTP/1.0 has no interim replies: such a caller is waited for.
  void awaitReset() {
    if (reader().get().version() < 11) return;
    phase_ = Phase::interim;
    boost::asio::async_write(
        stream_, boost::asio::buffer(kInterimReply),
        [self = this->shared_from_this()](boost::beast::error_code ec, std::size_t) {
          if (ec) return self->hangUp();
          if (!self->awaiting_) return self->send(Reply{boost::beast::http::status::ok, 11});
          self->phase_ = Phase::awaiting;
          if constexpr (requires { self->stream_.native_handle(); }) {
            // A reset that came before this wait began would not wake it.
            pollfd socket{.fd = self->stream_.native_handle(), .events = 0, .revents = 0};
            if (::poll(&socket, 1, 0) > 0 && (socket.revents & (POLLERR | POLLHUP)) != 0) {
              return self->hangUp();
            }
            self->stream_.async_wait(Stream::wait_error, [self](boost::beast::error_code error) {
              if (!error && self->awaiting_) self->hangUp();
            });
          }
        });
  }

  // The caller has gone: its call goes on without it, and its socket closes now.
  void hangUp() {
    if (auto slot = std::move(awaiting_)) slot->reset();
    end(ConnectionEnd::peerGone);
  }

  // A request that cannot be read is answered only when the fault is the client's.
  void refuse(boost::beast::error_code readError) {
    std::optional<Reply> refusal = replyToReadError(readError);
    if (!refusal) return end(ConnectionEnd::peerGone);
    send(std::move(*refusal));
  }

  void send(Reply reply) {
    if (closesAfterReply()) reply.keep_alive(false);
    finishReply(reply, reader());
    phase_ = reply.keep_alive() ? Phase::answering : Phase::answeringLast;
    serializeReply(reply, reader().get().method() == boost::beast::http::verb::head, out_);
    // The socket nearly always takes a reply whole: then it goes out now, in one write, and the
    // connection goes on without a turn of the loop. What a full socket leaves waits for it.
    std::size_t written = 0;
    if (nonBlocking_) {
      boost::beast::error_code ec;
      if constexpr (requires { stream_.write_some(boost::asio::buffer(out_), ec); }) {
        written = stream_.write_some(boost::asio::buffer(out_), ec);
      }
      if (ec && ec != boost::asio::error::would_block) return end(ConnectionEnd::peerGone);
      if (written == out_.size()) return sentAtOnce();
    }
    boost::asio::async_write(stream_, boost::asio::buffer(out_) + written,
                             [self = this->shared_from_this()](boost::beast::error_code ec,
                                                               std::size_t) { self->onSent(ec); });
  }

  // A run of pipelined requests answered at once would go one call deeper with each: every
  // kMostAtOnce-th goes on through the loop.
  void sentAtOnce() {
    static constexpr int kMostAtOnce = 16;
    if (atOnceDepth_ >= kMostAtOnce) {
      boost::asio::post(stream_.get_executor(),
                        [self = this->shared_from_this()] { self->onSent({}); });
      return;
    }
    ++atOnceDepth_;
    onSent({});
    --atOnceDepth_;
  }

  // After a client's last request, or during a stop, a reply closes its connection unless
  // another request is here already.
  bool closesAfterReply() {
    if (peerDone_) return buffer_.size() == 0;
    if (!loop_ || loop_->stage == LoopStage::serving) return false;
    return buffer_.size() == 0 &&
           (loop_->stage == LoopStage::deadlinePassed || bytesWaiting() == 0);
  }

  void onSent(boost::beast::error_code ec) {
    if (ec) return end(ConnectionEnd::peerGone);
    if (phase_ == Phase::answeringLast) {
      // The closing drain reads the socket from now on; a read ahead or a wait for a reset
      // still pending would take the client's close from it, and the drain would wait out its
      // time.
      cancel();
      return end(ConnectionEnd::closing);
    }
    reader_.reset();
    if (readingAhead_) {
      phase_ = Phase::resuming;  // one read at a time: the next request waits for it
      return;
    }
    phase_ = Phase::reading;
    // An idle keep-alive connection should cost little: a read buffer grown by a large header
    // is given back once it holds no pipelined request.
    if (buffer_.size() == 0 && buffer_.capacity() > kKeptBufferSize) buffer_.shrink_to_fit();
    readHeader();
  }

  bool waitsForRequest() const {
    return phase_ == Phase::fresh || phase_ == Phase::reading || phase_ == Phase::resuming;
  }

  // Whether a stopping server closes this connection now that it waits for request bytes.
  bool stopCloses() {
    if (!loop_ || loop_->stage == LoopStage::serving) return false;
    if (loop_->stage == LoopStage::deadlinePassed) return true;
    bool requestBegun = buffer_.size() > 0 || (reader_ && reader_->started()) || bytesWaiting() > 0;
    return phase_ != Phase::fresh && !requestBegun;
  }

  std::size_t bytesWaiting() {
    boost::beast::error_code ec;
    if constexpr (requires { stream_.available(ec); }) return stream_.available(ec);
    return 0;
  }

  void cancel() {
    boost::beast::error_code ec;
    if constexpr (requires { stream_.cancel(ec); }) stream_.cancel(ec);
  }

  void end(ConnectionEnd how) {
    if (phase_ == Phase::closing || phase_ == Phase::ended) return;
    if (how == ConnectionEnd::closing) return linger();
    finish(how);
  }

  // Half-closes, then reads and drops what the client still sends until it closes or time is
  // up: a close with unread bytes would send a reset, which can destroy the last reply before
  // the client has read it.
  void linger() {
    phase_ = Phase::closing;
    out_ = {};
    buffer_.clear();
    buffer_.shrink_to_fit();
    boost::beast::error_code ec;
    if constexpr (requires { stream_.shutdown(Stream::shutdown_send, ec); }) {
      stream_.shutdown(Stream::shutdown_send, ec);
      if (!ec) {
        lingerTimer_.emplace(stream_.get_executor(), kLingerTime);
        lingerTimer_->async_wait([self = this->shared_from_this()](boost::beast::error_code error) {
          if (!error) self->closeStream();
        });
        return dropUntilClosed();
      }
    }
    finish(ConnectionEnd::closing);
  }

  void dropUntilClosed() {
    stream_.async_read_some(
        buffer_.prepare(kKeptBufferSize),
        [self = this->shared_from_this()](boost::beast::error_code ec, std::size_t) {
          if (!ec) return self->dropUntilClosed();
          self->lingerTimer_->cancel();  // NOLINT(bugprone-unchecked-optional-access)
          self->finish(ConnectionEnd::closing);
        });
  }

  void finish(ConnectionEnd how) {
    phase_ = Phase::ended;
    closeStream();
    if (done_) done_(how);
  }

  void closeStream() {
    boost::beast::error_code ec;
    if constexpr (requires { stream_.close(ec); }) stream_.close(ec);
  }

  Stream stream_;
  std::shared_ptr<const RouteTable> routes_;
  std::shared_ptr<LoopConnections<Stream>> loop_;
  ServingHold hold_;  // see LoopConnections::hold
  Done done_;
  Phase phase_ = Phase::fresh;
  bool nonBlocking_ = false;   // writes made outright never wait
  bool peerDone_ = false;      // the stream has ended: the client has shut its sending side
  bool readingAhead_ = false;  // a read ahead is under way (see readAhead())
  boost::beast::flat_buffer buffer_{kBufferLimit};
  std::optional<RequestReader> reader_;  // a new one for each request
  std::string out_;                      // the reply on its way
  int atOnceDepth_ = 0;                  // replies sent at once, one within another's continuation
  // What holds this connection while its handler works; empty otherwise.
  std::shared_ptr<std::shared_ptr<HttpConnection>> awaiting_;
  std::optional<boost::asio::steady_timer> lingerTimer_;
};
