// The program's only ways to speak: whole lines on standard output, and the fatal line that ends
// the process.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <string_view>

/// Opens /dev/null on whichever of standard input, output and error is closed, so that no
/// descriptor the program opens later takes their numbers and gets written to as output. Call it
/// first thing, before anything opens a descriptor.
void openMissingStandardStreams();

/// Writes text and a line feed to standard output as one whole line; lines come out in the order
/// of the calls and never interleave. Call it on `loop`'s thread: `written` runs there once the
/// line is out, at once unless the reader has fallen behind. A reader that stops reading holds
/// up only the callers whose lines wait for it. A line that cannot be written is dropped.
void printLine(const boost::asio::any_io_executor& loop, std::string_view text,
               std::function<void()> written);

/// Writes "YYYY/MM/DD HH:MM:SS text" (local time) to standard error and exits with status 1.
/// When standard error is the journal, the line carries the error priority.
[[noreturn]] void fatal(std::string_view text);

/// Writes text and a line feed to standard error, for a person at a console.
void printNote(std::string_view text);

/// Writes text and a line feed to standard error as an error: when standard error is the
/// journal, the line carries the error priority.
void printError(std::string_view text);

/// Ends the process at once, as `signal` does by default, between two lines of output.
[[noreturn]] void endAtOnce(int signal);
