#include "http_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include "http_connection.h"

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::beast::error_code;

namespace {

// How long a closing connection keeps reading what the client still sends, so that the kernel
// does not answer it with a reset that could destroy our last reply before it is read.
constexpr auto kLingerTime = std::chrono::seconds(2);

// Half-closes, then reads and drops what the client still sends until it closes or time is up.
class LingeringClose : public std::enable_shared_from_this<LingeringClose> {
 public:
  explicit LingeringClose(tcp::socket socket)
      : socket_(std::move(socket)), timer_(socket_.get_executor()) {}

  void start() {
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return;
    timer_.expires_after(kLingerTime);
    timer_.async_wait([self = shared_from_this()](error_code) {
      error_code ignored;
      self->socket_.close(ignored);
    });
    drain();
  }

 private:
  void drain() {
    socket_.async_read_some(net::buffer(sink_),
                            [self = shared_from_this()](error_code ec, std::size_t) {
                              if (ec) return void(self->timer_.cancel());
                              self->drain();
                            });
  }

  tcp::socket socket_;
  net::steady_timer timer_;
  char sink_[4096];
};

void connectionDone(tcp::socket& socket, ConnectionEnd how) {
  if (how == ConnectionEnd::closing) std::make_shared<LingeringClose>(std::move(socket))->start();
}

bool isPassingAcceptError(const error_code& ec) {
  return ec == net::error::connection_aborted || ec == net::error::interrupted ||
         ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
         ec == net::error::no_memory || ec == std::errc::too_many_files_open_in_system;
}

}  // namespace

HttpServer::HttpServer(std::shared_ptr<const RouteTable> routes)
    : routes_(std::move(routes)), acceptor_(io_), retryTimer_(io_) {}

Result<std::unique_ptr<HttpServer>> HttpServer::listen(std::string_view host, std::string_view port,
                                                       std::shared_ptr<const RouteTable> routes) {
  std::unique_ptr<HttpServer> server{new HttpServer(std::move(routes))};
  error_code ec;
  tcp::resolver resolver{server->io_};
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

void HttpServer::accept() {
  // Each connection gets a strand: its handlers never run at once, on whichever thread.
  acceptor_.async_accept(net::make_strand(io_), [this](error_code ec, tcp::socket socket) {
    if (!ec) {
      std::make_shared<HttpConnection<tcp::socket>>(std::move(socket), routes_, connectionDone)
          ->start();
      return accept();
    }
    if (!isPassingAcceptError(ec)) return;  // the listener is gone: serving ends
    // Out of descriptors or memory: give closing connections a moment instead of spinning.
    retryTimer_.expires_after(std::chrono::milliseconds(10));
    retryTimer_.async_wait([this](error_code) { accept(); });
  });
}

void HttpServer::serve() {
  accept();
  // One event loop thread per core; handlers that wait run on threads of their own.
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> helpers;
  for (unsigned i = 1; i < threads; ++i) helpers.emplace_back([this] { io_.run(); });
  io_.run();
  for (auto& helper : helpers) helper.join();
}

void HttpServer::stop() { io_.stop(); }
