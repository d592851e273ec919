#include "request_path.h"

#include <algorithm>
#include <boost/url/authority_view.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/scheme.hpp>
#include <vector>

namespace urls = boost::urls;

namespace {

// What follows the scheme and authority of an absolute-form target ("http://host:8080/a?b"):
// its path and query, "/a?b", which are then read as the origin form reads them. The scheme and
// authority go by the URL grammar, the rest by the origin form's rules.
Result<std::string_view> afterAuthority(std::string_view target) {
  std::size_t colon = target.find(':');
  if (colon == std::string_view::npos) return fail("request target is not a path");
  auto scheme = urls::string_to_scheme(target.substr(0, colon));
  if ((scheme != urls::scheme::http && scheme != urls::scheme::https) ||
      !target.substr(colon + 1).starts_with("//")) {
    return fail("request target is not a path");
  }
  std::string_view rest = target.substr(colon + 3);
  // The authority ends where the path, the query or a fragment begins.
  std::size_t end = std::min(rest.size(), rest.find_first_of("/?#"));
  if (!urls::parse_authority(rest.substr(0, end))) return fail("invalid authority");
  return rest.substr(end);
}

}  // namespace

Result<RequestTarget> parseRequestTarget(std::string_view target) {
  // The origin form is split by hand: the request reader already let through bytes that a
  // strict URL grammar refuses ("/a|b", "?%zz"), and such a path should find no route, not a
  // 400. The absolute form, which proxies and some clients send, ends in the same two parts.
  std::string_view pathAndQuery = target;
  if (!target.starts_with('/')) {
    auto rest = afterAuthority(target);
    if (!rest) return tl::unexpected(rest.error());
    pathAndQuery = *rest;
  }
  std::size_t mark = pathAndQuery.find('?');
  std::string_view rawPath = pathAndQuery.substr(0, mark);
  std::string_view query =
      mark == std::string_view::npos ? std::string_view{} : pathAndQuery.substr(mark + 1);
  auto path = urls::make_pct_string_view(rawPath);
  if (!path) return fail("invalid percent escape in path");
  // An absolute form without a path names "/", as does one whose path is empty.
  std::string decoded = rawPath.starts_with('/') ? "" : "/";
  decoded += path->decode();
  return RequestTarget{.path = std::move(decoded), .query = query};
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

std::string encodePath(std::string_view path) { return urls::encode(path, urls::pchars + '/'); }
