// Faults from callers and from the upstream, against the real binary: after each one the
// service still serves, and every call's line is printed whole, exactly once.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "support/http_test_client.h"
#include "support/service_fixtures.h"

namespace {

// Checks that a fresh caller is served and that only its line follows.
void expectStillServing(ServiceProcess& service) {
  EXPECT_EQ(fetch(kPort, "GET", "/check").result_int(), 200);
  EXPECT_EQ(service.readLine(), "checked");
  EXPECT_EQ(service.readLine(50ms), std::nullopt) << "a line too many";
}

struct CallerCase {
  const char* name;
  std::string sent;               // all on one connection, in one go
  std::vector<unsigned> answers;  // the statuses that come back, in order
  bool closed;                    // whether the service then closes the connection
};

std::string repeated(const std::string& text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

const std::string kCheck = requestText("GET", "/check");

TEST(CallerFaults, EachIsContainedAndServingGoesOn) {
  const CallerCase cases[] = {
      {"malformed request line", "GET /check HTTP/1.1 extra\r\nHost: x\r\n\r\n", {400}, true},
      {"TLS hello on the plain port",
       std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11),
       {400},
       true},
      {"2 MiB header",
       requestText("GET", "/check", "X-Fill: " + std::string(2 << 20, 'a') + "\r\n"),
       {431},
       true},
      {"5 MB body on /check, then another request",
       requestText("POST", "/check", "Content-Length: 5000000\r\n") + std::string(5000000, 'b') +
           kCheck,
       {200, 200},
       false},
      {"100 pipelined requests", repeated(kCheck, 100), std::vector<unsigned>(100, 200), false},
      {"chunked body, then another request",
       requestText("POST", "/check", "Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\n1000\r\n" +
           std::string(0x1000, 'c') + "\r\n0\r\nX-Trailer: t\r\n\r\n" + kCheck,
       {200, 200},
       false},
      {"HTTP/1.0 without Host", "GET /check HTTP/1.0\r\n\r\n", {200}, true},
  };
  ServiceProcess service;
  ASSERT_TRUE(service.waitUntilServing());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestConnection connection{kPort};
    connection.send(c.sent);
    int checked = 0;
    for (unsigned status : c.answers) {
      EXPECT_EQ(connection.read().result_int(), status);
      if (status == 200) ++checked;
    }
    if (c.closed) {
      EXPECT_TRUE(connection.closedByServer());
    }
    for (int i = 0; i < checked; ++i) ASSERT_EQ(service.readLine(), "checked") << "line " << i;
    expectStillServing(service);
  }
}

TEST(CallerFaults, AClientThatStallsMidRequestHoldsOnlyItsOwnConnection) {
  ServiceProcess service;
  ASSERT_TRUE(service.waitUntilServing());
  TestConnection stalled{kPort};
  stalled.send("GET /check HTTP/1.1\r\nHo");
  expectStillServing(service);
  std::this_thread::sleep_for(200ms);
  stalled.send("st: x\r\n\r\n");
  EXPECT_EQ(stalled.read().result_int(), 200);
  EXPECT_EQ(service.readLine(), "checked");
}

// A connection that made one request and now idles, kept as a bare descriptor: 2,000 test
// clients with an event loop each would run out of descriptors before the service does.
class IdleConnection {
 public:
  IdleConnection() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~IdleConnection() { ::close(fd_); }
  IdleConnection(const IdleConnection&) = delete;
  IdleConnection& operator=(const IdleConnection&) = delete;

  /// Sends GET /check and reads the whole (bodiless) answer; its status, or 0.
  unsigned check() {
    if (!connected_ || ::send(fd_, kCheck.data(), kCheck.size(), MSG_NOSIGNAL) < 0) return 0;
    std::string head;
    char chunk[512];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) return 0;
      head.append(chunk, static_cast<std::size_t>(got));
    }
    return head.starts_with("HTTP/1.1 200 ") ? 200 : 1;
  }

 private:
  int fd_;
  bool connected_ = false;
};

TEST(CallerFaults, TwoThousandIdleKeepAliveConnectionsLeaveTheServiceAnswering) {
  constexpr int kIdle = 2000;
  // Both ends of every connection are on this machine: this process and the service (which
  // inherits the limit) each need a descriptor per connection.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, 3 * kIdle);
  ::setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < kIdle + 200) GTEST_SKIP() << "descriptor limit too low: " << files.rlim_cur;

  ServiceProcess service;
  ASSERT_TRUE(service.waitUntilServing());
  std::vector<std::unique_ptr<IdleConnection>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<IdleConnection>());
    ASSERT_EQ(idle.back()->check(), 200u) << "connection " << i;
  }
  ASSERT_EQ(readLines(service, kIdle).size(), static_cast<std::size_t>(kIdle));
  expectStillServing(service);
  // Every idle connection is still served, and each call still prints.
  for (std::size_t i = 0; i < idle.size(); ++i) {
    ASSERT_EQ(idle[i]->check(), 200u) << "connection " << i;
  }
  auto lines = readLines(service, kIdle);
  EXPECT_EQ(lines, std::vector<std::string>(kIdle, "checked"));
}

std::string sampleWith(std::string_view before, std::string_view after) {
  std::string body = sampleReplyBody();
  return body.replace(body.find(before), before.size(), after);
}

FakeAnswer gzipped(std::string body) {
  return {.headers = {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}},
          .body = gzip(body)};
}

constexpr std::string_view kFailed = "anthropic: failed to create message: ";

struct UpstreamCase {
  const char* name;
  FakeAnswer answer;
  std::string printed;  // the line's start; empty: a success line with one choice
};

TEST(UpstreamFaults, EachPrintsOneWholeLineAndTheNextCallSucceeds) {
  const std::string sample = sampleReplyBody();
  const UpstreamCase cases[] = {
      {"reset before the answer", {.reset = true}, std::string(kFailed) + "send request: "},
      {"close in the middle of the body",
       {.body = sample, .sendOnly = sample.size()},  // short by the header's length
       std::string(kFailed) + "send request: transfer closed with "},
      {"slow, dribbled answer", {.body = sample, .dribble = 20ms}, ""},
      {"5 MB answer",
       answer(200, sampleWith("The capital of France is Paris.", std::string(5000000, 'P'))), ""},
      {"invalid UTF-8", answer(200, sampleWith("Paris", "Par\xff\xfeis")),
       std::string(kFailed) + "parse response: "},
      {"10,000-deep tool input",
       answer(200, R"({"content":[{"type":"tool_use","id":"t","name":"n","input":{"a":)" +
                       std::string(10000, '[') + std::string(10000, ']') + "}}]}"),
       ""},
      {"10,000-deep unknown field",
       answer(200, sampleWith("\"stop_sequence\":null",
                              "\"stop_sequence\":null,\"extra\":" + std::string(10000, '[') +
                                  std::string(10000, ']'))),
       ""},
      {"gzip-encoded answer", gzipped(sample), ""},
  };
  FakeMessagesApi api(/*tls=*/true);
  ServiceProcess service(environmentFor(api));
  ASSERT_TRUE(service.waitUntilServing());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fault is the default answer: a client that retries on a fresh connection meets it
    // again, as it would from a broken upstream.
    api.answerWith(c.answer);
    EXPECT_EQ(fetch(kPort, "GET", "/say_hello").result_int(), 200);
    auto line = service.readLine(10s);
    ASSERT_TRUE(line);
    if (c.printed.empty()) {
      EXPECT_EQ(distinctAddresses(*line), 1) << *line;
    } else {
      EXPECT_TRUE(line->starts_with(c.printed)) << *line;
    }

    api.answerWith(answer(200, sample));
    EXPECT_EQ(fetch(kPort, "GET", "/say_hello").result_int(), 200);
    line = service.readLine(10s);
    ASSERT_TRUE(line);
    EXPECT_EQ(distinctAddresses(*line), 1) << *line;
    EXPECT_EQ(service.readLine(50ms), std::nullopt) << "a line too many";
  }
  for (const auto& request : api.received()) {
    EXPECT_NE(request.header("Accept-Encoding").find("gzip"), std::string::npos);
  }
}

TEST(UpstreamFaults, AConnectionTheUpstreamClosedWhileIdleIsReplacedWithoutAnError) {
  FakeMessagesApi api(/*tls=*/true);
  api.answerWith({.body = sampleReplyBody(), .closeAfterAnswer = true});
  ServiceProcess service(environmentFor(api));
  ASSERT_TRUE(service.waitUntilServing());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(fetch(kPort, "GET", "/say_hello").result_int(), 200);
    auto line = service.readLine();
    ASSERT_TRUE(line);
    EXPECT_EQ(distinctAddresses(*line), 1) << *line;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(api.connectionsAccepted(), 3);
}

}  // namespace
