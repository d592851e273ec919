// systemd reads a span in one pass: blanks, then parts of a number (as C's strtoll reads it, with
// a fraction after it), blanks and a unit, the unit's name the first of its table that the text
// starts with. That pass is followed here step by step, since a setting must mean the same to the
// service as to the unit beside it: "+5" is five seconds, "1.5.5" is refused, and so on.
#include "time_span.h"

#include <fmt/core.h>

#include <array>
#include <cstdint>
#include <limits>

namespace {

struct Unit {
  std::string_view name;
  std::uint64_t microseconds;
};

constexpr std::uint64_t kSecond = 1'000'000;
constexpr std::uint64_t kMinute = 60 * kSecond;
constexpr std::uint64_t kHour = 60 * kMinute;
constexpr std::uint64_t kDay = 24 * kHour;
constexpr std::uint64_t kMonth = 2'629'800 * kSecond;
constexpr std::uint64_t kYear = 31'557'600 * kSecond;

// In systemd's order, which decides between names that start alike ("ms" before "m", "min"
// before "m", "months" before "M" is never in doubt, "msec" before "ms").
constexpr std::array kUnits{
    Unit{"seconds", kSecond}, Unit{"second", kSecond}, Unit{"sec", kSecond}, Unit{"s", kSecond},
    Unit{"minutes", kMinute}, Unit{"minute", kMinute}, Unit{"min", kMinute}, Unit{"months", kMonth},
    Unit{"month", kMonth},    Unit{"M", kMonth},       Unit{"msec", 1000},   Unit{"ms", 1000},
    Unit{"m", kMinute},       Unit{"hours", kHour},    Unit{"hour", kHour},  Unit{"hr", kHour},
    Unit{"h", kHour},         Unit{"days", kDay},      Unit{"day", kDay},    Unit{"d", kDay},
    Unit{"weeks", 7 * kDay},  Unit{"week", 7 * kDay},  Unit{"w", 7 * kDay},  Unit{"years", kYear},
    Unit{"year", kYear},      Unit{"y", kYear},        Unit{"usec", 1},      Unit{"us", 1},
    Unit{"\u03bcs", 1},  // Greek mu
    Unit{"\u00b5s", 1},  // micro sign
};

// systemd's sum stays below this, its "infinity".
constexpr std::uint64_t kInfinity = std::numeric_limits<std::uint64_t>::max();

// Between parts and around the span, systemd skips these four.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// strtoll skips these before a number: the four blanks and vertical tab and form feed.
bool isSpace(char c) { return isBlank(c) || c == '\v' || c == '\f'; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::size_t blanksAt(std::string_view text, std::size_t at) {
  while (at < text.size() && isBlank(text[at])) ++at;
  return at;
}

// A whole number as strtoll reads it from `at`: spaces of any kind, a sign, digits. Where there
// are no digits, nothing is read and `end` stays at `at`.
struct Whole {
  bool read = false;
  bool negative = false;  // below zero: "-0" is zero
  bool overflow = false;  // beyond a long long
  std::uint64_t value = 0;
  std::size_t end = 0;
};

Whole readWhole(std::string_view text, std::size_t at) {
  constexpr std::uint64_t kMost = std::numeric_limits<long long>::max();
  Whole whole{.end = at};
  std::size_t i = at;
  while (i < text.size() && isSpace(text[i])) ++i;
  bool minus = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) minus = text[i++] == '-';
  std::size_t digits = i;
  for (; i < text.size() && isDigit(text[i]); ++i) {
    auto digit = static_cast<std::uint64_t>(text[i] - '0');
    if (whole.value > (kMost - digit) / 10) whole.overflow = true;
    if (!whole.overflow) whole.value = whole.value * 10 + digit;
  }
  if (i == digits) return whole;
  whole.read = true;
  whole.negative = minus && (whole.value != 0 || whole.overflow);
  whole.end = i;
  return whole;
}

}  // namespace

Result<std::optional<Microseconds>> parseTimeSpan(std::string_view text) {
  auto refuse = [text](std::string_view why) {
    return fail(fmt::format("'{}' is not a time span: {}", text, why));
  };
  std::size_t at = blanksAt(text, 0);
  if (text.substr(at).starts_with("infinity")) {
    if (blanksAt(text, at + 8) != text.size()) return refuse("more after infinity");
    return std::optional<Microseconds>();
  }
  std::uint64_t total = 0;
  bool any = false;
  for (;;) {
    at = blanksAt(text, at);
    if (at == text.size()) {
      if (!any) return refuse("it is empty");
      break;
    }
    if (text[at] == '-') return refuse("a negative number");
    Whole whole = readWhole(text, at);
    if (whole.overflow) return refuse("too long");
    if (whole.negative) return refuse("a negative number");
    // A point after the number, or in place of one, starts a fraction.
    bool point = whole.end < text.size() && text[whole.end] == '.';
    std::size_t fractionAt = whole.end + 1;
    std::size_t afterNumber = whole.end;
    if (point) {
      for (afterNumber = fractionAt; afterNumber < text.size() && isDigit(text[afterNumber]);) {
        ++afterNumber;
      }
    } else if (!whole.read) {
      return refuse("no number");
    }
    std::size_t unitAt = blanksAt(text, afterNumber);
    std::uint64_t unit = kSecond;
    std::size_t unitEnd = unitAt;
    for (const Unit& candidate : kUnits) {
      if (text.substr(unitAt).starts_with(candidate.name)) {
        unit = candidate.microseconds;
        unitEnd = unitAt + candidate.name.size();
        break;
      }
    }
    // Parts run together only through a unit: "1.5.5" and "5+5" are refused, "5s+5" is not.
    if (unitEnd == afterNumber && afterNumber < text.size()) return refuse("a part without a unit");
    at = unitEnd;
    if (whole.value >= kInfinity / unit || whole.value * unit >= kInfinity - total) {
      return refuse("too long");
    }
    total += whole.value * unit;
    any = true;
    if (point) {
      // Each digit counts its share of the unit, cut to whole microseconds.
      std::uint64_t share = unit / 10;
      for (std::size_t i = fractionAt; i < afterNumber; ++i, share /= 10) {
        std::uint64_t part = static_cast<std::uint64_t>(text[i] - '0') * share;
        if (part >= kInfinity - total) return refuse("too long");
        total += part;
      }
      if (afterNumber == fractionAt) return refuse("a point with no digits after it");
    }
  }
  return std::optional(Microseconds(total));
}
