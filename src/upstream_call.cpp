#include "upstream_call.h"

#include <boost/asio/post.hpp>
#include <utility>

#include "upstream_pool.h"

void answerCall(const CallHandle& call, Result<HttpResponse> outcome) {
  // The call's request and its callback's captures go now, not when the last holder lets go.
  HttpCallback done = std::move(call->done);
  std::string().swap(call->request.body);
  if (!done) return;
  UpstreamPool::instance().callEnded();
  boost::asio::post(call->home, [done = std::move(done), outcome = std::move(outcome)]() mutable {
    done(std::move(outcome));
  });
}
