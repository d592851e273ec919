// The path part of a request target: percent-decoding for matching, the canonical form that the
// server redirects to, and the encoding that puts a path back into a Location header.
#pragma once

#include <string>
#include <string_view>

#include "result.h"

struct RequestTarget {
  std::string path;        // percent-decoded, always starts with "/"
  std::string_view query;  // raw, without the "?"
};

/// Splits an origin-form ("/a?b") or absolute-form ("http://host/a?b") target into its decoded
/// path and raw query, an absolute form exactly as the origin form of its path and query; any
/// other form, an http(s) URL's broken authority, or a broken percent escape in the path, is
/// an error.
Result<RequestTarget> parseRequestTarget(std::string_view target);

/// Collapses runs of slashes, drops "." segments, resolves ".." ones and keeps a trailing slash.
std::string cleanPath(std::string_view path);

/// Percent-encodes the bytes of a decoded path that may not stand in a URL path.
std::string encodePath(std::string_view path);
