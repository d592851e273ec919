// The table that maps a request path to its handler; filled before serving, only read after.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/http/message.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using Request = boost::beast::http::request_header<>;
/// Every handler has this shape: it runs on the loop that read the request, is given that loop,
/// and calls `done` there, once, when the caller may have its empty 200; at once or later, never
/// holding up the loop meanwhile.
using Handler = std::function<void(const Request&, const boost::asio::any_io_executor& loop,
                                   std::function<void()> done)>;

struct Route {
  std::string path;
  Handler handler;
};

struct RouteTable {
  std::vector<Route> routes;

  void add(std::string path, Handler handler) {
    routes.push_back({std::move(path), std::move(handler)});
  }

  /// The route registered under exactly this path, or nullptr.
  const Route* find(std::string_view path) const {
    for (const auto& route : routes) {
      if (route.path == path) return &route;
    }
    return nullptr;
  }
};
