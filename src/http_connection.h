// Serving one HTTP/1.1 connection on an event loop: requests are read, answered through the route
// table and written back in order. Generic over the stream so fuzzers can drive it in memory.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <variant>

#include "route_table.h"

using Reply = boost::beast::http::response<boost::beast::http::string_body>;

/// Looks up one request: its route, for the caller to run its handler, or else the reply it
/// gets instead: a 301 to the canonical path, a 400 or a 404.
std::variant<const Route*, Reply> route(const Request& request, const RouteTable& routes);

// Larger headers are refused with 431, as most mature servers do somewhere between 8 and 64 KiB.
constexpr std::size_t kHeaderLimit = 64UL * 1024;

// Each field costs a node besides its bytes: 16,000 lines of four bytes fit in 64 KiB and would
// take a megabyte. Clients send a few dozen.
constexpr std::size_t kMaxFields = 100;

/// Reads one request: its header is kept, its body (sized or chunked, of any size) is stepped
/// over without being stored, as no handler reads it. The header is held to kHeaderLimit bytes
/// and kMaxFields fields (431), and a body whose end is not certain is refused (400): one framed
/// by a Transfer-Encoding whose last coding is not chunked, or by any on HTTP/1.0.
class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser() { body_limit(boost::none); }  // bodies of any size are stepped over

  const Request& get() const { return request_; }

  /// put() while the header is read. Boost 1.81's parser holds to its limit only the bytes it
  /// has not yet taken and forgets the header lines it has consumed, so those are counted here.
  /// Beast counts them itself from Boost 1.87 on; this and the loop in parseHeader() can go
  /// when Debian's Boost gets there.
  std::size_t putHeader(boost::asio::const_buffer bytes, boost::beast::error_code& ec);

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb method, string_view methodText, string_view target,
                       int version, error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field name, string_view nameText, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  Request request_;
  std::size_t headerBytes_ = 0;
  std::size_t fields_ = 0;
};

/// How serving a connection ended.
enum class ConnectionEnd : std::uint8_t {
  peerGone,  // the client closed or the stream failed: nothing more can be sent
  closing,   // our last reply said the connection closes: drain what the client still sends
};

/// Whether the client waits for "100 Continue" before it sends the body.
bool expectsContinue(const RequestParser& parser);

/// The reply to a request that could not be read, when the fault is the client's (400 or 431).
std::optional<Reply> replyToReadError(const boost::beast::error_code& readError);

/// Fills in what every reply carries: Date, Content-Length, and keep-alive as both sides allow.
void finishReply(Reply& reply, const RequestParser& request);

// The read buffer an idle connection may keep; the usual request fits in it.
constexpr std::size_t kKeptBufferSize = 4096;

// The most a connection's read buffer holds. What the parser has not taken yet (the end of a
// header, a chunk's size line, the trailers) never grows past it.
constexpr std::size_t kBufferLimit = 64UL * 1024;
static_assert(kHeaderLimit <= kBufferLimit, "a whole header must fit in the read buffer");

/// A connection that waits for its next request; told to close when the server stops.
class IdleConnection {
 public:
  /// Closes the connection unless a request has begun to arrive on it, which is then answered.
  /// A connection that has had no request yet is left open unless `unused` says so: its client
  /// has just connected, and its first request is most likely on its way.
  virtual void closeIdle(bool unused) = 0;

 protected:
  virtual ~IdleConnection() = default;
};

/// What the connections served on one loop share with their server. The counts are read from
/// any thread; the rest is used on the loop's thread only.
struct LoopConnections {
  std::atomic<std::size_t> open{0};   // connections served or closing on this loop
  std::atomic<std::size_t> calls{0};  // requests read whose handler has not answered yet
  bool stopping = false;              // every reply from now on closes its connection
  std::unordered_set<IdleConnection*> idle;
};

/// One connection, served without a thread of its own: requests are read, answered in order
/// through the route table and written back, until the client leaves or a reply closes the
/// connection; then `done` gets the stream and how it ended. A handler answers when it is done,
/// while the loop serves other connections. Given `loop`, the connection is counted there, and
/// waits among its idle connections while it has no request.
template <class Stream>
class HttpConnection : public std::enable_shared_from_this<HttpConnection<Stream>>,
                       public IdleConnection {
 public:
  using Done = std::function<void(Stream&, ConnectionEnd)>;

  HttpConnection(Stream stream, std::shared_ptr<const RouteTable> routes, Done done,
                 std::shared_ptr<LoopConnections> loop = nullptr)
      : stream_(std::move(stream)),
        routes_(std::move(routes)),
        done_(std::move(done)),
        loop_(std::move(loop)) {
    if (loop_) ++loop_->open;
  }

  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  ~HttpConnection() override {
    if (!loop_) return;
    loop_->idle.erase(this);
    --loop_->open;
  }

  void start() { readHeader(); }

  void closeIdle(bool unused) override {
    if (!used_ && !unused) return;
    boost::beast::error_code ec;
    if constexpr (requires { stream_.available(ec); }) {
      if (stream_.available(ec) > 0) return;  // its request is answered, and the reply closes
    }
    if constexpr (requires { stream_.cancel(ec); }) stream_.cancel(ec);
  }

 private:
  // Made anew by readHeader() before each request is read, so engaged wherever it is used.
  RequestParser& parser() { return *parser_; }  // NOLINT(bugprone-unchecked-optional-access)

  void readHeader() {
    parser_.emplace();
    // Waiting for the first byte of a request: a stopping server may close the connection.
    if (loop_ && buffer_.size() == 0) loop_->idle.insert(this);
    parseHeader();
  }

  // What Beast's async_read_header does, but through putHeader(): with Boost 1.81, a header
  // sent in many small reads would otherwise slip past the limit (see putHeader()).
  void parseHeader() {
    if (buffer_.size() > 0) {
      boost::beast::error_code ec;
      buffer_.consume(parser().putHeader(buffer_.data(), ec));
      if (ec != boost::beast::http::error::need_more) return onHeader(ec);
    }
    // A full buffer would hold a header over the limit, which the parser refuses before that.
    std::size_t room = boost::beast::read_size(buffer_, kBufferLimit);
    if (room == 0) return refuse(boost::beast::http::error::header_limit);
    stream_.async_read_some(
        buffer_.prepare(room),
        [self = this->shared_from_this()](boost::beast::error_code ec, std::size_t got) {
          if (self->loop_) self->loop_->idle.erase(self.get());
          if (ec) return self->end(ConnectionEnd::peerGone);  // end of stream included
          self->buffer_.commit(got);
          self->parseHeader();
        });
  }

  void onHeader(boost::beast::error_code ec) {
    if (ec) return refuse(ec);
    if (parser().is_done()) return onRequest({});  // no body: skip a read that would finish at once
    if (!expectsContinue(parser())) return readBody();
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    boost::asio::async_write(
        stream_, boost::asio::buffer(kContinue),
        [self = this->shared_from_this()](boost::beast::error_code error, std::size_t) {
          if (error) return self->end(ConnectionEnd::peerGone);
          self->readBody();
        });
  }

  void readBody() {
    boost::beast::http::async_read(
        stream_, buffer_, parser(),
        [self = this->shared_from_this()](boost::beast::error_code ec, std::size_t) {
          self->onRequest(ec);
        });
  }

  void onRequest(boost::beast::error_code ec) {
    used_ = true;
    if (ec) return refuse(ec);
    const Request& request = parser().get();
    auto found = route(request, *routes_);
    if (auto* reply = std::get_if<Reply>(&found)) return send(std::move(*reply));
    const Route& matched = *std::get<const Route*>(found);
    // While the handler works, the connection is held through a slot that a caller who hangs up
    // empties: its socket closes at once, and the handler's answer then finds nobody to send to.
    auto slot = std::make_shared<std::shared_ptr<HttpConnection>>(this->shared_from_this());
    awaiting_ = slot;
    readAhead();
    auto loop = stream_.get_executor();
    // Counted until the handler is done, whether its caller stayed or not: a stopping server
    // waits for its line.
    if (loop_) ++loop_->calls;
    matched.handler(request, loop, [loop, slot, calls = loop_] {
      boost::asio::dispatch(loop, [slot, calls] {
        if (calls) --calls->calls;
        std::shared_ptr<HttpConnection> self = std::move(*slot);
        if (!self) return;  // the caller hung up
        self->awaiting_.reset();
        self->send(Reply{boost::beast::http::status::ok, 11});
      });
    });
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
          if (self->loop_) self->loop_->idle.erase(self.get());
          if (!ec) self->buffer_.commit(got);
          if (ec && self->awaiting_) {
            auto slot = std::move(self->awaiting_);
            slot->reset();
            return self->end(ConnectionEnd::peerGone);
          }
          // An error seen before the answer is out is seen again by the next read; one seen
          // after it (the client left, or a stopping server closed the idle connection) ends it.
          if (self->resumeAfterReadAhead_) {
            self->resumeAfterReadAhead_ = false;
            if (ec) return self->end(ConnectionEnd::peerGone);
            self->readHeader();
          }
        });
  }

  // A request that cannot be read is answered only when the fault is the client's.
  void refuse(boost::beast::error_code readError) {
    std::optional<Reply> refusal = replyToReadError(readError);
    if (!refusal) return end(ConnectionEnd::peerGone);
    send(std::move(*refusal));
  }

  void send(Reply reply) {
    namespace http = boost::beast::http;
    reply_ = std::move(reply);
    if (loop_ && loop_->stopping) reply_.keep_alive(false);
    finishReply(reply_, parser());
    serializer_.emplace(reply_);
    auto onSent = [self = this->shared_from_this()](boost::beast::error_code ec, std::size_t) {
      self->onSent(ec);
    };
    if (parser().get().method() == http::verb::head) {
      http::async_write_header(stream_, *serializer_, std::move(onSent));
    } else {
      http::async_write(stream_, *serializer_, std::move(onSent));
    }
  }

  void onSent(boost::beast::error_code ec) {
    if (ec) return end(ConnectionEnd::peerGone);
    if (!reply_.keep_alive()) {
      // The closing drain reads the socket from now on; a read ahead still pending would take
      // the client's close from it, and the drain would wait out its time.
      if (readingAhead_) {
        if constexpr (requires { stream_.cancel(ec); }) stream_.cancel(ec);
      }
      return end(ConnectionEnd::closing);
    }
    serializer_.reset();
    reply_ = {};
    // An idle keep-alive connection should cost little: a read buffer grown by a large header
    // is given back once it holds no pipelined request.
    if (readingAhead_) {
      resumeAfterReadAhead_ = true;  // one read at a time: the next request waits for it
      // Waiting for the first byte of its next request: a stopping server may close it.
      if (loop_ && buffer_.size() == 0) loop_->idle.insert(this);
      return;
    }
    if (buffer_.size() == 0 && buffer_.capacity() > kKeptBufferSize) buffer_.shrink_to_fit();
    readHeader();
  }

  void end(ConnectionEnd how) { done_(stream_, how); }

  Stream stream_;
  std::shared_ptr<const RouteTable> routes_;
  Done done_;
  std::shared_ptr<LoopConnections> loop_;
  bool used_ = false;  // a request has been read
  boost::beast::flat_buffer buffer_{kBufferLimit};
  std::optional<RequestParser> parser_;  // a new one for each request
  Reply reply_;
  std::optional<boost::beast::http::response_serializer<boost::beast::http::string_body>>
      serializer_;
  // What holds this connection while its handler works; empty otherwise.
  std::shared_ptr<std::shared_ptr<HttpConnection>> awaiting_;
  bool readingAhead_ = false;
  bool resumeAfterReadAhead_ = false;
};
