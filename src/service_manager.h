// Where the service meets a service manager (systemd), through libsystemd's sd-daemon calls: the
// listening socket it may hand over, the states it is told of, and its watchdog. Each call does
// nothing when no manager asked for it.
#pragma once

#include <chrono>
#include <optional>

#include "result.h"

/// The listening socket handed over with LISTEN_FDS and LISTEN_PID, or nothing when none was
/// handed to this process. Call before any thread starts: the variables are taken out of the
/// environment, so that nothing started later takes them for its own.
Result<std::optional<int>> handedListener();

/// Tells the manager that the service serves (READY=1).
void notifyReady();

/// Tells the manager that the service is stopping in order (STOPPING=1).
void notifyStopping();

/// Tells the manager's watchdog that the service is alive (WATCHDOG=1).
void notifyAlive();

/// How often the manager's watchdog wants to hear that the service is alive, if it watches.
std::optional<std::chrono::microseconds> watchdogTimeout();
