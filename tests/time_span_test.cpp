/*
 * Checks parseTimeSpan against two tables of texts, one it must read and one it must refuse. A
 * result has two layers: failure carries an error text, while success holds an optional length
 * whose absence means no limit. The text under test goes into the failure trace, so a broken row
 * names itself.
 */
#include "time_span.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace {

using std::chrono::microseconds;

struct SpanCase {
  const char* text;
  std::optional<long long> microseconds;  // nothing: no limit
};

// A number without a unit counts as seconds, and terms add up in whatever order they come:
// "300ms20s 5day" is 0.3 + 20 + 432000 seconds.
TEST(TimeSpan, ReadsWhatSystemdReads) {
  constexpr long long kSecond = 1'000'000;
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
      {"infinity", std::nullopt},
      {" infinity ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto span = parseTimeSpan(c.text);
    ASSERT_TRUE(span) << span.error().text;
    // Tests presence, not value: "0" is a limit of zero, unlike "infinity".
    if (c.microseconds) {
      ASSERT_TRUE(span->has_value());
      EXPECT_EQ(span->value(), microseconds(*c.microseconds));
    } else {
      EXPECT_FALSE(span->has_value());
    }
  }
}

// "600000y" is about 1.9e19 microseconds, past the signed 64-bit maximum near 9.2e18; the last
// text is 2^63, one above that maximum.
TEST(TimeSpan, RefusesWhatSystemdRefuses) {
  for (const char* text :
       {"", " ", "abc", "5S", "1e10", "1e300", "-1", "+1", "inf", "Infinity", "5.", "s", "1ns",
        "1 minutes later", "1min,30s", "infinity 5s", "600000y", "9223372036854775808us"}) {
    SCOPED_TRACE(text);
    auto span = parseTimeSpan(text);
    ASSERT_FALSE(span);
    EXPECT_NE(span.error().text.find("is not a time span"), std::string::npos) << span.error().text;
  }
}

}  // namespace
