/*
 * Speaks HTTP/1.1 over one blocking socket: request text goes out exactly as given, and replies
 * come back through Beast's parser. The connection keeps its buffer between reads, so bytes that
 * arrive behind one response are there for the next read, and the end-of-stream check looks at
 * them first. readUntilClosed works on a bare descriptor and sees none of that buffer.
 */
#include "http_test_client.h"

#include <poll.h>
#include <sys/socket.h>

#include <fmt/core.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

namespace net = boost::asio;
namespace http = boost::beast::http;

TestConnection::TestConnection(std::uint16_t port, std::string_view host) {
  socket_.connect({net::ip::make_address(host), port});
}

void TestConnection::send(std::string_view raw) { net::write(socket_, net::buffer(raw)); }

TestResponse TestConnection::read(bool toHead) {
  http::response_parser<http::string_body> parser;
  // Set before parsing: a HEAD reply may announce a length with no body behind it, and the read
  // would wait for those bytes.
  parser.skip(toHead);
  parser.body_limit(boost::none);
  http::read(socket_, buffer_, parser);
  return parser.release();
}

bool TestConnection::closedByServer() {
  if (buffer_.size() > 0) return false;
  char byte;
  boost::system::error_code ec;
  socket_.read_some(net::buffer(&byte, 1), ec);
  return ec == net::error::eof || ec == net::error::connection_reset;
}

void TestConnection::close() {
  boost::system::error_code ec;
  socket_.close(ec);
}

std::string requestText(std::string_view method, std::string_view target,
                        std::string_view extraHeaders) {
  // Each extra header must bring its own \r\n, since the last \r\n here only forms the blank line.
  return fmt::format("{} {} HTTP/1.1\r\nHost: localhost\r\n{}\r\n", method, target, extraHeaders);
}

std::string repeated(std::string_view text, std::size_t times) {
  std::string all;
  all.reserve(text.size() * times);
  for (std::size_t i = 0; i < times; ++i) all += text;
  return all;
}

TestResponse fetch(std::uint16_t port, std::string_view method, std::string_view target) {
  TestConnection connection{port};
  connection.send(requestText(method, target));
  return connection.read(method == "HEAD");
}

std::optional<std::string> readUntilClosed(int socket, std::chrono::milliseconds patience) {
  auto deadline = std::chrono::steady_clock::now() + patience;
  std::string received;
  char chunk[4096];
  for (;;) {
    // Recomputed every round, so a peer that trickles bytes cannot stretch the total wait past
    // `patience`.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd readable{.fd = socket, .events = POLLIN, .revents = 0};
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
      return std::nullopt;
    }
    ssize_t got = ::recv(socket, chunk, sizeof chunk, 0);
    if (got < 0) return std::nullopt;
    if (got == 0) return received;
    received.append(chunk, static_cast<std::size_t>(got));
  }
}
