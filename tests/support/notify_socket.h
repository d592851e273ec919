// A datagram socket standing in for the service manager's notification socket: the service says
// on it when it serves (READY=1), stops (STOPPING=1) and lives (WATCHDOG=1).
#pragma once

#include <chrono>
#include <optional>
#include <string>

using namespace std::chrono_literals;

/// One a process at a time. `abstract`: named in the abstract namespace ("@name"), as systemd
/// names some of its sockets.
class NotifySocket {
 public:
  explicit NotifySocket(bool abstract = false);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  std::string environment() const { return "NOTIFY_SOCKET=" + path_; }

  /// Makes the queue as short as the system allows, so that a reader that does not read is
  /// soon behind.
  void shrinkQueue();

  /// The next message, or nothing if none came in time.
  std::optional<std::string> read(std::chrono::milliseconds timeout = 5s);

 private:
  std::string path_;
  int fd_ = -1;
};
