#include "http_server.h"

#include <algorithm>
#include <sys/socket.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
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

// How often a stopping server looks whether its last connection has ended.
constexpr auto kShutdownPoll = std::chrono::milliseconds(10);

// How long a stopping server waits for the first request on a connection accepted just before.
constexpr auto kFirstRequestWait = std::chrono::seconds(1);

// Closes a loop's idle connections; `unused`: those that have had no request yet as well.
void closeIdle(LoopConnections& connections, bool unused) {
  std::vector<IdleConnection*> idle(connections.idle.begin(), connections.idle.end());
  for (IdleConnection* connection : idle) connection->closeIdle(unused);
}

// Half-closes, then reads and drops what the client still sends until it closes or time is up.
// Counted among its loop's connections: a stopping server waits for it, as a reset sent when
// the process ends could destroy the reply before the client has read it.
class LingeringClose : public std::enable_shared_from_this<LingeringClose> {
 public:
  LingeringClose(tcp::socket socket, std::shared_ptr<LoopConnections> loop)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), loop_(std::move(loop)) {
    ++loop_->open;
  }
  LingeringClose(const LingeringClose&) = delete;
  LingeringClose& operator=(const LingeringClose&) = delete;
  ~LingeringClose() { --loop_->open; }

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
  std::shared_ptr<LoopConnections> loop_;
  char sink_[4096];
};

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

std::int64_t ticks(std::chrono::steady_clock::time_point when) {
  return when.time_since_epoch().count();
}

}  // namespace

struct HttpServer::Loop {
  net::io_context context{1};
  std::shared_ptr<LoopConnections> connections = std::make_shared<LoopConnections>();
  net::steady_timer turnTimer{context};
  std::atomic<std::int64_t> lastTurn{0};  // steady clock ticks
};

HttpServer::HttpServer(std::shared_ptr<const RouteTable> routes)
    : loops_(makeLoops()),
      routes_(std::move(routes)),
      acceptor_(loops_.front()->context),
      retryTimer_(loops_.front()->context),
      shutdownTimer_(loops_.front()->context),
      watchTimer_(loops_.front()->context) {}

HttpServer::~HttpServer() = default;

std::vector<std::unique_ptr<HttpServer::Loop>> HttpServer::makeLoops() {
  // One loop per core, each run by one thread: a connection stays on its loop, so its handlers
  // never race and no thread wakes another to run them.
  std::vector<std::unique_ptr<Loop>> loops;
  unsigned count = std::max(1u, std::thread::hardware_concurrency());
  loops.reserve(count);
  for (unsigned i = 0; i < count; ++i) loops.push_back(std::make_unique<Loop>());
  return loops;
}

Result<std::unique_ptr<HttpServer>> HttpServer::listen(std::string_view host, std::string_view port,
                                                       std::shared_ptr<const RouteTable> routes) {
  std::unique_ptr<HttpServer> server{new HttpServer(std::move(routes))};
  auto endpoint = listenEndpoint(server->loops_.front()->context, host, port);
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

Result<std::unique_ptr<HttpServer>> HttpServer::adopt(int listener,
                                                      std::shared_ptr<const RouteTable> routes) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail(std::error_code(errno, std::generic_category()).message());
  }
  if (address.ss_family != AF_INET && address.ss_family != AF_INET6) {
    return fail("the socket handed over is not an IP socket");
  }
  std::unique_ptr<HttpServer> server{new HttpServer(std::move(routes))};
  error_code ec;
  server->acceptor_.assign(address.ss_family == AF_INET ? tcp::v4() : tcp::v6(), listener, ec);
  if (ec) return fail(ec.message());
  return server;
}

std::uint16_t HttpServer::port() const {
  error_code ec;
  return acceptor_.local_endpoint(ec).port();
}

void HttpServer::accept() {
  Loop& loop = *loops_[nextLoop_++ % loops_.size()];
  acceptor_.async_accept(loop.context, [this, &loop](error_code ec, tcp::socket socket) {
    if (!ec) {
      // Made on its own loop, which alone touches what the loop's connections share.
      net::post(loop.context, [routes = routes_, connections = loop.connections,
                               socket = std::move(socket)]() mutable {
        auto done = [connections](tcp::socket& closing, ConnectionEnd how) {
          if (how != ConnectionEnd::closing) return;
          std::make_shared<LingeringClose>(std::move(closing), connections)->start();
        };
        std::make_shared<HttpConnection<tcp::socket>>(std::move(socket), std::move(routes),
                                                      std::move(done), connections)
            ->start();
      });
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
    guards.push_back(net::make_work_guard(loops_[i]->context));
    helpers.emplace_back([loop = &loops_[i]->context] { loop->run(); });
  }
  loops_.front()->context.run();
  guards.clear();
  for (std::size_t i = 1; i < loops_.size(); ++i) loops_[i]->context.stop();
  for (auto& helper : helpers) helper.join();
}

void HttpServer::stop() {
  for (auto& loop : loops_) loop->context.stop();
}

void HttpServer::shutdown() {
  net::post(loops_.front()->context, [this] {
    if (shuttingDown_) return;
    shuttingDown_ = true;
    error_code ignored;
    acceptor_.close(ignored);
    retryTimer_.cancel();
    // A connection accepted just before was posted to its loop before this is.
    loopsToClose_ = loops_.size();
    for (auto& loop : loops_) {
      net::post(loop->context, [this, connections = loop->connections] {
        connections->stopping = true;
        closeIdle(*connections, false);
        --loopsToClose_;
      });
    }
    awaitLastConnection(std::chrono::steady_clock::now() + kFirstRequestWait);
  });
}

void HttpServer::awaitLastConnection(std::chrono::steady_clock::time_point closeUnused) {
  std::size_t open = 0;
  for (auto& loop : loops_) open += loop->connections->open;
  // A call whose caller hung up has no connection left but still has a line to print.
  if (loopsToClose_ == 0 && open == 0 && callsInFlight() == 0) return stop();
  if (std::chrono::steady_clock::now() >= closeUnused) {
    closeUnused = std::chrono::steady_clock::time_point::max();
    for (auto& loop : loops_) {
      net::post(loop->context,
                [connections = loop->connections] { closeIdle(*connections, true); });
    }
  }
  shutdownTimer_.expires_after(kShutdownPoll);
  shutdownTimer_.async_wait([this, closeUnused](error_code) { awaitLastConnection(closeUnused); });
}

std::size_t HttpServer::callsInFlight() const {
  std::size_t calls = 0;
  for (const auto& loop : loops_) calls += loop->connections->calls;
  return calls;
}

void HttpServer::watchLoops(std::chrono::milliseconds period, std::function<void()> alive) {
  alive_ = std::move(alive);
  for (auto& loop : loops_) {
    loop->lastTurn = ticks(std::chrono::steady_clock::now());
    net::post(loop->context, [this, loop = loop.get(), period] { markTurns(*loop, period); });
  }
  checkTurns(period);
}

// Each loop marks the time it last ran this; a stuck loop stops marking it.
void HttpServer::markTurns(Loop& loop, std::chrono::milliseconds period) {
  loop.lastTurn = ticks(std::chrono::steady_clock::now());
  loop.turnTimer.expires_after(period);
  loop.turnTimer.async_wait([this, &loop, period](error_code ec) {
    if (!ec) markTurns(loop, period);
  });
}

void HttpServer::checkTurns(std::chrono::milliseconds period) {
  watchTimer_.expires_after(period);
  watchTimer_.async_wait([this, period](error_code ec) {
    if (ec) return;
    std::int64_t now = ticks(std::chrono::steady_clock::now());
    std::int64_t limit = std::chrono::steady_clock::duration(2 * period).count();
    if (std::all_of(loops_.begin(), loops_.end(),
                    [&](const auto& loop) { return now - loop->lastTurn < limit; })) {
      alive_();
    }
    checkTurns(period);
  });
}
