// Which proxy, if any, a call to an upstream goes through, read from the environment as libcurl
// reads it: https_proxy or http_proxy, then all_proxy, unless no_proxy exempts the host.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "result.h"
#include "upstream_address.h"

/// An http:// proxy: where to connect, and the credentials to show it.
struct ProxyRoute {
  std::string host;  // lower-case; an IPv6 address without its brackets
  std::uint16_t port = 0;
  bool ipLiteral = false;
  std::string authorization;  // the whole Proxy-Authorization value ("Basic ..."), or empty
};

/// An environment variable's value, or null where it is not set.
using EnvironmentLookup = std::function<const char*(const char* name)>;

/// The process's own environment (which the program never changes, so any thread may read it).
const char* processEnvironment(const char* name);

/// The proxy for `upstream`, or none for a direct connection. An https upstream takes
/// https_proxy, then HTTPS_PROXY; an http one takes http_proxy alone (a CGI program finds a
/// request's "Proxy:" header in HTTP_PROXY); then all_proxy, then ALL_PROXY. An empty variable
/// counts as unset. no_proxy, else NO_PROXY, lists hosts reached directly: "*" for all; a name
/// matches itself and the names under it ("example.com" or ".example.com" match example.com and
/// a.example.com), case aside and an entry's port aside; an IP address matches itself and an
/// address with "/bits" the network it names. The value is [http://][user[:password]@]host[:port]
/// (port 1080 when not given); any other scheme, or a value that does not read, is an error that
/// names the variable and never repeats the value.
Result<std::optional<ProxyRoute>> proxyFor(const UpstreamAddress& upstream,
                                           const EnvironmentLookup& environment);

/// proxyFor over the process's environment, worked out once for each upstream scheme and host
/// and kept for good, as the environment stays as it is; thread-safe.
const Result<std::optional<ProxyRoute>>& cachedProxyFor(const UpstreamAddress& upstream);
