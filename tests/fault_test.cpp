// Faults from callers, the upstream, the reader of standard output and a short descriptor table,
// against the real binary: after each one the service still serves, and every call's line is
// printed whole, exactly once.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "http_server.h"
#include "support/http_test_client.h"
#include "support/notify_socket.h"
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
  std::size_t piece = 0;          // when set, sent in pieces of this many bytes
};

const std::string kCheck = requestText("GET", "/check");

// A figure of /proc/PID/status in KiB, such as VmRSS or VmHWM (the peak of VmRSS).
long statusKiB(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

TEST(CallerFaults, EachIsContainedAndServingGoesOn) {
  const std::string tinyLines = requestText("GET", "/check", repeated("a:\r\n", 5'000'000));
  const std::string smuggled = requestText("GET", "/nope");
  const std::string smuggledLength = fmt::format("Content-Length: {}\r\n", smuggled.size());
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
      {"20 MB header of 4-byte lines", tinyLines, {431}, true},
      // An odd size, so that lines straddle the pieces.
      {"20 MB header of 4-byte lines, in small pieces", tinyLines, {431}, true, 997},
      {"Transfer-Encoding not ending in chunked, a request in the body",
       requestText("POST", "/check", "Transfer-Encoding: gzip\r\n") + smuggled,
       {400},
       true},
      {"unknown Transfer-Encoding beside Content-Length",
       requestText("POST", "/check", "Transfer-Encoding: xchunked\r\n" + smuggledLength) + smuggled,
       {400},
       true},
      {"Transfer-Encoding \"chunked, identity\" beside Content-Length",
       requestText("POST", "/check", "Transfer-Encoding: chunked, identity\r\n" + smuggledLength) +
           smuggled,
       {400},
       true},
      {"two Host headers", requestText("GET", "/check", "Host: evil.example\r\n"), {400}, true},
  };
  // AddressSanitizer's check for use after return keeps each thread's frames on a stack of its
  // own that touches fresh pages with every call until it has gone round once: 7 MiB for 100
  // requests on a loop. That is the sanitizer's, not the requests', so it is off here.
  std::vector<std::string> environment;
  if (const char* options = std::getenv("ASAN_OPTIONS")) {
    environment.push_back(fmt::format("ASAN_OPTIONS={}:detect_stack_use_after_return=0", options));
  }
  ServiceProcess service(environment);
  ASSERT_TRUE(service.waitUntilServing());
  // A loop's first caller costs memory of its own (its thread's stack and, under the sanitizers,
  // their bookkeeping for the thread: about 180 KiB), which grows with the processors: each loop
  // serves one caller before the measure starts. What is measured is how far the peak rises.
  for (unsigned loop = 0; loop < eventLoopCount(); ++loop) expectStillServing(service);
  const long startKiB = statusKiB(service.pid(), "VmHWM");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const long peakBefore = statusKiB(service.pid(), "VmHWM");
    TestConnection connection{kPort};
    if (c.piece == 0) connection.send(c.sent);
    for (std::size_t at = 0; c.piece > 0 && at < c.sent.size(); at += c.piece) {
      connection.send(std::string_view(c.sent).substr(at, c.piece));
    }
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
    // However a request is shaped, what it costs the service stays small.
    const long peak = statusKiB(service.pid(), "VmHWM");
    EXPECT_LT(peak - startKiB, 16 * 1024)
        << "this case raised the peak by " << peak - peakBefore << " KiB, to " << peak << " KiB";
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

// A connection as a bare descriptor: 2,000 test clients with an event loop each would run out of
// descriptors before the service does.
class RawConnection {
 public:
  RawConnection() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    // An answer that never comes fails the check rather than hanging the test.
    timeval patience{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool send(std::string_view bytes) {
    return connected_ && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                             static_cast<ssize_t>(bytes.size());
  }

  /// Sends GET /check and reads the whole (bodiless) answer; its status, or 0.
  unsigned check() {
    if (!send(kCheck)) return 0;
    std::string head;
    char chunk[512];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) return 0;
      head.append(chunk, static_cast<std::size_t>(got));
    }
    return head.starts_with("HTTP/1.1 200 ") ? 200 : 1;
  }

  /// Shuts the sending side and waits for the service to close its end; whether it did. Then the
  /// descriptor it held for this connection is free again.
  bool hangUpAndAwaitClose() {
    if (!connected_ || ::shutdown(fd_, SHUT_WR) != 0) return false;
    char chunk[512];
    ssize_t got;
    while ((got = ::recv(fd_, chunk, sizeof chunk, 0)) > 0) {
    }
    return got == 0;
  }

  /// How many 200 answers have come so far, without waiting for more.
  int answered() {
    char chunk[4096];
    for (ssize_t got; (got = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT)) > 0;) {
      received_.append(chunk, static_cast<std::size_t>(got));
    }
    int count = 0;
    for (auto at = received_.find("HTTP/1.1 200 "); at != std::string::npos;
         at = received_.find("HTTP/1.1 200 ", at + 1)) {
      ++count;
    }
    return count;
  }

 private:
  int fd_;
  bool connected_ = false;
  std::string received_;
};

// Polls until the condition holds or the time is up; whether it holds.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(CallerFaults, TwoThousandIdleKeepAliveConnectionsLeaveTheServiceAnswering) {
  constexpr int kIdle = 2000;
  // Both ends of every connection are on this machine: this process and the service each need
  // a descriptor per connection. The service starts with the usual soft limit, 1,024, below
  // that, as under a service manager, and has to raise it itself.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_max < 3 * kIdle) GTEST_SKIP() << "descriptor limit too low: " << files.rlim_max;
  rlimit usual = files;
  usual.rlim_cur = 1024;
  ::setrlimit(RLIMIT_NOFILE, &usual);
  ServiceProcess service;
  files.rlim_cur = 3 * kIdle;
  ::setrlimit(RLIMIT_NOFILE, &files);
  ASSERT_TRUE(service.waitUntilServing());
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<RawConnection>());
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

TEST(ReaderFaults, AReaderThatStopsReadingHoldsUpOnlyTheCallsThatPrint) {
  ServiceProcess service;
  ASSERT_TRUE(service.waitUntilServing());
  const int capacity = service.shrinkStdoutPipe();
  ASSERT_GT(capacity, 0);
  const std::size_t linesThatFit =
      static_cast<std::size_t>(capacity) / std::string_view("checked\n").size();
  // Connections go to the event loops in turn: each loop gets callers whose lines cannot fit.
  const std::size_t connections = 2 * std::size_t{eventLoopCount()};
  const std::size_t callsEach = linesThatFit + 1;
  std::vector<std::unique_ptr<RawConnection>> callers;
  for (std::size_t i = 0; i < connections; ++i) {
    callers.push_back(std::make_unique<RawConnection>());
    ASSERT_TRUE(callers.back()->send(repeated(kCheck, callsEach)));
  }
  auto answered = [&] {
    std::size_t count = 0;
    for (auto& caller : callers) count += static_cast<std::size_t>(caller->answered());
    return count;
  };
  // Nothing is read meanwhile: the pipe fills, and a call is answered only once its line is out.
  EXPECT_TRUE(eventually([&] { return answered() == linesThatFit; })) << answered();

  // What prints nothing is served at once on every loop: new connections, 404s, redirects.
  auto others = std::async(std::launch::async, [connections] {
    for (std::size_t i = 0; i < connections; ++i) {
      if (fetch(kPort, "GET", "/nope").result_int() != 404) return false;
    }
    return fetch(kPort, "GET", "//check").result_int() == 301;
  });
  bool servedAtOnce = others.wait_for(2s) == std::future_status::ready;
  EXPECT_TRUE(servedAtOnce) << "the service waits for the reader";
  EXPECT_EQ(answered(), linesThatFit) << "a call was answered before its line was out";

  // Once the reader is back, every waiting line comes out whole and its call is answered.
  const std::size_t calls = connections * callsEach;
  EXPECT_EQ(readLines(service, calls), std::vector<std::string>(calls, "checked"));
  EXPECT_TRUE(eventually([&] { return answered() == calls; })) << answered();
  EXPECT_TRUE(others.get());
  expectStillServing(service);
}

// How many descriptors the process holds, or of those numbered below `below`.
int openDescriptors(pid_t pid, int below = std::numeric_limits<int>::max()) {
  std::error_code ec;
  int count = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (std::stoi(entry.path().filename().string()) < below) ++count;
  }
  return count;
}

TEST(ReaderFaults, CallersWhoHangUpWhileTheReaderStallsAreLetGoAtOnce) {
  ServiceProcess service;
  ASSERT_TRUE(service.waitUntilServing());
  // More callers hang up than the service has descriptors: each one it kept would hold one.
  constexpr int kLimit = 256;
  constexpr std::size_t kAbandoned = 600;
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  // The sanitizer runtime needs descriptors of its own (see below): no limit, only the count.
  constexpr bool limited = false;
#else
  constexpr bool limited = true;
#endif
#else
  constexpr bool limited = true;
#endif
  if (limited) {
    ASSERT_TRUE(service.limitDescriptors(kLimit));
  }
  const int capacity = service.shrinkStdoutPipe();
  ASSERT_GT(capacity, 0);
  const std::size_t linesThatFit =
      static_cast<std::size_t>(capacity) / std::string_view("checked\n").size();
  RawConnection filler;
  ASSERT_TRUE(filler.send(repeated(kCheck, linesThatFit)));
  // Once the pipe is full and nobody reads it, these lines wait, and their callers leave.
  for (std::size_t i = 0; i < kAbandoned; ++i) {
    RawConnection caller;
    ASSERT_TRUE(caller.send(kCheck)) << i;
  }
  EXPECT_TRUE(eventually([&] { return openDescriptors(service.pid()) < 64; }, 5s))
      << openDescriptors(service.pid()) << " descriptors still open";
  auto nope = std::async(std::launch::async, [] { return fetch(kPort, "GET", "/nope"); });
  if (nope.wait_for(5s) != std::future_status::ready) {
    service.stop();  // so that the waiting call ends
    FAIL() << "new connections are not served";
  }
  EXPECT_EQ(nope.get().result_int(), 404);

  // Once the reader is back, every waiting line comes out, in order, whole.
  const std::size_t calls = linesThatFit + kAbandoned;
  EXPECT_EQ(readLines(service, calls), std::vector<std::string>(calls, "checked"));
  expectStillServing(service);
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
       std::string(kFailed) +
           "send request: the server closed the connection before the answer was complete"},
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

TEST(UpstreamFaults, CallsFailOnlyWhileTheServiceIsOutOfDescriptors) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  // UBSan, built in beside ASan, opens a pipe to check an object's type: with no descriptor
  // left it reports faults that are not there.
  GTEST_SKIP() << "needs descriptors the sanitizer runtime cannot spare";
#endif
#endif
  FakeMessagesApi api(/*tls=*/true);
  // Each answer says it closes its connection, so that the client keeps no socket between calls
  // and every call needs one of its own.
  api.answerWith({.headers = {{"Content-Type", "application/json"}, {"Connection", "close"}},
                  .body = sampleReplyBody(),
                  .closeAfterAnswer = true});
  // Readiness is told rather than probed for: a probe's connection, closing in the service while
  // it is counted, would leave a descriptor free for a call that should find none.
  NotifySocket manager;
  std::vector<std::string> environment = environmentFor(api);
  environment.push_back(manager.environment());
  ServiceProcess service(environment);
  ASSERT_EQ(manager.read(), "READY=1");
  // What the service holds at rest grows with its event loops, one a core.
  const int atRest = openDescriptors(service.pid());
  const int limit = atRest + 32;
  ASSERT_TRUE(service.limitDescriptors(static_cast<unsigned>(limit)));
  TestConnection caller{kPort};  // every call on one connection, so on one event loop
  auto sayHello = [&] {
    caller.send(requestText("GET", "/say_hello"));
    EXPECT_EQ(caller.read().result_int(), 200);
    return service.readLine(10s).value_or("(no line)");
  };
  // It cannot open a socket, twice in a row, and recovers each time.
  for (std::string_view failure : {"send request: ", "send request: "}) {
    SCOPED_TRACE(failure);
    // More connections than the service has room for: the rest wait in its queue. Once it holds
    // every descriptor number it may, none comes free meanwhile: each connection of the last round
    // has been closed by the service, and the last call's upstream connection closed with the call.
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < limit; ++i) idle.push_back(std::make_unique<RawConnection>());
    // (A descriptor inherited above the limit, from whatever started the tests, is not counted.)
    ASSERT_TRUE(eventually([&] { return openDescriptors(service.pid(), limit) == limit; }));
    std::string line = sayHello();
    EXPECT_TRUE(line.starts_with(std::string(kFailed).append(failure))) << line;
    // Each hangs up and waits for the service to close its end: those in the queue are taken as
    // descriptors come free, and closed in turn.
    for (auto& connection : idle) ASSERT_TRUE(connection->hangUpAndAwaitClose());
    idle.clear();
    line = sayHello();
    EXPECT_EQ(distinctAddresses(line), 1) << line;
  }
}

}  // namespace
