/*
 * Checks which texts parseWatchdogPeriod turns into a period in microseconds and which it answers
 * with an error.
 */
#include "service_manager.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

struct PeriodCase {
  const char* text;
  long long microseconds;  // 0: ignored
};

// Periods that would have the loops spin or that overflow are ignored, not taken.
TEST(WatchdogPeriod, OnlySaneOnesAreTaken) {
  // The rows pin both limits: 20000 passes and 19999 fails, 31536000000000 passes and one more
  // fails. 18446744073709551616 is 2 to the 64th, which an unsigned 64-bit parse cannot hold.
  const PeriodCase cases[] = {
      {"20000", 20000},
      {"400000", 400000},
      {"10000000", 10000000},
      {"31536000000000", 31536000000000},
      {"19999", 0},
      {"3999", 0},
      {"1", 0},
      {"0", 0},
      {"31536000000001", 0},
      {"37000000000000000", 0},
      {"18446744073709551615", 0},
      {"18446744073709551616", 0},
      {"", 0},
      {"-400000", 0},
      {"400000 ", 0},
      {"4e5", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto period = parseWatchdogPeriod(c.text);
    if (c.microseconds == 0) {
      EXPECT_FALSE(period);
    } else {
      ASSERT_TRUE(period) << period.error().text;
      EXPECT_EQ(*period, std::chrono::microseconds(c.microseconds));
    }
  }
}

}  // namespace
