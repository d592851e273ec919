// Lines go straight to the file descriptors with write(2): no stdio buffer can hold them back
// from a pipe, and a mutex keeps lines of concurrent handlers whole and in order.
#include "console.h"

#include <fmt/core.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace {

std::mutex outputMutex;

// Loops over short writes; gives up quietly on any error (a closed reader, a full disk).
void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
    } else if (written < 0 && errno == EAGAIN) {
      pollfd ready{.fd = fd, .events = POLLOUT, .revents = 0};
      ::poll(&ready, 1, -1);
    } else if (written < 0 && errno != EINTR) {
      return;
    }
  }
}

}  // namespace

void printLine(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  std::lock_guard lock(outputMutex);
  writeAll(STDOUT_FILENO, line);
}

void fatal(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string line =
      fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}\n", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, text);
  {
    std::lock_guard lock(outputMutex);
    writeAll(STDERR_FILENO, line);
  }
  // Ends at once, as the other threads may be mid-request: no destructors, no atexit handlers.
  std::_Exit(1);
}
