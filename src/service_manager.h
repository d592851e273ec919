// Where the service meets a service manager (systemd) through its two stable protocols: the
// listening socket it may hand over (LISTEN_FDS, LISTEN_PID, LISTEN_FDNAMES) and the states it
// is told of as datagrams on NOTIFY_SOCKET, the watchdog's included. Each does nothing when no
// manager asked for it.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "result.h"

/// The listening socket handed over to this process, or nothing when none was. Call before any
/// thread starts: the variables are taken out of the environment, so that nothing started later
/// takes them for its own.
Result<std::optional<int>> handedListener();

// The notifications go to the socket named by NOTIFY_SOCKET ("/path", or "@name" in the
// abstract namespace), read on the first. Each is one datagram sent without waiting: when the
// manager's queue is full it is dropped (a later one tells as much), so no loop is ever held up.

/// Tells the manager that the service serves (READY=1).
void notifyReady();

/// Tells the manager that the service is stopping in order (STOPPING=1).
void notifyStopping();

/// Tells the manager's watchdog that the service is alive (WATCHDOG=1).
void notifyAlive();

/// How often the manager's watchdog wants to hear that the service is alive, if it watches this
/// process (WATCHDOG_USEC, and WATCHDOG_PID when set). A period shorter than 20 ms or longer
/// than a year is ignored, with a note on standard error, as no manager means it.
std::optional<std::chrono::microseconds> watchdogTimeout();

/// Reads WATCHDOG_USEC's value: the period, or why it is ignored.
Result<std::chrono::microseconds> parseWatchdogPeriod(std::string_view text);
