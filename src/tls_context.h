// The process's one TLS client context: the CA store, loaded once, the protocols offered, and the
// sessions kept per host (on each loop) so that a new connection resumes one.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <string_view>

#include "result.h"

using SslHandle = std::unique_ptr<SSL, decltype(&SSL_free)>;

/// Who a TLS connection must prove to be: a host name (sent as SNI) or an IP address.
struct TlsPeer {
  std::string host;  // lower case, without brackets
  bool ipLiteral = false;
  std::uint16_t port = 443;
};

/// A client TLS object for `peer` over the connected socket `fd`: the peer's certificate
/// verified against the store and its name or address, ALPN offering h2 and http/1.1, and the
/// peer's last session offered again. `caFile` empty: the system's store. The first call loads
/// the store; a store that cannot be loaded fails this call and is tried again by the next.
Result<SslHandle> newTlsConnection(std::string_view caFile, const TlsPeer& peer, int fd,
                                   bool offerHttp2);
