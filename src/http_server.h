// A plain HTTP/1.1 server on event loops, one per core: it accepts connections, hands each to a
// loop in turn and serves it there (see http_connection.h) through a route table.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "result.h"
#include "route_table.h"

class HttpServer {
 public:
  /// Binds and listens on host:port (IPv4 preferred when the name has several addresses);
  /// port "0" takes a free one.
  static Result<std::unique_ptr<HttpServer>> listen(std::string_view host, std::string_view port,
                                                    std::shared_ptr<const RouteTable> routes);

  std::uint16_t port() const;

  /// Serves until stop() or until the listener fails and the last connection has ended.
  void serve();

  /// Makes serve() return soon; connections still open are dropped with the server.
  void stop();

 private:
  explicit HttpServer(std::shared_ptr<const RouteTable> routes);
  static std::vector<std::unique_ptr<boost::asio::io_context>> makeLoops();
  void accept();

  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::size_t nextLoop_ = 0;
  std::shared_ptr<const RouteTable> routes_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retryTimer_;
};
