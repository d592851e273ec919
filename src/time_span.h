// Time spans written as systemd writes them in its units (TimeoutStopSec=5min 20s): numbers with
// units, added up, or "infinity", read exactly as systemd reads them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "result.h"

/// A span as systemd counts it: unsigned microseconds, up to 2^64 - 2.
using Microseconds = std::chrono::duration<std::uint64_t, std::micro>;

/// Reads a time span such as "30", "30s", "1min 30s", "1.5h" or "infinity" (nothing: no limit).
/// A number without a unit is seconds. The units: usec, us, µs; msec, ms; seconds, second, sec,
/// s; minutes, minute, min, m; hours, hour, hr, h; days, day, d; weeks, week, w; months, month,
/// M (30.44 days); years, year, y (365.25 days). Blanks between the parts are optional. What is
/// taken and refused, and the sum, are systemd's (systemd-analyze timespan), edge cases included.
Result<std::optional<Microseconds>> parseTimeSpan(std::string_view text);
