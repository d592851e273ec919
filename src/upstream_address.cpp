#include "upstream_address.h"

#include <fmt/core.h>

#include <algorithm>
#include <boost/url/authority_view.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/scheme.hpp>
#include <charconv>

namespace urls = boost::urls;

namespace {

constexpr std::string_view kBadHost =
    "the host must be a name (letters, digits, '-', '.' and '_') or an IP address";
constexpr std::string_view kBadPort = "the port must be a number from 1 to 65535";

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerCase(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), asciiLower);
  return lower;
}

// The URL grammar takes any sub-delimiter and percent escapes in a name, none of which a
// resolver, a Host header or a TLS server name can carry.
bool isPlainName(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  });
}

// The part after the host's ":", when the URL grammar refused the whole: a port that is not all
// digits is the fault, or else the host is.
std::string_view portText(std::string_view text) {
  std::size_t hostEnd = text.starts_with('[') ? text.find(']') : 0;
  if (hostEnd == std::string_view::npos) return {};
  std::size_t colon = text.find(':', hostEnd);
  return colon == std::string_view::npos ? std::string_view{} : text.substr(colon + 1);
}

bool allDigits(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

Error notOfTheForm(std::string_view what) {
  return Error{
      fmt::format("invalid base address: it has {}, not scheme://host[:port][/path]", what)};
}

// A path is sent as it is written, so it must already be one a request line can hold.
bool isValidPath(std::string_view path) {
  const auto allowed = urls::pchars + '/';
  return std::ranges::all_of(
             path, [&](char c) { return c == '%' || allowed(static_cast<unsigned char>(c)); }) &&
         urls::make_pct_string_view(path).has_value();
}

}  // namespace

std::string UpstreamAddress::authority(PortInAuthority shown) const {
  std::string text = host.find(':') != std::string::npos ? fmt::format("[{}]", host) : host;
  std::uint16_t defaultPort = tls ? 443 : 80;
  if (shown == PortInAuthority::always || port != defaultPort) {
    text += fmt::format(":{}", port);
  }
  return text;
}

Result<HostAndPort> parseHostAndPort(std::string_view text, std::uint16_t defaultPort) {
  if (text.empty() || text.starts_with(':')) return fail("it has no host");
  // A zone ("[fe80::1%25eth0]") names an interface of this machine, which a Host header or a
  // certificate cannot; newer Boost.URL accepts one, older refuses it, so it is refused here.
  if (text.starts_with('[') && text.substr(0, text.find(']')).find('%') != std::string_view::npos) {
    return fail("an IPv6 address with a zone is not supported");
  }
  auto parsed = urls::parse_authority(text);
  if (!parsed || parsed->has_userinfo()) {
    std::string_view port = portText(text);
    return fail(std::string(!port.empty() && !allDigits(port) ? kBadPort : kBadHost));
  }
  HostAndPort result;
  switch (parsed->host_type()) {
    case urls::host_type::ipv4:
      result.host = parsed->encoded_host();
      result.ipLiteral = true;
      break;
    case urls::host_type::ipv6:
      result.host = lowerCase(parsed->encoded_host_address());
      result.ipLiteral = true;
      break;
    case urls::host_type::name:
      if (!isPlainName(parsed->encoded_host())) return fail(std::string(kBadHost));
      result.host = lowerCase(parsed->encoded_host());
      break;
    default:  // an IPvFuture literal, or none
      return fail(std::string(kBadHost));
  }
  result.port = defaultPort;
  if (std::string_view port = parsed->port(); !port.empty()) {
    // Read here: Boost 1.81's port_number() misses most overflows (99999 reads as 34463).
    unsigned long number = 0;
    auto [end, fault] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (fault != std::errc{} || number == 0 || number > 65535) return fail(std::string(kBadPort));
    result.port = static_cast<std::uint16_t>(number);
  }
  return result;
}

Result<UpstreamAddress> parseUpstreamAddress(std::string_view url) {
  // The address is cut into its parts by its delimiters alone, so each fault is named by the part
  // it is in; the parts are then read by the URL grammar.
  std::size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return fail("invalid base address: no scheme://");
  std::size_t authorityStart = schemeEnd + 3;
  std::size_t authorityEnd = std::min(url.find_first_of("/?#", authorityStart), url.size());
  if (authorityEnd == authorityStart) return tl::unexpected(notOfTheForm("no host"));

  urls::scheme scheme = urls::string_to_scheme(url.substr(0, schemeEnd));
  if (scheme != urls::scheme::http && scheme != urls::scheme::https) {
    return fail("invalid base address: the scheme must be http or https");
  }
  std::string_view authority = url.substr(authorityStart, authorityEnd - authorityStart);
  std::string_view rest = url.substr(authorityEnd);
  std::string_view path = rest.substr(0, rest.find_first_of("?#"));
  if (authority.find('@') != std::string_view::npos) return tl::unexpected(notOfTheForm("a user"));
  if (path.size() < rest.size()) {
    return tl::unexpected(notOfTheForm(rest[path.size()] == '?' ? "a query" : "a fragment"));
  }
  if (authority.starts_with(':')) return tl::unexpected(notOfTheForm("no host"));

  bool tls = scheme == urls::scheme::https;
  auto hostAndPort = parseHostAndPort(authority, tls ? 443 : 80);
  if (!hostAndPort) return tl::unexpected(wrap("invalid base address", hostAndPort.error()));
  if (!isValidPath(path)) {
    return fail(
        "invalid base address: the path holds a character that must be percent-escaped or a "
        "broken escape");
  }
  if (path.ends_with('/')) path.remove_suffix(1);
  return UpstreamAddress{.tls = tls,
                         .host = std::move(hostAndPort->host),
                         .ipLiteral = hostAndPort->ipLiteral,
                         .port = hostAndPort->port,
                         .path = std::string(path)};
}
