// Lines go straight to the descriptor with write(2): no stdio buffer can hold them back from a
// pipe. No write waits for the reader: a line it cannot take yet waits in a queue, which the loop
// that found the reader behind writes out as the reader takes more.
#include "console.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace {

// Standard output, opened so that no write to it waits for the reader.
struct Output {
  int fd = STDOUT_FILENO;
  bool socket = false;     // written with send(MSG_DONTWAIT)
  bool wholeLines = true;  // a line shorter than PIPE_BUF goes out whole or not at all
};

Output openOutput() {
  struct stat status {};
  // Closed (opened later on /dev/null): lines are dropped, never written to whatever descriptor
  // may take the number meanwhile.
  if (::fstat(STDOUT_FILENO, &status) != 0) return {.fd = -1};
  // O_NONBLOCK set on a socket would reach every process that shares it; send() takes it per call.
  if (S_ISSOCK(status.st_mode)) return {.fd = STDOUT_FILENO, .socket = true, .wholeLines = false};
  bool pipe = S_ISFIFO(status.st_mode);
  if (!pipe && !::isatty(STDOUT_FILENO)) return {};  // a file or /dev/null never waits for a reader
  // Opened afresh, a pipe or terminal gets a description of our own: O_NONBLOCK on the inherited
  // one would reach the shell and whoever else shares it.
  int fd = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return {};  // writes that may wait, as a last resort
  return {.fd = fd, .socket = false, .wholeLines = pipe};
}

ssize_t writeSome(const Output& output, std::string_view bytes) {
  if (output.socket) {
    return ::send(output.fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  return ::write(output.fd, bytes.data(), bytes.size());
}

// A line the reader has not taken yet; the first of the queue may be partly written.
struct WaitingLine {
  std::string rest;
  boost::asio::any_io_executor loop;
  std::function<void()> written;
};

struct Console {
  Output output = openOutput();
  // Shared: a short line written at once, which the kernel keeps whole. Exclusive: the queue,
  // and a line that may take several writes.
  std::shared_mutex lock;
  // Oldest first. While it holds lines, one loop waits for the reader to take more.
  std::deque<WaitingLine> waiting;
};

// Made at start rather than on first use: with descriptors short then, the output would be
// left to writes that wait, for good. Never destroyed, as loops may print until the end.
Console& console = *new Console;

// Writes waiting lines, oldest first, until the reader takes no more. Returns the lines done
// with: written, or dropped when writing failed for good (the reader has gone).
std::vector<WaitingLine> flush(Console& out) {
  std::vector<WaitingLine> done;
  while (!out.waiting.empty()) {
    WaitingLine& first = out.waiting.front();
    ssize_t written = writeSome(out.output, first.rest);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno == EAGAIN) break;
    if (written > 0 && static_cast<std::size_t>(written) < first.rest.size()) {
      first.rest.erase(0, static_cast<std::size_t>(written));
      continue;
    }
    done.push_back(std::move(first));
    out.waiting.pop_front();
  }
  return done;
}

// Every waiting line, dropped: the output can no longer be watched.
std::vector<WaitingLine> dropAll(Console& out) {
  std::vector<WaitingLine> done(std::make_move_iterator(out.waiting.begin()),
                                std::make_move_iterator(out.waiting.end()));
  out.waiting.clear();
  return done;
}

void answer(std::vector<WaitingLine> done) {
  for (auto& line : done) boost::asio::dispatch(line.loop, std::move(line.written));
}

// The output registered with a loop while lines wait; released, not closed, when it goes.
struct OutputWatch {
  explicit OutputWatch(const boost::asio::any_io_executor& loop) : descriptor(loop) {}
  ~OutputWatch() { descriptor.release(); }
  boost::asio::posix::stream_descriptor descriptor;
};

void awaitReader(std::shared_ptr<OutputWatch> watch) {
  auto& descriptor = watch->descriptor;
  descriptor.async_wait(boost::asio::posix::stream_descriptor::wait_write,
                        [watch = std::move(watch)](boost::system::error_code ec) mutable {
                          Console& out = console;
                          std::unique_lock exclusive(out.lock);
                          std::vector<WaitingLine> done = ec ? dropAll(out) : flush(out);
                          if (!out.waiting.empty()) awaitReader(std::move(watch));
                          exclusive.unlock();
                          answer(std::move(done));
                        });
}

// Starts the watch for a reader that has fallen behind, on the loop that found it so. Called
// with the lock held exclusively.
void watchOutput(Console& out, const boost::asio::any_io_executor& loop,
                 std::vector<WaitingLine>& done) {
  auto watch = std::make_shared<OutputWatch>(loop);
  boost::system::error_code ec;
  watch->descriptor.assign(out.output.fd, ec);
  if (ec) {
    std::vector<WaitingLine> dropped = dropAll(out);
    done.insert(done.end(), std::make_move_iterator(dropped.begin()),
                std::make_move_iterator(dropped.end()));
    return;
  }
  awaitReader(std::move(watch));
}

// Loops over short writes, waiting as long as it takes; gives up quietly on any error.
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

// Whether standard error is the journal's stream, which reads a priority in front of a line.
bool stderrIsJournal() {
  // "device:inode". Nothing changes the environment once threads run.
  const char* named = std::getenv("JOURNAL_STREAM");  // NOLINT(concurrency-mt-unsafe)
  if (named == nullptr) return false;
  const char* end = named + std::strlen(named);
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  auto [afterDevice, deviceError] = std::from_chars(named, end, device);
  if (deviceError != std::errc() || afterDevice == end || *afterDevice != ':') return false;
  auto [afterInode, inodeError] = std::from_chars(afterDevice + 1, end, inode);
  if (inodeError != std::errc() || afterInode != end) return false;
  struct stat status {};
  return ::fstat(STDERR_FILENO, &status) == 0 && status.st_dev == device && status.st_ino == inode;
}

}  // namespace

void openMissingStandardStreams() {
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is taken, and every lower one is open by now: it is `fd`.
    int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened != fd) {
      if (opened >= 0) ::close(opened);
      fatal("cannot open /dev/null for a closed standard stream");
    }
  }
}

void printLine(const boost::asio::any_io_executor& loop, std::string_view text,
               std::function<void()> written) {
  Console& out = console;
  if (out.output.wholeLines && text.size() < PIPE_BUF) {
    char line[PIPE_BUF];
    std::memcpy(line, text.data(), text.size());
    line[text.size()] = '\n';
    std::shared_lock shared(out.lock);
    if (out.waiting.empty()) {
      ssize_t result;
      do {
        result = writeSome(out.output, {line, text.size() + 1});
      } while (result < 0 && errno == EINTR);
      if (result >= 0 || errno != EAGAIN) {  // written, or dropped for good
        shared.unlock();
        return written();
      }
    }
  }
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  std::vector<WaitingLine> done;
  {
    std::unique_lock exclusive(out.lock);
    out.waiting.push_back({std::move(line), loop, std::move(written)});
    if (out.waiting.size() == 1) {  // no loop watches yet: the reader may take it now
      done = flush(out);
      if (!out.waiting.empty()) watchOutput(out, loop, done);
    }
  }
  answer(std::move(done));
}

void fatal(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string line =
      fmt::format("{}{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}\n", stderrIsJournal() ? "<3>" : "",
                  local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                  local.tm_min, local.tm_sec, text);
  {
    // Held alone: no line is in the middle of a write when the process ends.
    std::unique_lock lock(console.lock);
    writeAll(STDERR_FILENO, line);
  }
  // Ends at once, as the other threads may be mid-request: no destructors, no atexit handlers.
  std::_Exit(1);
}

void printNote(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  std::unique_lock lock(console.lock);
  writeAll(STDERR_FILENO, line);
}

void printError(std::string_view text) {
  printNote(fmt::format("{}{}", stderrIsJournal() ? "<3>" : "", text));
}

void endAtOnce(int signal) {
  // Held for good: no line is in the middle of a write when the process ends.
  console.lock.lock();
  std::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  std::raise(signal);
  std::_Exit(128 + signal);
}
