// read-reply: times the reading of two 5 MB answers of status 200, in process, with no network:
// one text-heavy (a single text block of prose), one dense (thousands of small text and tool_use
// blocks, numbers and nested inputs). Prints, per answer, its size and the median and least
// milliseconds of ROUNDS readings (default 30).
//   read-reply [ROUNDS [text-heavy|dense]]   the second argument times that answer alone
#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "model_client.h"

namespace {

constexpr std::size_t kSize = 5'000'000;

std::string textHeavyAnswer() {
  std::string text;
  const std::string line = R"(The capital of France is Paris, \"la Ville Lumi\u00e8re\".\n)";
  while (text.size() < kSize) text += line;
  return R"({"id":"msg_1","type":"message","role":"assistant","model":"m","content":[)"
         R"({"type":"text","text":")" +
         text +
         R"("}],"stop_reason":"end_turn","stop_sequence":null,)"
         R"("usage":{"input_tokens":14,"output_tokens":1000000}})";
}

std::string denseAnswer() {
  std::string blocks;
  for (int i = 0; blocks.size() < kSize; ++i) {
    if (i) blocks += ',';
    if (i % 2 == 0) {
      blocks += fmt::format(R"({{"type":"text","text":"Paris {}","cache_control":null}})", i);
    } else {
      blocks += fmt::format(
          R"({{"type":"tool_use","id":"toolu_{}","name":"lookup","input":)"
          R"({{"city": "Paris", "rank": {}, "at": [48.8566, 2.3522], "tags": {{"eu": true}}}}}})",
          i, i);
    }
  }
  return R"({"id":"msg_1","type":"message","role":"assistant","model":"m","content":[)" + blocks +
         R"(],"stop_reason":"tool_use","stop_sequence":null,)"
         R"("usage":{"input_tokens":14,"output_tokens":1000000}})";
}

void timeReading(const char* name, const std::string& body, int rounds) {
  std::vector<double> millis;
  std::size_t choices = 0;
  for (int i = 0; i < rounds; ++i) {
    HttpResponse answer{.status = 200, .body = body};  // copied outside the timed part
    answer.body.reserve(body.size() + 64);
    auto start = std::chrono::steady_clock::now();
    auto reply = readAnswer(std::move(answer));
    auto end = std::chrono::steady_clock::now();
    if (!reply) {
      fmt::print(stderr, "{}: {}\n", name, reply.error().text);
      std::exit(1);
    }
    choices = reply->choices.size();
    millis.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(millis.begin(), millis.end());
  fmt::print("{:<10} {:>9} bytes {:>6} choices  median {:8.3f} ms  least {:8.3f} ms\n", name,
             body.size(), choices, millis[millis.size() / 2], millis.front());
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 30;
  if (rounds < 1) rounds = 1;
  std::string_view only = argc > 2 ? argv[2] : "";
  if (only.empty() || only == "text-heavy") timeReading("text-heavy", textHeavyAnswer(), rounds);
  if (only.empty() || only == "dense") timeReading("dense", denseAnswer(), rounds);
  return 0;
}
