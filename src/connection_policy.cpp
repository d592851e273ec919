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
  if (multiplexed) ++answers_;
}

void ConnectionPolicy::connectionOpened(bool newSetUp) {
  ++open_;
  if (!newSetUp) return;
  ++opened_;
  ++settingUp_;
}

void ConnectionPolicy::connectionReady() {
  if (settingUp_ > 0) --settingUp_;
}

void ConnectionPolicy::connectionClosed() {
  if (open_ > 0) --open_;
}

// A server that sends every connection away after so many calls (a request limit, a deploy)
// refuses the streams beyond them, and libcurl sends those calls again on a fresh connection,
// five times at most: a connection is then filled only with what connections have carried in
// their lives so far, so that fewer calls are refused again. It caps calls at once, not over a
// connection's life, so under load a call can still be refused five times running (see
// mayCarryAgain).
void ConnectionPolicy::callSentAgain() {
  if (protocol_ != Protocol::multiplexed || opened_ == 0) return;
  streams_ = std::clamp<std::size_t>(answers_ / opened_, 1, kStreamsPerConnection);
}

// libcurl sends a refused call again at once, on the next connection with room, before it has
// read what the other connections said: at the end of a burst against a rotating server, each may
// be one whose GOAWAY waits unread, and five in a row refuse it. Carried on by the loop once its
// sockets have been read, the call finds those connections closing and gets a fresh one. These are
// calls libcurl itself judged safe to send again (nothing of an answer came); only over
// multiplexed connections, where a refused stream is one the server never acted on.
bool ConnectionPolicy::mayCarryAgain(int timesCarried) const {
  return protocol_ == Protocol::multiplexed && timesCarried < kMostCarries;
}

bool ConnectionPolicy::setUpFailed() {
  if (settingUp_ > 0) --settingUp_;
  return protocol_ != Protocol::oneCallAtATime;
}

void ConnectionPolicy::startAfresh() {
  mostInFlight_ = inFlight_;
  streams_ = kStreamsPerConnection;
  answers_ = 0;
  opened_ = open_;
}

// Over connections that carry one call at a time, a burst of calls would set up a connection each
// at once, and a TLS handshake holds tens of KiB until it ends: the loop's CPU is what sets them
// up, so letting a few at a time through costs little time (a tenth of the floor for 2,000 at
// once) and keeps the burst's peak to what calls waiting for their answers hold. A call that finds an idle
// connection settles at once and lets the next one through.
bool ConnectionPolicy::holdsCall(std::size_t settling) const {
  return protocol_ == Protocol::oneCallAtATime && settling >= kSettlingCalls;
}

// Until the first answer, calls wait for the first connection to say whether it multiplexes
// (libcurl's PIPEWAIT) rather than each open their own; over connections that carry one call at
// a time, each call needs its own. Once the upstream multiplexes, one connection is set up at a
// time: calls that find the others full wait for it, and it takes as many as its server allows.
std::size_t ConnectionPolicy::connectionCap() const {
  if (protocol_ != Protocol::multiplexed) return 0;
  // While one is set up (perhaps over two addresses at once), the cap is what is open.
  std::size_t cap = settingUp_ > 0 ? open_ : open_ + 1;
  return std::clamp<std::size_t>(cap, 1, kMostConnections);
}
