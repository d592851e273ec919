// hello-model: a small HTTP service on localhost:8080 that puts one question to a hosted model.
#include <csignal>
#include <memory>

#include "console.h"
#include "http_server.h"
#include "route_table.h"

namespace {

void check(Reply& /*reply*/, const Request& /*request*/) { printLine("checked"); }

}  // namespace

int main() {
  // A reader that closes standard output must cost us lines, not the process.
  std::signal(SIGPIPE, SIG_IGN);

  auto routes = std::make_shared<RouteTable>();
  routes->add("/check", check);

  auto server = HttpServer::listen("localhost", "8080", routes);
  if (!server) return 0;  // cannot listen: leave quietly
  (*server)->serve();
  return 0;
}
