// A connected socket to the upstream, plain or with OpenSSL working on it directly: reads and
// writes are tried at once and, when the socket is not ready, the loop waits for readiness. No
// buffer of its own: OpenSSL releases its buffers while the connection is quiet.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "result.h"
#include "tls_context.h"

class UpstreamSocket {
 public:
  /// How a read or write went.
  enum class Progress : std::uint8_t { moved, wantRead, wantWrite, closed, failed };
  struct Outcome {
    Progress progress;
    std::size_t bytes = 0;  // moved
    std::string error;      // failed: our text
  };

  explicit UpstreamSocket(boost::asio::ip::tcp::socket socket);
  ~UpstreamSocket();
  UpstreamSocket(const UpstreamSocket&) = delete;
  UpstreamSocket& operator=(const UpstreamSocket&) = delete;

  boost::asio::ip::tcp::socket& tcp() { return socket_; }

  /// TLS from here on (after a proxy's tunnel, if any): `done` gets the handshake's outcome.
  void startTls(SslHandle ssl, const std::function<void(Result<void>)>& done);
  bool tls() const { return ssl_ != nullptr; }
  /// The protocol the server chose through ALPN: "h2", "http/1.1" or "" (none chosen).
  std::string_view negotiatedProtocol() const;

  Outcome read(char* into, std::size_t size);
  Outcome write(const char* from, std::size_t size);
  /// Whether OpenSSL holds application bytes decrypted and not yet read.
  bool holdsBytes() const;

  /// Calls `ready` once the socket can go on with what `progress` asked for (wantRead or
  /// wantWrite), or has failed; from the loop, never inside this call.
  void await(Progress progress, std::function<void()> ready);
  /// Sends TLS's close_notify (so the session stays resumable) and closes the socket. Waits
  /// still pending run with the socket closed.
  void close();
  bool isOpen() const { return socket_.is_open(); }

 private:
  void handshakeStep(const std::function<void(Result<void>)>& done);
  Outcome tlsOutcome(int result);

  boost::asio::ip::tcp::socket socket_;
  SslHandle ssl_{nullptr, SSL_free};
};
