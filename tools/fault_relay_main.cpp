// fault-relay: the fault relay as a program of its own, for the benchmarks and for trying a
// faulty or distant upstream by hand.
#include <fmt/core.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fault_relay.h"

namespace {

constexpr std::string_view kUsage = R"(usage: fault-relay --to PORT [options]
  --to PORT          pass connections on to 127.0.0.1:PORT
  --port N           listen on 127.0.0.1:N (default 0: any free port)
  --reset N          reset the Nth new connection at once (counted from 1; repeatable)
  --reset-every K    reset every Kth new connection (the Kth, the 2Kth, ...)
  --stall-from N     from the Nth new connection on, take each and never pass a byte either way
  --delay-ms N       hold every byte N ms in each direction (a round trip of 2N more)
Prints "listening on 127.0.0.1:PORT" once ready; on SIGINT or SIGTERM it prints how many
connections it took, reset and stalled, to standard error, and exits.
)";

[[noreturn]] void usageError(std::string_view why) {
  fmt::print(stderr, "fault-relay: {}\n{}", why, kUsage);
  std::exit(2);
}

}  // namespace

// Every option takes a number and only fills the plan or a port; nothing listens until all are
// parsed and checked. A repeated option overrides the earlier one, except --reset, which adds to a
// set.
int main(int argc, char** argv) {
  unsigned long to = 0;
  unsigned long port = 0;
  FaultPlan plan;
  for (int i = 1; i < argc; ++i) {
    std::string_view option = argv[i];
    auto value = [&]() -> unsigned long {
      if (i + 1 >= argc) usageError(fmt::format("{} needs a value", option));
      return std::stoul(argv[++i]);
    };
    if (option == "--to") {
      to = value();
    } else if (option == "--port") {
      port = value();
    } else if (option == "--reset") {
      // Adds to --reset-every rather than replacing it: "--reset 2 --reset-every 3" resets
      // connections 2, 3, 6, 9 and so on. A reset also wins over a stall, since the relay tests
      // for it first.
      plan.reset.insert(value());
    } else if (option == "--reset-every") {
      plan.resetEvery = value();
    } else if (option == "--stall-from") {
      plan.stallFrom = value();
    } else if (option == "--delay-ms") {
      plan.delay = std::chrono::milliseconds(value());
    } else {
      usageError(fmt::format("unknown option {}", option));
    }
  }
  // A missing --to leaves 0 and is caught here too. The range is checked before the casts below,
  // which would turn 65537 into port 1.
  if (to == 0 || to > 65535 || port > 65535) usageError("--to needs a port");
  // Blocked before the relay's thread starts, so only sigwait sees them.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  FaultRelay relay(static_cast<std::uint16_t>(to), plan, static_cast<std::uint16_t>(port));
  // The constructor does not throw when it fails to listen but leaves the port at 0. After a
  // successful start port() is the one really bound, even when 0 was asked for.
  if (relay.port() == 0) {
    fmt::print(stderr, "fault-relay: cannot listen\n");
    return 1;
  }
  fmt::print("listening on 127.0.0.1:{}\n", relay.port());
  std::fflush(stdout);
  int signal = 0;
  // Takes the pending signal in ordinary code, not in a handler, so printing afterwards is
  // allowed.
  sigwait(&stops, &signal);
  fmt::print(stderr, "connections {} reset {} stalled {}\n", relay.connections(), relay.resets(),
             relay.stalls());
  // Leaving main destroys the relay, which stops its loop and joins its thread. The counts above
  // were read while that thread still ran, which works because they are atomic.
  return 0;
}
