// hello-model: a small HTTP service on localhost:8080 that puts one question to a hosted model.
#include <csignal>
#include <memory>

#include "console.h"
#include "http_server.h"
#include "model_client.h"
#include "route_table.h"

namespace {

constexpr std::string_view kQuestion = "What is the capital of France?";

// Answers once its line is out, so a reader that has stopped reading holds up this call only.
void check(const Request& /*request*/, const boost::asio::any_io_executor& loop,
           std::function<void()> done) {
  printLine(loop, "checked", std::move(done));
}

// Answers once the model has, while the loop goes on serving others.
void sayHello(const Request& /*request*/, const boost::asio::any_io_executor& loop,
              std::function<void()> done) {
  auto client = makeModelClient();
  if (!client) fatal(client.error().text);

  static const PromptMessage question{.role = "human", .parts = {TextPart{std::string(kQuestion)}}};
  generate(*client, loopHttpClient(loop), {&question, 1}, {},
           [loop, done = std::move(done)](Result<ModelReply> reply) mutable {
             printLine(loop, reply ? genericForm(*reply) : reply.error().text, std::move(done));
           });
}

}  // namespace

int main() {
  openMissingStandardStreams();
  // A reader that closes standard output must cost us lines, not the process.
  std::signal(SIGPIPE, SIG_IGN);

  auto routes = std::make_shared<RouteTable>();
  routes->add("/check", check);
  routes->add("/say_hello", sayHello);

  auto server = HttpServer::listen("localhost", "8080", routes);
  if (!server) return 0;  // cannot listen: leave quietly
  (*server)->serve();
  return 0;
}
