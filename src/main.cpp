// hello-model: a small HTTP service on localhost:8080 that puts one question to a hosted model.
#include <fmt/core.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>

#include "console.h"
#include "http_server.h"
#include "model_client.h"
#include "route_table.h"
#include "service_manager.h"
#include "stop_signals.h"
#include "time_span.h"

namespace {

constexpr std::string_view kQuestion = "What is the capital of France?";

// How long a stop waits for the calls in flight, unless HELLO_MODEL_STOP_GRACE says otherwise.
constexpr std::chrono::seconds kStopGrace{30};

// A grace longer than this is waited out as no limit.
constexpr auto kLongestGrace = std::chrono::days(365 * 100);

// Answers once its line is out, so a reader that has stopped reading holds up this call only.
void check(const Request& /*request*/, const boost::asio::any_io_executor& loop,
           std::function<void()> done) {
  printLine(loop, "checked", std::move(done));
}

// Answers once the model has, while the loop goes on serving others.
void sayHello(const Request& /*request*/, const boost::asio::any_io_executor& loop,
              std::function<void()> done) {
  auto client = makeModelClient();
  if (!client) fatal(client.error().text);

  static const PromptMessage question{.role = "human", .parts = {TextPart{std::string(kQuestion)}}};
  generate(*client, loop, {&question, 1}, {},
           [loop, done = std::move(done)](Result<ModelReply> reply) mutable {
             printLine(loop, reply ? genericForm(*reply) : reply.error().text, std::move(done));
           });
}

// Every connection costs a descriptor: the soft limit (often 1,024) would cap them long before
// memory does, so it is raised to the hard limit, as most runtimes do.
void raiseDescriptorLimit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max) return;
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
}

// Read at start, before any thread runs, as TimeoutStopSec= reads its value: a time span, where
// "infinity" and 0 mean no limit. Nothing: no limit.
std::optional<std::chrono::milliseconds> stopGrace() {
  const char* text = std::getenv("HELLO_MODEL_STOP_GRACE");  // NOLINT(concurrency-mt-unsafe)
  if (text == nullptr) return kStopGrace;
  auto grace = parseTimeSpan(text);
  if (!grace) fatal("HELLO_MODEL_STOP_GRACE: " + grace.error().text);
  const std::optional<Microseconds> span = *grace;
  if (!span || span->count() == 0 || *span > kLongestGrace) return std::nullopt;
  return std::chrono::ceil<std::chrono::milliseconds>(*span);
}

}  // namespace

int main() {
  openMissingStandardStreams();
  // A reader that closes standard output must cost us lines, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any thread starts, so that every one leaves them to the stop signals' own.
  blockStopSignals();
  raiseDescriptorLimit();
  const std::optional<std::chrono::milliseconds> grace = stopGrace();

  auto routes = std::make_shared<RouteTable>();
  routes->add("/check", check);
  routes->add("/say_hello", sayHello);

  // A socket handed over by the service manager stays open across restarts: it is served
  // instead of a socket of our own. One that cannot be served is a setting to mend, and says
  // why; the status stays that of a port that cannot be listened on.
  auto handed = handedListener();
  if (!handed) {
    printError("cannot serve the socket handed over: " + handed.error().text);
    return 0;
  }
  const std::optional<int> listener = *handed;
  auto server = listener ? HttpServer::adopt(*listener, routes)
                         : HttpServer::listen("localhost", "8080", routes);
  if (!server && listener) {
    printError("cannot serve the socket handed over: " + server.error().text);
    return 0;
  }
  if (!server) return 0;  // cannot listen: leave quietly
  HttpServer& serving = **server;

  // The stop, in order:
  //  1. The first SIGTERM or SIGINT reaches the thread that waits for them, which tells the
  //     manager STOPPING=1 and asks the server to drain().
  //  2. On the first loop: the listener closes. A socket held by the manager keeps its queue
  //     for the next process; from a socket of our own, the connections in its queue are
  //     accepted first, and new handshakes stopped before the last of them.
  //  3. On each loop: connections waiting for a request close; those that have part of one, or
  //     were accepted just before, get a second to complete it; every request read is answered,
  //     and the reply says the connection closes unless another request is already there.
  //  4. When the last connection has closed and the last call has printed its line, serve()
  //     returns and the process exits 0.
  //  5. A second signal, or the end of the grace period, ends the process at once instead.
  // The signals have a thread of their own, blocked everywhere else: a handler could do nothing
  // but set a flag, while that thread can call anything, and a loop that is stuck (the very
  // case the grace period is for) cannot keep it from ending the process.
  onStopSignals(grace, [&serving](int /*signal*/) {
    notifyStopping();
    serving.drain();
    if (::isatty(STDERR_FILENO) == 1) {
      std::size_t calls = serving.callsInFlight();
      printNote(fmt::format("stopping: waiting for {} call{} in flight; again to quit at once",
                            calls, calls == 1 ? "" : "s"));
    }
  });
  if (auto timeout = watchdogTimeout()) {
    serving.watchLoops(std::chrono::duration_cast<std::chrono::milliseconds>(*timeout / 4),
                       notifyAlive);
  }
  notifyReady();
  serving.serve();
  return 0;
}
