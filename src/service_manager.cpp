// libsystemd rather than the datagrams written by hand: it checks that LISTEN_PID names this
// process, reaches notification sockets in the abstract namespace and sends with the
// credentials the manager checks, and libsystemd0 is on every Debian system that runs systemd.
#include "service_manager.h"

#include <sys/socket.h>
#include <systemd/sd-daemon.h>

#include <string>
#include <system_error>

Result<std::optional<int>> handedListener() {
  int count = sd_listen_fds(1);
  if (count < 0) return fail("LISTEN_FDS: " + std::generic_category().message(-count));
  if (count == 0) return std::optional<int>();
  if (count > 1) return fail("LISTEN_FDS: more than one socket handed over");
  int listener = SD_LISTEN_FDS_START;
  if (sd_is_socket(listener, AF_UNSPEC, SOCK_STREAM, 1) <= 0) {
    return fail("LISTEN_FDS: the socket handed over does not listen for connections");
  }
  return std::optional<int>(listener);
}

void notifyReady() { sd_notify(0, "READY=1"); }

void notifyStopping() { sd_notify(0, "STOPPING=1"); }

void notifyAlive() { sd_notify(0, "WATCHDOG=1"); }

std::optional<std::chrono::microseconds> watchdogTimeout() {
  std::uint64_t microseconds = 0;
  if (sd_watchdog_enabled(0, &microseconds) <= 0 || microseconds == 0) return std::nullopt;
  return std::chrono::microseconds(microseconds);
}
