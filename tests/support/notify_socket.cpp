#include "notify_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <stdexcept>

NotifySocket::NotifySocket(bool abstract)
    : path_((abstract ? "@" : "/tmp/") + std::string("notify-") + std::to_string(::getpid())) {
  if (!abstract) ::unlink(path_.c_str());
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path_.copy(address.sun_path, path_.size());
  if (abstract) address.sun_path[0] = '\0';
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_.size());
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    throw std::runtime_error("cannot bind " + path_);
  }
}

NotifySocket::~NotifySocket() {
  ::close(fd_);
  if (path_.starts_with('/')) ::unlink(path_.c_str());
}

void NotifySocket::shrinkQueue() {
  int bytes = 0;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

std::optional<std::string> NotifySocket::read(std::chrono::milliseconds timeout) {
  pollfd readable{.fd = fd_, .events = POLLIN, .revents = 0};
  if (::poll(&readable, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  char message[512];
  ssize_t got = ::recv(fd_, message, sizeof message, 0);
  if (got < 0) return std::nullopt;
  return std::string(message, static_cast<std::size_t>(got));
}
