// Where a call goes: the Messages API's base address (ANTHROPIC_BASE_URL) read into what a
// connection needs, the scheme, host, port and the path put in front of the API's own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "result.h"

/// A host as a connection names it: lower-case, an IPv6 address without its brackets.
struct HostAndPort {
  std::string host;
  bool ipLiteral = false;  // an IPv4 or IPv6 address, not a name
  std::uint16_t port = 0;
};

/// Whether an authority names the scheme's own port.
enum class PortInAuthority : std::uint8_t { unlessDefault, always };

struct UpstreamAddress {
  bool tls = false;  // https
  std::string host;  // lower-case; an IPv6 address without its brackets
  bool ipLiteral = false;
  std::uint16_t port = 0;
  std::string path;  // the base path, "" or "/..." without a trailing "/"

  /// "host", "host:8443" or "[::1]:8443": for Host with the default, for CONNECT with `always`.
  std::string authority(PortInAuthority shown = PortInAuthority::unlessDefault) const;
};

/// Reads "host[:port]" (no user): a name of letters, digits, '-', '.' and '_', an IPv4 address
/// or a bracketed IPv6 address without a zone; no port or an empty one gives `defaultPort`.
/// The error says which part is wrong and never repeats the text.
Result<HostAndPort> parseHostAndPort(std::string_view text, std::uint16_t defaultPort);

/// Reads a base address of the form scheme://host[:port][/path], the scheme http or https; one
/// trailing "/" of the path is dropped. Errors begin "invalid base address: " and never repeat
/// the address, which may hold credentials.
Result<UpstreamAddress> parseUpstreamAddress(std::string_view url);
