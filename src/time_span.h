// Time spans written as systemd writes them in its units (TimeoutStopSec=5min 20s): numbers with
// units, added up, or "infinity".
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "result.h"

/// Reads a time span such as "30", "30s", "1min 30s", "1.5h" or "infinity" (nothing: no limit).
/// A number without a unit is seconds. The units: usec, us, µs; msec, ms; seconds, second, sec,
/// s; minutes, minute, min, m; hours, hour, hr, h; days, day, d; weeks, week, w; months, month,
/// M (30.44 days); years, year, y (365.25 days). Spaces between the parts are optional.
Result<std::optional<std::chrono::microseconds>> parseTimeSpan(std::string_view text);
