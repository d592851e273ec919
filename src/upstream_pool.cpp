/*
 * Matches calls to connections with room, across all loops, under one mutex. A call either takes
 * room at once or joins its host's queue, and the queue's length against the room still being set
 * up decides how many connections to open. Later events on a connection (set up, room freed, limit
 * known) come back as PoolWork, which the caller carries out after the lock is released; nothing
 * here touches a socket. The room counted for an opening must be given back once, through
 * setUpEnded or settled, or the host goes on expecting it.
 */
#include "upstream_pool.h"

#include <algorithm>

namespace policy = connection_policy;

struct UpstreamPool::Host {
  Origin origin;
  policy::HostFacts facts;
  // An entry stays listed only while `free` is above zero; whatever brings it to zero also removes
  // it, so place can take from an entry without checking.
  struct Room {
    ConnectionRef connection;
    std::size_t free;
  };
  std::vector<Room> withRoom;  // the most recently freed last
  // The sum of the rooms promised by openings still under way: openingsFor adds to it, setUpEnded
  // and settled subtract.
  std::size_t connectingRoom = 0;
  std::deque<CallHandle> waiting;
  std::uint64_t lastUsed = 0;
};

UpstreamPool& UpstreamPool::instance() {
  static UpstreamPool pool;
  return pool;
}

// Hosts are not removed from the map, so the reference stays good after the lock is released. The
// key is put together before locking to keep the locked part short.
UpstreamPool::Host& UpstreamPool::host(const Origin& origin) {
  std::string key = origin.key();
  std::lock_guard lock(mutex_);
  auto& slot = hosts_[key];
  if (!slot) slot = std::make_unique<Host>(Host{.origin = origin});
  return *slot;
}

const Origin& UpstreamPool::origin(const Host& host) const { return host.origin; }

void UpstreamPool::loopStarted(HttpClient& loop) {
  std::lock_guard lock(mutex_);
  loops_.push_back(&loop);
}

void UpstreamPool::loopGone(HttpClient& loop) {
  std::lock_guard lock(mutex_);
  std::erase(loops_, &loop);
  for (auto& [key, host] : hosts_) {
    std::erase_if(host->withRoom, [&](const Host::Room& room) {
      return room.connection.loop == &loop;
    });
  }
}

std::optional<ConnectionRef> UpstreamPool::place(Host& host, HttpClient& loop,
                                                 const CallHandle& call,
                                                 std::vector<Opening>& openings) {
  std::lock_guard lock(mutex_);
  auto& rooms = host.withRoom;
  // The search runs from the back, so the connection freed last is reused first and the spare ones
  // are left to grow idle.
  auto chosen = std::find_if(rooms.rbegin(), rooms.rend(), [&](const Host::Room& room) {
    return room.connection.loop == &loop;
  });
  if (chosen == rooms.rend() && !rooms.empty()) chosen = rooms.rbegin();
  if (chosen != rooms.rend()) {
    ConnectionRef connection = chosen->connection;
    // A reverse iterator's base() points one element further on; stepping once first makes it name
    // the chosen entry itself.
    if (--chosen->free == 0) rooms.erase(std::next(chosen).base());
    host.lastUsed = connection.id;
    call->stage = UpstreamCall::Stage::carried;
    return connection;
  }
  // The stage and the queue change under the same lock, so giveUpWaiting sees a call either
  // waiting and queued, or neither.
  call->stage = UpstreamCall::Stage::waiting;
  host.waiting.push_back(call);
  openings = openingsFor(host, &loop);
  return std::nullopt;
}

std::uint64_t UpstreamPool::newConnectionId() {
  std::lock_guard lock(mutex_);
  return nextId_++;
}

// Callers hold the lock. With 200 calls waiting, nothing being set up and a room of 128, two
// connections are opened and connectingRoom rises by 256.
std::vector<Opening> UpstreamPool::openingsFor(Host& host, HttpClient* first) {
  std::vector<Opening> openings;
  const std::size_t room = policy::expectedRoom(host.facts);
  const std::size_t count = policy::connectionsToOpen(host.waiting.size(), host.connectingRoom, room);
  for (std::size_t i = 0; i < count; ++i) {
    // The first may open on the asking call's own loop; a batch goes round the loops.
    HttpClient* on = i == 0 && first ? first
                     : loops_.empty() ? first
                                      : loops_[nextLoop_++ % loops_.size()];
    // With no loop to open on, the calls simply stay queued.
    if (!on) break;
    // Counted at once, under the lock, so that the next call to arrive does not open the same
    // connections again.
    host.connectingRoom += room;
    openings.push_back({on, room});
  }
  return openings;
}

// Hands room to the longest-waiting calls first and lists what is left. With a room of 5 and 2
// calls waiting, both go into `work` and 3 is added to what the connection already had free; its
// entry moves to the back as the most recently freed. The caller holds the lock.
void UpstreamPool::giveToWaiting(Host& host, ConnectionRef connection, std::size_t room,
                                 PoolWork& work) {
  while (room > 0 && !host.waiting.empty()) {
    CallHandle call = std::move(host.waiting.front());
    host.waiting.pop_front();
    call->stage = UpstreamCall::Stage::carried;
    work.calls.push_back(std::move(call));
    --room;
  }
  if (!work.calls.empty()) host.lastUsed = connection.id;
  if (room == 0) return;
  auto& rooms = host.withRoom;
  auto found = std::find_if(rooms.begin(), rooms.end(), [&](const Host::Room& entry) {
    return entry.connection.id == connection.id;
  });
  std::size_t free = room;
  if (found != rooms.end()) {
    free += found->free;
    rooms.erase(found);
  }
  rooms.push_back({connection, free});
}

PoolWork UpstreamPool::setUpEnded(Host& host, ConnectionRef connection, std::size_t countedRoom,
                                  bool succeeded, policy::Protocol protocol, std::size_t room) {
  std::lock_guard lock(mutex_);
  // The size is unsigned: the minimum keeps the sum from wrapping below zero.
  host.connectingRoom -= std::min(countedRoom, host.connectingRoom);
  PoolWork work;
  if (succeeded) {
    host.facts.protocol = protocol;
    giveToWaiting(host, connection, room, work);
  } else if (!host.waiting.empty()) {
    // One failed set-up ends one call, the oldest. The others get new openings below, so a host
    // that cannot be reached uses up its queue instead of being tried forever for the same call.
    work.failed = std::move(host.waiting.front());
    host.waiting.pop_front();
    work.failed->stage = UpstreamCall::Stage::ended;
  }
  work.openings = openingsFor(host);
  return work;
}

PoolWork UpstreamPool::settled(Host& host, std::size_t countedRoom) {
  std::lock_guard lock(mutex_);
  host.connectingRoom -= std::min(countedRoom, host.connectingRoom);
  PoolWork work;
  // With the promised room gone, waiting calls may no longer be covered, so the need is worked out
  // again.
  work.openings = openingsFor(host);
  return work;
}

// No openings are asked for here, since more room can only lessen the need for them.
PoolWork UpstreamPool::roomFreed(Host& host, ConnectionRef connection, std::size_t room) {
  std::lock_guard lock(mutex_);
  PoolWork work;
  host.lastUsed = connection.id;
  giveToWaiting(host, connection, room, work);
  return work;
}

void UpstreamPool::withdraw(Host& host, std::uint64_t connection, std::size_t room) {
  std::lock_guard lock(mutex_);
  auto& rooms = host.withRoom;
  auto found = std::find_if(rooms.begin(), rooms.end(), [&](const Host::Room& entry) {
    return entry.connection.id == connection;
  });
  // A connection without an entry has no free room listed, so there is nothing to take back.
  if (found == rooms.end()) return;
  found->free -= std::min(room, found->free);
  if (found->free == 0) rooms.erase(found);
}

void UpstreamPool::stated(Host& host, std::uint32_t maxStreams) {
  std::lock_guard lock(mutex_);
  host.facts.statedStreams = maxStreams;
}

void UpstreamPool::wentAway(Host& host, std::uint32_t carried, bool refusedAny,
                            std::uint32_t errorCode) {
  std::lock_guard lock(mutex_);
  policy::learnFromGoaway(host.facts, carried, refusedAny, errorCode);
}

bool UpstreamPool::takesAnotherStream(Host& host, std::size_t streams) {
  std::lock_guard lock(mutex_);
  return policy::takesAnotherStream(host.facts, streams);
}

std::uint32_t UpstreamPool::streamsAtOnce(Host& host, bool settingsArrived, std::uint32_t stated) {
  std::lock_guard lock(mutex_);
  return policy::streamsAtOnce(host.facts, settingsArrived, stated);
}

bool UpstreamPool::giveUpWaiting(Host& host, const CallHandle& call) {
  std::lock_guard lock(mutex_);
  // The check and the removal share one lock, so a call that has been given a connection cannot
  // also run out of waiting time; false tells the caller that it was no longer queued.
  if (call->stage != UpstreamCall::Stage::waiting) return false;
  std::erase(host.waiting, call);
  call->stage = UpstreamCall::Stage::ended;
  return true;
}

bool UpstreamPool::mostRecentlyUsed(Host& host, std::uint64_t connection) {
  std::lock_guard lock(mutex_);
  return host.lastUsed == connection;
}

std::size_t UpstreamPool::inFlight() const {
  std::lock_guard lock(mutex_);
  return inFlight_;
}

bool UpstreamPool::handsMemoryBack(std::chrono::steady_clock::duration quietFor) {
  std::lock_guard lock(mutex_);
  if (!policy::handsMemoryBack(peakInFlight_, inFlight_, quietFor)) return false;
  // Lowering the peak to the present count is what makes this answer true once a burst.
  peakInFlight_ = inFlight_;
  return true;
}

bool UpstreamPool::burstPending() const {
  std::lock_guard lock(mutex_);
  return peakInFlight_ >= policy::kBurstCalls;
}

void UpstreamPool::callStarted() {
  std::lock_guard lock(mutex_);
  // The count rises first, so the peak includes the call now starting.
  peakInFlight_ = std::max(peakInFlight_, ++inFlight_);
}

void UpstreamPool::callEnded() {
  std::lock_guard lock(mutex_);
  --inFlight_;
}
