// The replies the server gives: which one a request gets when no handler answers it (a redirect,
// 400, 404, 431), what every reply carries, and its bytes on the wire.
#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <optional>
#include <string>
#include <variant>

#include "request_reader.h"
#include "route_table.h"

using Reply = boost::beast::http::response<boost::beast::http::string_body>;

/// Looks up one request: its route, for the caller to run its handler, or else the reply it
/// gets instead: a 301 to the canonical path, a 400 or a 404.
std::variant<const Route*, Reply> route(const Request& request, const RouteTable& routes);

/// The reply to a request that could not be read, when the fault is the client's (400 or 431).
std::optional<Reply> replyToReadError(const boost::beast::error_code& readError);

/// Fills in what every reply carries: Date, Content-Length, and keep-alive as both sides allow.
void finishReply(Reply& reply, const RequestReader& request);

/// The reply's bytes as they go on the wire, its header alone for a HEAD request, in `out`
/// (whose room is kept from one reply to the next).
void serializeReply(const Reply& reply, bool headerOnly, std::string& out);
