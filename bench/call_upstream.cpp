// call-upstream: asks the Messages API straight through the service's own client, one call at a
// time, for a number of seconds, and prints the mean latency in microseconds. It reads the same
// settings as the service, so it is the floor that "/say_hello" at one caller stands on.
#include <fmt/core.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "model_client.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fmt::print(stderr, "usage: call-upstream SECONDS\n");
    return 2;
  }
  auto client = makeModelClient();
  if (!client) {
    fmt::print(stderr, "{}\n", client.error().text);
    return 1;
  }
  const PromptMessage question{.role = "human", .parts = {{"What is the capital of France?"}}};
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(std::atoi(argv[1]));
  long calls = 0;
  while (Clock::now() < end) {
    auto reply = generate(*client, {&question, 1});
    if (!reply) {
      fmt::print(stderr, "{}\n", reply.error().text);
      return 1;
    }
    ++calls;
  }
  auto elapsed = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  fmt::print("{} {:.0f}\n", calls, elapsed / static_cast<double>(calls));
  return 0;
}
