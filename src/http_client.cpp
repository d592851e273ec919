#include "http_client.h"

#include <fmt/core.h>
#include <malloc.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <utility>

#include "proxy_settings.h"
#include "upstream_address.h"
#include "upstream_connection.h"
#include "upstream_connector.h"

namespace policy = connection_policy;
using Clock = std::chrono::steady_clock;

namespace {

// A sanitizer's allocator stands in for glibc's, which then is never set up: its malloc_trim
// would set it up from two loops at once, which glibc does not guard against (a crash, seen under
// AddressSanitizer), and has nothing to hand back.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define HELLO_MODEL_SANITIZED
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(HELLO_MODEL_SANITIZED)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr std::chrono::seconds kSweepPeriod{1};

bool isValidHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

// Where a request goes, worked out from its address and the environment's proxy settings.
struct Destination {
  UpstreamPool::Host* host = nullptr;  // none when the proxy setting is refused
  std::string target;
  Error proxyFault;
};

Result<Destination> destinationOf(const HttpRequest& request) {
  auto address = parseUpstreamAddress(request.url);
  if (!address) return tl::unexpected(address.error());
  const auto& proxy = cachedProxyFor(*address);
  if (!proxy) return Destination{.proxyFault = proxy.error()};
  Origin origin{.address = *address,
                .proxy = *proxy,
                .caFile = request.caFile,
                .authority = address->authority()};
  std::string path = origin.address.path.empty() ? "/" : origin.address.path;
  Destination destination;
  destination.target = origin.absoluteForm()
                           ? fmt::format("http://{}{}", origin.authority, path)
                           : path;
  origin.address.path.clear();
  destination.host = &UpstreamPool::instance().host(origin);
  return destination;
}

// Settings come from the environment, which stays as it is while the service runs: each thread
// works a destination out once, not at every call. A fault is not kept, so the next call says so
// again.
Result<Destination> destinationOnce(const HttpRequest& request) {
  thread_local std::string lastUrl;
  thread_local std::string lastCaFile;
  thread_local Destination last;
  if (last.host && request.url == lastUrl && request.caFile == lastCaFile) return last;
  auto found = destinationOf(request);
  if (found && found->host) {
    lastUrl = request.url;
    lastCaFile = request.caFile;
    last = *found;
  }
  return found;
}

}  // namespace

HttpClient::HttpClient(boost::asio::any_io_executor loop)
    : loop_(std::move(loop)), sweepTimer_(loop_), quietSince_(Clock::now()) {
  UpstreamPool::instance().loopStarted(*this);
}

HttpClient::~HttpClient() {
  destroying_ = true;
  UpstreamPool::instance().loopGone(*this);
  connections_.clear();
}

Result<void> HttpClient::post(HttpRequest request, HttpCallback done) {
  for (const auto& [name, value] : request.headers) {
    if (!isValidHeaderValue(value)) {
      return fail(fmt::format("invalid header field value for \"{}\"", name));
    }
  }
  auto destination = destinationOnce(request);
  if (!destination) return tl::unexpected(destination.error());
  if (!destination->host) {
    // A proxy setting we do not speak fails the call as a send would, before anything is sent.
    boost::asio::post(loop_, [done = std::move(done), fault = destination->proxyFault] {
      done(tl::unexpected(fault));
    });
    return {};
  }
  auto call = std::make_shared<UpstreamCall>();
  call->request = std::move(request);
  call->target = destination->target;
  call->done = std::move(done);
  call->home = loop_;
  call->started = Clock::now();
  UpstreamPool::instance().callStarted();
  submit(*destination->host, std::move(call));
  return {};
}

void HttpClient::submit(UpstreamPool::Host& host, CallHandle call) {
  std::vector<Opening> openings;
  auto placed = UpstreamPool::instance().place(host, *this, call, openings);
  if (placed) {
    if (placed->loop == this) {
      carryHere(host, placed->id, std::move(call));
    } else {
      placed->loop->carryOn(host, placed->id, std::move(call));
    }
  } else {
    armWaitLimit(host, call);
  }
  handle(host, PoolWork{.openings = std::move(openings)});
}

void HttpClient::carryHere(UpstreamPool::Host& host, std::uint64_t connection, CallHandle call) {
  auto found = connections_.find(connection);
  // Closed since the pool placed the call there: it looks for room again.
  if (found == connections_.end()) return submit(host, std::move(call));
  found->second->carry(std::move(call));
}

void HttpClient::carryOn(UpstreamPool::Host& host, std::uint64_t connection, CallHandle call) {
  boost::asio::post(loop_, [this, &host, connection, call = std::move(call)]() mutable {
    carryHere(host, connection, std::move(call));
  });
}

void HttpClient::open(UpstreamPool::Host& host, std::size_t countedRoom) {
  boost::asio::post(loop_, [this, &host, countedRoom] { openHere(host, countedRoom); });
}

void HttpClient::openHere(UpstreamPool::Host& host, std::size_t countedRoom) {
  std::uint64_t id = UpstreamPool::instance().newConnectionId();
  auto connection = std::make_unique<UpstreamConnection>(*this, host, id, countedRoom);
  UpstreamConnection& started = *connection;
  connections_.emplace(id, std::move(connection));
  started.start();
}

void HttpClient::handle(UpstreamPool::Host& host, const PoolWork& work) {
  if (destroying_) return;
  for (const Opening& opening : work.openings) {
    if (opening.loop == this) {
      openHere(host, opening.countedRoom);
    } else {
      opening.loop->open(host, opening.countedRoom);
    }
  }
}

void HttpClient::connectionEnded(std::uint64_t connection) {
  if (destroying_) return;
  // Not now: the connection is still inside its own callbacks.
  boost::asio::post(loop_, [this, connection] { connections_.erase(connection); });
}

void HttpClient::armWaitLimit(UpstreamPool::Host& host, const CallHandle& call) {
  // On the call's own loop, which owns its timer.
  boost::asio::post(call->home, [weak = std::weak_ptr<UpstreamCall>(call), &host] {
    CallHandle waiting = weak.lock();
    if (!waiting) return;
    // A call that waits again once its limit has run (sent again after a refusal, say) gets a
    // limit of its own for this wait.
    const bool first = !waiting->setUpLimit;
    if (first) waiting->setUpLimit.emplace(waiting->home);
    if (!first && waiting->setUpLimit->expiry() > Clock::now()) return;  // still running
    waiting->setUpLimit->expires_at(first ? waiting->started + kSetUpLimit
                                          : Clock::now() + kSetUpLimit);
    waiting->setUpLimit->async_wait([weak, &host](const boost::system::error_code& ec) {
      CallHandle waited = weak.lock();
      if (ec || !waited || !UpstreamPool::instance().giveUpWaiting(host, waited)) return;
      auto took =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - waited->started);
      answerCall(waited,
                 fail(fmt::format("setting up the connection timed out after {} ms", took.count())));
    });
  });
}

void HttpClient::idleConnection() {
  if (sweeping_) return;
  sweeping_ = true;
  sweepTimer_.expires_after(kSweepPeriod);
  sweepTimer_.async_wait([this](const boost::system::error_code& ec) {
    sweeping_ = false;
    if (!ec) sweep();
  });
}

void HttpClient::sweep() {
  auto& pool = UpstreamPool::instance();
  const auto now = Clock::now();
  std::vector<UpstreamConnection*> closing;
  bool anyIdle = false;
  for (auto& [id, connection] : connections_) {
    if (!connection->idle()) continue;
    if (policy::closesIdle(now - connection->idleSince(),
                           pool.mostRecentlyUsed(connection->host(), id))) {
      closing.push_back(connection.get());
    } else {
      anyIdle = true;
    }
  }
  for (UpstreamConnection* connection : closing) connection->close("");
  // What a burst left lies scattered over the heap: once it is over and quiet, and its spare
  // connections have gone, freed pages go back to the system.
  if (pool.inFlight() > 0) quietSince_ = now;
  if ((!closing.empty() || !anyIdle) && pool.handsMemoryBack(now - quietSince_) && !kSanitized) {
    malloc_trim(0);
  }
  if (anyIdle || pool.burstPending()) idleConnection();
}
