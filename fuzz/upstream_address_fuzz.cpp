// Any text read as a base address either fails with one of our own texts, which never repeat it,
// or gives an address whose parts, written back as an address, read the same again.
#include <fmt/core.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "upstream_address.h"

namespace {

bool isOurText(const std::string& text) {
  static const std::string_view kTexts[] = {
      "invalid base address: no scheme://",
      "invalid base address: the scheme must be http or https",
      "invalid base address: it has a user, not scheme://host[:port][/path]",
      "invalid base address: it has a query, not scheme://host[:port][/path]",
      "invalid base address: it has a fragment, not scheme://host[:port][/path]",
      "invalid base address: it has no host, not scheme://host[:port][/path]",
      "invalid base address: the host must be a name (letters, digits, '-', '.' and '_') or an "
      "IP address",
      "invalid base address: the port must be a number from 1 to 65535",
      "invalid base address: an IPv6 address with a zone is not supported",
      "invalid base address: the path holds a character that must be percent-escaped or a broken "
      "escape",
  };
  return std::ranges::find(kTexts, text) != std::end(kTexts);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view url(reinterpret_cast<const char*>(data), size);
  auto address = parseUpstreamAddress(url);
  if (!address) {
    require(isOurText(address.error().text), "a failure is one of our texts");
    return 0;
  }
  require(!address->host.empty() && address->port != 0, "a host and a port");
  require(std::ranges::none_of(address->host, [](char c) { return c >= 'A' && c <= 'Z'; }),
          "the host is lower-case");
  require(address->path.empty() || address->path.starts_with('/'), "the path starts with /");

  // The one trailing "/" a read drops is given back, so the path reads as it was.
  std::string again = fmt::format("{}://{}{}/", address->tls ? "https" : "http",
                                  address->authority(), address->path);
  auto reread = parseUpstreamAddress(again);
  require(reread.has_value(), "the address written back reads");
  require(reread->tls == address->tls && reread->host == address->host &&
              reread->ipLiteral == address->ipLiteral && reread->port == address->port &&
              reread->path == address->path,
          "the address written back reads the same");
  return 0;
}
