/*
 * Builds the pool's key from scheme, authority, proxy with its authorization, and CA file; a
 * difference there separates connections.
 */
#include "upstream_origin.h"

#include <fmt/core.h>

std::string Origin::key() const {
  std::string key = fmt::format("{}://{}", address.tls ? "https" : "http",
                                address.authority(PortInAuthority::always));
  if (proxy) key += fmt::format(" via {}:{} {}", proxy->host, proxy->port, proxy->authorization);
  if (!caFile.empty()) key += " trusting " + caFile;
  return key;
}
