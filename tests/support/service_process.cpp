/*
 * Starts the service binary as a child with its output on pipes, and prepares the network and
 * files it runs against. Both constructors go through start(), which uses posix_spawn normally and
 * fork/exec when a listening socket is handed over. Reads of stdout pass through pending_, and
 * every question about the child's life goes through waitForExit(), which reaps it once and keeps
 * the status. The free functions change the calling process itself, and children started later
 * inherit the result.
 */
#include "service_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <stdexcept>
#include <thread>

#ifndef HELLO_MODEL_BINARY
#error "HELLO_MODEL_BINARY must name the service binary"
#endif

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll() takes a negative timeout as waiting without limit.
int millisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

bool writeFile(const char* path, const std::string& text) {
  std::ofstream file(path);
  file << text;
  // The flush forces the write out now, so a refusal by the kernel, as with the /proc maps below,
  // shows in the result.
  return static_cast<bool>(file.flush());
}

}  // namespace

ServiceProcess::ServiceProcess(const std::vector<std::string>& environment,
                               const std::vector<int>& closedStreams) {
  start(environment, -1, closedStreams);
}

ServiceProcess::ServiceProcess(const std::vector<std::string>& environment, int listener) {
  start(environment, listener, {});
}

void ServiceProcess::start(const std::vector<std::string>& environment, int listener,
                           const std::vector<int>& closedStreams) {
  int out[2];
  int err[2];
  // Close-on-exec keeps the original pipe ends out of the service; only the copies made onto 1 and
  // 2 survive the exec.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> entries;
  for (const auto& entry : environment) {
    if (entry != "JOURNAL_STREAM=") {
      entries.push_back(entry);
      continue;
    }
    // An empty JOURNAL_STREAM is filled with the identity of the stderr pipe: device 14 and inode
    // 5021 give "JOURNAL_STREAM=14:5021". An entry that already has a value passes unchanged.
    struct stat status {};
    ::fstat(err[1], &status);
    entries.push_back(entry + std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino));
  }
  // Sanitizer builds: the service reports under the same options as the tests, unless the test
  // gave its own.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    std::string prefix = std::string(name) + "=";
    bool given = std::ranges::any_of(entries, [&](const auto& e) { return e.starts_with(prefix); });
    if (const char* value = std::getenv(name); value && !given) entries.push_back(prefix + value);
  }
  // Room for the process id, written by the child itself before it runs the binary.
  constexpr std::string_view kListenPid = "LISTEN_PID=";
  std::size_t pidEntry = entries.size();
  if (listener >= 0) {
    entries.emplace_back("LISTEN_FDS=1");
    entries.push_back(std::string(kListenPid) + std::string(20, '\0'));
  }
  // These pointers reach into the strings of `entries`, which must not grow or change size from
  // here on.
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(HELLO_MODEL_BINARY), nullptr};

  if (listener < 0) {
    auto closed = [&](int fd) {
      return std::find(closedStreams.begin(), closedStreams.end(), fd) != closedStreams.end();
    };
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Our own descriptors 0 to 2 are open, so closing them in the child leaves those numbers free.
    if (closed(0)) {
      posix_spawn_file_actions_addclose(&actions, 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    if (closed(1)) {
      posix_spawn_file_actions_addclose(&actions, 1);
    } else {
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    }
    if (closed(2)) {
      posix_spawn_file_actions_addclose(&actions, 2);
    } else {
      posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    }
    int spawned = posix_spawn(&pid_, HELLO_MODEL_BINARY, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    // With the parent's write ends closed, reads see the end of the stream once the child's copies
    // are gone.
    stdout_ = out[0];
    stderr_ = err[0];
    if (spawned != 0) throw std::runtime_error(std::string("spawn failed: ") + strerror(spawned));
    return;
  }
  // A service manager sets LISTEN_PID in the child, once its id is known; fork() and exec, with
  // only async-signal-safe calls between them.
  char* pidText = envp[pidEntry + 1] + kListenPid.size();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    char digits[20];
    int count = 0;
    // Digits come out lowest first and are copied back reversed: 417 is stored as 7, 1, 4 and
    // written as "417". The zero bytes left in the entry end the string.
    for (pid_t own = ::getpid(); own > 0; own /= 10) {
      digits[count++] = static_cast<char>('0' + own % 10);
    }
    for (int i = 0; i < count; ++i) pidText[i] = digits[count - 1 - i];
    int input = ::open("/dev/null", O_RDONLY);
    ::dup2(input, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // The socket must arrive as descriptor 3, the first one under LISTEN_FDS. dup2() onto the same
    // number would leave close-on-exec set, so that case clears the flag by hand.
    if (listener == 3) {
      ::fcntl(3, F_SETFD, 0);
    } else {
      ::dup2(listener, 3);
    }
    ::execve(HELLO_MODEL_BINARY, argv, envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  stdout_ = out[0];
  stderr_ = err[0];
}

// The order matters: stop() ends the writer, so that draining stderr can finish, and only then is
// the whole text searched.
ServiceProcess::~ServiceProcess() {
  stop();
  readStderr();
  // A sanitizer report from the service fails the test that ran it.
  for (const char* mark : {"Sanitizer", "runtime error:"}) {
    if (stderrSeen_.find(mark) != std::string::npos) {
      ADD_FAILURE() << "the service reported:\n" << stderrSeen_;
      break;
    }
  }
  if (stdout_ >= 0) ::close(stdout_);
  if (stderr_ >= 0) ::close(stderr_);
}

bool ServiceProcess::waitUntilServing(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (canConnect(8080)) return true;
    // A service that has already exited ends the wait early instead of using up the timeout.
    if (!running()) return false;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

// Serves buffered lines before it touches the pipe. With "a\nb" received it returns "a" and keeps
// "b", which stays in pending_ until a newline follows, even across a timeout.
std::optional<std::string> ServiceProcess::readLine(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (auto end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    if (stdout_ < 0) return std::nullopt;
    pollfd readable{.fd = stdout_, .events = POLLIN, .revents = 0};
    if (::poll(&readable, 1, millisecondsLeft(deadline)) <= 0) return std::nullopt;
    char chunk[4096];
    ssize_t got = ::read(stdout_, chunk, sizeof chunk);
    if (got <= 0) return std::nullopt;
    pending_.append(chunk, static_cast<std::size_t>(got));
  }
}

std::string ServiceProcess::readStderr() {
  std::string text;
  char chunk[4096];
  // Once the process has ended the pipe has no writer left, so this reaches the end.
  for (ssize_t got; (got = ::read(stderr_, chunk, sizeof chunk)) > 0;) {
    text.append(chunk, static_cast<std::size_t>(got));
  }
  // Callers get only the new text; the running total lets the destructor find reports that a test
  // has already read.
  stderrSeen_ += text;
  return text;
}

std::optional<int> ServiceProcess::waitForExit(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // The status is kept because a child can be reaped only once; later calls return it without
  // another waitpid().
  while (!exitStatus_) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // Death by a signal becomes 128 plus its number, as in a shell: SIGKILL, 9, gives 137.
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } else if (Clock::now() >= deadline) {
      return std::nullopt;
    } else {
      std::this_thread::sleep_for(2ms);
    }
  }
  return exitStatus_;
}

void ServiceProcess::stop() {
  // Once reaped, the process id may belong to another process, so it must not be signalled again.
  if (pid_ <= 0 || exitStatus_) return;
  ::kill(pid_, SIGKILL);
  waitForExit(10s);
}

void ServiceProcess::signal(int number) {
  if (pid_ > 0 && !exitStatus_) ::kill(pid_, number);
}

void ServiceProcess::closeStdout() {
  ::close(stdout_);
  // The -1 tells readLine() and the destructor that the descriptor is gone.
  stdout_ = -1;
}

// Returns the capacity the kernel actually set, or -1 on failure.
int ServiceProcess::shrinkStdoutPipe() { return ::fcntl(stdout_, F_SETPIPE_SZ, 4096); }

bool ServiceProcess::limitDescriptors(unsigned count) {
  // Lowering the hard limit too keeps an unprivileged service from raising its soft limit again.
  rlimit limit{.rlim_cur = count, .rlim_max = count};
  return ::prlimit(pid_, RLIMIT_NOFILE, &limit, nullptr) == 0;
}

// A zero timeout still makes one waitpid() check, so this also reaps a child that has just ended.
bool ServiceProcess::running() { return !waitForExit(0ms); }

// Call this before starting threads: a process with several threads cannot enter a new user
// namespace.
bool enterPrivateNetwork() {
  if (::geteuid() == 0) {
    if (::unshare(CLONE_NEWNET) != 0) return false;
  } else {
    // Read before unshare(), since the ids are unmapped in the new namespace until the maps are
    // written. For uid 1000 the map "0 1000 1" makes that user root inside.
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    // Without this the kernel refuses an unprivileged write to gid_map.
    writeFile("/proc/self/setgroups", "deny");
    if (!writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return false;
    }
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // Loopback starts down in a new network namespace. The flags are read first so that only IFF_UP
  // is added to them.
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return up;
}

bool usePrivateFile(const std::string& target, std::string_view content) {
  // Runs once per process, and a failure is remembered. Making every mount private keeps the bind
  // mounts below from spreading to the rest of the system.
  static bool ownMounts = ::unshare(CLONE_NEWNS) == 0 &&
                          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  if (!ownMounts) return false;
  // A file mounted earlier is gone from /tmp, which would make a mount over it fail.
  static std::set<std::string> mounted;
  // The earlier mount on this target comes off first; detaching works even while something still
  // has the file open.
  if (mounted.erase(target) > 0) ::umount2(target.c_str(), MNT_DETACH);
  char path[] = "/tmp/private-file-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return false;
  ::fchmod(fd, 0644);
  bool written =
      ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ::close(fd);
  // The mount keeps the file itself; its name is not needed past this point.
  bool bound = written && ::mount(path, target.c_str(), nullptr, MS_BIND, nullptr) == 0;
  ::unlink(path);
  if (bound) mounted.insert(target);
  return bound;
}

bool usePrivateHosts(std::string_view lines) { return usePrivateFile("/etc/hosts", lines); }

// Makes a real connection and drops it at once, so the server sees a client that sends nothing.
bool canConnect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// The caller owns the returned descriptor. Address reuse lets the bind succeed while old
// connections on the port are still in TIME_WAIT.
int listenOn(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}
