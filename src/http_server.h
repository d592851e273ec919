// A plain HTTP/1.1 server on event loops, one per core: it accepts connections, hands each to a
// loop in turn and serves it there (see http_connection.h) through a route table. It stops in
// order (drain()): no new connections, the requests already read answered, then serve() returns.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "result.h"
#include "route_table.h"

/// The event loops the server runs: one for each processor this process may run on.
unsigned eventLoopCount();

class HttpServer {
 public:
  /// Binds and listens on host:port (IPv4 preferred when the name has several addresses);
  /// port "0" takes a free one.
  static Result<std::unique_ptr<HttpServer>> listen(std::string_view host, std::string_view port,
                                                    std::shared_ptr<const RouteTable> routes);

  /// Serves a socket that already listens, such as one handed over by a service manager.
  static Result<std::unique_ptr<HttpServer>> adopt(int listener,
                                                   std::shared_ptr<const RouteTable> routes);

  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;

  /// Serves until drain() has run its course or stopNow(). Should the listener fail, serving
  /// goes on as after drain().
  void serve();

  /// From any thread: an orderly stop. The listener is closed: a socket shared with a service
  /// manager keeps its queue for the next process, while from a socket of the server's own the
  /// connections whose handshake is done are taken first, and served.
  /// On each loop, connections waiting for a request close, those with a request on its way (or
  /// none yet, new ones) get a second to send it, and the requests read are answered, the last
  /// reply on each connection saying that it closes.
  /// serve() returns when the last connection has ended and the last call has printed its line:
  /// whatever holds the server up keeps a ServingHold, and the last one let go calls
  /// stopNow().
  void drain();

  /// From any thread: makes serve() return soon; connections still open are dropped with the
  /// server.
  void stopNow();

  /// Requests read and not yet answered, on all loops; from any thread.
  std::size_t callsInFlight() const;

  /// Calls `alive` every `period` on the first loop while every loop has run a handler within
  /// the last two periods, which shows none is stuck. Call before serve().
  void watchLoops(std::chrono::milliseconds period, std::function<void()> alive);

 private:
  struct Loop;

  // Where accepting is; used on the first loop only.
  enum class Accepting : std::uint8_t {
    underWay,   // an accept, or the pause before the next try, is under way
    stopAsked,  // drain() came meanwhile: when it ends, the listener closes
    failed,     // the listener failed: nothing is under way
    closed,
  };

  explicit HttpServer(std::shared_ptr<const RouteTable> routes);
  static std::vector<std::unique_ptr<Loop>> makeLoops();
  Loop& nextLoop();
  void serveOn(Loop& loop, boost::asio::ip::tcp::socket socket);
  void accept();
  // Connections in a queue closed with its listener are reset, though their callers have
  // connected: they are taken first.
  void takeQueuedConnections();
  // Accepts what waits in the queue, up to `most`; how many it took.
  std::size_t acceptWaiting(std::size_t most);
  void closeListener();
  void markTurns(Loop& loop, std::chrono::milliseconds period);
  void checkTurns(std::chrono::milliseconds period);

  bool destroying_ = false;  // outlives the loops
  std::vector<std::unique_ptr<Loop>> loops_;
  std::size_t nextLoop_ = 0;
  std::shared_ptr<const RouteTable> routes_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retryTimer_;
  boost::asio::steady_timer watchTimer_;
  std::function<void()> alive_;
  Accepting accepting_ = Accepting::underWay;
  bool ownListener_ = false;  // bound here, not handed over: its queue ends with it
};
