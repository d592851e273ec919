// A blocking HTTP client for tests: raw bytes out, parsed responses in.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

using TestResponse = boost::beast::http::response<boost::beast::http::string_body>;

class TestConnection {
 public:
  explicit TestConnection(std::uint16_t port, std::string_view host = "127.0.0.1");

  void send(std::string_view raw);
  /// Reads one response; a reply to HEAD has no body whatever its Content-Length says.
  TestResponse read(bool toHead = false);
  /// True when the server has closed the connection (a read finds the end of the stream).
  bool closedByServer();
  void close();
  int nativeHandle() { return socket_.native_handle(); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_{io_};
  boost::beast::flat_buffer buffer_;
};

/// Everything a socket receives until the server closes it, or nothing if it has not closed it
/// within `patience` (or reset it).
std::optional<std::string> readUntilClosed(int socket, std::chrono::milliseconds patience);

/// A request line, Host header and blank line, for `method target` on HTTP/1.1.
std::string requestText(std::string_view method, std::string_view target,
                        std::string_view extraHeaders = "");

/// `text`, `times` times over.
std::string repeated(std::string_view text, std::size_t times);

/// One request on a fresh connection.
TestResponse fetch(std::uint16_t port, std::string_view method, std::string_view target);
