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

struct RouteTable {
  std::vector<std::pair<std::string, Handler>> routes;

  void add(std::string path, Handler handler) {
    routes.emplace_back(std::move(path), std::move(handler));
  }

  /// The handler registered under exactly this path, or nullptr.
  const Handler* find(std::string_view path) const {
    for (const auto& [routePath, handler] : routes) {
      if (routePath == path) return &handler;
    }
    return nullptr;
  }
};
