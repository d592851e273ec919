#include "http_server.h"

#include <fmt/core.h>
#include <linux/filter.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "http_connection.h"

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::beast::error_code;

namespace {

// How many connections a stopping server takes from the queue of its own socket before it stops
// new handshakes: the most a listen queue holds (SOMAXCONN).
constexpr std::size_t kMostTakenWhileOpen = 4096;

// How long a stopping server waits for the rest of a request that has begun to arrive, or for
// the first request on a connection accepted just before the stop.
constexpr auto kRequestWait = std::chrono::seconds(1);

using Connections = LoopConnections<tcp::socket>;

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

// Drops each segment that opens a TCP handshake (SYN without ACK) before the listener sees it,
// while those of handshakes under way pass: from then on its queue only shrinks. A caller whose
// opening is dropped sends it again a second later, and finds the port closed, or served by the
// next process. Classic BPF over the TCP header, whose 14th byte holds the flags.
void stopNewHandshakes(int listener) {
  constexpr std::uint32_t kSyn = 0x02;
  constexpr std::uint32_t kAck = 0x10;
  std::array<sock_filter, 5> code{{
      {BPF_LD | BPF_B | BPF_ABS, 0, 0, 13},
      {BPF_ALU | BPF_AND | BPF_K, 0, 0, kSyn | kAck},
      {BPF_JMP | BPF_JEQ | BPF_K, 0, 1, kSyn},
      {BPF_RET | BPF_K, 0, 0, 0},           // dropped
      {BPF_RET | BPF_K, 0, 0, 0xFFFFFFFF},  // kept whole
  }};
  sock_fprog program{.len = static_cast<unsigned short>(code.size()), .filter = code.data()};
  // Should the filter be refused, handshakes that end during the stop meet the close.
  (void)::setsockopt(listener, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program);
}

std::int64_t ticks(std::chrono::steady_clock::time_point when) {
  return when.time_since_epoch().count();
}

}  // namespace

struct HttpServer::Loop {
  net::io_context context{1};
  std::shared_ptr<Connections> connections = std::make_shared<Connections>();
  net::steady_timer stopDeadline{context};
  net::steady_timer turnTimer{context};
  std::atomic<std::int64_t> lastTurn{0};  // steady clock ticks
};

HttpServer::HttpServer(std::shared_ptr<const RouteTable> routes)
    : loops_(makeLoops()),
      routes_(std::move(routes)),
      acceptor_(loops_.front()->context),
      retryTimer_(loops_.front()->context),
      watchTimer_(loops_.front()->context) {
  // All that holds up a stopping server holds this: the last one let go ends serving. Each loop
  // keeps a copy for its connections to take until its own stop step lets go of it.
  ServingHold hold([this] {
    if (!destroying_) stopNow();
  });
  for (auto& loop : loops_) loop->connections->hold = hold;
}

HttpServer::~HttpServer() {
  // What the loops still hold goes with them, and must not stop them on the way.
  destroying_ = true;
}

// The processors this process may run on (taskset, systemd's CPUAffinity=, a container's cpuset),
// which may be fewer than the machine has.
unsigned eventLoopCount() {
  // Tests and benchmarks that count connections run as many loops as a large machine has,
  // whatever this one has: behaviour must not hang on the number of processors.
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read before any thread starts
  if (const char* loops = std::getenv("HELLO_MODEL_EVENT_LOOPS")) {
    unsigned count = 0;
    auto [end, error] = std::from_chars(loops, loops + std::strlen(loops), count);
    if (error == std::errc{} && *end == '\0' && count > 0 && count <= 1024) return count;
  }
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&allowed));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

std::vector<std::unique_ptr<HttpServer::Loop>> HttpServer::makeLoops() {
  // One loop per core, each run by one thread: a connection stays on its loop, so its handlers
  // never race and no thread wakes another to run them.
  std::vector<std::unique_ptr<Loop>> loops;
  unsigned count = eventLoopCount();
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
  server->ownListener_ = true;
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
    return fail(fmt::format("descriptor {} is not an IP socket", listener));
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

HttpServer::Loop& HttpServer::nextLoop() { return *loops_[nextLoop_++ % loops_.size()]; }

void HttpServer::serveOn(Loop& loop, tcp::socket socket) {
  // Made on its own loop, which alone touches what the loop's connections share. A stop step
  // posted after this one finds it there.
  net::post(loop.context, [routes = routes_, connections = loop.connections,
                           socket = std::move(socket)]() mutable {
    std::make_shared<HttpConnection<tcp::socket>>(std::move(socket), std::move(routes),
                                                  std::move(connections))
        ->start();
  });
}

void HttpServer::accept() {
  if (accepting_ == Accepting::stopAsked) return closeListener();
  accepting_ = Accepting::underWay;
  Loop& loop = nextLoop();
  acceptor_.async_accept(loop.context, [this, &loop](error_code ec, tcp::socket socket) {
    if (!ec) {
      serveOn(loop, std::move(socket));
      return accept();
    }
    if (accepting_ == Accepting::stopAsked) return closeListener();
    if (ec == net::error::operation_aborted) return;
    if (!isPassingAcceptError(ec)) {  // the listener is gone
      accepting_ = Accepting::failed;
      return drain();
    }
    // Out of descriptors or memory: give closing connections a moment instead of spinning.
    retryTimer_.expires_after(std::chrono::milliseconds(10));
    retryTimer_.async_wait([this](error_code) { accept(); });
  });
}

void HttpServer::serve() {
  accept();
  // The loops may run out of work while a stop waits for another loop; the guards keep them
  // running until stopNow().
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  guards.reserve(loops_.size());
  for (auto& loop : loops_) guards.push_back(net::make_work_guard(loop->context));
  std::vector<std::thread> helpers;
  for (std::size_t i = 1; i < loops_.size(); ++i) {
    helpers.emplace_back([loop = &loops_[i]->context] { loop->run(); });
  }
  loops_.front()->context.run();
  stopNow();
  for (auto& helper : helpers) helper.join();
}

void HttpServer::stopNow() {
  for (auto& loop : loops_) loop->context.stop();
}

void HttpServer::drain() {
  net::post(loops_.front()->context, [this] {
    switch (accepting_) {
      case Accepting::underWay: {
        // The accept, or the pause before the next one, ends at once and closes the listener.
        accepting_ = Accepting::stopAsked;
        error_code ignored;
        acceptor_.cancel(ignored);
        retryTimer_.cancel();
        return;
      }
      case Accepting::failed:
        return closeListener();
      case Accepting::stopAsked:
      case Accepting::closed:
        return;
    }
  });
}

std::size_t HttpServer::acceptWaiting(std::size_t most) {
  error_code ec;
  acceptor_.non_blocking(true, ec);
  std::size_t taken = 0;
  while (taken < most &&
         (!ec || ec == net::error::connection_aborted || ec == net::error::interrupted)) {
    Loop& loop = nextLoop();
    tcp::socket socket{loop.context};
    acceptor_.accept(socket, ec);
    if (!ec) {
      serveOn(loop, std::move(socket));
      ++taken;
    }
  }
  // The queue is empty (would_block), or descriptors ran out: what is left is reset at the close.
  return taken;
}

void HttpServer::takeQueuedConnections() {
  // What waits, and what comes meanwhile, is taken as a listener that serves would take it, up
  // to a queue's worth so that a flood cannot hold the stop up. Then new handshakes are stopped
  // and what is left is taken: the handshakes under way complete, and nothing joins the queue.
  acceptWaiting(kMostTakenWhileOpen);
  stopNewHandshakes(acceptor_.native_handle());
  acceptWaiting(std::numeric_limits<std::size_t>::max());
}

void HttpServer::closeListener() {
  accepting_ = Accepting::closed;
  if (ownListener_) takeQueuedConnections();
  error_code ignored;
  acceptor_.close(ignored);
  for (auto& loop : loops_) {
    net::post(loop->context, [connections = loop->connections, &deadline = loop->stopDeadline] {
      auto closeWaiting = [connections] {
        std::vector<HttpConnection<tcp::socket>*> all(connections->all.begin(),
                                                      connections->all.end());
        for (auto* connection : all) connection->closeIfWaiting();
      };
      connections->stage = LoopStage::stopping;
      closeWaiting();
      deadline.expires_after(kRequestWait);
      deadline.async_wait([connections, closeWaiting](error_code) {
        connections->stage = LoopStage::deadlinePassed;
        closeWaiting();
      });
      connections->hold.letGo();
    });
  }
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
