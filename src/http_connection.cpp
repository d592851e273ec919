/*
 * Decides what a request is answered with, without touching a socket. dispatch() checks a parsed
 * request, then redirects it, refuses it or hands it to its route, while replyToReadError() covers
 * requests that never parsed. finishReply() comes last, once body and status are settled, because
 * it fixes the keep-alive choice and the payload headers.
 */
#include "http_connection.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <ctime>
#include <string>

#include "request_path.h"

namespace http = boost::beast::http;
using boost::beast::error_code;

namespace {

// Larger headers are refused with 431, as most mature servers do somewhere between 8 and 64 KiB.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

// The Date header changes once a second; each thread formats it at most that often.
std::string_view httpDate() {
  // The view returned points into this thread's buffer, so copy it before the thread's next call.
  // Starting at -1 makes the first call format.
  thread_local std::time_t formattedSecond = -1;
  thread_local char text[64];
  thread_local std::size_t length = 0;
  std::time_t now = std::time(nullptr);
  if (now != formattedSecond) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    formattedSecond = now;
  }
  return {text, length};
}

Reply plainText(http::status status, std::string_view body) {
  Reply reply{status, 11};
  reply.set(http::field::content_type, "text/plain; charset=utf-8");
  reply.set("X-Content-Type-Options", "nosniff");
  reply.body() = body;
  return reply;
}

Reply badRequest(std::string_view why) {
  Reply reply = plainText(http::status::bad_request, why);
  reply.keep_alive(false);
  return reply;
}

}  // namespace

// A deferred route comes back beside an empty reply, its handler not yet run; other routes run
// here, on the caller's stack.
Dispatched dispatch(const Request& request, const RouteTable& routes) {
  if (request.version() >= 11 && request.count(http::field::host) == 0) {
    return {badRequest("400 Bad Request: missing required Host header")};
  }
  auto target = parseRequestTarget(request.target());
  if (!target) return {badRequest("400 Bad Request")};

  std::string canonical = cleanPath(target->path);
  if (canonical != target->path) {
    Reply reply{http::status::moved_permanently, 11};
    std::string location = encodePath(canonical);
    // The query is appended as it came, without encodePath(); an empty one leaves no trailing "?".
    if (!target->query.empty()) location.append("?").append(target->query);
    reply.set(http::field::location, location);
    return {std::move(reply)};
  }
  const Route* route = routes.find(canonical);
  if (!route) return {plainText(http::status::not_found, "404 page not found\n")};
  if (route->deferred) return {Reply{}, route};
  Reply reply{http::status::ok, 11};
  route->handler(reply, request);
  return {std::move(reply)};
}

void applyLimits(RequestParser& parser) {
  parser.header_limit(kHeaderLimit);
  // Lifts Beast's default body limit, so the parser refuses no body for its size.
  parser.body_limit(boost::none);
}

bool expectsContinue(const RequestParser& parser) {
  const auto& request = parser.get();
  return request.version() >= 11 &&
         boost::beast::iequals(request[http::field::expect], "100-continue");
}

std::optional<Reply> replyToReadError(const error_code& readError) {
  static const auto& httpErrors = error_code(http::error::end_of_stream).category();
  // Socket errors belong to another category; the two exceptions are parser errors that mean the
  // stream ended.
  if (readError.category() != httpErrors || readError == http::error::end_of_stream ||
      readError == http::error::partial_message) {
    return std::nullopt;  // the client went away or the stream failed: nobody to answer
  }
  Reply reply = readError == http::error::header_limit
                    ? plainText(http::status::request_header_fields_too_large,
                                "431 Request Header Fields Too Large")
                    : badRequest("400 Bad Request");
  reply.keep_alive(false);
  return reply;
}

void finishReply(Reply& reply, const ParsedRequest& request) {
  // Either side can close: a reply already marked to close stays so whatever the client asked.
  bool keepAlive = request.keep_alive() && reply.keep_alive();
  reply.keep_alive(keepAlive);
  // An HTTP/1.0 client assumes a close unless told otherwise, and a version 11 reply doesn't say
  // it by itself.
  if (keepAlive && request.version() < 11) reply.set(http::field::connection, "keep-alive");
  reply.set(http::field::date, httpDate());
  reply.prepare_payload();
}
