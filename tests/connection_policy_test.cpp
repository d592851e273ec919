#include "connection_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>
#include <chrono>

namespace {

using Clock = ConnectionPolicy::Clock;
using std::chrono::milliseconds;
const Clock::time_point kStart{};

// What a loop's client reports, one letter an event:
//   h  an answer over a connection that carries one call at a time (HTTP/1.1)
//   m  an answer over a multiplexed connection (HTTP/2)
//   o  a call opens a socket for a new connection       O  one more address of the same set-up
//   r  a connection set up is in use                    f  a set-up failed
//   c  a socket closes                                  q  a call starts, e  a call ends
//   K or K+A: a connection that had answered A calls (none if left out) sent back calls it had
//   been sent (refused streams, a connection going away), keeping K
void feed(ConnectionPolicy& policy, std::string_view events) {
  for (std::size_t i = 0; i < events.size(); ++i) {
    char event = events[i];
    auto number = [&] {
      std::size_t value = 0;
      for (; i < events.size() && events[i] >= '0' && events[i] <= '9'; ++i) {
        value = value * 10 + static_cast<std::size_t>(events[i] - '0');
      }
      return value;
    };
    if (event >= '0' && event <= '9') {
      std::size_t kept = number();
      std::size_t answered = 0;
      if (i < events.size() && events[i] == '+') {
        ++i;
        answered = number();
      }
      --i;
      policy.callsRefused(kept, answered);
      continue;
    }
    switch (event) {
      case 'h':
        policy.answered(false);
        break;
      case 'm':
        policy.answered(true);
        break;
      case 'o':
        policy.connectionOpened(true, kStart);
        break;
      case 'O':
        policy.connectionOpened(false, kStart);
        break;
      case 'r':
        policy.connectionReady(kStart);
        break;
      case 'f':
        policy.setUpFailed(kStart);
        break;
      case 'c':
        policy.connectionClosed();
        break;
      case 'q':
        policy.callStarted();
        break;
      case 'e':
        (void)policy.callEnded();
        break;
      default:
        FAIL() << "no event '" << event << "'";
    }
  }
}

struct Case {
  const char* name;
  std::string events;
  std::size_t cap;      // connections to the host, 0 for no limit
  std::size_t streams;  // calls a connection carries at once
};

const std::string kTenAnswers(10, 'm');
std::string kCalls(std::size_t count) { return std::string(count, 'q'); }

const Case kCases[] = {
    // Before the first answer calls wait for the first connection instead (PIPEWAIT).
    {"nothing known yet", "", 0, 100},
    {"first connection being set up", "o", 0, 100},
    {"one call a connection", "orh", 0, 100},
    {"one call a connection, many open", "orhorhorh", 0, 100},
    // Once the upstream multiplexes: one set-up at a time, the server fills each as it allows.
    {"multiplexed, one connection in use", "orm", 2, 100},
    {"a second one being set up", "ormo", 2, 100},
    {"the second in use", "ormor", 3, 100},
    {"two addresses tried for one set-up", "ormoO", 3, 100},
    {"the losing address closed, the set-up done", "ormoOcr", 3, 100},
    {"a failed set-up lets the next start", "ormofc", 2, 100},
    {"a failed first set-up leaves nothing known", "ofc", 0, 100},
    {"a failed set-up among others that stand", "ormoOfcr", 3, 100},
    {"a connection gone", "ormorc", 2, 100},
    {"never more than 32", "orm" + std::string(40, 'o') + std::string(40, 'r'), 32, 100},
    // As many connections as the calls in flight fill may be set up at once.
    {"a connection's worth of calls", "orm" + kCalls(100), 2, 100},
    {"a call more", "orm" + kCalls(101), 2, 100},
    {"ten connections' worth, one open", "orm" + kCalls(1000), 10, 100},
    {"ten connections' worth, one more being set up", "ormo" + kCalls(1000), 10, 100},
    {"calls ended", "orm" + kCalls(1000) + std::string(700, 'e'), 3, 100},
    {"what a connection carries, learnt", "ormor5" + kCalls(22), 5, 5},
    {"calls in flight, the ceiling stays", "orm" + kCalls(5000), 32, 100},
    {"calls in flight over connections that carry one call each", "orh" + kCalls(1000), 0, 100},
    // What a connection kept when it sent calls back is what each one is given.
    {"a server that allows 5 streams a connection", "ormor5", 3, 5},
    {"a server that allows 1 stream a connection", "ormor1", 3, 1},
    {"more streams than libcurl puts on one", "orm500", 2, 100},
    {"a new connection sent away after ten calls", "or" + kTenAnswers + "10", 2, 10},
    {"a connection sent away after ten, two of them answered before", "ormor8+2", 3, 10},
    {"the latest connection to refuse tells", "ormor5or3", 4, 3},
    {"a connection that kept more tells too", "ormor3or10", 4, 10},
    {"an idle connection going away says nothing", "or" + std::string(300, 'm') + "0", 2, 100},
    {"nothing learnt from a refusal before any answer", "or5", 0, 100},
    {"the server carries one call at a time after all", "ormh", 0, 100},
};

TEST(ConnectionPolicy, CapsConnectionsAndStreamsFromWhatTheCallsShow) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ConnectionPolicy policy;
    feed(policy, c.events);
    EXPECT_EQ(policy.connectionCap(), c.cap);
    EXPECT_EQ(policy.streamsPerConnection(), c.streams);
  }
}

// libcurl 8.0 and 8.1 have calls wait for any connection still being set up to the host, and the
// loop learns no stream limit from them: they keep that wait, and only the ceiling. Otherwise calls
// wait for the library's set-ups (PIPEWAIT) only until the upstream is known to multiplex.
TEST(ConnectionPolicy, CallsWaitForSetUpsUntilTheUpstreamMultiplexesUnlessTheLibraryAlwaysWaits) {
  struct WaitCase {
    const char* name;
    bool libraryWaits;
    std::string events;
    std::size_t cap;
    bool waits;
  };
  const std::string many(1000, 'q');
  const WaitCase cases[] = {
      {"nothing known yet", false, "o", 0, true},
      {"one call a connection", false, "orh", 0, true},
      {"multiplexed", false, "orm", 2, false},
      {"multiplexed, calls in flight", false, "orm" + many, 10, false},
      {"the server carries one call at a time after all", false, "ormh", 0, true},
      {"libcurl 8.0: nothing known yet", true, "o", 0, true},
      {"libcurl 8.0: one call a connection", true, "orh", 0, true},
      {"libcurl 8.0: multiplexed", true, "orm", ConnectionPolicy::kMostConnections, true},
      {"libcurl 8.0: calls in flight", true, "orm" + many, ConnectionPolicy::kMostConnections, true},
      {"libcurl 8.0: a stream limit learnt", true, "ormor5", ConnectionPolicy::kMostConnections,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionPolicy policy;
    policy.libraryWaitsForSetUps(c.libraryWaits);
    feed(policy, c.events);
    EXPECT_EQ(policy.connectionCap(), c.cap);
    EXPECT_EQ(policy.waitsForSetUps(), c.waits);
  }
}

// A call libcurl gave up sending again (each connection it tried refused it) is carried on a few
// times once answers have shown the upstream multiplexes; a call that never tried itself and ended with the failure of a connection
// another call set up goes on too, whatever the protocol; a call's own failure ends it.
TEST(ConnectionPolicy, OnlyCallsEndedByOthersConnectionsAreCarriedOnAFewTimes) {
  constexpr int kEnough = ConnectionPolicy::kMostCarries;
  struct CarryCase {
    const char* name;
    std::string before;
    ConnectionPolicy::Ending ending;
    bool carried;
  };
  const CarryCase cases[] = {
      {"gave up, nothing known yet: a server refusing every stream", "o", {true, true, true, 0},
       false},
      {"gave up, one call a connection", "orh", {true, true, true, 0}, false},
      {"gave up, multiplexed", "orm", {true, true, true, 0}, true},
      {"gave up, multiplexed, carried before", "orm", {true, true, true, kEnough - 1}, true},
      {"gave up, multiplexed, carried enough", "orm", {true, true, true, kEnough}, false},
      {"its own attempt failed", "orm", {false, true, true, 0}, false},
      {"its own attempt failed, one call a connection", "orh", {false, true, true, 0}, false},
      {"waited for another's set-up, which failed", "orm", {false, false, true, 0}, true},
      {"the same before anything is known", "o", {false, false, true, 0}, true},
      {"the same, carried enough", "orm", {false, false, true, kEnough}, false},
      {"waited, and failed otherwise (its name did not resolve)", "", {false, false, false, 0},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionPolicy policy;
    feed(policy, c.before);
    EXPECT_EQ(policy.mayCarryAgain(c.ending), c.carried);
  }
}

// The loop ends a call that is not yet sending once it has waited on set-ups for its limit: the
// clock runs only while some set-up is under way, so waiting for a free stream behind slow
// answers, with connections all set up, does not count.
TEST(ConnectionPolicy, AnUnsentCallIsEndedOnlyForItsWaitOnSetUps) {
  constexpr auto kLimit = ConnectionPolicy::kUnsentLimit;
  struct Step {
    char event;  // o: a set-up starts, r: one is done, f: one failed, -: nothing
    milliseconds at;
  };
  struct ClockCase {
    const char* name;
    std::vector<Step> steps;
    milliseconds postedAt;
    milliseconds checkedAt;
    bool ended;
  };
  const ClockCase cases[] = {
      {"a set-up that stalls", {{'o', milliseconds{0}}}, milliseconds{0}, kLimit, true},
      {"not quite its limit", {{'o', milliseconds{0}}}, milliseconds{0}, kLimit - milliseconds{1},
       false},
      {"posted after the set-up began", {{'o', milliseconds{0}}}, milliseconds{3000},
       kLimit + milliseconds{2999}, false},
      {"no set-up under way: waiting for a stream", {{'o', milliseconds{0}}, {'r', milliseconds{5}}},
       milliseconds{10}, milliseconds{60'000}, false},
      {"set-ups failing one after another",
       {{'o', milliseconds{0}}, {'f', milliseconds{10'000}}, {'o', milliseconds{10'001}}},
       milliseconds{0}, kLimit + milliseconds{1}, true},
      {"a stream wait, then a stalled set-up",
       {{'o', milliseconds{0}}, {'r', milliseconds{5}}, {'o', milliseconds{9000}}},
       milliseconds{10}, milliseconds{9000} + kLimit - milliseconds{1}, false},
      {"the same, its limit reached", {{'o', milliseconds{0}}, {'r', milliseconds{5}},
                                       {'o', milliseconds{9000}}},
       milliseconds{10}, milliseconds{9000} + kLimit, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionPolicy policy;
    Clock::duration atPost{};
    bool posted = false;
    for (const auto& step : c.steps) {
      if (!posted && c.postedAt <= step.at) {
        atPost = policy.setUpClock(kStart + c.postedAt);
        posted = true;
      }
      if (step.event == 'o') policy.connectionOpened(true, kStart + step.at);
      if (step.event == 'r') policy.connectionReady(kStart + step.at);
      if (step.event == 'f') policy.setUpFailed(kStart + step.at);
    }
    if (!posted) atPost = policy.setUpClock(kStart + c.postedAt);
    EXPECT_EQ(policy.waitedTooLong(atPost, kStart + c.checkedAt), c.ended);
  }
}

TEST(ConnectionPolicy, ABurstEndsWithItsLastCallAndStartingAfreshForgetsWhatItLearnt) {
  ConnectionPolicy policy;
  feed(policy, "or" + kTenAnswers + "10");
  for (std::size_t i = 0; i < ConnectionPolicy::kBurstCalls - 1; ++i) policy.callStarted();
  for (std::size_t i = 0; i < ConnectionPolicy::kBurstCalls - 1; ++i) {
    EXPECT_FALSE(policy.callEnded()) << "too few calls for a burst";
  }
  for (std::size_t i = 0; i < ConnectionPolicy::kBurstCalls; ++i) policy.callStarted();
  for (std::size_t i = 1; i < ConnectionPolicy::kBurstCalls; ++i) EXPECT_FALSE(policy.callEnded());
  EXPECT_TRUE(policy.callEnded());

  feed(policy, "c");  // starting afresh closes every connection first
  policy.startAfresh();
  EXPECT_EQ(policy.protocol(), ConnectionPolicy::Protocol::multiplexed);
  EXPECT_EQ(policy.streamsPerConnection(), ConnectionPolicy::kStreamsPerConnection);
  EXPECT_EQ(policy.connectionCap(), 1u);
  policy.callStarted();
  EXPECT_FALSE(policy.callEnded()) << "the burst was handed back already";
}

}  // namespace
