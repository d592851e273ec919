// End-to-end: the real binary on localhost:8080, inside a network namespace of this process's own.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "fake_messages_api.h"
#include "http_server.h"
#include "support/http_test_client.h"
#include "support/service_fixtures.h"
#include "support/service_process.h"

namespace {

// Ten requests with five different methods must each print one line. Reading exactly ten and then
// waiting 100 ms for an eleventh catches both a missing and an extra line. The query string checks
// that it takes no part in route matching.
TEST(Service, CheckPrintsOneLinePerCallAndNothingElse) {
  ServiceProcess service;
  ASSERT_TRUE(service.waitUntilServing());
  const char* methods[] = {"GET", "POST",   "HEAD", "GET", "PUT",
                           "GET", "DELETE", "GET",  "GET", "GET"};
  for (const char* method : methods) {
    TestResponse response = fetch(kPort, method, "/check?n=1");
    EXPECT_EQ(response.result_int(), 200);
    EXPECT_EQ(response.body(), "");
  }
  for (int i = 0; i < 10; ++i) EXPECT_EQ(service.readLine(), "checked") << "line " << i;
  EXPECT_EQ(service.readLine(100ms), std::nullopt);
  service.stop();
  // Read after stop(), so that whatever the service wrote to standard error during its whole life,
  // shutdown included, counts against it.
  EXPECT_EQ(service.readStderr(), "");
}

TEST(Service, PathsWithoutARoutePrintNothing) {
  ServiceProcess service;
  ASSERT_TRUE(service.waitUntilServing());
  // Each target but the first two is a real route bent slightly: a trailing slash, other case, a
  // doubled slash. Together they pin route matching to the exact path. A target that wrongly
  // matched would print a line ahead of the final call's and fail the first readLine below.
  for (const char* target : {"/", "/nope", "/check/", "/CHECK", "//check", "/say_hello/"}) {
    TestResponse response = fetch(kPort, "GET", target);
    EXPECT_NE(response.result_int(), 200) << target;
  }
  // Lines come out in call order, so the first line must be this call's.
  fetch(kPort, "GET", "/check");
  EXPECT_EQ(service.readLine(), "checked");
  EXPECT_EQ(service.readLine(100ms), std::nullopt);
}

TEST(Service, ConcurrentChecksGiveExactlyThatManyWholeLines) {
  constexpr int kCalls = 300;
  ServiceProcess service;
  ASSERT_TRUE(service.waitUntilServing());
  std::vector<std::unique_ptr<TestConnection>> connections;
  // All connections are open before the first request goes out, and all requests are sent before
  // any reply is read, so the calls overlap instead of queueing behind one another.
  for (int i = 0; i < kCalls; ++i) connections.push_back(std::make_unique<TestConnection>(kPort));
  for (auto& connection : connections) connection->send(requestText("GET", "/check"));
  for (auto& connection : connections) EXPECT_EQ(connection->read().result_int(), 200);
  // ASSERT stops at the first wrong line. Two lines run together or one torn apart would not equal
  // "checked", so this loop tests that each line is written whole, and the check after it that
  // there are no more than 300.
  for (int i = 0; i < kCalls; ++i) ASSERT_EQ(service.readLine(), "checked") << "line " << i;
  EXPECT_EQ(service.readLine(100ms), std::nullopt);
}

TEST(Service, ATakenPortEndsTheProcessQuietlyWithStatusZero) {
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The test takes the port itself before the service starts, so the service's own attempt to
  // listen has to fail. Port and address go in network byte order, hence htons and htonl.
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);

  ServiceProcess service;
  // Waiting for the exit comes first: once the process has ended, all its output has been written,
  // so the next line can look for output with no wait at all.
  EXPECT_EQ(service.waitForExit(), 0);
  EXPECT_EQ(service.readLine(0ms), std::nullopt);
  EXPECT_EQ(service.readStderr(), "");
  ::close(blocker);
}

TEST(Service, ListensOnLoopbackWithoutAskingTheResolver) {
  // An empty hosts file leaves the name localhost without an entry there, so a service that looked
  // the name up before listening could fail or stall here.
  if (!usePrivateHosts("")) GTEST_SKIP() << "this system gives the test no /etc/hosts of its own";
  ServiceProcess service;
  bool serving = service.waitUntilServing();
  // Restored before the ASSERT, because a failing ASSERT returns from the test at once and would
  // leave the empty hosts file to the tests that follow. That is why the result is kept in a
  // variable first.
  usePrivateHosts(kTestHosts);  // for the tests after this one in the same process
  ASSERT_TRUE(serving);
  EXPECT_EQ(fetch(kPort, "GET", "/check").result_int(), 200);
  EXPECT_EQ(service.readLine(), "checked");
}

TEST(Service, AReaderThatClosedStandardOutputDoesNotEndTheService) {
  ServiceProcess service;
  ASSERT_TRUE(service.waitUntilServing());
  // Writing to a pipe that has no reader raises SIGPIPE, which ends a process by default. Several
  // calls follow, so the service must survive repeated failed writes and still answer 200 each
  // time.
  service.closeStdout();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fetch(kPort, "GET", "/check").result_int(), 200);
  EXPECT_TRUE(service.running());
}

// User and system CPU time of a process so far, in clock ticks.
long cpuTicks(pid_t pid) {
  // The command name sits in parentheses and may itself hold spaces or parentheses, so the text is
  // cut after the last one: "7 (a) b) S 1" leaves "S 1". Field 3 is then index 0, which puts field
  // 14 at index 11 and field 15 at index 12. A line too short for both gives -1.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text{std::istreambuf_iterator<char>(stat), {}};
  std::istringstream fields(text.substr(text.rfind(')') + 2));  // after the command's name
  std::vector<std::string> values{std::istream_iterator<std::string>(fields), {}};
  // Fields 14 and 15 of the line; the text starts at field 3.
  return values.size() > 12 ? std::stol(values[11]) + std::stol(values[12]) : -1;
}

// A descriptor the service opens for itself must never take the number of a standard stream it
// was started without: lines would then go into its own event loop's descriptors.
TEST(Service, StandardStreamsClosedAtStartTakeNoneOfTheServicesDescriptors) {
  FakeMessagesApi api;
  // The system hands out the lowest free descriptor number, so with 1 closed the next one opened
  // would become 1. The sets cover output alone, growing groups of streams, and input alone. Only
  // the last leaves standard output open, so only there can the printed lines be read back.
  const std::vector<int> closedSets[] = {{1}, {0, 1}, {0, 1, 2}, {0}};
  for (const auto& closed : closedSets) {
    SCOPED_TRACE(::testing::PrintToString(closed));
    ServiceProcess service(environmentFor(api), closed);
    ASSERT_TRUE(service.waitUntilServing());
    // More lines than an event counter takes before it blocks its loop's wake-ups.
    auto calls = std::async(std::launch::async, [] {
      int answered = 0;
      // The comparison adds 1 for each 200, so 40 checks and 3 model calls make the 43 expected
      // below.
      for (int i = 0; i < 40; ++i) answered += fetch(kPort, "GET", "/check").result_int() == 200;
      for (int i = 0; i < 3; ++i) answered += fetch(kPort, "GET", "/say_hello").result_int() == 200;
      return answered;
    });
    if (calls.wait_for(10s) != std::future_status::ready) {
      // The future from std::async waits for its thread in its destructor, and FAIL returns from
      // the test. Without stopping the service first, a call that never gets its reply would hang
      // the test there instead of failing it.
      service.stop();  // so that the waiting call ends
      FAIL() << "a call was never answered";
    }
    EXPECT_EQ(calls.get(), 43);
    long before = cpuTicks(service.pid());
    std::this_thread::sleep_for(500ms);
    // Half a second of idling may cost at most 2 ticks. At the usual 100 ticks a second, a loop
    // that kept waking up would burn about 50.
    EXPECT_LE(cpuTicks(service.pid()) - before, 2) << "the idle service spins";
    if (std::find(closed.begin(), closed.end(), 1) == closed.end()) {
      EXPECT_EQ(readLines(service, 43).size(), 43u);
    }
  }
}

constexpr std::string_view kFailed = "anthropic: failed to create message: ";

// One upstream answer and what the service must print for it. When successAddresses is above 0 the
// test reads a single line and ignores printed; otherwise printed must match line for line.
struct AnswerCase {
  const char* name;
  FakeAnswer answer;
  int successAddresses;              // a success line with this many choices, or 0
  std::vector<std::string> printed;  // otherwise these exact lines...
  bool lastLineIsPrefix = false;     // ...the last one only its start (the JSON reader's text)
};

// The expectations fix these rules: bytes after a complete reply are ignored, but bad syntax
// inside it fails even in a field nobody reads. An unknown block type prints a second line with
// the block's raw text, spacing kept. Any status but 200 is a failure, 201 included. Its line ends
// with the error's message if the body has one, with a bare ": " if the JSON has no error, and
// with just the number if the body is not JSON.
const AnswerCase kAnswers[] = {
    {"one text block", answer(200, sampleReplyBody()), 1, {}},
    {"text and tool_use",
     answer(200, R"({"content":[{"type":"text","text":"Let me look."},)"
                 R"({"type":"tool_use","id":"t1","name":"find","input":{"q":"France"}}]})"),
     2,
     {}},
    {"thinking and text",
     answer(200, R"({"content":[{"type":"thinking","thinking":"...","signature":"s"},)"
                 R"({"type":"text","text":"Paris"}],"stop_reason":"end_turn"})"),
     2,
     {}},
    {"trailing bytes after the reply",
     answer(200, R"({"content":[{"type":"text","text":"Paris"}]} trailing {"x":1})"),
     1,
     {}},
    {"unbalanced garbage after the reply",
     answer(200, R"({"content":[{"type":"text","text":"Paris"}]}}}garbage{)"),
     1,
     {}},
    {"syntax error in a field nobody reads",
     answer(200, R"({"content":[{"type":"text","text":"Paris"}],"usage":{"x":tru},"id":"m"})"),
     0,
     {std::string(kFailed) + "parse response: Problem while parsing an atom starting with the "
                             "letter 't'"}},
    {"broken block of an unknown type",
     answer(200, R"({"content":[{"type":"image","source":{"data" : "abc", "k",[1, 2]}}]})"),
     0,
     {std::string(kFailed) + "parse response: The JSON document has an improper structure: "
                             "missing or superfluous commas, braces, missing keys, etc."}},
    {"empty content",
     answer(200, R"({"content":[],"stop_reason":"end_turn"})"),
     0,
     {"no response"}},
    {"empty content, then a comma", answer(200, R"({"content":[],"id":"x"},)"), 0, {"no response"}},
    {"missing content", answer(200, R"({"id":"msg_1"})"), 0, {"no response"}},
    {"bare null", answer(200, "null"), 0, {"no response"}},
    {"image block",
     answer(200,
            R"({"content":[{"type": "image",  "source": {"data": "AAAA"}} , {"type":"text"}]})"),
     0,
     {std::string(kFailed) + "parse response: unknown content type: image",
      R"({"type": "image",  "source": {"data": "AAAA"}})"}},
    {"block without type",
     answer(200, "{\"content\":[\n  { \"text\" : \"hi\" }\n]}"),
     0,
     {std::string(kFailed) + "parse response: unknown content type: ", R"({ "text" : "hi" })"}},
    {"401 with a JSON error",
     answer(
         401,
         R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})"),
     0,
     {std::string(kFailed) + "API returned unexpected status code: 401: invalid x-api-key"}},
    {"201 with a valid reply",
     answer(201, sampleReplyBody()),
     0,
     {std::string(kFailed) + "API returned unexpected status code: 201: "}},
    {"500 with a body that is not JSON",
     answer(500, "upstream exploded"),
     0,
     {std::string(kFailed) + "API returned unexpected status code: 500"}},
    {"429 whose JSON error follows a byte-order mark, which JSON does not allow",
     answer(429,
            "\xEF\xBB\xBF"
            R"({"error":{"type":"rate_limit_error","message":"slow down"}})"),
     0,
     {std::string(kFailed) + "API returned unexpected status code: 429"}},
    {"404 whose JSON lacks error",
     answer(404, R"({"detail":"no such route"})"),
     0,
     {std::string(kFailed) + "API returned unexpected status code: 404: "}},
    {"200 body that is not JSON",
     answer(200, "<html>busy</html>"),
     0,
     {std::string(kFailed) + "parse response: "},
     true},
    {"200 with an empty body",
     answer(200, ""),
     0,
     {std::string(kFailed) + "parse response: "},
     true},
};

// One service and one upstream run through the whole table, so a surplus line from one case turns
// up in the next and breaks it. Every call gets an empty 200, whatever the upstream answered: the
// outcome shows only in the printed lines.
TEST(SayHello, PrintsOneOutcomePerUpstreamAnswer) {
  FakeMessagesApi api;
  ServiceProcess service(environmentFor(api));
  ASSERT_TRUE(service.waitUntilServing());
  for (const auto& c : kAnswers) {
    SCOPED_TRACE(c.name);
    api.queue(c.answer);
    TestResponse response = fetch(kPort, "GET", "/say_hello");
    EXPECT_EQ(response.result_int(), 200);
    EXPECT_EQ(response.body(), "");
    if (c.successAddresses > 0) {
      auto line = service.readLine();
      ASSERT_TRUE(line);
      // The line is judged by how many different addresses it holds, one per content block: a text
      // block with a tool_use block gives 2.
      EXPECT_EQ(distinctAddresses(*line), c.successAddresses) << *line;
      continue;
    }
    std::vector<std::string> lines = readLines(service, c.printed.size());
    // Must hold before the loop, which indexes printed by the position in lines.
    ASSERT_EQ(lines.size(), c.printed.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // For a single expected line, i is 0 and 0 + 1 equals the size, so that line is the prefix
      // one. In a longer list the earlier lines would still be compared in full.
      bool prefixOnly = c.lastLineIsPrefix && i + 1 == lines.size();
      if (prefixOnly) {
        EXPECT_TRUE(lines[i].starts_with(c.printed[i])) << lines[i];
        EXPECT_GT(lines[i].size(), c.printed[i].size()) << "the reader's own text is missing";
      } else {
        EXPECT_EQ(lines[i], c.printed[i]);
      }
    }
  }
  EXPECT_EQ(service.readLine(100ms), std::nullopt);
  // One request per case, which also shows that the 429 and 500 answers are not retried.
  EXPECT_EQ(api.received().size(), std::size(kAnswers));
}

TEST(SayHello, TransportFailuresNameTheSendStep) {
  struct Case {
    const char* name;
    bool tls;
    bool trustApi;
    bool reachable;
    // Used as a regular expression that must match the rest of the line, so the port number can
    // vary in the first case.
    const char* cause;  // the client's own text
  };
  const Case cases[] = {
      {"unreachable upstream", false, true, false,
       R"(cannot connect to \S+ port \d+: connection refused)"},
      {"untrusted certificate", true, false, true,
       "TLS: the server's certificate is refused: it is self-signed and not trusted"},
      {"upstream closes without answering", false, true, true,
       "the server closed the connection without answering"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto api = std::make_unique<FakeMessagesApi>(c.tls);
    // Set for every case but only reached in the last: the first never connects, and the second
    // gives up during the TLS handshake.
    api->answerWith({.closeAbruptly = true});
    ServiceProcess service(environmentFor(*api, "key", c.trustApi));
    // Destroyed only after environmentFor has taken the address from it. The service is thus
    // pointed at a port where nobody listens any more, and the connection is refused.
    if (!c.reachable) api.reset();
    ASSERT_TRUE(service.waitUntilServing());
    EXPECT_EQ(fetch(kPort, "GET", "/say_hello").result_int(), 200);
    auto line = service.readLine();
    ASSERT_TRUE(line);
    EXPECT_TRUE(
        std::regex_match(*line, std::regex(std::string(kFailed) + "send request: " + c.cause)))
        << *line;
  }
}

TEST(SayHello, WithoutAKeyTheFirstCallEndsTheProcess) {
  // The first value leaves the variable unset, the second sets it to an empty string. Both must
  // count as a missing key.
  for (const auto& key : {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(key ? "empty key" : "no key");
    FakeMessagesApi api;
    ServiceProcess service(environmentFor(api, key));
    ASSERT_TRUE(service.waitUntilServing());
    // The service starts and answers /check without a key, since the client is only created by the
    // first /say_hello.
    EXPECT_EQ(fetch(kPort, "GET", "/check").result_int(), 200);
    EXPECT_EQ(service.readLine(), "checked");

    TestConnection caller{kPort};
    caller.send(requestText("GET", "/say_hello"));
    EXPECT_ANY_THROW(caller.read()) << "the caller should be cut off without a reply";
    EXPECT_EQ(service.waitForExit(), 1);
    EXPECT_EQ(service.readLine(0ms), std::nullopt);
    // regex_match covers the whole text, so standard error must hold this one time-stamped line
    // and nothing else.
    EXPECT_TRUE(std::regex_match(
        service.readStderr(),
        std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} anthropic: failed to create client: )"
                   R"(missing the Anthropic API key, set it in the ANTHROPIC_API_KEY environment )"
                   R"(variable\n)")));
    EXPECT_TRUE(api.received().empty());
  }
}

// Only an empty key counts as missing; three blanks go through. The header is checked for presence
// alone, since HTTP drops blanks around a header's value.
TEST(SayHello, AKeyOfBlanksIsSentAndTheAnswerPrinted) {
  FakeMessagesApi api;
  ServiceProcess service(environmentFor(api, "   "));
  ASSERT_TRUE(service.waitUntilServing());
  EXPECT_EQ(fetch(kPort, "GET", "/say_hello").result_int(), 200);
  auto line = service.readLine();
  ASSERT_TRUE(line);
  EXPECT_EQ(distinctAddresses(*line), 1) << *line;
  ASSERT_EQ(api.received().size(), 1u);
  EXPECT_TRUE(api.received()[0].hasHeader("x-api-key"));
  EXPECT_TRUE(service.running());
}

TEST(SayHello, CallsFromSeparateCallersReuseOneUpstreamConnectionPerLoop) {
  FakeMessagesApi api(/*tls=*/true);
  ServiceProcess service(environmentFor(api));
  ASSERT_TRUE(service.waitUntilServing());
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(fetch(kPort, "GET", "/say_hello").result_int(), 200);  // a new caller each time
    auto line = service.readLine();
    ASSERT_TRUE(line);
    EXPECT_EQ(distinctAddresses(*line), 1) << *line;
  }
  // Callers are spread over the service's event loops, one per core, and each loop keeps its
  // own connection.
  const int loops = static_cast<int>(eventLoopCount());
  // An upper bound, as 20 calls need not reach every loop. With 4 loops, at most 4 connections and
  // 4 handshakes may serve all 20 calls.
  EXPECT_LE(api.connectionsAccepted(), loops);
  EXPECT_LE(api.tlsHandshakes(), loops);
}

TEST(SayHello, ConcurrentCallsWaitForTheUpstreamTogether) {
  constexpr int kCalls = 50;
  FakeMessagesApi api(/*tls=*/true);
  api.answerWith(delayedReply(1s));
  ServiceProcess service(environmentFor(api));
  ASSERT_TRUE(service.waitUntilServing());

  // The clock starts before the connections are opened, so the limit covers connecting, sending
  // and all 50 replies, each held back 1 s by the upstream.
  auto start = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<TestConnection>> callers;
  for (int i = 0; i < kCalls; ++i) callers.push_back(std::make_unique<TestConnection>(kPort));
  for (auto& caller : callers) caller->send(requestText("GET", "/say_hello"));
  for (auto& caller : callers) EXPECT_EQ(caller->read().result_int(), 200);
  auto elapsed = std::chrono::steady_clock::now() - start;

  // One after another they would take 50 s; the margin is for slow sanitizer builds.
  EXPECT_LT(elapsed, 10s) << "the calls did not run side by side";
  std::vector<std::string> lines = readLines(service, kCalls);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kCalls));
  for (const auto& line : lines) EXPECT_EQ(distinctAddresses(line), 1) << line;
}

// Clients such as `nc -N` and some proxies shut their sending side once the request is out, and
// then wait for the reply and the close. One whose call is still in flight is sent an interim
// reply first (so that a caller who has gone altogether shows it), but never over HTTP/1.0.
TEST(Service, ACallerThatHalfClosesGetsItsReplyThenTheClose) {
  struct Case {
    const char* target;
    const char* version;
    const char* line;     // the line the call prints; "": a model's answer
    const char* interim;  // what comes before the reply
  };
  const char* const continued = "HTTP/1.1 100 Continue\r\n\r\n";
  const Case cases[] = {
      {"/check", "HTTP/1.1", "checked", ""},
      {"/check", "HTTP/1.0", "checked", ""},
      {"/say_hello", "HTTP/1.1", "", continued},
      {"/say_hello", "HTTP/1.0", "", ""},
  };
  FakeMessagesApi api;
  // The delay keeps a /say_hello call in flight when the half-close arrives, which is what brings
  // out the interim reply; /check never goes upstream.
  api.answerWith(delayedReply(200ms));
  ServiceProcess service(environmentFor(api));
  ASSERT_TRUE(service.waitUntilServing());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.version);
    TestConnection caller{kPort};
    caller.send(fmt::format("GET {} {}\r\nHost: localhost\r\n\r\n", c.target, c.version));
    // Closes only the sending side: the service sees the end of the input while the caller can
    // still read.
    ASSERT_EQ(::shutdown(caller.nativeHandle(), SHUT_WR), 0);
    std::optional<std::string> received = readUntilClosed(caller.nativeHandle(), 5s);
    ASSERT_TRUE(received) << "no close";
    // With an empty interim the final reply must come first, so this also proves that no interim
    // reply was sent. The status line says HTTP/1.1 even to an HTTP/1.0 caller.
    EXPECT_TRUE(received->starts_with(std::string(c.interim) + "HTTP/1.1 200 OK\r\n")) << *received;
    std::optional<std::string> line = service.readLine();
    ASSERT_TRUE(line);
    if (*c.line == '\0') {
      EXPECT_EQ(distinctAddresses(*line), 1) << *line;
    } else {
      EXPECT_EQ(*line, c.line);
    }
  }
  // Pipelined, then half-closed: every reply, in order.
  TestConnection caller{kPort};
  caller.send(repeated(requestText("GET", "/check"), 3));
  ASSERT_EQ(::shutdown(caller.nativeHandle(), SHUT_WR), 0);
  std::optional<std::string> received = readUntilClosed(caller.nativeHandle(), 5s);
  ASSERT_TRUE(received) << "no close";
  std::size_t replies = 0;
  // Counts final replies only, since an interim one starts with a different status. Searching on
  // from at + 1 keeps the same match from being found twice.
  for (auto at = received->find("HTTP/1.1 200 OK"); at != std::string::npos;
       at = received->find("HTTP/1.1 200 OK", at + 1)) {
    ++replies;
  }
  EXPECT_EQ(replies, 3U) << *received;
  EXPECT_EQ(readLines(service, 3), std::vector<std::string>(3, "checked"));
}

TEST(SayHello, ACallerThatHangsUpStillGetsItsLinePrinted) {
  FakeMessagesApi api;
  api.answerWith(delayedReply(300ms));
  ServiceProcess service(environmentFor(api));
  ASSERT_TRUE(service.waitUntilServing());
  {
    // The block ends right after the send, which closes the connection well before the upstream's
    // 300 ms are up. The line must be printed all the same, and the service must go on answering
    // others.
    TestConnection caller{kPort};
    caller.send(requestText("GET", "/say_hello"));
  }
  auto line = service.readLine();
  ASSERT_TRUE(line);
  EXPECT_EQ(distinctAddresses(*line), 1) << *line;
  EXPECT_EQ(fetch(kPort, "GET", "/check").result_int(), 200);
  EXPECT_EQ(service.readLine(), "checked");
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Done before any test starts a service, because a child process inherits the network namespace
  // of its parent. If it fails the tests still run, but then port 8080 must be free on the host
  // itself.
  if (!enterPrivateNetwork()) {
    std::fprintf(stderr, "note: no private network namespace here; using the host's loopback\n");
  }
  privateHosts = usePrivateHosts(kTestHosts);
  return RUN_ALL_TESTS();
}
