// Each event loop's side of the upstream client: it takes the loop's calls to the pool, carries
// calls on the connections it owns, opens the connections the pool asks of it, and closes those
// left idle. Calls cost no thread: every connection is driven by its loop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "http_exchange.h"
#include "result.h"
#include "upstream_call.h"
#include "upstream_pool.h"

class UpstreamConnection;

class HttpClient {
 public:
  /// The client of the loop behind `loop`; use it only from that loop.
  explicit HttpClient(boost::asio::any_io_executor loop);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  /// Starts a POST; `done` runs on this loop, once, later. A request that cannot be made (its
  /// address, its proxy setting or a header value is refused) fails here instead, and `done` is
  /// never called.
  [[nodiscard]] Result<void> post(HttpRequest request, HttpCallback done);

  const boost::asio::any_io_executor& executor() const { return loop_; }

  /// On this loop: finds a connection for a call, new or sent again, or queues it.
  void submit(UpstreamPool::Host& host, CallHandle call);
  /// From any thread: the pool placed `call` on this loop's connection `connection`.
  void carryOn(UpstreamPool::Host& host, std::uint64_t connection, CallHandle call);
  /// From any thread: opens a connection to the host, counted on for `countedRoom` calls.
  void open(UpstreamPool::Host& host, std::size_t countedRoom);
  /// On this loop: carries out what a change in the pool asks.
  void handle(UpstreamPool::Host& host, const PoolWork& work);
  /// On this loop: a connection is closed and goes once its callbacks have returned.
  void connectionEnded(std::uint64_t connection);
  /// On this loop: one of its connections has gone idle.
  void idleConnection();

 private:
  void carryHere(UpstreamPool::Host& host, std::uint64_t connection, CallHandle call);
  void openHere(UpstreamPool::Host& host, std::size_t countedRoom);
  void armWaitLimit(UpstreamPool::Host& host, const CallHandle& call);
  void sweep();

  boost::asio::any_io_executor loop_;
  std::unordered_map<std::uint64_t, std::unique_ptr<UpstreamConnection>> connections_;
  boost::asio::steady_timer sweepTimer_;
  bool sweeping_ = false;
  bool destroying_ = false;
  std::chrono::steady_clock::time_point quietSince_;
};
