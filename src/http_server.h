// A plain HTTP/1.1 server: a blocking accept loop that serves each connection on its own thread
// and answers each request through a route table.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <string_view>

#include "result.h"
#include "route_table.h"

class HttpServer {
 public:
  /// Binds and listens on host:port (IPv4 preferred when the name has several addresses);
  /// port "0" takes a free one.
  static Result<std::unique_ptr<HttpServer>> listen(std::string_view host, std::string_view port,
                                                    std::shared_ptr<const RouteTable> routes);

  std::uint16_t port() const;

  /// Accepts connections until stop() or until the listener fails.
  void serve();

  /// Makes serve() return; connections already accepted go on to their end.
  void stop();

 private:
  explicit HttpServer(std::shared_ptr<const RouteTable> routes);

  // Connection threads may outlive the server object, so what they use is shared with them.
  std::shared_ptr<boost::asio::io_context> io_;
  std::shared_ptr<const RouteTable> routes_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
};
