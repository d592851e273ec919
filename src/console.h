// The program's only ways to speak: whole lines on standard output, and the fatal line that ends
// the process.
#pragma once

#include <string_view>

/// Writes text and a line feed to standard output in one write; lines never interleave and a
/// failed write is dropped.
void printLine(std::string_view text);

/// Writes "YYYY/MM/DD HH:MM:SS text" (local time) to standard error and exits with status 1.
[[noreturn]] void fatal(std::string_view text);
