#include "http_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <ctime>
#include <system_error>
#include <thread>

#include "request_path.h"

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using boost::beast::error_code;

namespace {

// Larger headers are refused with 431, as most mature servers do somewhere between 8 and 64 KiB.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

// How long a closing connection keeps reading what the client still sends, so that the kernel
// does not answer it with a reset that could destroy our last reply before it is read.
constexpr auto kLingerTime = std::chrono::seconds(2);

// No handler reads a request body: this body type counts nothing, stores nothing and lets the
// parser step over any body, sized or chunked, so the next request on the connection is found.
struct DiscardBody {
  struct value_type {};

  struct reader {
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>& /*header*/, value_type& /*body*/) {}
    void init(const boost::optional<std::uint64_t>& /*length*/, error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      ec = {};
      return net::buffer_size(buffers);
    }
    void finish(error_code& ec) { ec = {}; }
  };
};

// The Date header changes once a second; each thread formats it at most that often.
std::string_view httpDate() {
  thread_local std::time_t formattedSecond = -1;
  thread_local char text[64];
  thread_local std::size_t length = 0;
  std::time_t now = std::time(nullptr);
  if (now != formattedSecond) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    formattedSecond = now;
  }
  return {text, length};
}

Reply plainText(http::status status, std::string_view body) {
  Reply reply{status, 11};
  reply.set(http::field::content_type, "text/plain; charset=utf-8");
  reply.set("X-Content-Type-Options", "nosniff");
  reply.body() = body;
  return reply;
}

Reply badRequest(std::string_view why) {
  Reply reply = plainText(http::status::bad_request, why);
  reply.keep_alive(false);
  return reply;
}

void send(tcp::socket& socket, Reply& reply, bool headOnly, error_code& ec) {
  reply.set(http::field::date, httpDate());
  reply.prepare_payload();
  http::response_serializer<http::string_body> serializer{reply};
  if (headOnly) {
    http::write_header(socket, serializer, ec);
  } else {
    http::write(socket, serializer, ec);
  }
}

// Half-closes, then reads and drops what the client still sends until it closes or time is up.
void lingeringClose(tcp::socket& socket) {
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return;
  const auto deadline = std::chrono::steady_clock::now() + kLingerTime;
  char sink[16 * 1024];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd readable{.fd = socket.native_handle(), .events = POLLIN, .revents = 0};
    if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) return;
    if (::recv(socket.native_handle(), sink, sizeof sink, 0) <= 0) return;
  }
}

// A request that cannot be read is answered only when the fault is the client's.
void answerReadError(tcp::socket& socket, const error_code& readError) {
  static const auto& httpErrors = error_code(http::error::end_of_stream).category();
  if (readError.category() != httpErrors || readError == http::error::end_of_stream ||
      readError == http::error::partial_message) {
    return;  // the client went away or the socket failed: nobody to answer
  }
  Reply reply = readError == http::error::header_limit
                    ? plainText(http::status::request_header_fields_too_large,
                                "431 Request Header Fields Too Large")
                    : badRequest("400 Bad Request");
  reply.keep_alive(false);
  error_code ec;
  send(socket, reply, false, ec);
  if (!ec) lingeringClose(socket);
}

bool expectsContinue(const http::request<DiscardBody>& request) {
  return request.version() >= 11 &&
         boost::beast::iequals(request[http::field::expect], "100-continue");
}

void serveConnection(tcp::socket socket, const RouteTable& routes) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<DiscardBody> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // bodies are discarded, so their size costs no memory
    error_code ec;
    http::read_header(socket, buffer, parser, ec);
    if (!ec && !parser.is_done() && expectsContinue(parser.get())) {
      net::write(socket, net::buffer("HTTP/1.1 100 Continue\r\n\r\n", 25), ec);
    }
    if (!ec) http::read(socket, buffer, parser, ec);
    if (ec) return answerReadError(socket, ec);

    const auto& request = parser.get();
    Reply reply = dispatch(request, routes);
    bool keepAlive = request.keep_alive() && reply.keep_alive();
    reply.keep_alive(keepAlive);
    if (keepAlive && request.version() < 11) reply.set(http::field::connection, "keep-alive");
    send(socket, reply, request.method() == http::verb::head, ec);
    if (ec) return;
    if (!keepAlive) return lingeringClose(socket);
  }
}

bool isPassingAcceptError(const error_code& ec) {
  return ec == net::error::connection_aborted || ec == net::error::interrupted ||
         ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
         ec == net::error::no_memory || ec == std::errc::too_many_files_open_in_system;
}

}  // namespace

Reply dispatch(const Request& request, const RouteTable& routes) {
  if (request.version() >= 11 && request.count(http::field::host) == 0) {
    return badRequest("400 Bad Request: missing required Host header");
  }
  auto target = parseRequestTarget(request.target());
  if (!target) return badRequest("400 Bad Request");

  std::string canonical = cleanPath(target->path);
  if (canonical != target->path) {
    Reply reply{http::status::moved_permanently, 11};
    std::string location = encodePath(canonical);
    if (!target->query.empty()) location.append("?").append(target->query);
    reply.set(http::field::location, location);
    return reply;
  }
  if (const Handler* handler = routes.find(canonical)) {
    Reply reply{http::status::ok, 11};
    (*handler)(reply, request);
    return reply;
  }
  return plainText(http::status::not_found, "404 page not found\n");
}

HttpServer::HttpServer(std::shared_ptr<const RouteTable> routes)
    : io_(std::make_shared<net::io_context>()), routes_(std::move(routes)), acceptor_(*io_) {}

Result<std::unique_ptr<HttpServer>> HttpServer::listen(std::string_view host, std::string_view port,
                                                       std::shared_ptr<const RouteTable> routes) {
  std::unique_ptr<HttpServer> server{new HttpServer(std::move(routes))};
  error_code ec;
  tcp::resolver resolver{*server->io_};
  auto endpoints = resolver.resolve(host, port, tcp::resolver::passive, ec);
  if (ec) return fail(ec.message());
  if (endpoints.empty()) return fail("no address for " + std::string(host));
  tcp::endpoint endpoint = endpoints.begin()->endpoint();
  for (const auto& entry : endpoints) {
    if (entry.endpoint().address().is_v4()) {
      endpoint = entry.endpoint();
      break;
    }
  }
  auto& acceptor = server->acceptor_;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec.message());
  return server;
}

std::uint16_t HttpServer::port() const {
  error_code ec;
  return acceptor_.local_endpoint(ec).port();
}

void HttpServer::serve() {
  for (;;) {
    error_code ec;
    tcp::socket socket = acceptor_.accept(ec);
    if (stopping_) return;
    if (ec) {
      if (!isPassingAcceptError(ec)) return;
      // Out of descriptors or memory: give closing connections a moment instead of spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    try {
      // The thread holds the io_context and routes it uses, so it may outlive the server.
      std::thread([socket = std::move(socket), io = io_, routes = routes_]() mutable {
        serveConnection(std::move(socket), *routes);
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: the connection is closed unanswered and serving goes on.
    }
  }
}

void HttpServer::stop() {
  stopping_ = true;
  // Shutting the listening socket down wakes a thread blocked in accept().
  ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
}
