/*
 * Turns text into a count of microseconds by eating it from the front. Each round takes a number,
 * with or without a fraction, and a unit name, looks the name up in a table and adds the product
 * to a total. Units may come in any order and repeat: "1s 1min 1s" is 62 seconds. Limits are
 * checked along the way, so that the total fits the signed 64-bit count it is returned as.
 */
#include "time_span.h"

#include <fmt/core.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

namespace {

struct Unit {
  std::string_view name;
  std::uint64_t microseconds;
};

constexpr std::uint64_t kSecond = 1'000'000;
constexpr std::uint64_t kDay = 86'400 * kSecond;

// Names are compared whole and by case, so the order here does not matter: "m" is a minute, "M" a
// month. A month is a twelfth of a year: 12 * 2,629,800 s = 31,557,600 s.
constexpr std::array kUnits{
    Unit{"usec", 1},
    Unit{"us", 1},
    Unit{"\u00b5s", 1},  // micro sign
    Unit{"\u03bcs", 1},  // Greek mu
    Unit{"msec", 1000},
    Unit{"ms", 1000},
    Unit{"seconds", kSecond},
    Unit{"second", kSecond},
    Unit{"sec", kSecond},
    Unit{"s", kSecond},
    Unit{"minutes", 60 * kSecond},
    Unit{"minute", 60 * kSecond},
    Unit{"min", 60 * kSecond},
    Unit{"months", 2'629'800 * kSecond},
    Unit{"month", 2'629'800 * kSecond},
    Unit{"m", 60 * kSecond},
    Unit{"M", 2'629'800 * kSecond},
    Unit{"hours", 3600 * kSecond},
    Unit{"hour", 3600 * kSecond},
    Unit{"hr", 3600 * kSecond},
    Unit{"h", 3600 * kSecond},
    Unit{"days", kDay},
    Unit{"day", kDay},
    Unit{"d", kDay},
    Unit{"weeks", 7 * kDay},
    Unit{"week", 7 * kDay},
    Unit{"w", 7 * kDay},
    Unit{"years", 31'557'600 * kSecond},
    Unit{"year", 31'557'600 * kSecond},
    Unit{"y", 31'557'600 * kSecond},
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// A unit's name ends where the next number or space begins.
std::string_view takeUnitName(std::string_view& rest) {
  std::size_t length = 0;
  while (length < rest.size() && !isDigit(rest[length]) && rest[length] != '.' &&
         !isSpace(rest[length])) {
    ++length;
  }
  // Empty when a digit, a point, a space or the end comes first.
  std::string_view name = rest.substr(0, length);
  rest.remove_prefix(length);
  return name;
}

}  // namespace

Result<std::optional<std::chrono::microseconds>> parseTimeSpan(std::string_view text) {
  // Quotes the text as it was passed in, not what is left of it.
  auto refuse = [text](std::string_view why) {
    return fail(fmt::format("'{}' is not a time span: {}", text, why));
  };
  std::string_view rest = text;
  while (!rest.empty() && isSpace(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && isSpace(rest.back())) rest.remove_suffix(1);
  // No value means no limit, unlike "0", which gives a span of zero. Only the word alone counts:
  // "infinity 5s" is refused.
  if (rest == "infinity") return std::optional<std::chrono::microseconds>();
  if (rest.empty()) return refuse("it is empty");

  constexpr std::uint64_t kMost = std::numeric_limits<std::int64_t>::max();
  std::uint64_t total = 0;
  // Each round eats at least one digit or returns, so the loop ends.
  while (!rest.empty()) {
    std::uint64_t whole = 0;
    std::size_t digits = 0;
    for (; digits < rest.size() && isDigit(rest[digits]); ++digits) {
      // The last digit can still take the number up to 2 past kMost, which fits the unsigned type;
      // the check against the unit refuses it then.
      if (whole > kMost / 10) return refuse("too long");
      whole = whole * 10 + static_cast<std::uint64_t>(rest[digits] - '0');
    }
    rest.remove_prefix(digits);
    double fraction = 0;
    // The whole part may be missing: ".5min" is 30 seconds.
    if (!rest.empty() && rest.front() == '.') {
      rest.remove_prefix(1);
      double scale = 0.1;
      std::size_t fractionDigits = 0;
      for (; fractionDigits < rest.size() && isDigit(rest[fractionDigits]); ++fractionDigits) {
        fraction += scale * (rest[fractionDigits] - '0');
        scale /= 10;
      }
      if (fractionDigits == 0) return refuse("a point with no digits after it");
      rest.remove_prefix(fractionDigits);
    } else if (digits == 0) {
      return refuse("a unit without a number, or a sign");
    }
    while (!rest.empty() && isSpace(rest.front())) rest.remove_prefix(1);
    std::string_view name = takeUnitName(rest);
    // Stands when no name follows: "1 30s" is 31 seconds.
    std::uint64_t unit = kSecond;
    if (!name.empty()) {
      const Unit* found = nullptr;
      for (const Unit& candidate : kUnits) {
        if (candidate.name == name) found = &candidate;
      }
      if (found == nullptr) return refuse(fmt::format("no unit '{}'", name));
      unit = found->microseconds;
    }
    if (whole > kMost / unit) return refuse("too long");
    // Rounded to the nearest microsecond: "1.5h" adds 1,800,000,000 to the 3,600,000,000 of its
    // whole hour.
    auto fractionPart = std::llround(fraction * static_cast<double>(unit));
    std::uint64_t part = whole * unit + static_cast<std::uint64_t>(fractionPart);
    // Compared by subtraction, which cannot wrap because total never exceeds kMost.
    if (part > kMost - total) return refuse("too long");
    total += part;
    while (!rest.empty() && isSpace(rest.front())) rest.remove_prefix(1);
  }
  return std::optional(std::chrono::microseconds(static_cast<std::int64_t>(total)));
}
