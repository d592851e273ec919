// fake-messages-api: the test stand-in for the Messages API as a program of its own, so the
// service can be run and poked at by hand without a key or a network.
#include <fmt/core.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "fake_messages_api.h"

namespace {

constexpr std::string_view kUsage = R"(usage: fake-messages-api [options]
  --port N           listen on 127.0.0.1:N (default 0: any free port)
  --tls FILE         serve TLS with a fresh certificate, written to FILE as PEM
  --status N         answer with this status (default 200)
  --body TEXT        answer with exactly these bytes (default: a reply naming Paris)
  --body-file FILE   answer with the bytes of FILE
  --header 'N: V'    add a header to the answer (repeatable; replaces the default Content-Type)
  --delay-ms N       wait this long before answering
  --close            close the connection instead of answering
  --print-sample-body  print the default answer's body and exit
Prints "listening on URL" once ready and serves; on SIGINT or SIGTERM it prints how many
requests, connections and TLS handshakes it saw, to standard error, and exits.
)";

// Exits with status 2 and never returns, so the option checks in main can call it and carry on as
// if the input were good. The text goes to standard error, which leaves standard output to the
// "listening on" line.
[[noreturn]] void usageError(std::string_view why) {
  fmt::print(stderr, "fake-messages-api: {}\n{}", why, kUsage);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  bool tls = false;
  unsigned long port = 0;
  std::string certificateFile;
  FakeAnswer answer;
  answer.body = sampleReplyBody();
  bool customHeaders = false;

  for (int i = 1; i < argc; ++i) {
    std::string_view option = argv[i];
    // Captures i by reference, so taking a value also moves the loop past it: for "--port 8080" at
    // i = 1 it returns argv[2] and leaves i at 2, and the loop goes on at 3. A value may itself
    // look like an option: "--body --close" answers with the text "--close".
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usageError(fmt::format("{} needs a value", option));
      return argv[++i];
    };
    if (option == "--port") {
      port = std::stoul(value());
    } else if (option == "--tls") {
      tls = true;
      certificateFile = value();
    } else if (option == "--status") {
      answer.status = static_cast<unsigned>(std::stoul(value()));
    } else if (option == "--body") {
      answer.body = value();
    } else if (option == "--body-file") {
      std::ifstream file(value(), std::ios::binary);
      if (!file) usageError("cannot read the body file");
      // Stream buffer iterators skip no whitespace, so the body keeps the file's bytes exactly,
      // final newline included.
      answer.body.assign(std::istreambuf_iterator<char>(file), {});
    } else if (option == "--header") {
      std::string header = value();
      auto colon = header.find(':');
      if (colon == std::string::npos) usageError("a header needs a colon");
      // Only the first --header drops the default Content-Type; clearing again would lose the
      // headers given before.
      if (!customHeaders) answer.headers.clear();
      customHeaders = true;
      // With nothing but spaces after the colon the search gives npos, which min cuts to size(),
      // so substr yields an empty value instead of throwing. For "X-A:  b" the colon is at 3 and
      // the value starts at 6.
      std::size_t valueStart = std::min(header.find_first_not_of(' ', colon + 1), header.size());
      answer.headers.emplace_back(header.substr(0, colon), header.substr(valueStart));
    } else if (option == "--delay-ms") {
      answer.delay = std::chrono::milliseconds(std::stol(value()));
    } else if (option == "--close") {
      answer.closeAbruptly = true;
    } else if (option == "--print-sample-body") {
      fmt::print("{}", sampleReplyBody());
      return 0;
    } else if (option == "--help" || option == "-h") {
      fmt::print("{}", kUsage);
      return 0;
    } else {
      usageError(fmt::format("unknown option {}", option));
    }
  }
  // Checked before the cast to 16 bits below, which would turn 65536 into 0, the value for any
  // free port.
  if (port > 65535) usageError("the port must be below 65536");

  // Writing to a connection the client has closed would otherwise end the process; ignored, the
  // signal leaves just a failed write.
  std::signal(SIGPIPE, SIG_IGN);
  // Blocked before any thread starts, so only the wait below receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  FakeMessagesApi api(tls, static_cast<std::uint16_t>(port), certificateFile);
  // Set before the URL is printed, so a client that waits for that line gets the configured
  // answer.
  api.answerWith(answer);
  api.keepRequests(false);
  fmt::print("listening on {}\n", api.baseUrl());
  // Standard output is buffered in full when it is a pipe, so a script waiting for the URL would
  // not see it without this.
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stopSignals, &signal);
  fmt::print(stderr, "served {} requests on {} connections ({} TLS handshakes)\n",
             api.requestsServed(), api.connectionsAccepted(), api.tlsHandshakes());
  // Skips destructors and buffer flushing, so the exit does not wait for the server's threads;
  // standard error is unbuffered, so the counts are already out.
  std::_Exit(0);
}
