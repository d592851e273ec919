// Serving one HTTP/1.1 connection on an event loop: requests are read, answered through the route
// table and written back in order. Generic over the stream so fuzzers can drive it in memory.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "route_table.h"

/// What a request comes to: a reply now, or a deferred route that will answer it.
struct Dispatched {
  Reply reply;
  const Route* deferred = nullptr;
};

/// Answers one request: its route's handler, a 301 to the canonical path, a 400 or a 404; a
/// deferred route is returned for the caller to run.
Dispatched dispatch(const Request& request, const RouteTable& routes);

// No handler reads a request body: this body type counts nothing, stores nothing and lets the
// parser step over any body, sized or chunked, so the next request on the connection is found.
struct DiscardBody {
  struct value_type {};

  struct reader {
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>& /*header*/, value_type& /*body*/) {}
    void init(const boost::optional<std::uint64_t>& /*length*/, boost::beast::error_code& ec) {
      ec = {};
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      ec = {};
      return boost::asio::buffer_size(buffers);
    }
    void finish(boost::beast::error_code& ec) { ec = {}; }
  };
};

using ParsedRequest = boost::beast::http::request<DiscardBody>;
using RequestParser = boost::beast::http::request_parser<DiscardBody>;

/// How serving a connection ended.
enum class ConnectionEnd {
  peerGone,  // the client closed or the stream failed: nothing more can be sent
  closing,   // our last reply said the connection closes: drain what the client still sends
};

/// A parser with this server's limits: 64 KiB of header, any body size (bodies are discarded).
void applyLimits(RequestParser& parser);

/// Whether the client waits for "100 Continue" before it sends the body.
bool expectsContinue(const RequestParser& parser);

/// The reply to a request that could not be read, when the fault is the client's (400 or 431).
std::optional<Reply> replyToReadError(const boost::beast::error_code& readError);

/// Fills in what every reply carries: Date, Content-Length, and keep-alive as both sides allow.
void finishReply(Reply& reply, const ParsedRequest& request);

// The read buffer an idle connection may keep; the usual request fits in it.
constexpr std::size_t kKeptBufferSize = 4096;

/// One connection, served without a thread of its own: requests are read, answered in order
/// through the route table and written back, until the client leaves or a reply closes the
/// connection; then `done` gets the stream and how it ended. A deferred handler answers when it
/// is done, while the loop serves other connections.
template <class Stream>
class HttpConnection : public std::enable_shared_from_this<HttpConnection<Stream>> {
 public:
  using Done = std::function<void(Stream&, ConnectionEnd)>;

  HttpConnection(Stream stream, std::shared_ptr<const RouteTable> routes, Done done)
      : stream_(std::move(stream)), routes_(std::move(routes)), done_(std::move(done)) {}

  void start() { readHeader(); }

 private:
  void readHeader() {
    parser_.emplace();
    applyLimits(*parser_);
    boost::beast::http::async_read_header(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](boost::beast::error_code ec, std::size_t) {
          self->onHeader(ec);
        });
  }

  void onHeader(boost::beast::error_code ec) {
    if (ec) return refuse(ec);
    if (parser_->is_done()) return onRequest({});  // no body: skip a read that would finish at once
    if (!expectsContinue(*parser_)) return readBody();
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
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](boost::beast::error_code ec, std::size_t) {
          self->onRequest(ec);
        });
  }

  void onRequest(boost::beast::error_code ec) {
    if (ec) return refuse(ec);
    const Request& request = parser_->get();
    Dispatched outcome = dispatch(request, *routes_);
    if (!outcome.deferred) return send(std::move(outcome.reply));
    outcome.deferred->deferred(request, stream_.get_executor(), [self = this->shared_from_this()] {
      boost::asio::dispatch(self->stream_.get_executor(), [self] {
        self->send(Reply{boost::beast::http::status::ok, 11});
      });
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
    finishReply(reply_, parser_->get());
    serializer_.emplace(reply_);
    auto onSent = [self = this->shared_from_this()](boost::beast::error_code ec, std::size_t) {
      self->onSent(ec);
    };
    if (parser_->get().method() == http::verb::head) {
      http::async_write_header(stream_, *serializer_, std::move(onSent));
    } else {
      http::async_write(stream_, *serializer_, std::move(onSent));
    }
  }

  void onSent(boost::beast::error_code ec) {
    if (ec) return end(ConnectionEnd::peerGone);
    if (!reply_.keep_alive()) return end(ConnectionEnd::closing);
    serializer_.reset();
    reply_ = {};
    // An idle keep-alive connection should cost little: a read buffer grown by a large header
    // is given back once it holds no pipelined request.
    if (buffer_.size() == 0 && buffer_.capacity() > kKeptBufferSize) buffer_.shrink_to_fit();
    readHeader();
  }

  void end(ConnectionEnd how) { done_(stream_, how); }

  Stream stream_;
  std::shared_ptr<const RouteTable> routes_;
  Done done_;
  boost::beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  Reply reply_;
  std::optional<boost::beast::http::response_serializer<boost::beast::http::string_body>>
      serializer_;
};
