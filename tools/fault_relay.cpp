#include "fault_relay.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <utility>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// A reset rather than a close: the peer reads ECONNRESET, as from a middlebox that drops it.
void resetConnection(tcp::socket& socket) {
  boost::system::error_code ec;
  socket.set_option(asio::socket_base::linger(true, 0), ec);
  socket.close(ec);
}

// Bytes read from one side, each chunk due on the other side `delay` after it was read.
struct Pipe {
  explicit Pipe(const asio::any_io_executor& loop) : wake(loop) {}
  std::deque<std::pair<Clock::time_point, std::vector<char>>> chunks;
  bool ended = false;  // the reading side said EOF or failed
  asio::steady_timer wake;
};

asio::awaitable<void> readInto(tcp::socket& from, Pipe& pipe, std::chrono::milliseconds delay) {
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    auto [ec, n] =
        co_await from.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    pipe.chunks.emplace_back(
        Clock::now() + delay,
        std::vector<char>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)));
    pipe.wake.cancel();
  }
  pipe.ended = true;
  pipe.wake.cancel();
}

asio::awaitable<void> writeFrom(Pipe& pipe, tcp::socket& to, tcp::socket& from) {
  for (;;) {
    if (pipe.chunks.empty()) {
      if (pipe.ended) break;
      pipe.wake.expires_at(Clock::time_point::max());
      co_await pipe.wake.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    if (pipe.chunks.front().first > Clock::now()) {
      pipe.wake.expires_at(pipe.chunks.front().first);
      co_await pipe.wake.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    std::vector<char> chunk = std::move(pipe.chunks.front().second);
    pipe.chunks.pop_front();
    auto [ec, n] =
        co_await asio::async_write(to, asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      boost::system::error_code ignored;
      from.close(ignored);  // nothing more of it can be passed on
      to.close(ignored);
      co_return;
    }
  }
  boost::system::error_code ignored;
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

// One direction: reads as fast as the sender writes, writes each chunk once it is due.
asio::awaitable<void> pass(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to,
                           std::chrono::milliseconds delay) {
  auto pipe = std::make_shared<Pipe>(from->get_executor());
  asio::co_spawn(from->get_executor(), readInto(*from, *pipe, delay), asio::detached);
  co_await writeFrom(*pipe, *to, *from);
  (void)from;  // both sockets live as long as this direction
}

asio::awaitable<void> relay(std::shared_ptr<tcp::socket> client, unsigned short to,
                            std::chrono::milliseconds delay) {
  auto upstream = std::make_shared<tcp::socket>(client->get_executor());
  auto [ec] = co_await upstream->async_connect({asio::ip::address_v4::loopback(), to},
                                               asio::as_tuple(asio::use_awaitable));
  if (ec) {
    resetConnection(*client);
    co_return;
  }
  boost::system::error_code ignored;
  upstream->set_option(tcp::no_delay(true), ignored);
  client->set_option(tcp::no_delay(true), ignored);
  asio::co_spawn(client->get_executor(), pass(client, upstream, delay), asio::detached);
  asio::co_spawn(client->get_executor(), pass(upstream, client, delay), asio::detached);
}

}  // namespace

struct FaultRelay::State {
  asio::io_context loop;
  tcp::acceptor acceptor{loop};
  FaultPlan plan;
  std::uint16_t upstreamPort = 0;
  std::atomic<unsigned long> taken{0};
  std::atomic<unsigned long> reset{0};
  std::atomic<unsigned long> stalled{0};
  std::vector<std::shared_ptr<tcp::socket>> held;  // the stalled ones, open until the end

  bool resets(unsigned long number) const {
    return plan.reset.contains(number) || (plan.resetEvery > 0 && number % plan.resetEvery == 0);
  }
};

namespace {

asio::awaitable<void> acceptLoop(std::shared_ptr<FaultRelay::State> state) {
  for (;;) {
    auto client = std::make_shared<tcp::socket>(state->loop);
    auto [ec] = co_await state->acceptor.async_accept(*client, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !state->acceptor.is_open()) co_return;
    if (ec) continue;  // out of descriptors, say: that attempt fails, the relay goes on
    unsigned long number = ++state->taken;
    if (state->resets(number)) {
      ++state->reset;
      resetConnection(*client);
    } else if (state->plan.stallFrom > 0 && number >= state->plan.stallFrom) {
      ++state->stalled;
      state->held.push_back(std::move(client));
    } else {
      asio::co_spawn(state->loop, relay(std::move(client), state->upstreamPort, state->plan.delay),
                     asio::detached);
    }
  }
}

}  // namespace

FaultRelay::FaultRelay(std::uint16_t upstreamPort, FaultPlan plan, std::uint16_t port)
    : state_(std::make_shared<State>()) {
  state_->plan = std::move(plan);
  state_->upstreamPort = upstreamPort;
  boost::system::error_code ec;
  tcp::endpoint endpoint{asio::ip::address_v4::loopback(), port};
  state_->acceptor.open(endpoint.protocol(), ec);
  if (!ec) state_->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) state_->acceptor.bind(endpoint, ec);
  if (!ec) state_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return;
  port_ = state_->acceptor.local_endpoint(ec).port();
  asio::co_spawn(state_->loop, acceptLoop(state_), asio::detached);
  thread_ = std::thread([state = state_] { state->loop.run(); });
}

FaultRelay::~FaultRelay() {
  state_->loop.stop();
  if (thread_.joinable()) thread_.join();
}

unsigned long FaultRelay::connections() const { return state_->taken; }
unsigned long FaultRelay::resets() const { return state_->reset; }
unsigned long FaultRelay::stalls() const { return state_->stalled; }
