// Failures travel as values: a Result holds either the value or an Error with its text.
#pragma once

#include <fmt/core.h>

#include <string>
#include <string_view>
#include <tl/expected.hpp>

struct Error {
  std::string text;
};

template <class T>
using Result = tl::expected<T, Error>;

/// Puts a context in front of a cause: "context: cause".
inline Error wrap(std::string_view context, const Error& cause) {
  return Error{fmt::format("{}: {}", context, cause.text)};
}

inline tl::unexpected<Error> fail(std::string text) {
  return tl::unexpected(Error{std::move(text)});
}
