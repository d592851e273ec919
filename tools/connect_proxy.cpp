#include "connect_proxy.h"

#include <fmt/core.h>
#include <sys/socket.h>

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <mutex>
#include <set>
#include <sstream>

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

struct ConnectProxy::State {
  net::io_context io;
  tcp::acceptor acceptor{io};
  bool stopping = false;
  int liveConnections = 0;
  std::set<int> openSockets;  // shut down on destruction, so blocked threads wake
  std::vector<std::string> lines;
  std::vector<std::string> heads;
  mutable std::mutex mutex;
  std::condition_variable idle;

  // Counts an accepted connection in; false once the proxy is being destroyed.
  bool admit(tcp::socket& socket, const error_code& ec) {
    // The destructor sets the flag under this same lock, so a socket is either registered before
    // the shutdown sweep or turned away here. A failed accept is not counted, yet returns true so
    // the loop goes on.
    std::lock_guard lock(mutex);
    if (stopping) return false;
    if (!ec) {
      ++liveConnections;
      openSockets.insert(socket.native_handle());
    }
    return true;
  }

  void release(int fd) {
    std::lock_guard lock(mutex);
    openSockets.erase(fd);
    if (--liveConnections == 0) idle.notify_all();
  }

  // For upstream sockets, which are not counted: they live inside serve() of a client connection
  // that is.
  void track(tcp::socket& socket, bool add) {
    std::lock_guard lock(mutex);
    if (add) {
      openSockets.insert(socket.native_handle());
    } else {
      openSockets.erase(socket.native_handle());
    }
  }

  // Copies bytes one way until either side stops, then ends both directions.
  static void pump(tcp::socket& from, tcp::socket& to) {
    char chunk[16 * 1024];
    error_code ec;
    for (;;) {
      std::size_t size = from.read_some(net::buffer(chunk), ec);
      // The first ec is the read's result and the last is the write's, so nothing is written after
      // a failed read.
      if (ec || net::write(to, net::buffer(chunk, size), ec) != size || ec) break;
    }
    // Shutting both sockets wakes the opposite pump from its blocking read; without this the join
    // in serve() could hang.
    from.shutdown(tcp::socket::shutdown_both, ec);
    to.shutdown(tcp::socket::shutdown_both, ec);
  }

  void serve(tcp::socket client) {
    net::streambuf head;
    error_code ec;
    std::size_t headSize = net::read_until(client, head, "\r\n\r\n", ec);
    if (ec) return;
    std::string text{net::buffers_begin(head.data()),
                     net::buffers_begin(head.data()) + static_cast<std::ptrdiff_t>(headSize)};
    head.consume(headSize);
    std::string line = text.substr(0, text.find("\r\n"));
    {
      std::lock_guard lock(mutex);
      lines.push_back(line);
      heads.push_back(text);
    }
    std::string method, target;
    std::istringstream(line) >> method >> target;
    std::size_t colon = target.rfind(':');
    tcp::socket upstream{io};
    if (method == "CONNECT" && colon != std::string::npos) {
      tcp::resolver resolver{io};
      auto endpoints = resolver.resolve(target.substr(0, colon), target.substr(colon + 1), ec);
      if (!ec) net::connect(upstream, endpoints, ec);
    } else {
      ec = net::error::operation_not_supported;
    }
    std::string_view reply = ec ? "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"
                                : "HTTP/1.1 200 Connection established\r\n\r\n";
    net::write(client, net::buffer(reply), ec);
    if (ec || !upstream.is_open()) return;
    // Bytes the client sent after the request head belong to the tunnel.
    net::write(upstream, head.data(), ec);
    track(upstream, true);
    std::thread back([&] { pump(upstream, client); });
    pump(client, upstream);
    back.join();
    track(upstream, false);
  }
};

ConnectProxy::ConnectProxy() : state_(std::make_shared<State>()) {
  // Port 0 lets the system choose a free port, which url() reads back.
  tcp::endpoint endpoint{net::ip::address_v4::loopback(), 0};
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  acceptLoop_ = std::thread([state = state_] {
    for (;;) {
      error_code ec;
      tcp::socket socket = state->acceptor.accept(ec);
      if (!state->admit(socket, ec)) return;
      if (ec) continue;
      std::thread([state, socket = std::move(socket)]() mutable {
        // Noted before the move, after which the socket no longer holds its descriptor.
        int fd = socket.native_handle();
        state->serve(std::move(socket));
        state->release(fd);
      }).detach();
    }
  });
}

ConnectProxy::~ConnectProxy() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  ::shutdown(state_->acceptor.native_handle(), SHUT_RDWR);
  // Once the loop has ended no connection can be added, so the sweep below sees a settled set.
  acceptLoop_.join();
  std::unique_lock lock(state_->mutex);
  for (int fd : state_->openSockets) ::shutdown(fd, SHUT_RDWR);
  // Waiting gives up the mutex, which release() needs to count a connection out.
  state_->idle.wait(lock, [this] { return state_->liveConnections == 0; });
  lock.unlock();
  // A connection thread lets go of the state just after it has counted itself out: the state
  // goes here, not on a detached thread while the process exits.
  while (state_.use_count() > 1) std::this_thread::yield();
}

std::string ConnectProxy::url() const {
  return fmt::format("http://127.0.0.1:{}", state_->acceptor.local_endpoint().port());
}

std::vector<std::string> ConnectProxy::requestHeads() const {
  std::lock_guard lock(state_->mutex);
  return state_->heads;
}

std::vector<std::string> ConnectProxy::requestLines() const {
  std::lock_guard lock(state_->mutex);
  return state_->lines;
}
