#include "request_path.h"

#include <algorithm>
#include <vector>

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> percentDecode(std::string_view encoded) {
  std::string decoded;
  decoded.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      decoded.push_back(encoded[i]);
      continue;
    }
    int high = i + 2 < encoded.size() ? hexValue(encoded[i + 1]) : -1;
    int low = high >= 0 ? hexValue(encoded[i + 2]) : -1;
    if (low < 0) return fail("invalid percent escape in path");
    decoded.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return decoded;
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWithNoCase(std::string_view text, std::string_view lowerPrefix) {
  return text.size() >= lowerPrefix.size() &&
         std::equal(lowerPrefix.begin(), lowerPrefix.end(), text.begin(),
                    [](char a, char b) { return a == asciiLower(b); });
}

// The path and query of an absolute-form target, which proxies and some clients send.
std::string_view afterAuthority(std::string_view target) {
  std::size_t authority = target.find("://") + 3;
  std::size_t end = target.find_first_of("/?", authority);
  return end == std::string_view::npos ? std::string_view{} : target.substr(end);
}

}  // namespace

Result<RequestTarget> parseRequestTarget(std::string_view target) {
  if (startsWithNoCase(target, "http://") || startsWithNoCase(target, "https://")) {
    target = afterAuthority(target);
  } else if (!target.starts_with('/')) {
    return fail("request target is not a path");
  }
  std::size_t mark = target.find('?');
  std::string_view rawPath = target.substr(0, mark);
  auto path = percentDecode(rawPath.empty() ? "/" : rawPath);
  if (!path) return tl::unexpected(path.error());
  RequestTarget result{.path = std::move(*path), .query = {}};
  if (mark != std::string_view::npos) result.query = target.substr(mark + 1);
  return result;
}

std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = std::min(path.find('/', start), path.size());
    std::string_view segment = path.substr(start, end - start);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  std::string clean;
  clean.reserve(path.size() + 1);
  for (std::string_view segment : segments) clean.append("/").append(segment);
  if (clean.empty() || path.ends_with('/')) clean.push_back('/');
  return clean;
}

std::string encodePath(std::string_view path) {
  constexpr std::string_view kKept =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~!$&'()*+,;=:@/";
  constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(path.size());
  for (char c : path) {
    auto byte = static_cast<unsigned char>(c);
    if (kKept.find(c) != std::string_view::npos) {
      encoded.push_back(c);
    } else {
      encoded.append({'%', kHex[byte >> 4], kHex[byte & 0xF]});
    }
  }
  return encoded;
}
