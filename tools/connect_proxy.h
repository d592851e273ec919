// A small forward proxy on loopback for tests: it answers CONNECT by opening a tunnel to the
// named host (resolved as the system resolves it) and records each request line it was sent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class ConnectProxy {
 public:
  /// Listens on 127.0.0.1 at a free port.
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  /// "http://127.0.0.1:PORT": what https_proxy should hold.
  std::string url() const;

  /// The request lines received so far, e.g. "CONNECT api.example:443 HTTP/1.1".
  std::vector<std::string> requestLines() const;
  /// The whole header of each request, from its request line to the blank line.
  std::vector<std::string> requestHeads() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread acceptLoop_;
};
