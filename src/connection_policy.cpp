/*
 * Decides from the HostFacts and counts passed in, keeping nothing between calls. Only
 * learnFromGoaway changes the facts: the lifeStreams it sets caps streamsAtOnce, and expectedRoom
 * through it, and ends takesAnotherStream. A stream fact of 0 means not known yet.
 */
#include "connection_policy.h"

#include <algorithm>

namespace connection_policy {

std::size_t expectedRoom(const HostFacts& host) {
  switch (host.protocol) {
    case Protocol::unknown:
      return kRoomUntilKnown;
    case Protocol::http1:
      return 1;
    case Protocol::http2:
      // Until a server has stated its limit, the connection that will state it is waited for.
      return host.statedStreams == 0 ? kRoomUntilKnown : streamsAtOnce(host, false, 0);
  }
  return 1;
}

std::size_t connectionsToOpen(std::size_t waiting, std::size_t connectingRoom, std::size_t room) {
  if (waiting <= connectingRoom) return 0;
  room = std::max<std::size_t>(room, 1);
  // Rounds up: 10 calls, 3 already provided for and 4 per connection give (7 + 3) / 4 = 2.
  return (waiting - connectingRoom + room - 1) / room;
}

std::uint32_t streamsAtOnce(const HostFacts& host, bool settingsArrived,
                            std::uint32_t connectionStated) {
  std::uint32_t streams = 1;
  if (settingsArrived) {
    streams = connectionStated;
  } else if (host.statedStreams != 0) {
    streams = host.statedStreams;
  }
  // Must come before the clamp, which would raise 0 to 1.
  if (settingsArrived && connectionStated == 0) return 0;  // the server takes no stream now
  if (host.lifeStreams != 0) streams = std::min(streams, host.lifeStreams);
  return std::clamp<std::uint32_t>(streams, 1, kMostStreams);
}

void learnFromGoaway(HostFacts& host, std::uint32_t carried, bool refusedAny,
                     std::uint32_t errorCode) {
  if (!refusedAny || errorCode != 0) return;
  // At least 1, so the initial 0 never matches: 100 twice running sets lifeStreams to 100, and a
  // later 40 replaces it only when repeated.
  carried = std::max<std::uint32_t>(carried, 1);
  if (carried == host.lastGoawayCarried) host.lifeStreams = carried;
  host.lastGoawayCarried = carried;
}

bool takesAnotherStream(const HostFacts& host, std::size_t streams) {
  return host.lifeStreams == 0 || streams < host.lifeStreams;
}

// Counts 0 to 4 pass, so a call is sent six times at most.
bool mayResend(int resends) { return resends < kMostResends; }

bool closesIdle(Clock::duration idleFor, bool mostRecentlyUsed) {
  return idleFor >= (mostRecentlyUsed ? Clock::duration(kLastIdleLimit) : Clock::duration(kIdleLimit));
}

bool handsMemoryBack(std::size_t peakInFlight, std::size_t inFlight, Clock::duration quietFor) {
  return peakInFlight >= kBurstCalls && inFlight == 0 && quietFor >= kQuietTime;
}

}  // namespace connection_policy
