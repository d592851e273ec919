// Lines go straight to the file descriptors with write(2): no stdio buffer can hold them back
// from a pipe. Each line is one write where it can be, so lines of concurrent handlers stay
// whole and in order.
#include "console.h"

#include <fmt/core.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace {

// A line of up to PIPE_BUF bytes goes out in one write(2), which pipes keep whole and files
// and sockets write whole short of an error: such lines share the lock and never wait for each
// other. A longer line may need several writes, so it holds the lock alone.
std::shared_mutex outputLock;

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
  if (text.size() < PIPE_BUF) {
    char line[PIPE_BUF];
    std::memcpy(line, text.data(), text.size());
    line[text.size()] = '\n';
    std::shared_lock lock(outputLock);
    writeAll(STDOUT_FILENO, {line, text.size() + 1});
    return;
  }
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  std::unique_lock lock(outputLock);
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
    std::unique_lock lock(outputLock);
    writeAll(STDERR_FILENO, line);
  }
  // Ends at once, as the other threads may be mid-request: no destructors, no atexit handlers.
  std::_Exit(1);
}
