// A socket of libcurl's, watched by the client's loop: the per-socket context of libcurl's
// event-loop examples, which libcurl hands back with each of its socket callbacks. libcurl owns
// the descriptor and closes it; a watch only waits on it.
#pragma once

#include <curl/curl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>

class SocketWatch : public std::enable_shared_from_this<SocketWatch> {
 public:
  enum class Event : std::uint8_t { readable, writable, broken };
  /// Runs on the loop when the socket is ready as asked, or when the loop lost track of it.
  using Ready = void (*)(void* client, SocketWatch& watch, Event event);

  /// Watches `fd` on `loop`; nullptr when the loop cannot take it.
  static std::shared_ptr<SocketWatch> start(const boost::asio::any_io_executor& loop,
                                            curl_socket_t fd, bool openedHere, Ready ready,
                                            void* client);
  SocketWatch(const boost::asio::any_io_executor& loop, bool openedHere, Ready ready,
              void* client);
  ~SocketWatch();
  SocketWatch(const SocketWatch&) = delete;
  SocketWatch& operator=(const SocketWatch&) = delete;

  /// What libcurl wants of the socket now: CURL_POLL_IN, _OUT, _INOUT or _NONE.
  void want(int what);
  /// Stops watching. Waits still pending end, and call nothing.
  void stop();

  curl_socket_t fd() const { return fd_; }
  bool watching() const { return descriptor_.is_open(); }
  /// Opened by the client for libcurl, so that its close is seen too: its watch may then outlive
  /// libcurl's interest and stay registered while the connection idles in the pool, which saves
  /// two epoll_ctl calls a call.
  bool openedHere() const { return openedHere_; }

  CURL* easy = nullptr;      // the transfer libcurl last named for it, until it let the socket go

 private:
  void await(bool toRead);
  void fired(bool toRead);
  void watchAfresh();

  boost::asio::posix::stream_descriptor descriptor_;
  curl_socket_t fd_ = CURL_SOCKET_BAD;
  int wanted_ = CURL_POLL_NONE;
  bool reading_ = false;
  bool writing_ = false;
  bool openedHere_;
  Ready ready_;
  void* client_;
};
