// Where a call's connection goes: the upstream's scheme, host and port, the proxy in between if
// any, and the CA store its TLS trusts. Calls to the same origin share connections.
#pragma once

#include <optional>
#include <string>

#include "proxy_settings.h"
#include "upstream_address.h"

struct Origin {
  UpstreamAddress address;
  std::optional<ProxyRoute> proxy;
  std::string caFile;  // empty: the system's store
  std::string authority;  // Host's value, and HTTP/2's :authority

  /// What its pool of connections is known by.
  std::string key() const;
  /// Requests go in absolute form to a proxy that does not tunnel (plain http through it).
  bool absoluteForm() const { return proxy.has_value() && !address.tls; }
};
