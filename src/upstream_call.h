// One call on its way to the upstream: its request, where its answer goes, and its place in its
// life. It may move between loops: it waits in its host's queue and is carried by a connection on
// whichever loop had room; its answer always goes back to the loop it came from.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "http_exchange.h"

struct UpstreamCall {
  enum class Stage : std::uint8_t { waiting, carried, ended };

  HttpRequest request;
  std::string target;  // the path, or the whole address for a proxy that forwards
  HttpCallback done;
  boost::asio::any_io_executor home;
  std::chrono::steady_clock::time_point started;
  Stage stage = Stage::waiting;  // under the pool's lock
  int resends = 0;
  // Set on the home loop while the call waits for a connection: its set-up limit.
  std::optional<boost::asio::steady_timer> setUpLimit;
};

using CallHandle = std::shared_ptr<UpstreamCall>;

/// Hands the outcome to the call's own loop, once.
void answerCall(const CallHandle& call, Result<HttpResponse> outcome);

/// The same, run at once when `here` is the call's own loop: for a caller whose state is
/// settled, as the callback may start another call on the same connection.
void answerCallFrom(const boost::asio::any_io_executor& here, const CallHandle& call,
                    Result<HttpResponse> outcome);
