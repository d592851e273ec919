#include "connection_policy.h"

#include <algorithm>

void ConnectionPolicy::callStarted() {
  ++inFlight_;
  mostInFlight_ = std::max(mostInFlight_, inFlight_);
}

bool ConnectionPolicy::callEnded() {
  if (inFlight_ > 0) --inFlight_;
  return inFlight_ == 0 && mostInFlight_ >= kBurstCalls;
}

void ConnectionPolicy::answered(bool multiplexed) {
  protocol_ = multiplexed ? Protocol::multiplexed : Protocol::oneCallAtATime;
}

void ConnectionPolicy::connectionOpened(bool newSetUp, Clock::time_point now) {
  ++open_;
  if (!newSetUp) return;
  if (settingUp_++ == 0) setUpsSince_ = now;
}

void ConnectionPolicy::connectionReady(Clock::time_point now) {
  if (settingUp_ == 0) return;
  if (--settingUp_ == 0) setUpTime_ += now - setUpsSince_;
}

ConnectionPolicy::Clock::duration ConnectionPolicy::setUpClock(Clock::time_point now) const {
  return settingUp_ > 0 ? setUpTime_ + (now - setUpsSince_) : setUpTime_;
}

// libcurl counts a set-up's limit from when each call starts its own attempt, so a call that
// waits on others' attempts is not bounded by it; nor should it be ended while it waits only for
// a free stream behind slow answers, with no set-up under way.
bool ConnectionPolicy::waitedTooLong(Clock::duration atPost, Clock::time_point now) const {
  return setUpClock(now) - atPost >= kUnsentLimit;
}

void ConnectionPolicy::connectionClosed() {
  if (open_ > 0) --open_;
}

// A new connection counts as set up before the server's settings have been read, and the calls
// waiting for it are put on it then, up to the streams the library was told (libcurl 7.88 and
// 8.14 alike): the server refuses those beyond its own limit, libcurl gives up the connection for
// new calls and sends them again, and the next connection goes the same way (with 5 streams a
// connection, 100 calls at once opened 61 connections and took twice the answer's time). What a new
// connection kept when it refused is its server's limit; a connection that had answered calls
// before refuses because the server sends connections away after so many, and what it answered
// and kept is what a connection carries in its life. Either is what each connection is given from
// then on. A connection that kept nothing (an idle one found going away) says nothing of either.
void ConnectionPolicy::callsRefused(std::size_t kept, std::size_t answered) {
  if (protocol_ != Protocol::multiplexed || kept == 0) return;
  streams_ = std::min(kept + answered, kStreamsPerConnection);
}

// libcurl sends a refused call again at once, on the next connection with room, before it has
// read what the other connections said: at the end of a burst against a rotating server, each may
// be one whose GOAWAY waits unread, and five in a row refuse it. Carried on by the loop once its
// sockets have been read, the call finds those connections closing and gets a fresh one. These are
// calls libcurl itself judged safe to send again (nothing of an answer came); only over
// multiplexed connections, where a refused stream is one the server never acted on. Before any
// answer has shown that, a server that refuses every stream would have each call sent four times
// as often as libcurl alone sends it.
// A call that never tried itself and yet ended with a connection's failure waited for a
// connection that another call set up, and that failed: it was never sent, so it goes on to
// another connection or an attempt of its own, as a call fails only by its own attempts. Its wait
// stays bounded by the loop's limit on unsent calls.
bool ConnectionPolicy::mayCarryAgain(const Ending& ending) const {
  if (ending.timesCarried >= kMostCarries) return false;
  if (ending.gaveUpSendingAgain) return protocol_ == Protocol::multiplexed;
  return ending.connectionFailed && !ending.triedItself;
}

void ConnectionPolicy::setUpFailed(Clock::time_point now) { connectionReady(now); }

void ConnectionPolicy::startAfresh() {
  mostInFlight_ = inFlight_;
  streams_ = kStreamsPerConnection;
}

// Until the first answer, calls wait for the first connection to say whether it multiplexes
// (libcurl's PIPEWAIT) rather than each open their own; over connections that carry one call at
// a time, each call needs its own, and has it at once: a loop that let only 16 set-ups through at
// a time made the others wait behind their attempts (10 s each when set-ups stalled), and cost a
// burst of 2,000 at a distance a run of round trips. Once the upstream multiplexes, the loop may
// have as many connections as its calls in flight fill, set up all at once (one set-up at a time
// cost a burst of 1,000 a loop a round trip per connection at a 100 ms round trip), and one more
// set-up at a time beyond them should the server carry fewer than it was thought to; calls no
// longer wait for the library's set-ups (no PIPEWAIT). A library that has its calls wait for any
// set-up of the host and names no connection of a call under way (libcurl 8.0 and 8.1) is left
// that wait and only the ceiling: the loop learns no stream limit from its calls, so a cap from the
// calls in flight would be too low against a server that allows few streams, and a cap raised once
// a set-up is done is not seen by calls that already wait on it (libcurl 8 looks at them again
// only when another call ends, a second later against a slow upstream).
std::size_t ConnectionPolicy::connectionCap() const {
  if (protocol_ != Protocol::multiplexed) return 0;
  if (libraryWaitsForSetUps_) return kMostConnections;
  // While one is set up (perhaps over two addresses at once), the spare is what is open.
  std::size_t spare = settingUp_ > 0 ? open_ : open_ + 1;
  std::size_t filled = (inFlight_ + streams_ - 1) / streams_;
  return std::clamp<std::size_t>(std::max(spare, filled), 1, kMostConnections);
}
