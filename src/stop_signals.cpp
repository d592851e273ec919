/*
 * Takes SIGINT and SIGTERM in a waiting thread instead of a handler. Both functions use the same
 * set, and blocking comes first, so that a signal stays pending until that thread fetches it.
 */
#include "stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <thread>

#include "console.h"

namespace {

sigset_t stopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

}  // namespace

void blockStopSignals() {
  sigset_t signals = stopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void onStopSignals(std::optional<std::chrono::milliseconds> grace,
                   std::function<void(int signal)> stop) {
  // Detached: it may still wait when the process ends after an orderly stop.
  std::thread([grace, stop = std::move(stop)] {
    sigset_t signals = stopSignals();
    int first = -1;
    while (first < 0) first = sigwaitinfo(&signals, nullptr);  // interrupted: wait on
    // Runs on this thread: until it returns, no second signal is taken and the grace has not
    // begun.
    stop(first);
    if (!grace) {
      int second = -1;
      while (second < 0) second = sigwaitinfo(&signals, nullptr);
      // Must not return: the code below reads *grace, which is empty here.
      endAtOnce(second);
    }
    auto deadline = std::chrono::steady_clock::now() + *grace;
    for (;;) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      // With 2.5 s left, the wait is 2 s and 500,000,000 ns.
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
      timespec wait{.tv_sec = seconds.count(),
                    .tv_nsec = std::chrono::nanoseconds(left - seconds).count()};
      int second = sigtimedwait(&signals, nullptr, &wait);
      if (second > 0) endAtOnce(second);
      // Time is up. After an interruption the loop waits for what is left.
      if (errno == EAGAIN) break;
    }
    endAtOnce(first);
  }).detach();
}
