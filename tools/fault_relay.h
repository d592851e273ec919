// A TCP relay on loopback in front of an upstream, for the tests and the benchmarks: it passes
// bytes both ways, and it can reset or stall chosen new connections and hold every byte for a
// while in each direction, so that a loopback upstream looks like one at a distance (these
// machines have no netem).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <thread>

struct FaultPlan {
  std::set<unsigned long> reset;       // new connections reset at once, counted from 1
  unsigned long resetEvery = 0;        // and every so many (the Kth, the 2Kth, ...)
  unsigned long stallFrom = 0;         // from this one on, held open and never passed a byte
  std::chrono::milliseconds delay{0};  // every byte held this long, in each direction
};

class FaultRelay {
 public:
  /// Listens on 127.0.0.1:port (0: any free port) and passes connections on to
  /// 127.0.0.1:upstreamPort as `plan` says, on a thread of its own.
  FaultRelay(std::uint16_t upstreamPort, FaultPlan plan, std::uint16_t port = 0);
  ~FaultRelay();
  FaultRelay(const FaultRelay&) = delete;
  FaultRelay& operator=(const FaultRelay&) = delete;

  /// 0 when it could not listen.
  std::uint16_t port() const { return port_; }
  unsigned long connections() const;
  unsigned long resets() const;
  unsigned long stalls() const;

  struct State;  // the listener, the plan and the counts, shared with the relay's thread

 private:
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};
