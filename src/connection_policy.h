// How one loop's calls share their connections to the upstream: how many connections may be
// open, how many calls one connection carries at once, how long a call may wait on set-ups, which
// failed calls go back to the library, when a burst has ended and what a connection may let go.
// Fed with plain facts by the HTTP client; knows no library.
//
// The transfer library knows each connection's stream limit from the server's settings, but only
// once it has read them: calls that wait for a new connection are put on it as soon as it is set
// up, the server refuses those beyond its limit, and the library gives up the connection and sends
// them again elsewhere. So the limit a connection showed is remembered and the library is told it.
// Calls that find every connection full each open their own (libcurl before 8 has no brake), so
// the connections a loop may have are capped by what its calls in flight fill, and set up all at
// once: the upstream is tens of milliseconds away, and one set-up at a time cost a burst a run of
// round trips.
// A failed set-up ends only the call that made it: calls that waited for it go on to another.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

class ConnectionPolicy {
 public:
  enum class Protocol : std::uint8_t { unknown, oneCallAtATime, multiplexed };

  /// libcurl's own limit of calls a connection carries at once.
  static constexpr std::size_t kStreamsPerConnection = 100;
  /// Connections one loop keeps to its upstream at most once it is known to multiplex.
  static constexpr std::size_t kMostConnections = 32;
  /// A loop that had this many calls at once hands memory back once they have all ended.
  static constexpr std::size_t kBurstCalls = 64;
  /// Times a call that libcurl gave up sending again is carried on by the loop itself.
  static constexpr int kMostCarries = 3;
  /// Idle connections (and easy handles) a loop keeps: a burst of callers should not leave
  /// hundreds of upstream connections open for good.
  static constexpr std::size_t kMostIdleConnections = 64;
  /// How long a loop whose burst has ended waits, quiet, before it hands memory back.
  static constexpr std::chrono::seconds kQuietTime{1};
  /// How long a connection set-up may take; the library ends a call's own attempt then.
  static constexpr std::chrono::milliseconds kSetUpLimit{10'000};
  /// A call not yet sending after waiting this long on set-ups (other calls' attempts, whose limits
  /// the library counts from when each starts) is ended by the loop.
  static constexpr std::chrono::milliseconds kUnsentLimit =
      kSetUpLimit + std::chrono::milliseconds{500};

  using Clock = std::chrono::steady_clock;

  /// How a call that the library ended without an answer ended.
  struct Ending {
    bool gaveUpSendingAgain;  // every connection the library sent it on went away or refused it
    bool triedItself;         // it set up a connection of its own, or sent on one
    bool connectionFailed;    // the failure was a connection's: refused, reset, TLS, cut short
    int timesCarried;         // times it was handed back to the library before
  };

  void callStarted();
  /// Returns true when this was the last call in flight of a burst.
  bool callEnded();
  /// An answer came, over a connection that carries one call at a time or several.
  void answered(bool multiplexed);
  /// A call opened a socket: for a new connection (being set up until connectionReady() or
  /// setUpFailed()) or for one more address of the connection it is setting up.
  void connectionOpened(bool newSetUp, Clock::time_point now);
  void connectionReady(Clock::time_point now);
  void connectionClosed();
  /// The library itself has calls wait for a connection being set up to the same host, rather
  /// than each open its own, and the loop cannot learn stream limits from it: it keeps that wait,
  /// and the cap steps aside but for the ceiling.
  void libraryWaitsForSetUps(bool waits) { libraryWaitsForSetUps_ = waits; }
  /// A connection that had answered `answered` calls sent back calls that it had been sent in full
  /// (the server refused their streams, or the connection went away), carrying on with `kept`.
  void callsRefused(std::size_t kept, std::size_t answered);
  /// Whether a call that ended so is handed back to the library, to be sent once more.
  bool mayCarryAgain(const Ending& ending) const;
  /// An attempt to set up a connection failed; the calls that waited for it try again.
  void setUpFailed(Clock::time_point now);
  /// A clock that runs only while a set-up is under way: how long the loop has waited on set-ups.
  Clock::duration setUpClock(Clock::time_point now) const;
  /// Whether a call not yet sending, posted when the set-up clock read `atPost`, has waited on
  /// set-ups for its whole limit.
  bool waitedTooLong(Clock::duration atPost, Clock::time_point now) const;
  /// Whether a ready socket is told to the library as readable or writable (else it asks the
  /// socket itself).
  bool tellsReadiness() const { return protocol_ == Protocol::oneCallAtATime; }
  /// Whether a connection's read buffer may go while its call waits: only where no other call's
  /// answer passes through it.
  bool releasesReadBuffers() const { return protocol_ == Protocol::oneCallAtATime; }
  /// The loop drops its connections and starts afresh, remembering only the protocol.
  void startAfresh();

  Protocol protocol() const { return protocol_; }
  /// Connections the loop may have open to a host; 0 for no limit.
  std::size_t connectionCap() const;
  /// Whether a call posted now waits for a connection being set up (libcurl's PIPEWAIT): until the
  /// upstream is known to multiplex, or always where the library itself waits for any set-up.
  bool waitsForSetUps() const {
    return libraryWaitsForSetUps_ || protocol_ != Protocol::multiplexed;
  }
  /// Calls one connection may carry at once (the server's own limit applies too).
  std::size_t streamsPerConnection() const { return streams_; }

 private:
  Protocol protocol_ = Protocol::unknown;
  std::size_t inFlight_ = 0;
  std::size_t mostInFlight_ = 0;  // since the last start afresh
  std::size_t open_ = 0;
  std::size_t settingUp_ = 0;
  Clock::duration setUpTime_{};  // while set-ups were under way, up to setUpsSince_
  Clock::time_point setUpsSince_;  // when the set-ups now under way began, if any are
  std::size_t streams_ = kStreamsPerConnection;
  bool libraryWaitsForSetUps_ = false;
};
