// Runs the real hello-model binary for end-to-end tests: its standard streams on pipes, its
// listening port checked before use, and the process killed when the test is done with it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace std::chrono_literals;

class ServiceProcess {
 public:
  /// Starts the binary with exactly these environment entries ("NAME=value"), and with these of
  /// its standard descriptors (0, 1, 2) left closed, as some supervisors start a service. An
  /// entry "JOURNAL_STREAM=" is filled in with the identity of the process's standard error, as
  /// the journal does for the streams it reads.
  explicit ServiceProcess(const std::vector<std::string>& environment = {},
                          const std::vector<int>& closedStreams = {});

  /// The same, with `listener` handed over as a service manager does: descriptor 3, LISTEN_FDS=1
  /// and LISTEN_PID naming the new process.
  ServiceProcess(const std::vector<std::string>& environment, int listener);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  /// True once localhost:8080 accepts connections.
  bool waitUntilServing(std::chrono::milliseconds timeout = 5s);

  /// The next line of standard output without its line feed, or nothing if none came in time.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = 5s);

  /// What standard error held when the process ended (call after waitForExit or stop), less
  /// what an earlier call returned.
  std::string readStderr();

  /// The exit status, or nothing if the process is still running after the timeout.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout = 5s);

  /// Kills the process (if still running) and reaps it.
  void stop();

  /// Sends it a signal.
  void signal(int number);

  /// Closes our end of its standard output, as a reader that has gone away does.
  void closeStdout();

  /// Shrinks the pipe of its standard output to one page, so that a reader that stops reading
  /// is soon behind; returns the pipe's capacity in bytes.
  int shrinkStdoutPipe();

  /// Lowers the process's limit on open descriptors.
  bool limitDescriptors(unsigned count);

  bool running();

  pid_t pid() const { return pid_; }

 private:
  void start(const std::vector<std::string>& environment, int listener,
             const std::vector<int>& closedStreams);

  pid_t pid_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  std::string pending_;
  std::string stderrSeen_;
  std::optional<int> exitStatus_;
};

/// True when something accepts connections on 127.0.0.1:port.
bool canConnect(std::uint16_t port);

/// A socket of this process's own listening on 127.0.0.1:port, or -1.
int listenOn(std::uint16_t port);

/// Gives this process, and what it starts from now on, an /etc/hosts of its own holding `lines`
/// (in a mount namespace of its own, entered on the first call while no other thread runs);
/// false where the system does not allow it.
bool usePrivateHosts(std::string_view lines);

/// The same for any existing file: this process, and what it starts from now on, see `content`
/// at `target`.
bool usePrivateFile(const std::string& target, std::string_view content);

/// Moves this process into a network namespace of its own with loopback up, so the fixed port
/// cannot collide with anything else on the machine; false where the system does not allow it.
bool enterPrivateNetwork();
