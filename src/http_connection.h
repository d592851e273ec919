// Serving one HTTP/1.1 connection: requests are read, answered through the route table and
// written back in order. Generic over the stream so tests and fuzzers can drive it in memory.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdint>
#include <optional>

#include "route_table.h"

/// Answers one request: its route's handler, a 301 to the canonical path, a 400 or a 404.
Reply dispatch(const Request& request, const RouteTable& routes);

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

template <class Stream>
bool sendReply(Stream& stream, Reply& reply, bool headOnly) {
  namespace http = boost::beast::http;
  http::response_serializer<http::string_body> serializer{reply};
  boost::beast::error_code ec;
  if (headOnly) {
    http::write_header(stream, serializer, ec);
  } else {
    http::write(stream, serializer, ec);
  }
  return !ec;
}

/// Serves requests until the client leaves or a reply closes the connection.
template <class Stream>
ConnectionEnd serveConnection(Stream& stream, const RouteTable& routes) {
  namespace http = boost::beast::http;
  boost::beast::flat_buffer buffer;
  for (;;) {
    RequestParser parser;
    applyLimits(parser);
    boost::beast::error_code ec;
    http::read_header(stream, buffer, parser, ec);
    if (!ec && !parser.is_done() && expectsContinue(parser)) {
      boost::asio::write(stream, boost::asio::buffer("HTTP/1.1 100 Continue\r\n\r\n", 25), ec);
    }
    if (!ec) http::read(stream, buffer, parser, ec);
    if (ec) {
      std::optional<Reply> refusal = replyToReadError(ec);
      if (!refusal) return ConnectionEnd::peerGone;
      finishReply(*refusal, parser.get());
      return sendReply(stream, *refusal, false) ? ConnectionEnd::closing : ConnectionEnd::peerGone;
    }

    const ParsedRequest& request = parser.get();
    Reply reply = dispatch(request, routes);
    finishReply(reply, request);
    if (!sendReply(stream, reply, request.method() == http::verb::head)) {
      return ConnectionEnd::peerGone;
    }
    if (!reply.keep_alive()) return ConnectionEnd::closing;
  }
}
