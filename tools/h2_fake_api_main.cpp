// h2-fake-api: the HTTP/2 fake Messages API as a program of its own, for the benchmarks and for
// trying the upstream client against an HTTP/2 server's limits and refusals by hand.
#include <fmt/core.h>
#include <signal.h>
#include <sys/resource.h>

#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "h2_fake_api.h"

namespace {

// Runs one H2FakeApi as a process, set up wholly from the command line. Options are parsed and
// checked into a single H2FakeOptions before anything listens, so a bad argument ends the program
// with nothing started. The descriptor limit and the signal mask are then set, and both must come
// before the fake is built. After printing its address, the main thread only sleeps until a
// signal, while the fake serves on its own thread; the counts are read from it last.
constexpr std::string_view kUsage = R"(usage: h2-fake-api [options]
  --port N                  listen on N (default 0: any free port)
  --address A               listen on A: 127.0.0.1 (default) or ::1
  --cert FILE               write the fresh certificate to FILE as PEM (default: a temporary file)
  --max-streams N           state SETTINGS_MAX_CONCURRENT_STREAMS N and keep it (default 128)
  --strict                  a stream beyond the limit ends its connection (GOAWAY PROTOCOL_ERROR);
                            without it, that stream alone is refused (RST_STREAM REFUSED_STREAM)
  --goaway-after N          after a connection's Nth request, send GOAWAY(NO_ERROR) and close
                            once the streams it keeps are answered
  --goaway-last-stream-id N the last stream that GOAWAY keeps (default: the Nth request's);
                            streams above it wait unanswered until it goes, then are dropped
  --refuse-every N          refuse every Nth stream (RST_STREAM REFUSED_STREAM)
  --refuse-all              refuse every stream
  --delay-ms N              answer each request N ms after it arrived
  --answer-early            answer once a request's headers arrive, before its body, then
                            reset the stream with NO_ERROR
  --reset-connection N      reset the Nth connection at its first request
  --status N                answer with this status (default 200)
  --body TEXT               answer with exactly these bytes (default: a reply naming Paris)
  --gzip                    send the body gzipped, with content-encoding: gzip
Prints "listening on https://ADDRESS:PORT" once ready; on SIGINT or SIGTERM it prints what it
counted to standard error, and exits.
)";

// Exits with 2, which a script can tell from the 1 given when listening fails. Being noreturn, it
// lets callers carry on as if their check had passed.
[[noreturn]] void usageError(std::string_view why) {
  fmt::print(stderr, "h2-fake-api: {}\n{}", why, kUsage);
  std::exit(2);
}

// A whole number from 0 to most, or a usage error.
long number(std::string_view option, std::string_view text, long most) {
  long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check rejects trailing characters: "12x" parses as 12 but stops at the x. Empty text
  // and values too big for a long set error, and "-5" parses but is below 0.
  if (error != std::errc{} || end != text.data() + text.size() || value < 0 || value > most) {
    usageError(fmt::format("{} takes a number from 0 to {}", option, most));
  }
  return value;
}

// Thousands of connections at once need more descriptors than the usual soft limit of 1,024.
void raiseDescriptorLimit() {
  rlimit limit{};
  // The soft limit may be raised as far as the hard one without privileges. If it can't be read or
  // is already there, the program goes on with what it has.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  H2FakeOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string_view option = argv[i];
    // Takes the next argument and moves i past it, so the loop doesn't read the value as an
    // option. Whatever follows is taken, even if it starts with dashes: "--port --strict" fails in
    // number().
    auto text = [&]() -> std::string_view {
      if (i + 1 >= argc) usageError(fmt::format("{} needs a value", option));
      return argv[++i];
    };
    // The cap of 1L << 30 is 1,073,741,824, which fits an int, so the cast loses nothing.
    auto count = [&] { return static_cast<int>(number(option, text(), 1L << 30)); };
    if (option == "--port") {
      options.port = static_cast<std::uint16_t>(number(option, text(), 65535));
    } else if (option == "--address") {
      options.address = text();
    } else if (option == "--cert") {
      options.certificateFile = text();
    } else if (option == "--max-streams") {
      options.maxStreams = static_cast<std::uint32_t>(number(option, text(), UINT32_MAX));
    } else if (option == "--strict") {
      options.strict = true;
    } else if (option == "--goaway-after") {
      options.goawayAfter = count();
    } else if (option == "--goaway-last-stream-id") {
      options.goawayLastStreamId = static_cast<std::int32_t>(number(option, text(), INT32_MAX));
    } else if (option == "--refuse-every") {
      options.refuseEvery = count();
    } else if (option == "--refuse-all") {
      options.refuseAll = true;
    } else if (option == "--delay-ms") {
      options.delay = std::chrono::milliseconds(count());
    } else if (option == "--answer-early") {
      options.answerEarly = true;
    } else if (option == "--reset-connection") {
      options.resetConnection = count();
    } else if (option == "--status") {
      options.status = static_cast<unsigned>(number(option, text(), 999));
    } else if (option == "--body") {
      options.body = text();
    } else if (option == "--gzip") {
      options.gzipBody = true;
    } else if (option == "--help" || option == "-h") {
      // Acts as soon as it is reached: arguments after it are never looked at, but a bad one
      // before it has already ended the program.
      fmt::print("{}", kUsage);
      return 0;
    } else {
      usageError(fmt::format("unknown option {}", option));
    }
  }
  // Checked after the loop so that the two options can come in either order. An explicit
  // "--goaway-after 0" is refused here too, since 0 means never.
  if (options.goawayLastStreamId && options.goawayAfter == 0) {
    usageError("--goaway-last-stream-id needs --goaway-after");
  }
  // number() has only the upper bound, so 0 to 99 get as far as this.
  if (options.status < 100) usageError("--status takes a status from 100 to 999");

  raiseDescriptorLimit();
  // Blocked before the fake's thread starts, so only sigwait sees them.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  H2FakeApi api(options);
  api.keepRequests(false);
  if (api.port() == 0) {
    fmt::print(stderr, "h2-fake-api: cannot listen on {} port {}\n", options.address, options.port);
    return 1;
  }
  fmt::print("listening on {}\n", api.baseUrl());
  // Standard output to a pipe or file is buffered, and the main thread is about to block; without
  // the flush, a script waiting for this line would not see it.
  std::fflush(stdout);

  int signal = 0;
  // Takes the pending signal instead of letting it kill the process, so the counts below still get
  // printed.
  sigwait(&stops, &signal);
  fmt::print(stderr,
             "connections {} handshakes {} streams opened {} answered {} refused {} over the "
             "limit {} goaways {} most open at once {} requests {}\n",
             api.connectionsAccepted(), api.tlsHandshakes(), api.streamsOpened(),
             api.streamsAnswered(), api.streamsRefused(), api.streamsOverLimit(), api.goawaysSent(),
             api.mostStreamsOpenAtOnce(), api.requestsReceived());
  // The fake is destroyed on this return, after its counts were read.
  return 0;
}
