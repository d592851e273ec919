#include "upstream_call.h"

#include <boost/asio/post.hpp>
#include <utility>

#include "upstream_pool.h"

namespace {

// The callback, taken once; the call's request and its callback's captures go now, not when its
// last holder lets go.
HttpCallback takeCallback(const CallHandle& call) {
  HttpCallback done = std::move(call->done);
  std::string().swap(call->request.body);
  if (done) UpstreamPool::instance().callEnded();
  return done;
}

}  // namespace

void answerCall(const CallHandle& call, Result<HttpResponse> outcome) {
  HttpCallback done = takeCallback(call);
  if (!done) return;
  boost::asio::post(call->home, [done = std::move(done), outcome = std::move(outcome)]() mutable {
    done(std::move(outcome));
  });
}

void answerCallFrom(const boost::asio::any_io_executor& here, const CallHandle& call,
                    Result<HttpResponse> outcome) {
  if (call->home != here) return answerCall(call, std::move(outcome));
  // On its own loop: no turn of the loop between the answer and its line.
  if (HttpCallback done = takeCallback(call)) done(std::move(outcome));
}
