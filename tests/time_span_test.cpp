#include "time_span.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr std::uint64_t kInfinity = std::numeric_limits<std::uint64_t>::max();

// What a span comes to, as systemd-analyze prints it: its microseconds, "infinity" as 2^64 - 1;
// nothing when refused.
std::optional<std::uint64_t> ours(const std::string& text) {
  auto span = parseTimeSpan(text);
  if (!span) return std::nullopt;
  return span->has_value() ? (*span)->count() : kInfinity;
}

struct SpanCase {
  const char* text;
  std::optional<std::uint64_t> microseconds;  // nothing: refused
};

TEST(TimeSpan, ReadsWhatSystemdReads) {
  constexpr std::uint64_t kSecond = 1'000'000;
  const SpanCase cases[] = {
      {"30", 30 * kSecond},
      {"30s", 30 * kSecond},
      {"1min 30s", 90 * kSecond},
      {"1min30s", 90 * kSecond},
      {" 5s ", 5 * kSecond},
      {"2 h", 7200 * kSecond},
      {"1.5", 1'500'000},
      {".5s", 500'000},
      {"55s500ms", 55'500'000},
      {"300ms20s 5day", 432'020'300'000},
      {"1 2", 3 * kSecond},
      {"0", 0},
      {"250msec", 250'000},
      {"7usec", 7},
      {"7us", 7},
      {"7\u00b5s", 7},
      {"7\u03bcs", 7},
      {"2seconds 1second 1sec", 4 * kSecond},
      {"1minutes 1minute 1min 1m", 240 * kSecond},
      {"1hours 1hour 1hr 1h", 4 * 3600 * kSecond},
      {"1days 1day 1d", 3 * 86400 * kSecond},
      {"1weeks 1week 1w", 21 * 86400 * kSecond},
      {"1M", 2'629'800 * kSecond},
      {"1months 1month", 2 * 2'629'800 * kSecond},
      {"1y 12month", 63'115'200 * kSecond},
      {"1years 1year", 2 * 31'557'600 * kSecond},
      {"infinity", kInfinity},
      {" infinity ", kInfinity},
      // Read as C's strtoll reads a number: a plus sign, and vertical tab or form feed before it.
      {"+5", 5 * kSecond},
      {"\v5", 5 * kSecond},
      {"5s+5", 10 * kSecond},
      {"5s\f5", 10 * kSecond},
      {"\v-0.5", 500'000},
      // A fraction's digits count their share of the unit, cut to whole microseconds.
      {"0.3333333s", 333'333},
      {"1.5M", 3'944'700 * kSecond},
      // Beyond 2^63 microseconds, short of 2^64 - 1.
      {"9223372036854775807us 9223372036854775807us", 18'446'744'073'709'551'614ULL},
      {"", std::nullopt},
      {" ", std::nullopt},
      {"abc", std::nullopt},
      {"5S", std::nullopt},
      {"1e10", std::nullopt},
      {"-1", std::nullopt},
      {"\v-1", std::nullopt},
      {"inf", std::nullopt},
      {"Infinity", std::nullopt},
      {"infinity 5s", std::nullopt},
      {"5.", std::nullopt},
      {"1.5.5", std::nullopt},
      {"5+5", std::nullopt},
      {"s", std::nullopt},
      {"1ns", std::nullopt},
      {"1 minutes later", std::nullopt},
      {"1min,30s", std::nullopt},
      {"600000y", std::nullopt},
      {"9223372036854775808us", std::nullopt},
      {"9223372036854775807us 9223372036854775808us", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(ours(c.text), c.microseconds);
  }
  auto refused = parseTimeSpan("5S");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "'5S' is not a time span: a part without a unit");
}

// Strings built from the pieces of time spans and of what is near them: numbers (signed, with
// points, at the edges of 64 bits), units and their look-alikes, each kind of blank. The
// generator is fixed, so every run and every machine tries the same strings.
std::vector<std::string> generatedSpans() {
  const std::vector<std::string> numbers = {"",
                                            "0",
                                            "1",
                                            "5",
                                            "30",
                                            "007",
                                            "1.5",
                                            ".5",
                                            "5.",
                                            "0.000001",
                                            "1.0000001",
                                            "12.34.56",
                                            "+5",
                                            "-5",
                                            "-0",
                                            "+-1",
                                            "1e3",
                                            "0x10",
                                            "9223372036854775807",
                                            "9223372036854775808",
                                            "18446744073709551615",
                                            "292277",
                                            "584542",
                                            "584543",
                                            "106751991"};
  const std::vector<std::string> units = {
      "",      "us",     "usec",    "\u00b5s", "\u03bcs", "ms",     "msec",    "s",
      "sec",   "second", "seconds", "m",       "min",     "minute", "minutes", "h",
      "hr",    "hour",   "hours",   "d",       "day",     "days",   "w",       "week",
      "weeks", "M",      "month",   "months",  "y",       "year",   "years",   "S",
      "Min",   "ns",     "secs",    "mins",    "\u00b5",  "x",      "infinity"};
  const std::vector<std::string> blanks = {"", " ", "  ", "\t", "\n", "\r", "\v", "\f"};
  const std::vector<std::string> joins = {"", " ", ",", "+", "-", ".", "\v", "\f", "\t"};
  std::set<std::string> texts;
  for (const auto& number : numbers) {
    for (const auto& unit : units) {
      texts.insert(number + unit);
      texts.insert(number + " " + unit);
    }
  }
  for (const auto& blank : blanks) {
    for (const char* shape : {"infinity", "5s", "+5", "-0", ".5", "5"}) {
      texts.insert(blank + shape);
      texts.insert(shape + blank);
      texts.insert(blank + shape + blank + "5");
    }
  }
  std::mt19937 random(20260103);  // its sequence is the same on every standard library
  auto pick = [&random](const std::vector<std::string>& from) -> const std::string& {
    return from[random() % from.size()];
  };
  while (texts.size() < 6000) {
    std::string text = pick(blanks);
    std::size_t parts = 1 + random() % 3;
    for (std::size_t i = 0; i < parts; ++i) {
      if (i > 0) text += pick(joins);
      text += pick(numbers) + pick(blanks).substr(0, random() % 2) + pick(units);
    }
    texts.insert(text + pick(blanks));
  }
  return {texts.begin(), texts.end()};
}

struct Run {
  int status = -1;
  std::string output;  // standard output and error
};

// Runs a program found on PATH, in the C locale, and takes what it writes.
Run run(const std::vector<std::string>& arguments) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  // Its output in the C locale says "us", and no pager or colour gets in the way.
  char locale[] = "LC_ALL=C";
  char pager[] = "SYSTEMD_PAGER=";
  char* environment[] = {locale, pager, nullptr};
  pid_t pid = -1;
  int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environment);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  Run result;
  char chunk[65536];
  for (ssize_t got; spawned == 0 && (got = ::read(out[0], chunk, sizeof chunk)) > 0;) {
    result.output.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(out[0]);
  int status = 0;
  if (spawned == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  }
  return result;
}

// What systemd-analyze makes of each text. It reads its arguments in turn and stops at the first
// it refuses, so each run starts after the last refusal.
std::vector<std::optional<std::uint64_t>> systemdReads(const std::vector<std::string>& texts) {
  constexpr std::size_t kMostAtOnce = 400;
  constexpr std::string_view kValueLine = "\n      us: ";
  std::vector<std::optional<std::uint64_t>> reads(texts.size());
  for (std::size_t next = 0; next < texts.size();) {
    std::vector<std::string> arguments = {"systemd-analyze", "timespan", "--"};
    std::size_t end = std::min(texts.size(), next + kMostAtOnce);
    arguments.insert(arguments.end(), texts.begin() + static_cast<std::ptrdiff_t>(next),
                     texts.begin() + static_cast<std::ptrdiff_t>(end));
    Run analyzed = run(arguments);
    // No text holds a colon, so each value line is the one its text was read to.
    std::size_t read = 0;
    for (std::size_t at = analyzed.output.find(kValueLine); at != std::string::npos;
         at = analyzed.output.find(kValueLine, at + 1)) {
      std::size_t from = at + kValueLine.size();
      reads[next + read++] =
          std::stoull(analyzed.output.substr(from, analyzed.output.find('\n', from) - from));
    }
    if (analyzed.status == 0 && read == end - next) {
      next = end;
      continue;
    }
    // Any other outcome than one text refused would stop the comparison here.
    EXPECT_EQ(analyzed.status, 1) << analyzed.output;
    EXPECT_NE(analyzed.output.find("Failed to parse time span"), std::string::npos)
        << analyzed.output;
    if (analyzed.status != 1 || read >= end - next) return {};
    next += read + 1;  // the refused text's read stays empty
  }
  return reads;
}

// systemd-analyze is installed wherever the tests run (scripts/install-deps): without it this
// fails, as a comparison not made must not pass.
TEST(TimeSpan, AgreesWithSystemdAnalyzeOnEveryGeneratedString) {
  const std::vector<std::string> texts = generatedSpans();
  for (const auto& text : texts) ASSERT_EQ(text.find(':'), std::string::npos);
  const std::vector<std::optional<std::uint64_t>> theirs = systemdReads(texts);
  ASSERT_EQ(theirs.size(), texts.size()) << "systemd-analyze did not read them";
  std::size_t differ = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (ours(texts[i]) == theirs[i]) continue;
    if (++differ <= 20) {
      ADD_FAILURE() << testing::PrintToString(texts[i]) << ": ours "
                    << testing::PrintToString(ours(texts[i])) << ", systemd's "
                    << testing::PrintToString(theirs[i]);
    }
  }
  EXPECT_EQ(differ, 0U) << "of " << texts.size();
}

}  // namespace
