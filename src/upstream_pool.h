// The process's one pool of upstream connections, in effect: each loop owns the connections it
// opened, and this directory, under one lock, knows which of them have room, what each host has
// stated, and which calls wait. A call takes room on its own loop first, then on another; a new
// connection opens only when those open and those being set up cannot carry the calls waiting
// (the connecting capacity).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "connection_policy.h"
#include "upstream_call.h"
#include "upstream_origin.h"

class HttpClient;

/// A connection as the directory knows it: by a number never used again, and its loop.
struct ConnectionRef {
  std::uint64_t id = 0;
  HttpClient* loop = nullptr;
};

/// Connections to open: on which loop, and the room each was counted on for.
struct Opening {
  HttpClient* loop;
  std::size_t countedRoom;
};

/// What a connection's change brings: waiting calls it takes now, connections to open for the
/// others, and on a failed set-up the oldest waiting call, which ends with its error.
struct PoolWork {
  std::vector<CallHandle> calls;
  std::vector<Opening> openings;
  CallHandle failed;
};

class UpstreamPool {
 public:
  struct Host;

  /// The process's pool.
  static UpstreamPool& instance();

  /// The host's state, made on first use; it lives as long as the process.
  Host& host(const Origin& origin);
  const Origin& origin(const Host& host) const;

  void loopStarted(HttpClient& loop);
  /// A loop is going: its connections leave the directory.
  void loopGone(HttpClient& loop);

  /// Finds room for `call` on `loop` first, then on another, or queues it (and then says which
  /// connections to open).
  std::optional<ConnectionRef> place(Host& host, HttpClient& loop, const CallHandle& call,
                                     std::vector<Opening>& openings);
  std::uint64_t newConnectionId();

  /// A set-up ended; a connection that succeeded may carry `room` calls now.
  PoolWork setUpEnded(Host& host, ConnectionRef connection, std::size_t countedRoom,
                      bool succeeded, connection_policy::Protocol protocol, std::size_t room);
  /// A connection knows what it carries (an HTTP/2 server's SETTINGS came, or it closed first):
  /// the room it was counted on for is counted no more.
  PoolWork settled(Host& host, std::size_t countedRoom);
  /// A connection has `room` more for calls (a call ended, the server's limit rose).
  PoolWork roomFreed(Host& host, ConnectionRef connection, std::size_t room);
  /// A connection takes no more calls (closing, GOAWAY, a lowered limit): its room goes.
  void withdraw(Host& host, std::uint64_t connection, std::size_t room);
  /// The server stated its stream limit.
  void stated(Host& host, std::uint32_t maxStreams);
  /// A GOAWAY showed how many streams a connection carries in its life.
  void wentAway(Host& host, std::uint32_t carried, bool refusedAny, std::uint32_t errorCode);
  /// Whether an HTTP/2 connection that was given `streams` in its life takes another.
  bool takesAnotherStream(Host& host, std::size_t streams);
  /// Streams an HTTP/2 connection of this host carries at once (see connection_policy).
  std::uint32_t streamsAtOnce(Host& host, bool settingsArrived, std::uint32_t stated);
  /// The call's set-up limit ran out: whether it was still waiting (it then leaves the queue).
  bool giveUpWaiting(Host& host, const CallHandle& call);
  bool mostRecentlyUsed(Host& host, std::uint64_t connection);

  /// Calls in flight in the whole process.
  std::size_t inFlight() const;
  /// Whether freed memory goes back now, after a burst, the process quiet for `quietFor`; once a
  /// burst.
  bool handsMemoryBack(std::chrono::steady_clock::duration quietFor);
  /// Whether a burst has not yet been followed by handing memory back.
  bool burstPending() const;
  void callStarted();
  void callEnded();

 private:
  /// The connections the waiting calls need, counted on at once; the first on `first` if given.
  std::vector<Opening> openingsFor(Host& host, HttpClient* first = nullptr);
  void giveToWaiting(Host& host, ConnectionRef connection, std::size_t room, PoolWork& work);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::unique_ptr<Host>> hosts_;
  std::vector<HttpClient*> loops_;
  std::size_t nextLoop_ = 0;
  std::uint64_t nextId_ = 1;
  std::size_t inFlight_ = 0;
  std::size_t peakInFlight_ = 0;
};
