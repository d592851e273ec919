// The upstream client's HTTP/1.1 codec in memory: a request's bytes against Beast's own
// serializer, and answers read the way the connection reads them, whole, a byte at a time and
// cut in two at every point.
#include "http1_codec.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fake_messages_api.h"

namespace {

namespace http = boost::beast::http;
namespace net = boost::asio;

using Fields = std::vector<std::pair<std::string, std::string>>;

// The least a synchronous write stream is: it keeps what is written.
struct StringSink {
  std::string bytes;

  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, boost::beast::error_code& ec) {
    ec = {};
    std::size_t size = net::buffer_size(buffers);
    std::size_t at = bytes.size();
    bytes.resize(at + size);
    net::buffer_copy(net::buffer(bytes.data() + at, size), buffers);
    return size;
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    boost::beast::error_code ec;
    return write_some(buffers, ec);
  }
};

// The same request as Beast's message, fields in the order the codec promises.
std::string beastRequestBytes(const RequestHead& head, const Fields& fields,
                              std::string_view body) {
  http::request<http::string_body> request{http::verb::post, head.target, 11};
  request.insert("Host", head.authority);
  request.insert("User-Agent", head.userAgent);
  if (!head.proxyAuthorization.empty()) {
    request.insert("Proxy-Authorization", head.proxyAuthorization);
  }
  for (const auto& [name, value] : fields) request.insert(name, value);
  request.insert("Accept-Encoding", "gzip");
  request.insert("Content-Length", std::to_string(body.size()));
  request.body() = body;
  StringSink sink;
  boost::beast::error_code ec;
  http::write(sink, request, ec);
  EXPECT_FALSE(ec) << ec.message();
  return sink.bytes;
}

TEST(Http1RequestBytes, AreTheBytesBeastsSerializerWrites) {
  struct Case {
    const char* name;
    RequestHead head;
    Fields fields;
    std::string body;
  };
  const Fields apiFields = {{"Content-Type", "application/json"},
                            {"x-api-key", "test-key"},
                            {"anthropic-version", "2023-06-01"}};
  const RequestHead direct{.target = "/v1/messages",
                           .authority = "api.anthropic.com",
                           .userAgent = "hello-model/1.0",
                           .proxyAuthorization = ""};
  RequestHead viaProxy = direct;
  viaProxy.target = "http://upstream.test:8443/prefix/v1/messages";
  viaProxy.authority = "upstream.test:8443";
  viaProxy.proxyAuthorization = "Basic dXNlcjpwYXNz";

  const Case cases[] = {
      {"the API's request", direct, apiFields, R"({"model":"m","max_tokens":1})"},
      {"absolute-form target with Proxy-Authorization", viaProxy, apiFields, "{}"},
      {"empty body", direct, apiFields, ""},
      {"no fields of the caller's", direct, {}, "x"},
      {"repeated names and an empty value kept in order",
       direct,
       {{"X-Tag", "a"}, {"x-tag", "b"}, {"X-Empty", ""}},
       "body"},
      {"IPv6 authority", {"/v1/messages", "[::1]:8443", "ua", ""}, apiFields, "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(http1RequestBytes(c.head, c.fields, c.body),
              beastRequestBytes(c.head, c.fields, c.body));
  }
}

// What reading an answer came to, as the connection would hand it on.
struct Outcome {
  std::string failure;  // why it failed, in our words; empty when it was taken in
  unsigned status = 0;
  std::string body;
  bool keepAlive = false;  // the connection may carry another call

  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& outcome, std::ostream* out) {
  if (!outcome.failure.empty()) {
    *out << "failed: " << outcome.failure;
    return;
  }
  constexpr std::size_t kShown = 80;
  *out << outcome.status << (outcome.keepAlive ? " keep-alive" : " close") << ", "
       << outcome.body.size() << "-byte body \"" << outcome.body.substr(0, kShown)
       << (outcome.body.size() > kShown ? "…" : "") << '"';
}

Outcome failed(std::string text) { return {.failure = std::move(text)}; }

Outcome taken(unsigned status, std::string body, bool keepAlive) {
  return {.status = status, .body = std::move(body), .keepAlive = keepAlive};
}

Outcome finished(AnswerParser& parser, bool keepAlive) {
  auto answer = parser.answer().finish();
  if (!answer) return failed(answer.error().text);
  return taken(static_cast<unsigned>(answer->status), std::move(answer->body), keepAlive);
}

// The texts for what only the connection knows: how the bytes stopped.
constexpr std::string_view kNothingCame = "nothing came";
constexpr std::string_view kCutShort = "closed before the answer was complete";
constexpr std::string_view kStillWaiting = "still waiting for the rest";

// Reads an answer as the connection does: each piece joins what is held, the parser takes what it
// can, an interim answer (1xx) makes way for a fresh parser, and the server's close (`closed`)
// ends a body that runs to it. An answer with bytes after it leaves the connection unfit.
Outcome readAnswer(const std::vector<std::string_view>& pieces, bool closed) {
  std::optional<AnswerParser> parser(std::in_place);
  std::string held;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    held.append(pieces[i]);
    while (!held.empty()) {
      boost::beast::error_code ec;
      std::size_t used = parser->put(net::buffer(held), ec);
      held.erase(0, used);
      if (ec == http::error::need_more) break;
      if (ec) return failed(parser->fault().empty() ? answerParseErrorText(ec) : parser->fault());
      if (!parser->is_done()) {
        if (used == 0) break;
        continue;
      }
      if (parser->status() / 100 == 1) {
        parser.emplace();
        continue;
      }
      bool nothingAfter = held.empty() && i + 1 == pieces.size();
      return finished(*parser, parser->keep_alive() && nothingAfter);
    }
  }
  if (!closed) return failed(std::string(kStillWaiting));
  if (!parser->got_some()) return failed(std::string(kNothingCame));
  boost::beast::error_code ec;
  parser->put_eof(ec);
  if (ec || !parser->is_done()) return failed(std::string(kCutShort));
  return finished(*parser, false);
}

struct Delivery {
  std::string name;
  std::vector<std::string_view> pieces;
};

// The answer whole, then a byte at a time, then cut in two at every point (every `step`th).
std::vector<Delivery> deliveries(std::string_view bytes, std::size_t step = 1) {
  std::vector<Delivery> all;
  all.push_back({"whole", {bytes}});
  Delivery bytewise{"in 1-byte pieces", {}};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytewise.pieces.push_back(bytes.substr(i, 1));
  all.push_back(std::move(bytewise));
  for (std::size_t cut = step; cut < bytes.size(); cut += step) {
    all.push_back({"cut at " + std::to_string(cut), {bytes.substr(0, cut), bytes.substr(cut)}});
  }
  return all;
}

struct AnswerCase {
  const char* name;
  std::string bytes;
  bool closed;  // the server closes the connection after them
  Outcome expected;
};

// Every delivery of each case must come to the same outcome; the first that does not is shown,
// then how many do not, and the first few of them.
void expectEveryDelivery(const AnswerCase& c, std::size_t step = 1) {
  SCOPED_TRACE(c.name);
  constexpr std::size_t kNamed = 8;
  std::vector<std::string> wrong;
  const std::vector<Delivery> all = deliveries(c.bytes, step);
  for (const auto& delivery : all) {
    Outcome outcome = readAnswer(delivery.pieces, c.closed);
    if (outcome == c.expected) continue;
    if (wrong.empty()) {
      EXPECT_EQ(outcome, c.expected) << delivery.name;
    }
    wrong.push_back(delivery.name);
  }
  std::string named;
  for (std::size_t i = 0; i < std::min(wrong.size(), kNamed); ++i) named += wrong[i] + "; ";
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << all.size()
                             << " deliveries came out otherwise: " << named
                             << (wrong.size() > kNamed ? "…" : "");
}

std::string withHeader(std::string_view head, std::string_view body) {
  return std::string(head) + "\r\n" + std::string(body);
}

std::string lengthAnswer(std::string_view fields, std::string_view body) {
  return withHeader("HTTP/1.1 200 OK\r\n" + std::string(fields) +
                        "Content-Length: " + std::to_string(body.size()) + "\r\n",
                    body);
}

// `body` in chunks of at most `size` bytes, the last chunk plain.
std::string chunked(std::string_view body, std::size_t size) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += size) {
    std::string_view chunk = body.substr(at, size);
    out += fmt::format("{:x}\r\n", chunk.size());
    out += chunk;
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

TEST(AnswerParser, ReadsEachFramingWhateverPiecesItComesIn) {
  const std::string sample = sampleReplyBody();
  const std::string packed = gzip(sample);
  const AnswerCase cases[] = {
      {"Content-Length body", lengthAnswer("Content-Type: application/json\r\n", "hello world"),
       false, taken(200, "hello world", true)},
      {"error status, empty reason phrase",
       withHeader("HTTP/1.1 529 \r\nContent-Length: 5\r\n", "busy!"), false,
       taken(529, "busy!", true)},
      {"empty Content-Length body", lengthAnswer("", ""), false, taken(200, "", true)},
      {"chunked body with extensions and trailers",
       withHeader("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n",
                  "5;name=value\r\nhello\r\n"
                  "6;a;b=\"q s\"\r\n world\r\n"
                  "A\r\n, and more\r\n"
                  "0;last\r\nX-Checksum: abc\r\nX-Other: 1\r\n\r\n"),
       false, taken(200, "hello world, and more", true)},
      {"trailers that name a coding do not recode the body",
       withHeader("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
                  fmt::format("{:x}\r\n{}\r\n0\r\nContent-Encoding: gzip\r\n"
                              "Content-Encoding: br\r\n\r\n",
                              packed.size(), packed)),
       false, taken(200, sample, true)},
      {"close-delimited body, then the close",
       withHeader("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n", "hello world"), true,
       taken(200, "hello world", false)},
      {"close-delimited body before the close", withHeader("HTTP/1.1 200 OK\r\n", "hello world"),
       false, failed(std::string(kStillWaiting))},
      {"gzip-coded body", lengthAnswer("Content-Encoding: gzip\r\n", packed), false,
       taken(200, sample, true)},
      {"gzip-coded body in chunks",
       withHeader("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
                  chunked(packed, 100)),
       false, taken(200, sample, true)},
      {"gzip-coded body to the close",
       withHeader("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n", packed), true,
       taken(200, sample, false)},
      {"x-gzip, spaced and in capitals", lengthAnswer("Content-Encoding:  X-GZIP \r\n", packed),
       false, taken(200, sample, true)},
      {"gzip-coded answer with no body",
       "HTTP/1.1 503 Service Unavailable\r\nContent-Encoding: gzip\r\nContent-Length: 0\r\n\r\n",
       false, taken(503, "", true)},
      {"204 with a coding", "HTTP/1.1 204 No Content\r\nContent-Encoding: gzip\r\n\r\n", false,
       taken(204, "", true)},
      {"Content-Encoding: identity", lengthAnswer("Content-Encoding: identity\r\n", "plain"), false,
       taken(200, "plain", true)},
      {"an unasked coding", lengthAnswer("Content-Encoding: br\r\n", "\x0b\x02\x80hello\x03"),
       false, failed("the answer is in a content coding that was not asked for: br")},
      {"gzip and then another coding", lengthAnswer("Content-Encoding: gzip, br\r\n", packed),
       false, failed("the answer is in a content coding that was not asked for: gzip, br")},
      {"gzip named twice, in two field lines",
       lengthAnswer("Content-Encoding: gzip\r\nContent-Encoding: gzip\r\n", gzip(packed)), false,
       failed("the answer is in a content coding that was not asked for: gzip, gzip")},
      {"gzip-coded body that is not gzip",
       lengthAnswer("Content-Encoding: gzip\r\n", "hello world"), false,
       failed("the answer's body: gzip: not a gzip stream")},
      {"gzip-coded body whose member is cut short",
       lengthAnswer("Content-Encoding: gzip\r\n", packed.substr(0, packed.size() - 3)), false,
       failed("the answer's body: gzip: the stream is cut short")},
      {"100 Continue, then the answer", "HTTP/1.1 100 Continue\r\n\r\n" + lengthAnswer("", "ok"),
       false, taken(200, "ok", true)},
      {"103 with fields and 100, then a gzip-coded answer",
       "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n"
       "HTTP/1.1 100 Continue\r\n\r\n" +
           lengthAnswer("Content-Encoding: gzip\r\n", packed),
       false, taken(200, sample, true)},
      {"interim answer alone, then the close", "HTTP/1.1 100 Continue\r\n\r\n", true,
       failed(std::string(kNothingCame))},
      {"Content-Length body cut short by the close", lengthAnswer("", "hello world").substr(0, 47),
       true, failed(std::string(kCutShort))},
      {"chunked body cut short by the close",
       withHeader("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n", "5\r\nhello\r\n6\r\n wo"),
       true, failed(std::string(kCutShort))},
      {"chunked body without its last chunk",
       withHeader("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n", "5\r\nhello\r\n"), true,
       failed(std::string(kCutShort))},
      {"header cut short by the close", "HTTP/1.1 200 OK\r\nContent-Len", true,
       failed(std::string(kCutShort))},
      {"malformed chunk size",
       withHeader("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n", "zz\r\nhello\r\n0\r\n\r\n"),
       false, failed("the answer's chunked body is malformed")},
      {"malformed Content-Length", withHeader("HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n", "a"),
       false, failed("the answer's Content-Length is malformed")},
      {"Content-Length beside chunked",
       withHeader("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n",
                  "5\r\nhello\r\n0\r\n\r\n"),
       false, failed("the answer's Transfer-Encoding is malformed")},
      {"two Content-Lengths that differ",
       withHeader("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n", "hello!"), false,
       failed("the answer's Content-Length is malformed")},
      {"a transfer coding besides chunked",
       withHeader("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n",
                  fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", packed.size(), packed)),
       false, failed("the answer's Transfer-Encoding is malformed")},
      {"a transfer coding alone, to the close",
       withHeader("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n", packed), true,
       failed("the answer's Transfer-Encoding is malformed")},
      {"Connection: close", lengthAnswer("Connection: close\r\n", "bye"), false,
       taken(200, "bye", false)},
      {"HTTP/1.0 without keep-alive", withHeader("HTTP/1.0 200 OK\r\nContent-Length: 3\r\n", "old"),
       false, taken(200, "old", false)},
      {"HTTP/1.0 with keep-alive",
       withHeader("HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 3\r\n", "old"),
       false, taken(200, "old", true)},
      {"bytes after the answer", lengthAnswer("", "ok") + "HTTP/1.1 200 OK\r\n", false,
       taken(200, "ok", false)},
  };
  for (const auto& c : cases) expectEveryDelivery(c);
}

TEST(AnswerParser, RefusesAMalformedStatusLineInOurWords) {
  const std::string rest = "Content-Length: 2\r\n\r\nok";
  const AnswerCase cases[] = {
      {"letters in the status", "HTTP/1.1 2OO OK\r\n" + rest, false,
       failed("the answer's status is malformed")},
      {"two-digit status", "HTTP/1.1 20 OK\r\n" + rest, false,
       failed("the answer's status is malformed")},
      {"HTTP/2 status line", "HTTP/2 200 OK\r\n" + rest, false,
       failed("the answer is not HTTP/1.x")},
      {"HTTP/1.2", "HTTP/1.2 200 OK\r\n" + rest, false, failed("the answer is not HTTP/1.x")},
      {"not HTTP at all", "SSH-2.0-OpenSSH_9.2\r\n" + rest, false,
       failed("the answer is not HTTP/1.x")},
      {"lower-case protocol name", "http/1.1 200 OK\r\n" + rest, false,
       failed("the answer is not HTTP/1.x")},
  };
  for (const auto& c : cases) expectEveryDelivery(c);
}

// A header of `size` bytes, start line and blank line included, of many ordinary fields.
std::string answerWithHeaderOf(std::size_t size) {
  constexpr std::size_t kLastFrame = 12;  // "X-Last: " and CR LF, then the blank line
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
  const std::string filler = "X-Filler: " + std::string(990, 'f') + "\r\n";
  while (head.size() + filler.size() + kLastFrame <= size) head += filler;
  head += "X-Last: " + std::string(size - head.size() - kLastFrame, 'l') + "\r\n";
  return head + "\r\nok";
}

TEST(AnswerParser, RefusesAHeaderOver64KiBHoweverItArrives) {
  constexpr std::size_t kLimit = 64 * 1024;
  ASSERT_EQ(answerWithHeaderOf(kLimit).size(), kLimit + 2);
  const AnswerCase cases[] = {
      {"a header of 64 KiB", answerWithHeaderOf(kLimit), false, taken(200, "ok", true)},
      {"a header of 64 KiB and a byte", answerWithHeaderOf(kLimit + 1), false,
       failed("the answer's header is too large")},
      {"a header of 80 KiB", answerWithHeaderOf(80 * 1024), false,
       failed("the answer's header is too large")},
  };
  // Cut every 251 bytes, so cuts fall at every place in a field over the whole header.
  for (const auto& c : cases) expectEveryDelivery(c, 251);

  // Pieces that each end a byte into the next line: Beast takes every field line a piece
  // completes (it needs the next line's first byte to know the field does not go on there), so
  // what it holds unparsed stays small however long the header grows.
  const std::string header = answerWithHeaderOf(1024 * 1024);
  const std::string_view megabyte = header;
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < megabyte.size();) {
    std::size_t lineEnd = megabyte.find("\r\n", at + 1);
    std::size_t next = lineEnd == std::string_view::npos ? megabyte.size() : lineEnd + 3;
    lines.push_back(megabyte.substr(at, next - at));
    at = next;
  }
  EXPECT_EQ(readAnswer(lines, false), failed("the answer's header is too large"));
}

// Beast's parser, once a header is in pieces, waits for its blank line (CR LF CR LF) before it
// reads on; with bare line feeds that never comes, so only the close (or the header's limit)
// ends the answer. Whole, it is refused at once. Either way it is never taken.
TEST(AnswerParser, NeverTakesAnAnswerWithBareLineFeeds) {
  const std::string bytes = "HTTP/1.1 200 OK\nContent-Length: 2\n\nok";
  EXPECT_EQ(readAnswer({bytes}, false), failed("the answer is malformed"));
  for (const auto& delivery : deliveries(bytes)) {
    SCOPED_TRACE(delivery.name);
    Outcome outcome = readAnswer(delivery.pieces, true);
    EXPECT_NE(outcome.failure, "") << ::testing::PrintToString(outcome);
  }
}

TEST(AnswerParser, TakesA5MBBodyInTheConnectionsReadSizes) {
  std::string large(5'000'000, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i * 7 % 26);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"Content-Length", lengthAnswer("", large)},
      {"chunked", withHeader("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n",
                             chunked(large, 64 * 1024 + 3))},
      {"gzip-coded", lengthAnswer("Content-Encoding: gzip\r\n", gzip(large))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A TLS record's worth, the connection's reads, and a size that divides nothing.
    for (std::size_t size : {c.bytes.size(), std::size_t{16 * 1024}, std::size_t{4093}}) {
      SCOPED_TRACE(size);
      std::vector<std::string_view> pieces;
      std::string_view rest = c.bytes;
      for (; !rest.empty(); rest.remove_prefix(std::min(size, rest.size()))) {
        pieces.push_back(rest.substr(0, size));
      }
      Outcome outcome = readAnswer(pieces, false);
      EXPECT_EQ(outcome, taken(200, large, true));
    }
  }
}

}  // namespace
