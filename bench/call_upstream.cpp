// call-upstream: asks the Messages API straight through the service's own client, with the same
// settings as the service, so it shows what "/say_hello" stands on.
//   call-upstream SECONDS   one call at a time; prints "calls mean_latency_us"
//   call-upstream burst N   N calls at once, a thread each; prints seconds until the last ends
#include <fmt/core.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "model_client.h"

namespace {

using Clock = std::chrono::steady_clock;

const PromptMessage kQuestion{.role = "human", .parts = {{"What is the capital of France?"}}};

int callFor(const ModelClient& client, BlockingHttpClient& http, int seconds) {
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  long calls = 0;
  while (Clock::now() < end) {
    auto reply = generate(client, http, {&kQuestion, 1});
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

int burst(const ModelClient& client, BlockingHttpClient& http, int count) {
  std::vector<std::thread> callers;
  std::vector<char> failed(static_cast<std::size_t>(count), 0);
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    callers.emplace_back([&client, &http, &failed, i] {
      failed[static_cast<std::size_t>(i)] = !generate(client, http, {&kQuestion, 1});
    });
  }
  for (auto& caller : callers) caller.join();
  auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  for (char f : failed) {
    if (f) {
      fmt::print(stderr, "a call failed\n");
      return 1;
    }
  }
  fmt::print("{:.3f}\n", elapsed);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool isBurst = argc == 3 && std::string_view(argv[1]) == "burst";
  if (argc != 2 && !isBurst) {
    fmt::print(stderr, "usage: call-upstream SECONDS | call-upstream burst N\n");
    return 2;
  }
  auto client = makeModelClient();
  if (!client) {
    fmt::print(stderr, "{}\n", client.error().text);
    return 1;
  }
  BlockingHttpClient http;
  return isBurst ? burst(*client, http, std::atoi(argv[2]))
                 : callFor(*client, http, std::atoi(argv[1]));
}
