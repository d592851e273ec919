// Each event loop's HTTPS client, owned by the loop: made there on first use, destroyed with it.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "http_client.h"

/// The client of the loop behind `loop`: made there on first use, owned by that loop's
/// execution context and destroyed with it. Use it only from that loop.
HttpClient& loopHttpClient(const boost::asio::any_io_executor& loop);
