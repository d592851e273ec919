// The signals that stop the service: the first asks for an orderly stop; a second one, or the
// end of the grace period, ends the process at once.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

/// Blocks SIGINT and SIGTERM in the calling thread and in the threads it starts from now on, so
/// that they wait for the thread onStopSignals() starts. Call before any other thread starts.
void blockStopSignals();

/// Starts a thread that takes SIGINT and SIGTERM: the first calls `stop` there; a second one, or
/// the end of `grace` after the first (if given), ends the process at once, as that signal does
/// by default and between two lines of output.
void onStopSignals(std::optional<std::chrono::milliseconds> grace,
                   std::function<void(int signal)> stop);
