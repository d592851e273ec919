#include "loop_http_client.h"

#include <boost/asio/execution_context.hpp>
#include <memory>

namespace {

// Each loop's client is a service of the loop's execution context: it lives as long as the loop
// and goes with it, transfers still in flight included.
class LoopClient : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;  // how Asio finds the service

  explicit LoopClient(boost::asio::execution_context& context) : service(context) {}

  HttpClient& clientOn(const boost::asio::any_io_executor& loop) {
    if (!client_) client_ = std::make_unique<HttpClient>(loop);
    return *client_;
  }

 private:
  void shutdown() override { client_.reset(); }

  std::unique_ptr<HttpClient> client_;
};

}  // namespace

HttpClient& loopHttpClient(const boost::asio::any_io_executor& loop) {
  auto& context = boost::asio::query(loop, boost::asio::execution::context);
  return boost::asio::use_service<LoopClient>(context).clientOn(loop);
}
