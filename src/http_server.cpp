#include "http_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <system_error>
#include <thread>

#include "http_connection.h"

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::beast::error_code;

namespace {

// How long a closing connection keeps reading what the client still sends, so that the kernel
// does not answer it with a reset that could destroy our last reply before it is read.
constexpr auto kLingerTime = std::chrono::seconds(2);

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

bool isPassingAcceptError(const error_code& ec) {
  return ec == net::error::connection_aborted || ec == net::error::interrupted ||
         ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
         ec == net::error::no_memory || ec == std::errc::too_many_files_open_in_system;
}

}  // namespace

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
      // Captures are destroyed last to first: the socket must go before its io_context.
      std::thread([io = io_, routes = routes_, socket = std::move(socket)]() mutable {
        if (serveConnection(socket, *routes) == ConnectionEnd::closing) lingeringClose(socket);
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
