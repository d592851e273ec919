// How calls share connections to an upstream, decided from the protocol's own facts (ALPN's
// choice, the server's stream limit, GOAWAY, refused streams) and the pool's counts. Knows no
// library and no socket; the pool asks, the loops act.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace connection_policy {

using Clock = std::chrono::steady_clock;

enum class Protocol : std::uint8_t { unknown, http1, http2 };

/// What the pool knows of an upstream from its connections so far.
struct HostFacts {
  Protocol protocol = Protocol::unknown;  // what the last connection set up spoke
  std::uint32_t statedStreams = 0;        // the last SETTINGS_MAX_CONCURRENT_STREAMS; 0: none yet
  std::uint32_t lifeStreams = 0;  // streams a connection carries in its life, once seen twice
  std::uint32_t lastGoawayCarried = 0;  // what the last GOAWAY that refused streams showed
};

/// Streams one connection carries at most, whatever a server allows: a ceiling on what one
/// connection's loss can fail.
constexpr std::uint32_t kMostStreams = 256;

/// Calls a connection being set up (until it knows what it carries: its set-up over HTTP/1.1,
/// the server's SETTINGS over HTTP/2) is counted on to carry: one over HTTP/1.1; over HTTP/2
/// what the host last stated. While the host has stated nothing, the connection that will say
/// is waited for by every call, rather than each opening its own.
std::size_t expectedRoom(const HostFacts& host);

/// A room that stands for "wait for this set-up to tell".
constexpr std::size_t kRoomUntilKnown = SIZE_MAX / 4;

/// How many new connections to open for `waiting` calls, when those being set up will carry
/// `connectingRoom` and each new one `room` (the connecting capacity).
std::size_t connectionsToOpen(std::size_t waiting, std::size_t connectingRoom, std::size_t room);

/// Streams an HTTP/2 connection carries at once: the server's limit once its SETTINGS came,
/// else the limit that host last stated, else one; never more than a GOAWAY showed a connection
/// carries in its life, nor kMostStreams. A server that states 0 takes none on that connection.
std::uint32_t streamsAtOnce(const HostFacts& host, bool settingsArrived,
                            std::uint32_t connectionStated);

/// What a GOAWAY teaches: a graceful one (NO_ERROR) that refused streams shows how many a
/// connection carried; two in a row alike show what every connection of the host carries in its
/// life (a server's request limit), where one alone may be a restart.
void learnFromGoaway(HostFacts& host, std::uint32_t carried, bool refusedAny,
                     std::uint32_t errorCode);

/// Whether an HTTP/2 connection that has been given `streams` in its life takes another: not
/// once it has carried what a GOAWAY showed a connection of its host carries.
bool takesAnotherStream(const HostFacts& host, std::size_t streams);

/// Times a call that was never acted on (its stream refused, or above a GOAWAY's last stream; a
/// kept HTTP/1.1 connection the server had closed, before any byte of an answer) may be sent
/// again: as often as the curl tool sends a refused stream again, so
/// that a server refusing everything fails the call after a few round trips. A server that
/// closes each connection after its answer, unannounced, can close several under one call in a
/// burst: each connection freed takes a waiting call at once.
constexpr int kMostResends = 5;

/// Whether a call sent `resends` times already goes once more.
bool mayResend(int resends);

/// Idle connections close after this, but for the most recently used one of each host.
constexpr std::chrono::seconds kIdleLimit{2};
/// The most recently used connection stays this long idle (unless the server closes it first).
constexpr std::chrono::seconds kLastIdleLimit{60};

/// Whether an idle connection closes now.
bool closesIdle(Clock::duration idleFor, bool mostRecentlyUsed);

/// Calls in flight at once that make a burst, after which memory goes back once it is quiet.
constexpr std::size_t kBurstCalls = 64;
constexpr std::chrono::seconds kQuietTime{1};

/// Whether freed memory goes back to the system now.
bool handsMemoryBack(std::size_t peakInFlight, std::size_t inFlight, Clock::duration quietFor);

}  // namespace connection_policy
