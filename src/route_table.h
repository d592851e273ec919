// The table that maps a request path to its handler; filled before serving, only read after.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using Request = boost::beast::http::request_header<>;
using Reply = boost::beast::http::response<boost::beast::http::string_body>;
using Handler = std::function<void(Reply&, const Request&)>;

/// Whether a handler may wait (on the network, say): such a handler runs on a thread of its own
/// so that it never holds up other connections.
enum class Waits { no, yes };

struct Route {
  std::string path;
  Handler handler;
  Waits waits = Waits::no;
};

struct RouteTable {
  std::vector<Route> routes;

  void add(std::string path, Handler handler, Waits waits = Waits::no) {
    routes.push_back({std::move(path), std::move(handler), waits});
  }

  /// The route registered under exactly this path, or nullptr.
  const Route* find(std::string_view path) const {
    for (const auto& route : routes) {
      if (route.path == path) return &route;
    }
    return nullptr;
  }
};
