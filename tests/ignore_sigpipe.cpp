// The service ignores SIGPIPE (main): a peer that has gone costs a failed write, not the process.
// OpenSSL writes to its socket with write(2), so the tests that drive the client in process do
// the same.
#include <csignal>

namespace {

const bool kIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

}  // namespace
