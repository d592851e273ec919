/*
 * Checks the pure decisions behind the connection pool: how much room to expect, when to open,
 * resend or close, and when to give memory back. Most tests are tables whose rows name a situation
 * and the answer expected, run through one policy function. SCOPED_TRACE puts the row's name into
 * a failure, and EXPECT lets the remaining rows run. Most of the rows sit at or near a limit, so
 * changing a policy constant may call for changing rows too.
 */
#include "connection_policy.h"

#include <gtest/gtest.h>

#include <vector>

namespace policy = connection_policy;
using policy::HostFacts;
using policy::Protocol;

namespace {

// Facts not named in a row keep their defaults, which stand for nothing learnt yet. The last rows
// show which bound wins: 100,000 stated is cut to kMostStreams, and 128 stated gives way to the 10
// that a GOAWAY showed.
TEST(ConnectionPolicy, ANewConnectionIsCountedOnForWhatItsHostStated) {
  struct Case {
    const char* name;
    HostFacts host;
    std::size_t room;
  };
  const Case cases[] = {
      {"nothing known yet: the first set-up is waited for", {}, policy::kRoomUntilKnown},
      {"HTTP/1.1: one call", {.protocol = Protocol::http1}, 1},
      {"HTTP/2 with no limit stated yet: its SETTINGS are waited for",
       {.protocol = Protocol::http2},
       policy::kRoomUntilKnown},
      {"HTTP/2, 128 stated", {.protocol = Protocol::http2, .statedStreams = 128}, 128},
      {"HTTP/2, 1 stated", {.protocol = Protocol::http2, .statedStreams = 1}, 1},
      {"HTTP/2, more than a connection ever carries",
       {.protocol = Protocol::http2, .statedStreams = 100000},
       policy::kMostStreams},
      {"HTTP/2, a GOAWAY showed 10 a connection",
       {.protocol = Protocol::http2, .statedStreams = 128, .lifeStreams = 10},
       10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(policy::expectedRoom(c.host), c.room);
  }
}

// Envoy's connecting capacity: a connection opens only when those open and those being set up
// will not carry the calls waiting.
TEST(ConnectionPolicy, ConnectionsOpenOnlyForCallsNothingElseWillCarry) {
  // `connectingRoom` is the total over all set-ups under way, while `room` is what one more
  // connection would carry.
  struct Case {
    const char* name;
    std::size_t waiting, connectingRoom, room, opened;
  };
  // The count is the uncovered calls divided by the room, rounded up. 200 calls less 50 covered
  // leave 150 connections at one call each; 2,000 calls at 128 make 15.6, so 16; 129 calls against
  // 128 covered leave one call, and so one connection.
  const Case cases[] = {
      {"one call, nothing being set up, HTTP/1.1", 1, 0, 1, 1},
      {"a burst over HTTP/1.1: one each", 200, 0, 1, 200},
      {"a burst over HTTP/1.1, 50 being set up", 200, 50, 1, 150},
      {"a burst over HTTP/2 at 128 streams", 200, 0, 128, 2},
      {"a burst of 2,000 over HTTP/2 at 128 streams", 2000, 0, 128, 16},
      {"waiting for the first set-up to tell", 2000, policy::kRoomUntilKnown, 1, 0},
      {"the set-ups under way carry them all", 100, 128, 128, 0},
      {"one more than they carry", 129, 128, 128, 1},
      {"1 stream a connection, 200 waiting", 200, 0, 1, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(policy::connectionsToOpen(c.waiting, c.connectingRoom, c.room), c.opened);
  }
}

// Until a new connection's SETTINGS arrive it carries no more than its host last stated, or one;
// then the server's own limit; never more than a GOAWAY showed a connection carries in its life.
TEST(ConnectionPolicy, StreamsAtOnceFollowWhatTheServerStates) {
  struct Case {
    const char* name;
    HostFacts host;
    bool settingsArrived;
    std::uint32_t stated;
    std::uint32_t streams;
  };
  // Two starting points: a host that has stated nothing, and one that stated 5 on an earlier
  // connection.
  const HostFacts unknown{.protocol = Protocol::http2};
  const HostFacts stated5{.protocol = Protocol::http2, .statedStreams = 5};
  // A `stated` of 0 means two things here: before SETTINGS it is a mere filler and the host's
  // earlier figure, or 1, counts; after SETTINGS it is a real limit that lets no stream through.
  // In the last row the life of 3 wins over the 128 stated.
  const Case cases[] = {
      {"a first connection before SETTINGS", unknown, false, 0, 1},
      {"a first connection's SETTINGS: 128", unknown, true, 128, 128},
      {"a connection to a host that stated 5, before SETTINGS", stated5, false, 0, 5},
      {"its SETTINGS lower it to 1", stated5, true, 1, 1},
      {"no limit stated (0xffffffff)", unknown, true, 0xffffffff, policy::kMostStreams},
      {"a server that takes no stream now", stated5, true, 0, 0},
      {"a GOAWAY showed 3 a connection",
       {.protocol = Protocol::http2, .statedStreams = 128, .lifeStreams = 3},
       true,
       128,
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(policy::streamsAtOnce(c.host, c.settingsArrived, c.stated), c.streams);
  }
}

// A server's request limit shows in GOAWAYs alike, one after another; a single one may be a
// restart, and one with an error code says nothing of a connection's life.
TEST(ConnectionPolicy, GoawaysAlikeTeachAConnectionsLife) {
  // One GOAWAY as the policy sees it: the streams the connection carried, whether any were
  // refused, and the error code, where 0 means none.
  struct Goaway {
    std::uint32_t carried;
    bool refusedAny;
    std::uint32_t errorCode;
  };
  struct Case {
    const char* name;
    std::vector<Goaway> goaways;
    std::uint32_t life;  // 0: none learnt
  };
  // A life is learnt from two GOAWAYs in a row with the same count, each refusing something and
  // free of errors. Counts of 1 and then 49 teach nothing, and a count of 0 is taken as 1, since a
  // life of 0 would mean none learnt.
  const Case cases[] = {
      {"one restart", {{1, true, 0}}, 0},
      {"a limit of 1, twice", {{1, true, 0}, {1, true, 0}}, 1},
      {"a limit of 50, twice", {{50, true, 0}, {50, true, 0}}, 50},
      {"two that differ", {{1, true, 0}, {49, true, 0}}, 0},
      {"refusing nothing", {{10, false, 0}, {10, false, 0}}, 0},
      {"with an error code", {{1, true, 2}, {1, true, 2}}, 0},
      {"none carried counts as one", {{0, true, 0}, {0, true, 0}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh host for each row, because learnFromGoaway builds on what earlier calls left in it.
    HostFacts host{.protocol = Protocol::http2, .statedStreams = 128};
    for (const Goaway& g : c.goaways) {
      policy::learnFromGoaway(host, g.carried, g.refusedAny, g.errorCode);
    }
    EXPECT_EQ(host.lifeStreams, c.life);
    // Rows with nothing learnt stop here; with an unsigned life of 0, the subtraction below would
    // wrap round. For a life of 50, a connection given 49 streams takes one more and one given 50
    // does not.
    if (c.life != 0) {
      EXPECT_TRUE(policy::takesAnotherStream(host, c.life - 1));
      EXPECT_FALSE(policy::takesAnotherStream(host, c.life));
    }
  }
}

// The argument counts the resends already made: 0 and kMostResends - 1 still allow another,
// kMostResends does not.
TEST(ConnectionPolicy, ACallNeverActedOnGoesAgainAFewTimes) {
  EXPECT_TRUE(policy::mayResend(0));
  EXPECT_TRUE(policy::mayResend(policy::kMostResends - 1));
  EXPECT_FALSE(policy::mayResend(policy::kMostResends)) << "past the curl tool's count";
}

TEST(ConnectionPolicy, IdleConnectionsCloseButTheOneUsedLast) {
  using std::chrono::seconds;
  struct Case {
    const char* name;
    seconds idle;
    bool mostRecent;
    bool closes;
  };
  // A spare connection is kept at 1 second and closed at 2; the one used last is kept at 30 and
  // closed at 60. The rows fix these points and leave open where between them the change falls.
  const Case cases[] = {
      {"a burst's spare, a moment idle", seconds(1), false, false},
      {"a burst's spare, quiet a while", seconds(2), false, true},
      {"the one used last, a while idle", seconds(30), true, false},
      {"the one used last, a minute idle", seconds(60), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(policy::closesIdle(c.idle, c.mostRecent), c.closes);
  }
}

TEST(ConnectionPolicy, MemoryGoesBackOnceABurstIsOverAndQuiet) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    std::size_t peak, inFlight;
    milliseconds quiet;
    bool handsBack;
  };
  // Each row after the first breaks one condition: the quiet is too short at 500 ms, a call is
  // still in flight, or the peak is one below kBurstCalls. A peak of exactly kBurstCalls already
  // counts as a burst.
  const Case cases[] = {
      {"after a burst, quiet a second", policy::kBurstCalls, 0, milliseconds(1000), true},
      {"after a burst, not yet quiet", policy::kBurstCalls, 0, milliseconds(500), false},
      {"calls still in flight", 1000, 1, milliseconds(5000), false},
      {"no burst", policy::kBurstCalls - 1, 0, milliseconds(5000), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(policy::handsMemoryBack(c.peak, c.inFlight, c.quiet), c.handsBack);
  }
}

}  // namespace
