// Setting up one connection to an origin: the name resolved, the addresses tried staggered (both
// families, as RFC 8305 asks), a proxy's tunnel, and TLS, all within one time limit.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "result.h"
#include "upstream_origin.h"
#include "upstream_socket.h"

/// The time a set-up may take, from its start.
constexpr std::chrono::milliseconds kSetUpLimit{10'000};
/// How long an attempt on one address goes on alone before the next address is tried too.
constexpr std::chrono::milliseconds kNextAddressDelay{250};

using ConnectCallback = std::function<void(Result<std::unique_ptr<UpstreamSocket>>)>;

class SetUp;

/// Starts setting up a connection on `loop`; `done` runs there, once, unless cancelled first.
/// The returned handle cancels it (done is then not called).
std::shared_ptr<SetUp> setUpConnection(const boost::asio::any_io_executor& loop,
                                       const Origin& origin, ConnectCallback done);

void cancelSetUp(SetUp& setUp);
