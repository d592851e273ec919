// The server's own replies, and every reply written out as Beast's serializer writes it.
#include "http_reply.h"

#include <array>
#include <boost/beast/http/error.hpp>
#include <ctime>
#include <string>

#include "request_path.h"

namespace http = boost::beast::http;
using boost::beast::error_code;

namespace {

// The Date header changes once a second; each thread formats it at most that often.
std::string_view httpDate() {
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

std::variant<const Route*, Reply> route(const Request& request, const RouteTable& routes) {
  std::size_t hosts = request.count(http::field::host);
  if (request.version() >= 11 && hosts == 0) {
    return badRequest("400 Bad Request: missing required Host header");
  }
  if (hosts > 1) return badRequest("400 Bad Request: more than one Host header");
  auto target = parseRequestTarget(request.target());
  if (!target) return badRequest("400 Bad Request");

  std::string canonical = cleanPath(target->path);
  if (canonical != target->path) {
    Reply reply{http::status::moved_permanently, 11};
    std::string location = encodePath(canonical);
    if (!target->query.empty()) location.append("?").append(target->query);
    reply.set(http::field::location, location);
    return reply;
  }
  const Route* found = routes.find(canonical);
  if (!found) return plainText(http::status::not_found, "404 page not found\n");
  return found;
}

std::optional<Reply> replyToReadError(const error_code& readError) {
  const bool fromParser =
      readError.category() == make_error_code(http::error::end_of_stream).category();
  if (!fromParser || readError == http::error::end_of_stream ||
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

void serializeReply(const Reply& reply, bool headerOnly, std::string& out) {
  // Beast's serializer walks a view over many small buffers: for the usual empty 200 that was
  // half the work of serving the request. These are the bytes it writes: the status line, each
  // field as it is held, the blank line and the body (a string, never chunked).
  const unsigned version = reply.version();
  const unsigned status = reply.result_int();
  std::array<char, 13> start{'H', 'T', 'T', 'P', '/', 'x', '.', 'y', ' ', '#', '#', '#', ' '};
  start[5] = static_cast<char>('0' + version / 10);
  start[7] = static_cast<char>('0' + version % 10);
  start[9] = static_cast<char>('0' + status / 100);
  start[10] = static_cast<char>('0' + status / 10 % 10);
  start[11] = static_cast<char>('0' + status % 10);
  out.assign(start.data(), start.size());
  out.append(reply.reason()).append("\r\n");
  for (const auto& field : reply) {
    out.append(field.name_string()).append(": ").append(field.value()).append("\r\n");
  }
  out.append("\r\n");
  if (!headerOnly) out.append(reply.body());
}

void finishReply(Reply& reply, const RequestReader& request) {
  // A refusal may come before the header is whole; it closes in any case.
  bool keepAlive = reply.keep_alive() && request.is_header_done() && request.keep_alive();
  reply.keep_alive(keepAlive);
  if (keepAlive && request.get().version() < 11) reply.set(http::field::connection, "keep-alive");
  reply.set(http::field::date, httpDate());
  reply.prepare_payload();
}
