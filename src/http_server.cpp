#include "http_server.h"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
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

// The address to listen on: "localhost" is the loopback address without asking the resolver (a
// machine or container may have no /etc/hosts); another name resolves, IPv4 first.
Result<tcp::endpoint> listenEndpoint(net::io_context& loop, std::string_view host,
                                     std::string_view port) {
  error_code ec;
  tcp::resolver resolver{loop};
  if (host == "localhost") host = "127.0.0.1";
  auto endpoints = resolver.resolve(host, port, tcp::resolver::passive, ec);
  if (ec) return fail(ec.message());
  if (endpoints.empty()) return fail("no address for " + std::string(host));
  for (const auto& entry : endpoints) {
    if (entry.endpoint().address().is_v4()) return entry.endpoint();
  }
  return endpoints.begin()->endpoint();
}

}  // namespace

HttpServer::HttpServer(std::shared_ptr<const RouteTable> routes)
    : loops_(makeLoops()),
      routes_(std::move(routes)),
      acceptor_(*loops_.front()),
      retryTimer_(*loops_.front()) {}

std::vector<std::unique_ptr<net::io_context>> HttpServer::makeLoops() {
  // One loop per core, each run by one thread: a connection stays on its loop, so its handlers
  // never race and no thread wakes another to run them.
  std::vector<std::unique_ptr<net::io_context>> loops;
  unsigned count = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < count; ++i) loops.push_back(std::make_unique<net::io_context>(1));
  return loops;
}

Result<std::unique_ptr<HttpServer>> HttpServer::listen(std::string_view host, std::string_view port,
                                                       std::shared_ptr<const RouteTable> routes) {
  std::unique_ptr<HttpServer> server{new HttpServer(std::move(routes))};
  auto endpoint = listenEndpoint(*server->loops_.front(), host, port);
  if (!endpoint) return tl::unexpected(endpoint.error());
  error_code ec;
  auto& acceptor = server->acceptor_;
  acceptor.open(endpoint->protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(*endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec.message());
  return server;
}

std::uint16_t HttpServer::port() const {
  error_code ec;
  return acceptor_.local_endpoint(ec).port();
}

void HttpServer::accept() {
  net::io_context& loop = *loops_[nextLoop_++ % loops_.size()];
  acceptor_.async_accept(loop, [this](error_code ec, tcp::socket socket) {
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
  // The other loops have no work until connections arrive; the guards keep them running.
  std::vector<std::thread> helpers;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  for (std::size_t i = 1; i < loops_.size(); ++i) {
    guards.push_back(net::make_work_guard(*loops_[i]));
    helpers.emplace_back([loop = loops_[i].get()] { loop->run(); });
  }
  loops_.front()->run();
  guards.clear();
  for (std::size_t i = 1; i < loops_.size(); ++i) loops_[i]->stop();
  for (auto& helper : helpers) helper.join();
}

void HttpServer::stop() {
  for (auto& loop : loops_) loop->stop();
}
