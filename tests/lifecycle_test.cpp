// End-to-end: how the real binary starts and stops under a service manager, or without one: an
// orderly stop on a signal, a listening socket handed over, readiness told, and restarts under
// load with the socket held across them.
#include <fcntl.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fake_messages_api.h"
#include "support/http_test_client.h"
#include "support/notify_socket.h"
#include "support/service_fixtures.h"
#include "support/service_process.h"

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// Calls sent at once, each on a connection of its own, whose replies are read later.
std::vector<std::unique_ptr<TestConnection>> sendCalls(int count, std::string_view target) {
  std::vector<std::unique_ptr<TestConnection>> calls;
  for (int i = 0; i < count; ++i) {
    calls.push_back(std::make_unique<TestConnection>(kPort));
    calls.back()->send(requestText("GET", target));
  }
  return calls;
}

TEST(Stop, ASignalLetsTheCallsInFlightFinishThenExitsZero) {
  constexpr int kCalls = 10;
  constexpr auto kAnswerTime = 1500ms;
  FakeMessagesApi api;
  api.answerWith(delayedReply(kAnswerTime));
  for (int stopSignal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(stopSignal));
    ServiceProcess service(environmentFor(api));
    ASSERT_TRUE(service.waitUntilServing());
    // An idle keep-alive connection, which the stop closes at once.
    TestConnection idle{kPort};
    idle.send(requestText("GET", "/check"));
    EXPECT_EQ(idle.read().result_int(), 200);
    EXPECT_EQ(service.readLine(), "checked");

    std::size_t before = api.received().size();
    auto calls = sendCalls(kCalls, "/say_hello");
    // In flight: read by the service, and waiting for the upstream.
    for (int i = 0; i < 1000 && api.received().size() < before + kCalls; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(api.received().size(), before + kCalls);
    auto signalled = Clock::now();
    service.signal(stopSignal);
    EXPECT_TRUE(idle.closedByServer());
    EXPECT_LT(since(signalled), kAnswerTime / 2) << "the idle connection was not closed at once";
    for (int i = 0; i < 50 && canConnect(kPort); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(canConnect(kPort)) << "still accepting after the signal";

    // A reply sent during the stop closes its connection. The upstream may have answered some
    // calls before the signal: their connections were idle then, and the stop closed them.
    int closing = 0;
    for (auto& call : calls) {
      TestResponse response = call->read();
      EXPECT_EQ(response.result_int(), 200);
      if (response.keep_alive()) {
        EXPECT_TRUE(call->closedByServer());
      } else {
        ++closing;
      }
      call->close();
    }
    EXPECT_GT(closing, 0) << "no reply during the stop said that the connection closes";
    // The process ends once the last call is answered, long before the grace period is over.
    auto answered = Clock::now();
    EXPECT_EQ(service.waitForExit(5s), 0);
    EXPECT_LT(since(answered), 2s);
    std::vector<std::string> lines = readLines(service, kCalls);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kCalls));
    for (const auto& line : lines) EXPECT_EQ(distinctAddresses(line), 1) << line;
    EXPECT_EQ(service.readLine(0ms), std::nullopt);
    EXPECT_EQ(service.readStderr(), "");  // no console here: the stop says nothing
    EXPECT_EQ(api.requestsServed(), static_cast<int>(before) + kCalls);
  }
}

TEST(Stop, ASecondSignalOrTheEndOfTheGracePeriodEndsItAtOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> extraEnvironment;
    int secondSignal;  // 0: none
    int endedBy;
    std::chrono::milliseconds within;
  };
  const Case cases[] = {
      {"second signal", {}, SIGINT, SIGINT, 500ms},
      {"grace period", {"HELLO_MODEL_STOP_GRACE=0.5"}, 0, SIGTERM, 1500ms},
  };
  FakeMessagesApi api;
  api.answerWith(delayedReply(10s));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> environment = environmentFor(api);
    environment.insert(environment.end(), c.extraEnvironment.begin(), c.extraEnvironment.end());
    ServiceProcess service(environment);
    ASSERT_TRUE(service.waitUntilServing());
    auto calls = sendCalls(3, "/say_hello");
    std::this_thread::sleep_for(300ms);
    service.signal(SIGTERM);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(service.running()) << "the first signal should wait for the calls";
    auto signalled = Clock::now();
    if (c.secondSignal != 0) service.signal(c.secondSignal);
    EXPECT_EQ(service.waitForExit(5s), 128 + c.endedBy);
    EXPECT_LT(since(signalled), c.within);
    EXPECT_EQ(service.readLine(0ms), std::nullopt);
  }
}

// Waits until `count` bytes can be read from the socket without taking them; whether they came.
bool bytesArrive(int socket, std::size_t count, std::chrono::milliseconds patience) {
  auto deadline = Clock::now() + patience;
  for (int waiting = 0; static_cast<std::size_t>(waiting) < count;) {
    if (Clock::now() >= deadline || ::ioctl(socket, FIONREAD, &waiting) != 0) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A call cut by the end of the process gets no reply, even when its caller has shut its sending
// side while the call was in flight: such a caller is sent an interim reply (so that one who has
// gone altogether shows it), which no client takes for an answer, and over HTTP/1.0 nothing.
TEST(Stop, ACallCutByTheEndOfTheProcessGetsNoReply) {
  struct Case {
    const char* name;
    std::vector<std::string> extraEnvironment;
    std::vector<int> signals;
  };
  const Case cases[] = {
      {"the grace period ends", {"HELLO_MODEL_STOP_GRACE=0.2"}, {SIGTERM}},
      {"a second signal", {}, {SIGTERM, SIGINT}},
      {"the process is killed", {}, {SIGKILL}},
  };
  struct Version {
    const char* name;
    std::string held;  // all the caller has when the connection closes
  };
  const Version versions[] = {
      {"HTTP/1.1", "HTTP/1.1 100 Continue\r\n\r\n"},
      {"HTTP/1.0", ""},
  };
  FakeMessagesApi api;
  api.answerWith(delayedReply(10s));
  for (const auto& version : versions) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(version.name) + ", " + c.name);
      std::vector<std::string> environment = environmentFor(api);
      environment.insert(environment.end(), c.extraEnvironment.begin(), c.extraEnvironment.end());
      ServiceProcess service(environment);
      ASSERT_TRUE(service.waitUntilServing());
      std::size_t before = api.received().size();
      TestConnection caller{kPort};
      caller.send(fmt::format("GET /say_hello {}\r\nHost: localhost\r\n\r\n", version.name));
      ASSERT_EQ(::shutdown(caller.nativeHandle(), SHUT_WR), 0);
      for (int i = 0; i < 500 && api.received().size() == before; ++i) {
        std::this_thread::sleep_for(10ms);
      }
      ASSERT_EQ(api.received().size(), before + 1);
      // The service has seen the end of the caller's stream once something comes; over HTTP/1.0
      // nothing should, and a moment is given for it.
      bool arrived = bytesArrive(caller.nativeHandle(), 1, version.held.empty() ? 200ms : 5s);
      EXPECT_EQ(arrived, !version.held.empty());
      for (int signal : c.signals) service.signal(signal);
      EXPECT_NE(service.waitForExit(5s), std::nullopt);
      EXPECT_EQ(readUntilClosed(caller.nativeHandle(), 5s), version.held);
      EXPECT_EQ(service.readLine(0ms), std::nullopt);
    }
  }
}

// No client holds a stop: part of a header gets a second, as a connection accepted just before
// the stop does, while the requests already here, pipelined ones included, are answered.
TEST(Stop, APartialRequestGetsASecondAndPipelinedRequestsAreAnswered) {
  constexpr auto kAnswerTime = 400ms;
  FakeMessagesApi api;
  api.answerWith(delayedReply(kAnswerTime));
  ServiceProcess service(environmentFor(api));  // the default grace: 30 s
  ASSERT_TRUE(service.waitUntilServing());
  TestConnection partial{kPort};
  partial.send("GET /check HTTP/1.1\r\nHo");
  TestConnection pipelined{kPort};
  pipelined.send(repeated(requestText("GET", "/say_hello"), 3));
  for (int i = 0; i < 500 && api.received().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(api.received().size(), 1U);

  auto signalled = Clock::now();
  service.signal(SIGTERM);
  EXPECT_EQ(readUntilClosed(partial.nativeHandle(), 3s), "") << "the partial header held on";
  auto partialClosed = since(signalled);
  EXPECT_GE(partialClosed, 900ms);
  EXPECT_LT(partialClosed, 2s);
  std::optional<std::string> replies = readUntilClosed(pipelined.nativeHandle(), 5s);
  ASSERT_TRUE(replies);
  std::vector<std::string> statuses;
  for (std::size_t at = replies->find("HTTP/1.1 "); at != std::string::npos;
       at = replies->find("HTTP/1.1 ", at + 1)) {
    statuses.push_back(replies->substr(at, 12));
  }
  EXPECT_EQ(statuses, std::vector<std::string>(3, "HTTP/1.1 200"));
  EXPECT_NE(replies->find("Connection: close", replies->rfind("HTTP/1.1 ")), std::string::npos)
      << "the last reply does not say that the connection closes: " << *replies;
  pipelined.close();
  EXPECT_EQ(service.waitForExit(5s), 0);
  EXPECT_LT(since(signalled), 3 * kAnswerTime + 2s);
  EXPECT_EQ(readLines(service, 3).size(), 3U);
}

// A stop answers the callers already waiting in the listen queue: a socket of the service's own
// is emptied before it closes, each caller answered and then closed, and only callers that come
// after it are refused; a socket handed over keeps them for the next process.
TEST(Stop, CallersWaitingInTheListenQueueAreAnswered) {
  constexpr std::size_t kQueued = 200;
  for (bool handed : {false, true}) {
    SCOPED_TRACE(handed ? "a socket handed over" : "a socket of its own");
    int listener = handed ? listenOn(kPort) : -1;
    // Readiness is told: a socket the test holds accepts connections before the service runs.
    NotifySocket manager;
    const std::vector<std::string> environment = {manager.environment()};
    auto service = handed ? std::make_unique<ServiceProcess>(environment, listener)
                          : std::make_unique<ServiceProcess>(environment);
    ASSERT_EQ(manager.read(), "READY=1");
    // A stopped process accepts nothing: the kernel completes the callers' handshakes, and they
    // wait in the queue when the signal comes.
    service->signal(SIGSTOP);
    auto callers = sendCalls(kQueued, "/check");
    service->signal(SIGTERM);
    service->signal(SIGCONT);
    EXPECT_EQ(service->waitForExit(5s), 0);
    EXPECT_EQ(manager.read(), "STOPPING=1");
    std::unique_ptr<ServiceProcess> next;
    if (handed) {
      next = std::make_unique<ServiceProcess>(environment, listener);
      ASSERT_EQ(manager.read(), "READY=1");  // so that its stop below is an orderly one
    }
    for (std::size_t i = 0; i < callers.size(); ++i) {
      TestResponse response;
      try {
        response = callers[i]->read();
      } catch (const std::exception& error) {
        ADD_FAILURE() << "caller " << i << ": " << error.what();
        continue;
      }
      EXPECT_EQ(response.result_int(), 200) << "caller " << i;
      // The loops may take a few callers before the stop does: those are closed as idle.
      if (!handed) {
        EXPECT_TRUE(callers[i]->closedByServer()) << "caller " << i;
      }
    }
    std::size_t lines = readLines(*service, kQueued).size();
    if (next) {
      lines += readLines(*next, kQueued - lines).size();
      next->signal(SIGTERM);
      EXPECT_EQ(next->waitForExit(5s), 0);
      ::close(listener);
    } else {
      EXPECT_FALSE(canConnect(kPort));
    }
    EXPECT_EQ(lines, kQueued);
  }
}

TEST(Stop, AGraceThatIsNotATimeSpanIsRefusedAtStart) {
  for (const char* grace : {"abc", "5S", "-1", "inf", "1e10", "1e300", "5.", ""}) {
    SCOPED_TRACE(grace);
    ServiceProcess service({std::string("HELLO_MODEL_STOP_GRACE=") + grace});
    EXPECT_EQ(service.waitForExit(), 1);
    std::string text = service.readStderr();
    EXPECT_NE(text.find("HELLO_MODEL_STOP_GRACE: '" + std::string(grace) + "' is not a time span"),
              std::string::npos)
        << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  }
}

TEST(ServiceManager, AWatchdogPeriodOutOfRangeIsIgnoredWithANote) {
  for (const char* period : {"3999", "37000000000000000"}) {
    SCOPED_TRACE(period);
    NotifySocket manager;
    ServiceProcess service({manager.environment(), std::string("WATCHDOG_USEC=") + period});
    EXPECT_EQ(manager.read(), "READY=1");
    EXPECT_EQ(fetch(kPort, "GET", "/check").result_int(), 200);
    EXPECT_EQ(manager.read(300ms), std::nullopt) << "a ping for a period out of range";
    service.signal(SIGTERM);
    EXPECT_EQ(manager.read(), "STOPPING=1");
    EXPECT_EQ(service.waitForExit(), 0);
    EXPECT_EQ(service.readStderr(), "watchdog ignored: WATCHDOG_USEC=" + std::string(period) +
                                        " is outside 20 ms to a year\n");
  }
}

// A manager that has stopped reading costs notifications, never a loop.
TEST(ServiceManager, ANotificationSocketNobodyReadsHoldsUpNothing) {
  NotifySocket manager;
  manager.shrinkQueue();
  // A ping every 5 ms fills the queue within a second.
  ServiceProcess service({manager.environment(), "WATCHDOG_USEC=20000"});
  ASSERT_TRUE(service.waitUntilServing());
  std::this_thread::sleep_for(1s);
  for (int i = 0; i < 20; ++i) {
    auto check = std::async(std::launch::async, [] { return fetch(kPort, "GET", "/check"); });
    if (check.wait_for(500ms) != std::future_status::ready) {
      service.stop();  // so that the waiting call ends
      FAIL() << "a call waits for the notifications";
    }
    EXPECT_EQ(check.get().result_int(), 200);
  }
  auto signalled = Clock::now();
  service.signal(SIGTERM);
  EXPECT_EQ(service.waitForExit(3s), 0);
  EXPECT_LT(since(signalled), 2s);
}

TEST(ServiceManager, AHandedSocketIsServedWithoutABindAndTheStatesAreTold) {
  for (bool abstract : {false, true}) {
    SCOPED_TRACE(abstract ? "abstract notification socket" : "notification socket on a path");
    // The port is taken by the test: a service that bound it itself would leave quietly.
    int listener = listenOn(kPort);
    ASSERT_GE(listener, 0);
    NotifySocket manager{abstract};
    std::vector<std::string> environment = {manager.environment(), "WATCHDOG_USEC=400000"};
    ServiceProcess service(environment, listener);
    EXPECT_EQ(manager.read(), "READY=1");
    EXPECT_EQ(fetch(kPort, "GET", "/check").result_int(), 200);
    EXPECT_EQ(service.readLine(), "checked");
    // Every loop turns: the watchdog hears so, more often than it asks.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(manager.read(300ms), "WATCHDOG=1");

    service.signal(SIGTERM);
    std::optional<std::string> told;
    do {
      told = manager.read();
    } while (told == "WATCHDOG=1");
    EXPECT_EQ(told, "STOPPING=1");
    EXPECT_EQ(service.waitForExit(), 0);
    // The socket stays with its holder: a connection made now waits in its queue.
    EXPECT_TRUE(canConnect(kPort));
    EXPECT_EQ(service.readStderr(), "");
    ::close(listener);
  }
}

// A descriptor of each kind a manager may hand over that cannot be served: a socket, of its
// kind (-1: none), or else a file.
int handedDescriptor(int family, int type, bool listening) {
  if (family < 0) return ::open("/etc/hosts", O_RDONLY | O_CLOEXEC);
  int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (family == AF_UNIX) {
    sockaddr_un address{.sun_family = AF_UNIX, .sun_path = {}};
    std::string name = "@handed-" + std::to_string(::getpid());
    name.copy(address.sun_path, name.size());
    address.sun_path[0] = '\0';
    ::bind(fd, reinterpret_cast<sockaddr*>(&address),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size()));
  }
  if (listening) ::listen(fd, 16);
  return fd;
}

// What the manager hands over may not be what the service serves (a unit's settings to mend):
// the service says why, in one line, and leaves as from a port it cannot listen on.
TEST(ServiceManager, AHandedSocketThatCannotBeServedSaysWhy) {
  struct Case {
    const char* name;
    std::vector<std::string> environment;  // given first, so read before what the hand-over sets
    int family;                            // -1: a file
    int type;
    bool listening;
    const char* why;
  };
  const Case cases[] = {
      {"two sockets",
       {"LISTEN_FDS=2"},
       AF_INET,
       SOCK_STREAM,
       true,
       "LISTEN_FDS=2: more than one socket handed over"},
      {"a count that is not one",
       {"LISTEN_FDS=one"},
       AF_INET,
       SOCK_STREAM,
       true,
       "LISTEN_FDS: 'one' is not a number"},
      {"names for two",
       {"LISTEN_FDNAMES=http:extra"},
       AF_INET,
       SOCK_STREAM,
       true,
       "LISTEN_FDNAMES=http:extra names 2 sockets for the one LISTEN_FDS hands over"},
      {"no name",
       {"LISTEN_FDNAMES="},
       AF_INET,
       SOCK_STREAM,
       true,
       "LISTEN_FDNAMES= names 0 sockets for the one LISTEN_FDS hands over"},
      {"a unix socket", {}, AF_UNIX, SOCK_STREAM, true, "descriptor 3 is not an IP socket"},
      {"a UDP socket", {}, AF_INET, SOCK_DGRAM, false, "descriptor 3 is not a stream socket"},
      {"a socket that does not listen",
       {},
       AF_INET,
       SOCK_STREAM,
       false,
       "descriptor 3 does not listen for connections"},
      {"a file", {}, -1, 0, false, "descriptor 3 is not a socket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int handed = handedDescriptor(c.family, c.type, c.listening);
    ASSERT_GE(handed, 0);
    ServiceProcess service(c.environment, handed);
    ASSERT_EQ(service.waitForExit(), 0);
    EXPECT_EQ(service.readStderr(),
              fmt::format("cannot serve the socket handed over: {}\n", c.why));
    ::close(handed);
  }
}

TEST(ServiceManager, RestartsUnderLoadWithTheSocketHeldLoseNoCallAndNoLine) {
  constexpr int kCallers = 8;
  constexpr int kRestarts = 3;
  constexpr int kMaxCalls = 2000;
  int listener = listenOn(kPort);
  ASSERT_GE(listener, 0);
  FakeMessagesApi api;
  api.answerWith(delayedReply(200ms));

  std::atomic<bool> loading{true};
  std::atomic<int> answered{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> callers;
  // Each process is stopped only once it has said it serves, as a service manager does.
  NotifySocket manager;
  std::vector<std::string> environment = environmentFor(api);
  environment.push_back(manager.environment());
  auto service = std::make_unique<ServiceProcess>(environment, listener);
  ASSERT_EQ(manager.read(), "READY=1");
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      while (loading && answered + failed < kMaxCalls) {
        try {
          bool ok = fetch(kPort, "GET", "/say_hello").result_int() == 200;
          ++(ok ? answered : failed);
        } catch (const std::exception&) {
          ++failed;
        }
      }
    });
  }
  std::size_t lines = 0;
  auto collect = [&lines](ServiceProcess& ended) {
    while (ended.readLine(0ms)) ++lines;
  };
  for (int restart = 0; restart < kRestarts; ++restart) {
    std::this_thread::sleep_for(700ms);
    service->signal(SIGTERM);
    EXPECT_EQ(service->waitForExit(5s), 0);
    collect(*service);
    EXPECT_EQ(manager.read(), "STOPPING=1");
    service = std::make_unique<ServiceProcess>(environment, listener);
    EXPECT_EQ(manager.read(), "READY=1");
  }
  std::this_thread::sleep_for(700ms);
  loading = false;
  for (auto& caller : callers) caller.join();
  service->signal(SIGTERM);
  EXPECT_EQ(service->waitForExit(5s), 0);
  collect(*service);
  ::close(listener);

  EXPECT_EQ(failed, 0);
  EXPECT_GE(answered, kCallers);  // the load went on through the restarts
  EXPECT_EQ(lines, static_cast<std::size_t>(answered.load())) << "lines lost";
}

TEST(ServiceManager, TheFatalLineIsAnErrorOnlyWhenStandardErrorIsTheJournal) {
  struct Case {
    const char* name;
    std::vector<std::string> environment;
    const char* prefix;
  };
  const Case cases[] = {
      {"a console", {}, ""},
      {"another stream", {"JOURNAL_STREAM=1:1"}, ""},
      {"the journal", {"JOURNAL_STREAM="}, "<3>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceProcess service(c.environment);
    ASSERT_TRUE(service.waitUntilServing());
    TestConnection caller{kPort};
    caller.send(requestText("GET", "/say_hello"));
    EXPECT_EQ(service.waitForExit(), 1);
    std::string text = service.readStderr();
    EXPECT_TRUE(std::regex_match(
        text,
        std::regex(std::string(c.prefix) + R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} anthropic: )"
                                           R"(failed to create client: missing .*\n)")))
        << text;
  }
}

}  // namespace
