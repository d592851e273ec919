// The canonical path of any path is well formed and canonical itself, and survives being put
// into a Location header and read back; a path in absolute form reads as the path alone.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "request_path.h"

namespace {

bool hasDotOrEmptySegment(std::string_view path) {
  // Skip the leading "/"; a trailing "/" leaves one empty last segment, which is allowed.
  for (std::size_t start = 1; start < path.size();) {
    std::size_t end = std::min(path.find('/', start), path.size());
    std::string_view segment = path.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view path(reinterpret_cast<const char*>(data), size);
  std::string clean = cleanPath(path);

  require(clean.starts_with('/'), "starts with /");
  require(clean.find("//") == std::string::npos, "holds no //");
  require(!hasDotOrEmptySegment(clean), "holds no . or .. segment");
  require(clean.ends_with('/') == (clean == "/" || path.ends_with('/')),
          "ends with / exactly when the path did, or is the root");
  require(cleanPath(clean) == clean, "cleaning again changes nothing");

  auto back = parseRequestTarget(encodePath(clean));
  require(back && back->path == clean && back->query.empty(), "encoding round-trips");

  auto target = parseRequestTarget(path);
  if (target) require(target->path.starts_with('/'), "decoded /");

  // The absolute form of a path reads exactly as the path does, whatever its bytes.
  if (path.starts_with('/')) {
    const std::string url = "http://localhost:8080" + std::string(path);  // the query views it
    auto absolute = parseRequestTarget(url);
    require(absolute.has_value() == target.has_value(), "the absolute form fails alike");
    if (target) {
      require(absolute->path == target->path && absolute->query == target->query,
              "the absolute form reads alike");
    }
  }
  return 0;
}
