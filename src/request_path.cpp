#include "request_path.h"

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/url_view.hpp>
#include <vector>

namespace urls = boost::urls;

Result<RequestTarget> parseRequestTarget(std::string_view target) {
  std::string_view rawPath;
  std::string_view query;
  if (auto absolute = urls::parse_absolute_uri(target);
      absolute && (absolute->scheme_id() == urls::scheme::http ||
                   absolute->scheme_id() == urls::scheme::https)) {
    // The absolute form, which proxies and some clients send.
    rawPath = absolute->encoded_path();
    query = absolute->encoded_query();
  } else if (target.starts_with('/')) {
    // The origin form is split by hand: the request reader already let through bytes that a
    // strict URL grammar refuses ("/a|b"), and such a path should find no route, not a 400.
    std::size_t mark = target.find('?');
    rawPath = target.substr(0, mark);
    if (mark != std::string_view::npos) query = target.substr(mark + 1);
  } else {
    return fail("request target is not a path");
  }
  auto path = urls::make_pct_string_view(rawPath.empty() ? "/" : rawPath);
  if (!path) return fail("invalid percent escape in path");
  return RequestTarget{.path = path->decode(), .query = query};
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
