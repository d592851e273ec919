// End-to-end: the roads a user's service takes to its upstream. Upstreams are reached by name
// through the test's own hosts file: the default API host, a gateway's name, IPv6, a proxy,
// HTTP/2 through ALPN, slow answers and connections that close after every answer.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "connect_proxy.h"
#include "fake_messages_api.h"
#include "fault_relay.h"
#include "h2_fake_api.h"
#include "http_server.h"
#include "support/http_test_client.h"
#include "support/nginx_front.h"
#include "support/service_fixtures.h"
#include "support/service_process.h"

namespace {

using Clock = std::chrono::steady_clock;

#define REQUIRE_PRIVATE_HOSTS() \
  if (!privateHosts) GTEST_SKIP() << "this system gives the test no /etc/hosts of its own"

// Calls /say_hello `count` times at once; returns how many were answered 200 within `limit`.
int callAtOnce(int count, std::chrono::milliseconds limit) {
  std::vector<std::unique_ptr<TestConnection>> callers;
  for (int i = 0; i < count; ++i) callers.push_back(std::make_unique<TestConnection>(kPort));
  for (auto& caller : callers) caller->send(requestText("GET", "/say_hello"));
  auto deadline = Clock::now() + limit;
  int answered = 0;
  for (auto& caller : callers) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd ready{.fd = caller->nativeHandle(), .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, static_cast<int>(std::max<long>(left.count(), 0))) != 1) break;
    if (caller->read().result_int() == 200) ++answered;
  }
  return answered;
}

// The next `count` lines that are failures rather than a reply's form.
std::vector<std::string> failedLines(ServiceProcess& service, int count) {
  std::vector<std::string> lines = readLines(service, static_cast<std::size_t>(count));
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(count));
  std::erase_if(lines, [](const std::string& line) { return line.starts_with("&{"); });
  return lines;
}

// Each of the next `count` lines is a success line with one choice.
void expectSuccessLines(ServiceProcess& service, int count) {
  std::vector<std::string> lines = readLines(service, static_cast<std::size_t>(count));
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(count));
  for (const auto& line : lines) EXPECT_EQ(distinctAddresses(line), 1) << line;
}

// Takes connections (the kernel completes them for its backlog) and never says a word: an
// upstream whose TLS never answers, a proxy whose CONNECT never does.
class SilentListener {
 public:
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

std::vector<std::string> serviceAimedAt(const std::string& baseUrl, const std::string& caFile) {
  std::vector<std::string> environment = {"ANTHROPIC_API_KEY=test-key"};
  if (!baseUrl.empty()) environment.push_back("ANTHROPIC_BASE_URL=" + baseUrl);
  if (!caFile.empty()) environment.push_back("SSL_CERT_FILE=" + caFile);
  return environment;
}

TEST(Road, AnUpstreamByHostNameAnswersEveryCall) {
  REQUIRE_PRIVATE_HOSTS();
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    FakeMessagesApi api({.tls = tls, .names = {"upstream.test"}});
    ServiceProcess service(
        serviceAimedAt(fmt::format("{}://upstream.test:{}", tls ? "https" : "http", api.port()),
                       api.certificateFile()));
    ASSERT_TRUE(service.waitUntilServing());
    for (int i = 0; i < 10; ++i) EXPECT_EQ(callAtOnce(1, 5s), 1) << "call " << i;
    // More at once than a loop sets up connections at a time: the others wait their turn.
    EXPECT_EQ(callAtOnce(100, 20s), 100);
    expectSuccessLines(service, 110);
  }
}

TEST(Road, TheDefaultBaseAddressIsReachedByItsNameOverTls) {
  REQUIRE_PRIVATE_HOSTS();
  FakeMessagesApi api({.tls = true, .port = 443, .names = {"api.anthropic.com"}});
  for (bool systemStore : {false, true}) {
    SCOPED_TRACE(systemStore ? "trusted through the system's CA store" : "through SSL_CERT_FILE");
    std::string caFile = api.certificateFile();
    if (systemStore) {
      // The default settings: no SSL_CERT_FILE, the system's bundle (made ours here) trusted.
      std::ifstream pem(caFile);
      std::string certificate{std::istreambuf_iterator<char>(pem), {}};
      ASSERT_TRUE(usePrivateFile("/etc/ssl/certs/ca-certificates.crt", certificate));
      caFile.clear();
    }
    ServiceProcess service(serviceAimedAt("", caFile));
    ASSERT_TRUE(service.waitUntilServing());
    EXPECT_EQ(callAtOnce(1, 5s), 1);
    expectSuccessLines(service, 1);
  }
  auto received = api.received();
  ASSERT_EQ(received.size(), 2u);
  for (const auto& request : received) {
    EXPECT_EQ(request.serverName, "api.anthropic.com");
    EXPECT_EQ(request.header("Host"), "api.anthropic.com");
    EXPECT_EQ(request.target, "/v1/messages");
  }
}

TEST(Road, ASlowUpstreamByNameIsWaitedForWithoutALimit) {
  REQUIRE_PRIVATE_HOSTS();
  FakeMessagesApi api;
  api.answerWith(delayedReply(12s));
  ServiceProcess service(serviceAimedAt(fmt::format("http://upstream.test:{}", api.port()), ""));
  ASSERT_TRUE(service.waitUntilServing());
  auto start = Clock::now();
  EXPECT_EQ(callAtOnce(1, 30s), 1);
  auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, 12s);
  EXPECT_LT(elapsed, 20s);
  expectSuccessLines(service, 1);
}

TEST(Road, FreshConnectionsByNameAreWatchedWhateverNumberTheyGet) {
  REQUIRE_PRIVATE_HOSTS();
  FakeMessagesApi api;
  FakeAnswer closing = answer(200, sampleReplyBody());
  closing.closeAfterAnswer = true;
  api.answerWith(closing);
  ServiceProcess service(serviceAimedAt(fmt::format("http://upstream.test:{}", api.port()), ""));
  ASSERT_TRUE(service.waitUntilServing());
  for (int i = 0; i < 50; ++i) ASSERT_EQ(callAtOnce(1, 5s), 1) << "call " << i;
  EXPECT_EQ(callAtOnce(30, 10s), 30);
  expectSuccessLines(service, 80);
  EXPECT_GE(api.connectionsAccepted(), 80);
}

TEST(Road, IPv6AndANameWithAddressesOfBothFamilies) {
  REQUIRE_PRIVATE_HOSTS();
  struct Case {
    const char* name;
    const char* listenOn;
    const char* host;
  };
  const Case cases[] = {
      {"an IPv6 literal", "::1", "[::1]"},
      {"a name of both families, only IPv6 listening", "::1", "dual.test"},
      {"a name of both families, only IPv4 listening", "127.0.0.1", "dual.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMessagesApi api({.address = c.listenOn});
    ServiceProcess service(serviceAimedAt(fmt::format("http://{}:{}", c.host, api.port()), ""));
    ASSERT_TRUE(service.waitUntilServing());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(callAtOnce(1, 5s), 1) << "call " << i;
    expectSuccessLines(service, 3);
  }
}

TEST(Road, HttpsGoesThroughTheProxyUnlessTheHostIsExempt) {
  REQUIRE_PRIVATE_HOSTS();
  FakeMessagesApi api({.tls = true, .port = 443, .names = {"api.anthropic.com"}});
  for (bool exempt : {false, true}) {
    SCOPED_TRACE(exempt ? "no_proxy names the host" : "through the proxy");
    ConnectProxy proxy;
    std::vector<std::string> environment = serviceAimedAt("", api.certificateFile());
    environment.push_back("https_proxy=" + proxy.url());
    if (exempt) environment.push_back("no_proxy=api.anthropic.com");
    ServiceProcess service(environment);
    ASSERT_TRUE(service.waitUntilServing());
    EXPECT_EQ(callAtOnce(1, 5s), 1);
    expectSuccessLines(service, 1);
    std::vector<std::string> expected;
    if (!exempt) expected.push_back("CONNECT api.anthropic.com:443 HTTP/1.1");
    EXPECT_EQ(proxy.requestLines(), expected);
  }
}

// Each call's connection set-up is bounded by its own limit (10 s), not by a queue of other
// calls' attempts, whether the upstream or a proxy is the one that stalls.
TEST(Road, AStalledConnectionSetUpEndsEachCallWithinItsOwnLimit) {
  REQUIRE_PRIVATE_HOSTS();
  SilentListener silent;
  struct Case {
    const char* name;
    std::vector<std::string> environment;
  };
  std::vector<std::string> throughProxy = serviceAimedAt("", "");
  throughProxy.push_back(fmt::format("https_proxy=http://127.0.0.1:{}", silent.port()));
  const Case cases[] = {
      {"TLS never answered",
       serviceAimedAt(fmt::format("https://upstream.test:{}", silent.port()), "")},
      {"CONNECT never answered", throughProxy},
  };
  // Whichever step stalled, the call's own time is given.
  const std::regex timedOut(
      "anthropic: failed to create message: send request: "
      R"(setting up the connection timed out after 1\d{4} ms)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceProcess service(c.environment);
    ASSERT_TRUE(service.waitUntilServing());
    auto start = Clock::now();
    EXPECT_EQ(callAtOnce(6, 20s), 6);
    EXPECT_LT(Clock::now() - start, 13s) << "a call waited for another call's attempt";
    std::vector<std::string> lines = readLines(service, 6);
    EXPECT_EQ(lines.size(), 6u);
    for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, timedOut)) << line;
  }
}

// A connection attempt that fails ends the calls that made it, and no other: over HTTP/1.1 each
// call has its own attempt. A relay in front of the upstream resets chosen new connections; each
// case is the first burst after start. A failed set-up used to end every call on its loop still
// waiting for a connection: 45 of 50 calls for 10 resets.
TEST(Road, AFailedConnectionAttemptFailsOnlyTheCallsThatMadeIt) {
  REQUIRE_PRIVATE_HOSTS();
  struct Case {
    const char* name;
    FaultPlan plan;
    int calls;
  };
  const Case cases[] = {
      {"one new connection in five reset", {.resetEvery = 5}, 50},
      {"the first new connection reset", {.reset = {1}}, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMessagesApi api({.tls = true, .names = {"upstream.test"}});
    api.keepRequests(false);
    api.answerWith(delayedReply(300ms));  // so that the calls overlap
    FaultRelay relay(api.port(), c.plan);
    ASSERT_NE(relay.port(), 0);
    ServiceProcess service(serviceAimedAt(fmt::format("https://upstream.test:{}", relay.port()),
                                          api.certificateFile()));
    ASSERT_TRUE(service.waitUntilServing());
    EXPECT_EQ(callAtOnce(c.calls, 20s), c.calls);
    std::vector<std::string> failed = failedLines(service, c.calls);
    EXPECT_GE(relay.resets(), 1u);
    EXPECT_LE(failed.size(), relay.resets())
        << "calls failed by another call's attempt, " << relay.resets()
        << " attempts reset: " << (failed.empty() ? "" : failed.front());
  }
}

// A server that refuses every stream (a gateway shedding load) has each call sent again as
// libcurl alone sends it, and failed at once. A loop that handed such calls back to libcurl before
// any answer had shown that the upstream multiplexes sent each four times as often: 24 streams.
TEST(Road, AServerThatRefusesEveryStreamHasEachCallSentAsOftenAsLibcurlAloneSendsIt) {
  REQUIRE_PRIVATE_HOSTS();
  constexpr std::uint16_t kFrontPort = 8443;
  constexpr int kCalls = 21;
  constexpr int kSendsByLibcurl = 6;  // the first, and five more on fresh connections
  FakeMessagesApi api;
  api.keepRequests(false);
  // Each refusal is logged at "info", in the server's own log.
  NginxFront front(kFrontPort, api.port(), "upstream.test",
                   "http2_max_concurrent_streams 0; error_log error.log info;");
  ASSERT_TRUE(front.running()) << front.errorLog();
  ServiceProcess service(
      serviceAimedAt(fmt::format("https://upstream.test:{}", kFrontPort), front.certificateFile()));
  ASSERT_TRUE(service.waitUntilServing());
  auto start = Clock::now();
  EXPECT_EQ(callAtOnce(kCalls, 10s), kCalls);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(failedLines(service, kCalls).size(), static_cast<std::size_t>(kCalls));
  std::string log = front.errorLog();
  int refused = 0;
  for (auto at = log.find("concurrent streams exceeded"); at != std::string::npos;
       at = log.find("concurrent streams exceeded", at + 1)) {
    ++refused;
  }
  EXPECT_GE(refused, kCalls);
  EXPECT_LE(refused, kSendsByLibcurl * kCalls);
}

// When every new connection stalls (its TLS never answers) while 100 calls come at once over
// HTTP/1.1, each call still ends within its own set-up limit (10 s) and a little: calls used to
// wait for a few set-ups at a time, and ended at 10, 20 and 30 s.
TEST(Road, CallsAtOnceDuringASetUpOutageEndWithinTheirOwnLimit) {
  REQUIRE_PRIVATE_HOSTS();
  FakeMessagesApi api({.tls = true, .names = {"upstream.test"}});
  api.keepRequests(false);
  const int loops = static_cast<int>(eventLoopCount());
  // The warm-up's connections (one a loop) pass; every later one stalls.
  FaultRelay relay(api.port(), {.stallFrom = static_cast<unsigned long>(loops) + 1});
  ASSERT_NE(relay.port(), 0);
  ServiceProcess service(
      serviceAimedAt(fmt::format("https://upstream.test:{}", relay.port()), api.certificateFile()));
  ASSERT_TRUE(service.waitUntilServing());
  // Each loop learns that its upstream carries one call a connection, and keeps that connection.
  EXPECT_EQ(callAtOnce(loops, 5s), loops);
  expectSuccessLines(service, loops);
  // A slow answer keeps each warm connection busy past every other call's set-up limit, so
  // that none of them is carried by a warm connection freed meanwhile.
  api.answerWith(delayedReply(11s));
  auto start = Clock::now();
  EXPECT_EQ(callAtOnce(100, 40s), 100);
  EXPECT_LT(Clock::now() - start, 13s) << "a call waited behind other calls' attempts";
  // A call on each warm connection was answered; the others met the outage.
  EXPECT_GE(failedLines(service, 100).size(), static_cast<std::size_t>(100 - loops));
}

TEST(Road, Http2CallsAtOnceShareAFewConnections) {
  REQUIRE_PRIVATE_HOSTS();
  constexpr std::uint16_t kFrontPort = 8443;
  FakeMessagesApi api;
  api.keepRequests(false);
  api.answerWith(delayedReply(300ms));  // so that the calls overlap
  NginxFront front(kFrontPort, api.port(), "upstream.test");
  ASSERT_TRUE(front.running()) << front.errorLog();
  ServiceProcess service(
      serviceAimedAt(fmt::format("https://upstream.test:{}", kFrontPort), front.certificateFile()));
  ASSERT_TRUE(service.waitUntilServing());
  const int loops = static_cast<int>(eventLoopCount());
  EXPECT_EQ(callAtOnce(1, 5s), 1);
  EXPECT_EQ(callAtOnce(200, 30s), 200);
  // Once answers have shown that the upstream multiplexes, calls beyond what a loop's
  // connections carry (100 streams each) wait for one more rather than each open their own.
  EXPECT_EQ(callAtOnce(150 * loops, 30s), 150 * loops);
  expectSuccessLines(service, 201 + 150 * loops);

  std::vector<std::string> log = front.accessLog();
  ASSERT_EQ(log.size(), 201u + 150u * static_cast<unsigned>(loops));
  std::set<std::string> connections;
  for (const auto& entry : log) {
    EXPECT_TRUE(entry.starts_with("HTTP/2.0 ")) << entry;
    connections.insert(entry.substr(entry.find(' ') + 1));
  }
  // One pool for every loop: a connection opens only when those open and being set up cannot
  // carry the calls waiting (nginx allows 128 streams a connection), a few more while a burst's
  // set-ups overlap.
  const unsigned needed = (150u * static_cast<unsigned>(loops) + 127u) / 128u;
  EXPECT_LE(connections.size(), needed + 3u);

  // What the burst left idle closes after a quiet while, but for the connection used last: a
  // later call comes on it.
  std::this_thread::sleep_for(3s);
  ASSERT_EQ(callAtOnce(1, 5s), 1);
  expectSuccessLines(service, 1);
  std::string last = front.accessLog().back();
  EXPECT_TRUE(connections.contains(last.substr(last.find(' ') + 1))) << last;
}

}  // namespace

namespace {

// Over HTTP/2 the service uses connections as the server says: the streams it allows on one,
// and the connections it sends away (GOAWAY) after a number of calls. The slow cases took 10 s
// when a burst waited for the streams of one or two connections; calls sent again on connection
// after connection were lost with "Connection died". A new connection's calls were all put on it
// before its server's stream limit was read and most were refused, which gave up the connection:
// 5 streams a connection took 2 s and 41 connections (libcurl 7.88), and calls waiting for a cap
// raised after each set-up waited for the next answer to end: 3 s (libcurl 8.14).
TEST(Road, Http2ServersThatLimitStreamsOrRotateConnectionsAnswerEveryCallInTime) {
  REQUIRE_PRIVATE_HOSTS();
  struct Case {
    const char* name;
    const char* directives;
    std::chrono::milliseconds delay;  // the upstream's, behind nginx
    int calls;                        // at once, in each burst
    int bursts;
    std::chrono::milliseconds limit;  // for each burst: about twice what HTTP/1.1 takes
    int streams;                      // the server allows on a connection; 0: no limit set
  };
  const Case cases[] = {
      {"5 streams a connection", "http2_max_concurrent_streams 5;", 1000ms, 100, 1, 2500ms, 5},
      {"1 stream a connection", "http2_max_concurrent_streams 1;", 1000ms, 20, 1, 2500ms, 1},
      {"a GOAWAY after every 10 calls", "keepalive_requests 10;", 100ms, 200, 5, 20s, 0},
  };
  constexpr std::uint16_t kFrontPort = 8443;
  const int loops = static_cast<int>(eventLoopCount());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMessagesApi api;
    api.keepRequests(false);
    api.answerWith(delayedReply(c.delay));
    NginxFront front(kFrontPort, api.port(), "upstream.test", c.directives);
    ASSERT_TRUE(front.running()) << front.errorLog();
    ServiceProcess service(serviceAimedAt(fmt::format("https://upstream.test:{}", kFrontPort),
                                          front.certificateFile()));
    ASSERT_TRUE(service.waitUntilServing());
    // Connections go to the loops in turn: each loop learns that the upstream multiplexes.
    for (int loop = 0; loop < loops; ++loop) EXPECT_EQ(callAtOnce(1, 5s), 1);
    for (int burst = 0; burst < c.bursts; ++burst) {
      EXPECT_EQ(callAtOnce(c.calls, c.limit), c.calls) << "burst " << burst;
    }
    expectSuccessLines(service, loops + c.calls * c.bursts);
    std::set<std::string> connections;
    for (const auto& entry : front.accessLog()) {
      EXPECT_TRUE(entry.starts_with("HTTP/2.0 "));
      connections.insert(entry.substr(entry.find(' ') + 1));
    }
    // As few as the streams allow, and on each loop its first connection and one whose calls
    // taught it the server's limit.
    if (c.streams > 0) {
      EXPECT_LE(connections.size(), static_cast<std::size_t>(c.calls / c.streams + 3 * loops));
    }
  }
}

// A server may answer before it has read the request's body (a gateway's 401 or 429, a fixed
// reply); the answer is what the caller gets. About 1 call in 400 was printed as "Stream error in
// the HTTP/2 framing layer", so a few thousand calls show it.
TEST(Road, AnAnswerGivenBeforeTheBodyIsReadIsPrintedAsTheAnswer) {
  REQUIRE_PRIVATE_HOSTS();
  constexpr std::uint16_t kFrontPort = 8443;
  FakeMessagesApi unused;
  NginxFront front(
      kFrontPort, unused.port(), "upstream.test", "",
      fmt::format("default_type application/json; return 200 '{}';", sampleReplyBody()));
  ASSERT_TRUE(front.running()) << front.errorLog();
  ServiceProcess service(
      serviceAimedAt(fmt::format("https://upstream.test:{}", kFrontPort), front.certificateFile()));
  ASSERT_TRUE(service.waitUntilServing());
  constexpr int kBursts = 20;
  constexpr int kCalls = 150;
  for (int burst = 0; burst < kBursts; ++burst) {
    ASSERT_EQ(callAtOnce(kCalls, 20s), kCalls) << "burst " << burst;
    expectSuccessLines(service, kCalls);
  }
  EXPECT_EQ(front.accessLog().size(), static_cast<std::size_t>(kBursts * kCalls));
}

}  // namespace

namespace {

// Tests that count connections run as many loops as a large machine has, whatever this one has.
constexpr int kManyLoops = 8;

std::vector<std::string> onManyLoops(std::vector<std::string> environment) {
  environment.push_back(fmt::format("HELLO_MODEL_EVENT_LOOPS={}", kManyLoops));
  return environment;
}

// Each call comes on a connection of its own, so the calls go to the loops in turn; still they
// share one upstream connection: each loop kept its own before, 15 of 20 on 15 processors.
TEST(Road, CallsOneAfterAnotherUseOneConnectionWhateverTheLoops) {
  REQUIRE_PRIVATE_HOSTS();
  FakeMessagesApi api({.tls = true, .names = {"upstream.test"}});
  ServiceProcess service(onManyLoops(serviceAimedAt(
      fmt::format("https://upstream.test:{}", api.port()), api.certificateFile())));
  ASSERT_TRUE(service.waitUntilServing());
  for (int i = 0; i < 20; ++i) ASSERT_EQ(callAtOnce(1, 5s), 1) << "call " << i;
  expectSuccessLines(service, 20);
  EXPECT_EQ(api.connectionsAccepted(), 1);
  EXPECT_EQ(api.tlsHandshakes(), 1);
}

// 256 callers calling again and again keep their connections: throughput fell twelvefold at 256
// callers, with thousands of new TLS connections in seconds.
TEST(Road, ManyCallersCallingAgainKeepTheirConnections) {
  REQUIRE_PRIVATE_HOSTS();
  constexpr int kCallers = 256;
  FakeMessagesApi api({.tls = true, .names = {"upstream.test"}});
  api.keepRequests(false);
  ServiceProcess service(serviceAimedAt(fmt::format("https://upstream.test:{}", api.port()),
                                        api.certificateFile()));
  ASSERT_TRUE(service.waitUntilServing());
  std::vector<std::unique_ptr<TestConnection>> callers;
  for (int i = 0; i < kCallers; ++i) callers.push_back(std::make_unique<TestConnection>(kPort));
  for (int round = 0; round < 5; ++round) {
    for (auto& caller : callers) caller->send(requestText("GET", "/say_hello"));
    for (auto& caller : callers) ASSERT_EQ(caller->read().result_int(), 200) << "round " << round;
    expectSuccessLines(service, kCallers);
  }
  EXPECT_LE(api.connectionsAccepted(), kCallers + kManyLoops);
}

// A server 100 ms away that allows few streams a connection: no stream beyond its limit is ever
// opened (the fake ends the connection if one is), and every call is answered, on a first burst
// and once the limit is known. 150 of 200 calls failed at 1 stream, 29 at 5.
TEST(Road, Http2ServersThatAllowFewStreamsAnswerEveryCallAtADistance) {
  REQUIRE_PRIVATE_HOSTS();
  for (std::uint32_t streams : {1u, 5u}) {
    SCOPED_TRACE(fmt::format("{} streams a connection", streams));
    H2FakeApi api({.names = {"upstream.test"},
                   .maxStreams = streams,
                   .strict = true,
                   .delay = 200ms});
    api.keepRequests(false);
    FaultRelay relay(api.port(), {.delay = 50ms});
    ServiceProcess service(onManyLoops(serviceAimedAt(
        fmt::format("https://upstream.test:{}", relay.port()), api.certificateFile())));
    ASSERT_TRUE(service.waitUntilServing());
    EXPECT_EQ(callAtOnce(100, 30s), 100) << "first burst";
    expectSuccessLines(service, 100);
    EXPECT_EQ(callAtOnce(1, 5s), 1) << "warm-up";
    expectSuccessLines(service, 1);
    EXPECT_EQ(callAtOnce(200, 30s), 200) << "warm burst";
    expectSuccessLines(service, 200);
    EXPECT_EQ(api.streamsOverLimit(), 0);
    EXPECT_LE(api.mostStreamsOpenAtOnce(), static_cast<int>(streams));
  }
}

// Every connection sends GOAWAY at its 50th request with last-stream-id 1: the streams above it
// were never acted on and go again on another connection. 76 of 100 failed.
TEST(Road, StreamsAGoawaySentAwayAreSentAgainElsewhere) {
  REQUIRE_PRIVATE_HOSTS();
  H2FakeApi api({.names = {"upstream.test"},
                 .goawayAfter = 50,
                 .goawayLastStreamId = 1,
                 .delay = 100ms});
  api.keepRequests(false);
  ServiceProcess service(onManyLoops(serviceAimedAt(
      fmt::format("https://upstream.test:{}", api.port()), api.certificateFile())));
  ASSERT_TRUE(service.waitUntilServing());
  EXPECT_EQ(callAtOnce(1, 5s), 1);
  for (int burst = 0; burst < 3; ++burst) {
    EXPECT_EQ(callAtOnce(100, 30s), 100) << "burst " << burst;
    std::vector<std::string> failed = failedLines(service, 100);
    EXPECT_TRUE(failed.empty()) << failed.size() << " failed: " << failed.front();
  }
  expectSuccessLines(service, 1);
  EXPECT_GE(api.goawaysSent(), 1);
}

// The first connection of a first HTTP/2 burst is reset as it opens: only the call that waited
// longest, which its set-up was made for, fails. 5 to 16 of 100 failed on one release.
TEST(Road, AFirstHttp2BurstWhoseFirstConnectionIsResetLosesOneCallAtMost) {
  REQUIRE_PRIVATE_HOSTS();
  H2FakeApi api({.names = {"upstream.test"}, .delay = 300ms});
  api.keepRequests(false);
  FaultRelay relay(api.port(), {.reset = {1}});
  ServiceProcess service(onManyLoops(serviceAimedAt(
      fmt::format("https://upstream.test:{}", relay.port()), api.certificateFile())));
  ASSERT_TRUE(service.waitUntilServing());
  auto start = Clock::now();
  EXPECT_EQ(callAtOnce(100, 20s), 100);
  EXPECT_LT(Clock::now() - start, 3s) << "the burst waited on more than one answer";
  EXPECT_LE(failedLines(service, 100).size(), 1u);
  EXPECT_EQ(relay.resets(), 1u);
}

// A name whose IPv6 address never answers (its listener's queue is full, so its SYNs are dropped)
// is reached on its IPv4 address a quarter second later, not after the set-up limit.
TEST(Road, ABlackHoledIpv6AddressCostsAQuarterSecond) {
  REQUIRE_PRIVATE_HOSTS();
  FakeMessagesApi api({.tls = true, .names = {"blackholed.test"}});
  int hole = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(hole, 0);
  int on = 1;
  ::setsockopt(hole, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  address.sin6_port = htons(api.port());
  ASSERT_EQ(::bind(hole, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(hole, 0), 0);
  // One connection fills the queue of a listener that never accepts.
  int filler = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ServiceProcess service(serviceAimedAt(
      fmt::format("https://blackholed.test:{}", api.port()), api.certificateFile()));
  ASSERT_TRUE(service.waitUntilServing());
  auto start = Clock::now();
  EXPECT_EQ(callAtOnce(1, 12s), 1);
  auto took = Clock::now() - start;
  expectSuccessLines(service, 1);
  EXPECT_GE(took, 240ms) << "the IPv6 address was not tried first";
  EXPECT_LT(took, 2s);
  ::close(filler);
  ::close(hole);
}

// Credentials in the proxy's address go as Basic Proxy-Authorization with the CONNECT; a proxy
// of another scheme fails the call before anything is sent.
TEST(Road, ProxyCredentialsAreShownAndOtherProxySchemesRefused) {
  REQUIRE_PRIVATE_HOSTS();
  FakeMessagesApi api({.tls = true, .names = {"upstream.test"}});
  ConnectProxy proxy;
  std::string withCredentials = proxy.url();
  withCredentials.insert(withCredentials.find("//") + 2, "user:pa%20ss@");
  {
    auto environment = serviceAimedAt(fmt::format("https://upstream.test:{}", api.port()),
                                      api.certificateFile());
    environment.push_back("https_proxy=" + withCredentials);
    ServiceProcess service(environment);
    ASSERT_TRUE(service.waitUntilServing());
    EXPECT_EQ(callAtOnce(1, 5s), 1);
    expectSuccessLines(service, 1);
    auto heads = proxy.requestHeads();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_NE(heads[0].find("\r\nProxy-Authorization: Basic dXNlcjpwYSBzcw==\r\n"),
              std::string::npos)
        << heads[0];
  }
  for (const char* setting : {"socks5://127.0.0.1:1080", "https://127.0.0.1:3128"}) {
    SCOPED_TRACE(setting);
    auto environment = serviceAimedAt(fmt::format("https://upstream.test:{}", api.port()),
                                      api.certificateFile());
    environment.push_back(std::string("https_proxy=") + setting);
    ServiceProcess service(environment);
    ASSERT_TRUE(service.waitUntilServing());
    EXPECT_EQ(callAtOnce(1, 5s), 1);
    auto line = service.readLine();
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->starts_with("anthropic: failed to create message: send request: https_proxy: "
                                  "proxy scheme "))
        << *line;
  }
  EXPECT_EQ(api.requestsServed(), 1);
}

}  // namespace
