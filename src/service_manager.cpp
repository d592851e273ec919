// Both protocols are small and stable, and libsystemd would bring six more libraries into every
// start for them. What each variable means is as sd_listen_fds(3) and sd_notify(3) describe it.
#include "service_manager.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "console.h"

namespace {

// The first descriptor a manager hands over; the others follow it.
constexpr int kFirstHandedDescriptor = 3;

// The watchdog periods taken: a shorter one would have the loops do nothing but tell that they
// turn, a longer one is no watch at all.
constexpr std::chrono::microseconds kShortestWatchdog = std::chrono::milliseconds(20);
constexpr std::chrono::microseconds kLongestWatchdog = std::chrono::days(365);

// The environment is read before any thread starts, and only read after.
const char* variable(const char* name) {
  return std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
}

Result<unsigned long> parseCount(const char* name) {
  const char* text = variable(name);
  std::string_view value = text == nullptr ? "" : text;
  unsigned long number = 0;
  auto [rest, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (value.empty() || error != std::errc() || rest != value.data() + value.size()) {
    return fail(fmt::format("{}: '{}' is not a number", name, value));
  }
  return number;
}

// Why the descriptor handed over cannot be listened on, if it cannot.
Result<void> checkListening(int descriptor) {
  struct stat status {};
  if (::fstat(descriptor, &status) != 0) {
    return fail(fmt::format("descriptor {}: {}", descriptor,
                            std::error_code(errno, std::generic_category()).message()));
  }
  if (!S_ISSOCK(status.st_mode))
    return fail(fmt::format("descriptor {} is not a socket", descriptor));
  int type = 0;
  int listening = 0;
  socklen_t length = sizeof type;
  bool known = ::getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &length) == 0;
  length = sizeof listening;
  known = known && ::getsockopt(descriptor, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0;
  if (!known || type != SOCK_STREAM) {
    return fail(fmt::format("descriptor {} is not a stream socket", descriptor));
  }
  if (listening != 1) {
    return fail(fmt::format("descriptor {} does not listen for connections", descriptor));
  }
  return {};
}

Result<std::optional<int>> readHandedListener() {
  if (variable("LISTEN_FDS") == nullptr) return std::optional<int>();
  // Variables a parent meant for another process: nothing was handed to this one.
  auto pid = parseCount("LISTEN_PID");
  if (!pid || *pid != static_cast<unsigned long>(::getpid())) return std::optional<int>();
  auto count = parseCount("LISTEN_FDS");
  if (!count) return tl::unexpected(count.error());
  if (*count == 0) return std::optional<int>();
  if (*count > 1)
    return fail(fmt::format("LISTEN_FDS={}: more than one socket handed over", *count));
  // One name for each socket, as the manager gives them; any other count is not our hand-over.
  if (const char* names = variable("LISTEN_FDNAMES"); names != nullptr) {
    std::string_view list = names;
    std::size_t named =
        list.empty() ? 0 : 1 + static_cast<std::size_t>(std::count(list.begin(), list.end(), ':'));
    if (named != 1) {
      return fail(fmt::format(
          "LISTEN_FDNAMES={} names {} sockets for the one LISTEN_FDS hands over", list, named));
    }
  }
  int listener = kFirstHandedDescriptor;
  if (auto listening = checkListening(listener); !listening) {
    return tl::unexpected(listening.error());
  }
  // Not passed on to any program this process might start.
  ::fcntl(listener, F_SETFD, FD_CLOEXEC);
  return std::optional<int>(listener);
}

// The notification socket, made on the first notification.
class ManagerSocket {
 public:
  ManagerSocket() {
    const char* name = variable("NOTIFY_SOCKET");
    if (name == nullptr) return;
    std::string_view path = name;
    if (path.size() < 2 || (path[0] != '/' && path[0] != '@')) return;  // other kinds: not ours
    if (path.size() >= sizeof address_.sun_path) return;
    address_.sun_family = AF_UNIX;
    path.copy(address_.sun_path, path.size());
    if (path[0] == '@') address_.sun_path[0] = '\0';  // the abstract namespace
    length_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  }
  ManagerSocket(const ManagerSocket&) = delete;
  ManagerSocket& operator=(const ManagerSocket&) = delete;
  ~ManagerSocket() {
    if (socket_ >= 0) ::close(socket_);
  }

  void tell(std::string_view message) const {
    if (socket_ < 0) return;
    // A full queue (EAGAIN) or a manager gone: the message is lost, and the service serves on.
    (void)::sendto(socket_, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&address_), length_);
  }

 private:
  int socket_ = -1;
  sockaddr_un address_{};
  socklen_t length_ = 0;
};

void tell(std::string_view message) {
  static const ManagerSocket manager;  // made once, thread-safe
  manager.tell(message);
}

}  // namespace

Result<std::optional<int>> handedListener() {
  auto listener = readHandedListener();
  for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) {
    ::unsetenv(name);  // NOLINT(concurrency-mt-unsafe): before any thread starts
  }
  return listener;
}

void notifyReady() { tell("READY=1"); }

void notifyStopping() { tell("STOPPING=1"); }

void notifyAlive() { tell("WATCHDOG=1"); }

Result<std::chrono::microseconds> parseWatchdogPeriod(std::string_view text) {
  std::uint64_t microseconds = 0;
  auto [rest, error] = std::from_chars(text.data(), text.data() + text.size(), microseconds);
  if (text.empty() || error == std::errc::invalid_argument || rest != text.data() + text.size()) {
    return fail(fmt::format("WATCHDOG_USEC={} is not a number of microseconds", text));
  }
  if (error == std::errc::result_out_of_range || microseconds == 0 ||
      microseconds < static_cast<std::uint64_t>(kShortestWatchdog.count()) ||
      microseconds > static_cast<std::uint64_t>(kLongestWatchdog.count())) {
    return fail(fmt::format("WATCHDOG_USEC={} is outside 20 ms to a year", text));
  }
  return std::chrono::microseconds(microseconds);
}

std::optional<std::chrono::microseconds> watchdogTimeout() {
  const char* text = variable("WATCHDOG_USEC");
  if (text == nullptr) return std::nullopt;
  if (variable("WATCHDOG_PID") != nullptr) {
    auto pid = parseCount("WATCHDOG_PID");
    if (!pid || *pid != static_cast<unsigned long>(::getpid())) return std::nullopt;
  }
  auto period = parseWatchdogPeriod(text);
  if (!period) {
    printNote(fmt::format("watchdog ignored: {}", period.error().text));
    return std::nullopt;
  }
  return *period;
}
