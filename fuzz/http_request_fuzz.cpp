// Any bytes a client sends are served as the server serves a socket; what comes back is always
// a run of well-formed replies, where a refusal (400, 431) is the last thing on the connection.
// Two shapes of input are built out further: a header stretched past the limit is never answered
// 200, and a request smuggled in a body framed by any Transfer-Encoding is never served.
#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "http_connection.h"

namespace http = boost::beast::http;

namespace {

int handledCalls = 0;   // counted by the routes' handlers
int smuggledCalls = 0;  // of which to kSmuggled's path

constexpr std::string_view kSmuggled = "GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n";

std::shared_ptr<const RouteTable> routes() {
  static const auto table = [] {
    auto made = std::make_shared<RouteTable>();
    auto counted = [](const Request&, const boost::asio::any_io_executor&,
                      const std::function<void()>& done) {
      ++handledCalls;
      done();
    };
    made->add("/check", counted);
    // Answered on a later turn of the loop, as a call upstream is: the connection reads on
    // meanwhile, and a client whose stream has ended is sent an interim reply.
    made->add("/say_hello", [](const Request&, const boost::asio::any_io_executor& loop,
                               std::function<void()> done) {
      ++handledCalls;
      boost::asio::post(loop, std::move(done));
    });
    made->add("/smuggled", [](const Request&, const boost::asio::any_io_executor&,
                              const std::function<void()>& done) {
      ++handledCalls;
      ++smuggledCalls;
      done();
    });
    return made;
  }();
  return table;
}

enum class Shape { asIs, stretchedHeader, smuggledInBody };

// What the client sends. "*", a count and a line: a GET whose header holds the line over and
// over, up to count KiB, beyond what a fuzzer grows by itself. "#" and a value: a POST with that
// Transfer-Encoding (line breaks dropped) whose body is kSmuggled.
std::string wire(std::string_view input, Shape& shape) {
  shape = Shape::asIs;
  if (input.size() >= 2 && input[0] == '*') {
    shape = Shape::stretchedHeader;
    std::size_t target = static_cast<unsigned char>(input[1]) * std::size_t{1024};
    std::string_view line = input.substr(2);
    std::string sent = "GET /check HTTP/1.1\r\nHost: a\r\n";
    while (!line.empty() && sent.size() < target) sent += line;
    return sent + "\r\n";
  }
  if (input.starts_with('#')) {
    shape = Shape::smuggledInBody;
    std::string codings;
    for (char c : input.substr(1)) {
      if (c != '\r' && c != '\n') codings += c;
    }
    return "POST /check HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: " + codings + "\r\n\r\n" +
           std::string(kSmuggled);
  }
  return std::string(input);
}

bool isOurStatus(unsigned status) {
  switch (status) {
    case 100:
    case 200:
    case 301:
    case 400:
    case 404:
    case 431:
      return true;
    default:
      return false;
  }
}

// Walks the replies in order; returns their statuses, interim ones left out.
std::vector<unsigned> checkReplies(std::string_view out, ConnectionEnd end) {
  std::vector<unsigned> statuses;
  bool closed = false;
  while (!out.empty()) {
    require(!closed, "nothing follows a reply that closes the connection");
    std::size_t headerEnd = out.find("\r\n\r\n");
    require(headerEnd != std::string_view::npos, "every reply has a whole header");
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // the body, if any, is stepped over below
    boost::beast::error_code ec;
    parser.put(boost::asio::buffer(out.data(), headerEnd + 4), ec);
    require(!ec && parser.is_header_done(), "every reply header parses");
    out.remove_prefix(headerEnd + 4);

    const auto& reply = parser.get();
    unsigned status = reply.result_int();
    require(isOurStatus(status), "only statuses this server gives");
    if (status == 100) continue;
    // A reply to HEAD announces a body it does not carry: what follows it is the next reply
    // or nothing. No body of ours starts like a status line.
    std::size_t length = static_cast<std::size_t>(parser.content_length().value_or(0));
    if (!out.empty() && !out.starts_with("HTTP/1.1 ")) {
      require(out.size() >= length, "every body is whole");
      out.remove_prefix(length);
    }
    statuses.push_back(status);
    if (status == 400 || status == 431) require(!reply.keep_alive(), "a refusal closes");
    closed = !reply.keep_alive();
  }
  require(end == ConnectionEnd::peerGone || closed, "closing follows a closing reply");
  return statuses;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  handledCalls = 0;
  smuggledCalls = 0;
  Shape shape;
  std::string sent = wire({reinterpret_cast<const char*>(data), size}, shape);
  boost::asio::io_context io;
  boost::beast::test::stream connection{io};
  boost::beast::test::stream client{io};
  connection.connect(client);
  // Requests also arrive a few bytes at a time, chosen by the input's length.
  if (size % 4 == 0) connection.read_size(1 + size % 13);
  connection.append(sent);
  connection.close_remote();

  std::optional<ConnectionEnd> end;
  using Connection = HttpConnection<boost::beast::test::stream>;
  std::make_shared<Connection>(std::move(connection), routes(), nullptr, [&end](ConnectionEnd how) {
    end = how;
  })->start();
  io.run();
  require(end.has_value(), "every connection comes to an end");
  std::vector<unsigned> statuses = checkReplies(client.str(), *end);
  require(std::count(statuses.begin(), statuses.end(), 200u) == handledCalls,
          "one 200 per handled request");
  std::size_t headerEnd = sent.find("\r\n\r\n");
  if (shape == Shape::stretchedHeader &&
      (headerEnd == std::string::npos || headerEnd + 4 > kHeaderLimit)) {
    require(statuses.empty() || statuses.front() != 200, "no header over the limit is served");
  }
  if (shape == Shape::smuggledInBody) require(smuggledCalls == 0, "no body is served as a request");
  return 0;
}
