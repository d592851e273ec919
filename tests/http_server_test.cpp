#include "http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/beast/http/write.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http_connection.h"
#include "support/http_test_client.h"

namespace http = boost::beast::http;

namespace {

// A server on an ephemeral port whose only route, "/check", counts its calls.
class HttpServerTest : public testing::Test {
 protected:
  void SetUp() override {
    auto routes = std::make_shared<RouteTable>();
    routes->add("/check", [this](const Request&, const boost::asio::any_io_executor&,
                                 const std::function<void()>& done) {
      // Counted before done(), so the reply that done() releases cannot reach the client ahead of
      // the count.
      ++handled_;
      done();
    });
    // Port "0" lets the system pick a free port, which the tests then read through port(). If
    // listening fails, the assertion leaves SetUp with server_ still null.
    auto server = HttpServer::listen("127.0.0.1", "0", routes);
    ASSERT_TRUE(server) << server.error().text;
    server_ = std::move(*server);
    // Started after server_ is set, because the thread reads it at once. serve() needs its own
    // thread: the test body blocks while it waits for replies.
    serving_ = std::thread([this] { server_->serve(); });
  }

  void TearDown() override {
    // After a failed SetUp no thread was started, and joining a thread that is not joinable
    // throws.
    if (!server_) return;
    // The stop comes before the join, which waits for serve() to return. The join cannot be left
    // out either: destroying a thread that is still joinable ends the process.
    server_->stopNow();
    serving_.join();
  }

  std::uint16_t port() const { return server_->port(); }

  // Atomic because the handler raises it on the serving thread while the test reads it on its own.
  std::atomic<int> handled_{0};
  std::unique_ptr<HttpServer> server_;
  std::thread serving_;
};

struct RouteCase {
  const char* target;
  unsigned status;
  const char* location;  // "" when the reply has none
  // Whether the handler should run, which raises the count by one.
  bool handled;
};

// The path is percent-decoded before it is matched, so "/%63heck" is "/check", but case and a
// trailing slash count. A path that is not canonical is redirected even where no route exists, as
// "/a//b/" shows. The redirect keeps the query, drops an empty one, and leaves "%3F" encoded,
// since a bare "?" would start a query. Malformed targets get 400.
const RouteCase kRouteCases[] = {
    {"/check", 200, "", true},
    {"/check?verbose=1&x", 200, "", true},
    {"/check?", 200, "", true},
    {"/%63heck", 200, "", true},
    {"http://localhost:8080/check?x", 200, "", true},
    {"/check/", 404, "", false},
    {"/CHECK", 404, "", false},
    {"/Check", 404, "", false},
    {"/", 404, "", false},
    {"/say_hello", 404, "", false},
    {"/checked", 404, "", false},
    {"//check", 301, "/check", false},
    {"/./check", 301, "/check", false},
    {"/a/../check", 301, "/check", false},
    {"/../check", 301, "/check", false},
    {"/%2e%2e/check", 301, "/check", false},
    {"/check/.", 301, "/check", false},
    {"/a//b/", 301, "/a/b/", false},
    {"//check?x=1&y=2", 301, "/check?x=1&y=2", false},
    {"//check?", 301, "/check", false},
    {"/a%3Fb//c", 301, "/a%3Fb/c", false},
    {"/check%zz", 400, "", false},
    {"*", 400, "", false},
    {"ftp://localhost/check", 400, "", false},
    {"http:/check", 400, "", false},
    {"http://[::1/check", 400, "", false},
};

TEST_F(HttpServerTest, RoutesByExactCanonicalPath) {
  for (const auto& c : kRouteCases) {
    SCOPED_TRACE(c.target);
    // One server handles the whole table, so each case looks at the growth of the count, not at
    // its value.
    int before = handled_;
    TestResponse response = fetch(port(), "GET", c.target);
    EXPECT_EQ(response.result_int(), c.status);
    // Beast returns an empty string for a field that is not there, so "" also checks that no
    // Location was sent.
    EXPECT_EQ(response[http::field::location], c.location);
    EXPECT_EQ(handled_ - before, c.handled ? 1 : 0);
  }
}

// A target in absolute form is answered as the origin form of its path and query, whatever
// bytes they hold and whatever scheme and authority come before them.
TEST_F(HttpServerTest, AbsoluteFormIsAnsweredAsItsPathAndQuery) {
  // No expected status is listed, since the reply to the origin form is itself the expectation.
  // That lets malformed escapes, raw non-ASCII bytes and "#" be covered without saying here how
  // each is answered.
  const std::string origins[] = {
      "/check",
      "/check?%zz",
      "/a/\xc3\xa9",
      "/\x80\xff",
      "/check?x#y",
      "/a#b",
      "/check%zz",
      "/%2e%2e/check",
      "//check?x=1",
      "/a|b",
      "/check?\xc3\xa9&%",
      "/a%3Fb//c",
      "/check/",
      "/",
      "/%",
      "//a%zz/..?%",
  };
  // Pairs that gluing a prefix to an origin cannot give: URLs without a path, which count as "/",
  // and one with an empty authority.
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"/", "http://localhost"},
      {"/?q", "http://localhost?q"},
      {"/#f", "http://localhost#f"},
      {"/check", "http:///check"},
  };
  for (const char* prefix : {"http://localhost:8080", "HTTPS://user@127.0.0.1", "http://[::1]:1"}) {
    // Three prefixes with 16 origins add 48 pairs to the four above.
    for (const auto& origin : origins) pairs.emplace_back(origin, prefix + origin);
  }
  for (const auto& [origin, absolute] : pairs) {
    SCOPED_TRACE(absolute);
    int before = handled_;
    TestResponse byPath = fetch(port(), "GET", origin);
    int handledByPath = handled_ - before;
    TestResponse byUrl = fetch(port(), "GET", absolute);
    EXPECT_EQ(byUrl.result_int(), byPath.result_int());
    EXPECT_EQ(byUrl[http::field::location], byPath[http::field::location]);
    // For "/check" with a count of 0 before, the first fetch makes it 1 and the second 2, so 2 - 0
    // - 1 equals the 1 call of the first. For a target that is not routed, both sides are 0.
    EXPECT_EQ(handled_ - before - handledByPath, handledByPath);
  }
}

TEST_F(HttpServerTest, EveryMethodReachesTheHandlerWithAnEmptyReply) {
  // BREW is no registered method: the route takes unknown verbs too.
  for (const char* method : {"GET", "POST", "HEAD", "PUT", "DELETE", "OPTIONS", "PATCH", "BREW"}) {
    SCOPED_TRACE(method);
    int before = handled_;
    TestResponse response = fetch(port(), method, "/check");
    EXPECT_EQ(response.result_int(), 200);
    EXPECT_EQ(response[http::field::content_length], "0");
    EXPECT_EQ(response.body(), "");
    EXPECT_FALSE(response[http::field::date].empty());
    EXPECT_EQ(handled_ - before, 1);
  }
}

TEST_F(HttpServerTest, UnknownPathGetsThePlainText404) {
  TestResponse response = fetch(port(), "GET", "/nope");
  EXPECT_EQ(response.result_int(), 404);
  EXPECT_EQ(response.body(), "404 page not found\n");
  EXPECT_EQ(response[http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(response["X-Content-Type-Options"], "nosniff");

  TestResponse head = fetch(port(), "HEAD", "/nope");
  EXPECT_EQ(head.result_int(), 404);
  // A reply to HEAD announces the length that GET would have sent: 18 characters and the newline
  // make 19.
  EXPECT_EQ(head[http::field::content_length], "19");
  EXPECT_EQ(head.body(), "");
}

TEST_F(HttpServerTest, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
  TestConnection connection{port()};
  // Sent in one piece, so later requests may already be waiting while the first is answered. The
  // four replies differ in what is checked, which would show a swapped order.
  connection.send(requestText("GET", "/check") + requestText("GET", "/nope") +
                  requestText("HEAD", "/check") + requestText("GET", "//check?q"));
  EXPECT_EQ(connection.read().result_int(), 200);
  EXPECT_EQ(connection.read().body(), "404 page not found\n");
  EXPECT_EQ(connection.read(true).result_int(), 200);
  EXPECT_EQ(connection.read()[http::field::location], "/check?q");
  // The GET and the HEAD of "/check"; the 404 and the redirect never reach the handler.
  EXPECT_EQ(handled_, 2);

  connection.send(requestText("GET", "/check"));  // still alive afterwards
  EXPECT_EQ(connection.read().result_int(), 200);
}

TEST_F(HttpServerTest, Http10ClosesUnlessAskedToKeepAlive) {
  TestConnection once{port()};
  once.send("GET /check HTTP/1.0\r\n\r\n");
  EXPECT_EQ(once.read().result_int(), 200);
  EXPECT_TRUE(once.closedByServer());

  TestConnection kept{port()};
  kept.send("GET /check HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  TestResponse first = kept.read();
  // An HTTP/1.0 client takes the connection as closing unless the reply says otherwise.
  EXPECT_EQ(first[http::field::connection], "keep-alive");
  // Without the header this time: persistence is decided per request, so this reply ends the
  // connection.
  kept.send("GET /check HTTP/1.0\r\n\r\n");
  EXPECT_EQ(kept.read().result_int(), 200);
  EXPECT_TRUE(kept.closedByServer());
  EXPECT_EQ(handled_, 3);
}

TEST_F(HttpServerTest, ConnectionCloseIsHonoured) {
  TestConnection connection{port()};
  connection.send(requestText("GET", "/check", "Connection: close\r\n"));
  EXPECT_EQ(connection.read()[http::field::connection], "close");
  EXPECT_TRUE(connection.closedByServer());
}

TEST_F(HttpServerTest, RequestBodiesAreSkippedSoTheNextRequestIsFound) {
  // One MiB. The handler never looks at a body, so the server has to consume it; bytes left over
  // would be parsed as the start of the next request.
  std::string large(1 << 20, 'x');
  const std::string bodies[] = {
      requestText("POST", "/check", "Content-Length: " + std::to_string(large.size()) + "\r\n") +
          large,
      requestText("POST", "/check", "Transfer-Encoding: chunked\r\n") +
          "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
  };
  for (const auto& request : bodies) {
    TestConnection connection{port()};
    connection.send(request + requestText("GET", "/check"));
    EXPECT_EQ(connection.read().result_int(), 200);
    EXPECT_EQ(connection.read().result_int(), 200);
  }
  // Two connections with two requests each.
  EXPECT_EQ(handled_, 4);
}

TEST_F(HttpServerTest, ExpectContinueGetsTheInterimReplyBeforeTheBody) {
  TestConnection connection{port()};
  connection.send(requestText("POST", "/check", "Content-Length: 4\r\nExpect: 100-continue\r\n"));
  // Read before the body is sent: a server that waited for the four bytes first would never answer
  // here.
  EXPECT_EQ(connection.read().result_int(), 100);
  connection.send("body");
  EXPECT_EQ(connection.read().result_int(), 200);
  EXPECT_EQ(handled_, 1);
}

struct BadRequestCase {
  const char* name;
  std::string request;
  unsigned status;
};

TEST_F(HttpServerTest, MalformedRequestsAreRefusedAndServingGoesOn) {
  // requestText already supplies a Host field, so kMaxFields more go over the limit. The last case
  // puts a chunk extension of kBufferLimit bytes on one line, which therefore cannot fit the
  // buffer.
  const BadRequestCase cases[] = {
      {"garbage request line", "NOT A REQUEST\r\n\r\n", 400},
      {"bad version", "GET /check HTTP/9.x\r\n\r\n", 400},
      {"space in target", "GET /a b HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"bad header line", "GET /check HTTP/1.1\r\nHost x\r\n\r\n", 400},
      {"missing Host on 1.1", "GET /check HTTP/1.1\r\n\r\n", 400},
      {"bad chunk", requestText("POST", "/check", "Transfer-Encoding: chunked\r\n") + "zz\r\n",
       400},
      {"header too large",
       requestText("GET", "/check", "X-Big: " + std::string(100000, 'a') + "\r\n"), 431},
      {"too many fields", requestText("GET", "/check", repeated("X-A: b\r\n", kMaxFields)), 431},
      {"Transfer-Encoding on HTTP/1.0",
       "POST /check HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"chunk line over the buffer",
       requestText("POST", "/check", "Transfer-Encoding: chunked\r\n") + "1;" +
           std::string(kBufferLimit, 'x') + "\r\na\r\n0\r\n\r\n",
       400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestConnection connection{port()};
    connection.send(c.request);
    TestResponse response = connection.read();
    EXPECT_EQ(response.result_int(), c.status);
    // After a malformed request there is no telling where the next one starts, so the connection
    // cannot be reused.
    EXPECT_EQ(response[http::field::connection], "close");
    EXPECT_TRUE(connection.closedByServer());
  }
  // The chunked cases have a sound header for "/check", so a count of 0 also shows that the
  // handler waits until the body has been read.
  EXPECT_EQ(handled_, 0);
  EXPECT_EQ(fetch(port(), "GET", "/check").result_int(), 200);
}

TEST_F(HttpServerTest, TheHeaderLimitCountsEveryByte) {
  // The size with an empty X-Fill value. Adding size - bare characters makes the request exactly
  // size bytes long, so the two rounds sit on the limit and one byte past it. The limit must not
  // be below bare, or the unsigned subtraction wraps.
  const std::size_t bare = requestText("GET", "/check", "X-Fill: \r\n").size();
  for (std::size_t size : {kHeaderLimit, kHeaderLimit + 1}) {
    SCOPED_TRACE(size);
    std::string fill(size - bare, 'a');
    TestConnection connection{port()};
    connection.send(requestText("GET", "/check", "X-Fill: " + fill + "\r\n"));
    EXPECT_EQ(connection.read().result_int(), size <= kHeaderLimit ? 200 : 431);
  }
}

TEST_F(HttpServerTest, ListeningOnATakenPortFails) {
  auto routes = std::make_shared<RouteTable>();
  // The fixture's server still holds this port, and the failure comes back as an empty result.
  auto second = HttpServer::listen("127.0.0.1", std::to_string(port()), routes);
  EXPECT_FALSE(second);
}

// Replies are written out by hand, not by Beast's serializer: the bytes must stay the ones it
// writes, for every kind of reply the server sends (and a reason phrase of a reply's own).
struct ReplyCase {
  http::status status;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  bool keepAlive = true;
  std::string reason;  // "" for the status's own
};

TEST(ReplyBytes, AreTheOnesBeastsSerializerWrites) {
  const std::string plain = "text/plain; charset=utf-8";
  const ReplyCase cases[] = {
      {http::status::ok, {{"Date", "Sat, 19 Dec 2026 22:00:00 GMT"}}, ""},
      {http::status::ok, {{"Connection", "keep-alive"}}, ""},  // to an HTTP/1.0 caller
      {http::status::bad_request,
       {{"Content-Type", plain}},
       "400 Bad Request: missing required Host header",
       false},
      {http::status::not_found,
       {{"Content-Type", plain}, {"X-Content-Type-Options", "nosniff"}},
       "404 page not found\n",
       false},
      {http::status::moved_permanently, {{"Location", "/check?x=1"}}, ""},
      {http::status::request_header_fields_too_large, {}, "431", true, "Too Large"},
  };
  // The buffer starts filled and is reused across cases, so serializeReply must replace its
  // content, not append to it.
  std::string out = "left over from the last reply";
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.status));
    // 11 is Beast's number for HTTP/1.1.
    Reply reply{c.status, 11};
    for (const auto& [name, value] : c.fields) reply.set(name, value);
    if (!c.reason.empty()) reply.reason(c.reason);
    reply.body() = c.body;
    reply.keep_alive(c.keepAlive);
    // Sets Content-Length from the body, so it has to follow the body and precede both
    // serializations.
    reply.prepare_payload();

    std::ostringstream whole;
    whole << reply;
    serializeReply(reply, false, out);
    EXPECT_EQ(out, whole.str());
    std::ostringstream header;
    // base() is the header alone; streaming it writes the status line, the fields and the blank
    // line, which is what a reply without its body must equal.
    header << reply.base();
    serializeReply(reply, true, out);
    EXPECT_EQ(out, header.str());
  }
}

}  // namespace
