#include "connection_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

// What a loop's client reports, one letter an event:
//   h  an answer over a connection that carries one call at a time (HTTP/1.1)
//   m  an answer over a multiplexed connection (HTTP/2)
//   o  a call opens a socket for a new connection       O  one more address of the same set-up
//   r  a connection set up is in use                    f  a set-up failed
//   c  a socket closes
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
        policy.connectionOpened(true);
        break;
      case 'O':
        policy.connectionOpened(false);
        break;
      case 'r':
        policy.connectionReady();
        break;
      case 'f':
        policy.setUpFailed();
        break;
      case 'c':
        policy.connectionClosed();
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

// libcurl 8.0 and later have calls wait for any connection still being set up to the host; a cap
// raised once a set-up is done would not be seen by the calls already waiting on it.
TEST(ConnectionPolicy, ALibraryThatWaitsForSetUpsItselfIsLeftOnlyTheCeiling) {
  const Case cases[] = {
      {"nothing known yet", "o", 0, 100},
      {"one call a connection", "orh", 0, 100},
      {"multiplexed, one connection in use", "orm", ConnectionPolicy::kMostConnections, 100},
      {"multiplexed, one being set up", "ormo", ConnectionPolicy::kMostConnections, 100},
      {"multiplexed, a stream limit learnt", "ormor5", ConnectionPolicy::kMostConnections, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionPolicy policy;
    policy.libraryWaitsForSetUps(true);
    feed(policy, c.events);
    EXPECT_EQ(policy.connectionCap(), c.cap);
    EXPECT_EQ(policy.streamsPerConnection(), c.streams);
  }
}

TEST(ConnectionPolicy, ACallRefusedOnEveryConnectionTriedIsCarriedOnAFewTimesOverHttp2Only) {
  struct CarryCase {
    const char* name;
    std::string before;
    int timesCarried;
    bool carried;
  };
  const CarryCase cases[] = {
      {"nothing known yet", "o", 0, false},
      {"one call a connection", "orh", 0, false},
      {"multiplexed", "orm", 0, true},
      {"multiplexed, carried before", "orm", ConnectionPolicy::kMostCarries - 1, true},
      {"multiplexed, carried enough", "orm", ConnectionPolicy::kMostCarries, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionPolicy policy;
    feed(policy, c.before);
    EXPECT_EQ(policy.mayCarryAgain(c.timesCarried), c.carried);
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
