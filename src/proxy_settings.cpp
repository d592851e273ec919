#include "proxy_settings.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/pct_string_view.hpp>
#include <charconv>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string_view>

namespace urls = boost::urls;

namespace {

constexpr std::uint16_t kDefaultProxyPort = 1080;  // libcurl's, for a proxy named without one

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

struct Setting {
  const char* name;
  std::string_view value;
};

// The first of `names` that is set to something.
std::optional<Setting> firstSet(const EnvironmentLookup& environment,
                                std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = environment(name);
    if (value && *value) return Setting{name, value};
  }
  return std::nullopt;
}

// An address as bytes, IPv4 in the first 4 and IPv6 in all 16, so a network is a prefix of bits.
struct IpAddress {
  std::array<unsigned char, 16> bytes{};
  unsigned bits = 0;  // 32 or 128
};

std::optional<IpAddress> readIpAddress(std::string_view text) {
  if (auto v4 = urls::parse_ipv4_address(text)) {
    IpAddress address{.bytes = {}, .bits = 32};
    std::ranges::copy(v4->to_bytes(), address.bytes.begin());
    return address;
  }
  if (auto v6 = urls::parse_ipv6_address(text)) return IpAddress{v6->to_bytes(), 128};
  return std::nullopt;
}

bool inNetwork(const IpAddress& host, const IpAddress& network, unsigned prefixBits) {
  if (host.bits != network.bits || prefixBits > network.bits) return false;
  for (unsigned bit = 0; bit < prefixBits; ++bit) {
    unsigned mask = 0x80u >> (bit % 8);
    if ((host.bytes[bit / 8] & mask) != (network.bytes[bit / 8] & mask)) return false;
  }
  return true;
}

// One no_proxy entry against the upstream's host: an IP address (or network) matches only an
// address, a name only a name.
bool entryMatches(std::string_view entry, std::string_view hostName,
                  const std::optional<IpAddress>& hostAddress) {
  std::string_view network = entry.substr(0, entry.find('/'));
  std::optional<unsigned> prefixBits;
  if (network.size() < entry.size()) {
    std::string_view digits = entry.substr(network.size() + 1);
    unsigned bits = 0;
    auto [end, fault] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
    if (fault != std::errc{} || end != digits.data() + digits.size()) return false;
    prefixBits = bits;
  }
  // The port an entry may carry plays no part: "10.0.0.1:8080", "[::1]:8080", "name:8080".
  if (network.starts_with('[')) {
    network = network.substr(1, network.find(']') - 1);
  } else if (network.find(':') == network.rfind(':')) {
    network = network.substr(0, network.find(':'));
  }
  if (auto address = readIpAddress(network)) {
    return hostAddress && inNetwork(*hostAddress, *address, prefixBits.value_or(address->bits));
  }
  if (hostAddress || prefixBits) return false;
  std::string_view name = network;
  while (name.starts_with('.')) name.remove_prefix(1);
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > hostName.size()) return false;
  std::string_view tail = hostName.substr(hostName.size() - name.size());
  return equalsIgnoringCase(tail, name) &&
         (tail.size() == hostName.size() || hostName[hostName.size() - name.size() - 1] == '.');
}

bool exempt(std::string_view noProxy, const UpstreamAddress& upstream) {
  if (trimBlanks(noProxy) == "*") return true;
  std::string_view hostName = upstream.host;
  if (hostName.ends_with('.')) hostName.remove_suffix(1);  // "example.com." is example.com
  std::optional<IpAddress> hostAddress =
      upstream.ipLiteral ? readIpAddress(upstream.host) : std::nullopt;
  while (!noProxy.empty()) {
    std::size_t comma = std::min(noProxy.find(','), noProxy.size());
    std::string_view entry = trimBlanks(noProxy.substr(0, comma));
    if (!entry.empty() && entryMatches(entry, hostName, hostAddress)) return true;
    noProxy.remove_prefix(std::min(comma + 1, noProxy.size()));
  }
  return false;
}

std::string base64(std::string_view bytes) {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::size_t count = std::min<std::size_t>(3, bytes.size() - i);
    unsigned group = 0;
    for (std::size_t j = 0; j < 3; ++j) {
      unsigned byte = j < count ? static_cast<unsigned char>(bytes[i + j]) : 0u;
      group = group << 8 | byte;
    }
    for (std::size_t j = 0; j < 4; ++j) {
      text += j <= count ? kAlphabet[(group >> (18 - 6 * j)) & 0x3f] : '=';
    }
  }
  return text;
}

// scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ): only such a word is named in an error.
bool isSchemeWord(std::string_view text) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  return !text.empty() && letter(text.front()) && std::ranges::all_of(text, [&](char c) {
    return letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
}

// A proxy setting: [scheme://][user[:password]@]host[:port][/...]. What follows the host and
// port is not used.
Result<ProxyRoute> readProxy(std::string_view value) {
  std::string_view rest = value;
  if (std::size_t mark = value.find("://"); mark != std::string_view::npos) {
    std::string_view scheme = value.substr(0, mark);
    if (!isSchemeWord(scheme)) return fail("invalid proxy address: the scheme is malformed");
    if (!equalsIgnoringCase(scheme, "http")) {
      std::string lower(scheme);
      std::ranges::transform(lower, lower.begin(), asciiLower);
      return fail(
          fmt::format("proxy scheme {} is not supported (only http:// proxies are)", lower));
    }
    rest = value.substr(mark + 3);
  }
  // A password may hold a bare "@", "/", "?" or "#": the host follows the last "@", and only
  // after it does a path begin, so no part of the credentials ever reads as the host.
  const std::size_t at = rest.rfind('@');
  std::string_view authority =
      rest.substr(0, rest.find_first_of("/?#", at == std::string_view::npos ? 0 : at + 1));
  std::string_view hostAndPortText =
      at == std::string_view::npos ? authority : authority.substr(at + 1);
  auto hostAndPort = parseHostAndPort(hostAndPortText, kDefaultProxyPort);
  if (!hostAndPort) return tl::unexpected(wrap("invalid proxy address", hostAndPort.error()));

  ProxyRoute route{.host = std::move(hostAndPort->host),
                   .port = hostAndPort->port,
                   .ipLiteral = hostAndPort->ipLiteral,
                   .authorization = {}};
  if (at != std::string_view::npos && at > 0) {
    std::string_view userInfo = authority.substr(0, at);
    std::size_t colon = std::min(userInfo.find(':'), userInfo.size());
    auto user = urls::make_pct_string_view(userInfo.substr(0, colon));
    auto password = urls::make_pct_string_view(userInfo.substr(std::min(colon + 1, at)));
    if (!user || !password) {
      return fail("invalid proxy address: the user or password has a broken percent escape");
    }
    route.authorization =
        "Basic " + base64(fmt::format("{}:{}", user->decode(), password->decode()));
  }
  return route;
}

}  // namespace

const char* processEnvironment(const char* name) {
  return std::getenv(name);  // NOLINT(concurrency-mt-unsafe): the environment is never changed
}

Result<std::optional<ProxyRoute>> proxyFor(const UpstreamAddress& upstream,
                                           const EnvironmentLookup& environment) {
  auto proxy = upstream.tls
                   ? firstSet(environment, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
                   : firstSet(environment, {"http_proxy", "all_proxy", "ALL_PROXY"});
  if (!proxy) return std::nullopt;
  if (auto noProxy = firstSet(environment, {"no_proxy", "NO_PROXY"})) {
    if (exempt(noProxy->value, upstream)) return std::nullopt;
  }
  auto route = readProxy(proxy->value);
  if (!route) return tl::unexpected(wrap(proxy->name, route.error()));
  return std::optional(std::move(*route));
}

const Result<std::optional<ProxyRoute>>& cachedProxyFor(const UpstreamAddress& upstream) {
  // The port plays no part in the choice. Entries are never removed, and a map's entries stay
  // where they are as others come, so a reference stays good after the lock is let go.
  using Known = std::map<std::string, Result<std::optional<ProxyRoute>>, std::less<>>;
  static std::mutex guard;
  static std::array<Known, 2> known;  // by tls
  std::lock_guard lock(guard);
  Known& forScheme = known[upstream.tls ? 1 : 0];
  auto found = forScheme.find(upstream.host);
  if (found == forScheme.end()) {
    found = forScheme.emplace(upstream.host, proxyFor(upstream, processEnvironment)).first;
  }
  return found->second;
}
