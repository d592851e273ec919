#include "fault_relay.h"

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <utility>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// A reset rather than a close: the peer reads ECONNRESET, as from a middlebox that drops it.
void resetConnection(tcp::socket& socket) {
  error_code ec;
  socket.set_option(asio::socket_base::linger(true, 0), ec);
  socket.close(ec);
}

// One direction of a relayed connection: reads as fast as the sender writes, and writes each
// chunk on once it is due, `delay` after it was read.
class Direction : public std::enable_shared_from_this<Direction> {
 public:
  Direction(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to,
            std::chrono::milliseconds delay)
      : from_(std::move(from)), to_(std::move(to)), delay_(delay), due_(from_->get_executor()) {}

  void read() {
    from_->async_read_some(
        asio::buffer(buffer_), [self = shared_from_this()](error_code ec, std::size_t n) {
          if (ec) {
            self->ended_ = true;
          } else {
            self->chunks_.emplace_back(
                Clock::now() + self->delay_,
                std::vector<char>(self->buffer_.begin(),
                                  self->buffer_.begin() + static_cast<std::ptrdiff_t>(n)));
          }
          self->pass();
          if (!ec) self->read();
        });
  }

 private:
  void pass() {
    if (busy_) return;
    if (chunks_.empty()) {
      error_code ignored;
      if (ended_) to_->shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
    busy_ = true;
    if (chunks_.front().first > Clock::now()) {
      due_.expires_at(chunks_.front().first);
      due_.async_wait([self = shared_from_this()](error_code) {
        self->busy_ = false;
        self->pass();
      });
      return;
    }
    asio::async_write(*to_, asio::buffer(chunks_.front().second),
                      [self = shared_from_this()](error_code ec, std::size_t) {
                        self->busy_ = false;
                        if (ec) {  // nothing more of it can be passed on
                          error_code ignored;
                          self->from_->close(ignored);
                          self->to_->close(ignored);
                          return;
                        }
                        self->chunks_.pop_front();
                        self->pass();
                      });
  }

  std::shared_ptr<tcp::socket> from_;
  std::shared_ptr<tcp::socket> to_;
  std::chrono::milliseconds delay_;
  asio::steady_timer due_;
  std::array<char, 64 * 1024> buffer_{};
  std::deque<std::pair<Clock::time_point, std::vector<char>>> chunks_;
  bool ended_ = false;  // the sender said EOF or failed
  bool busy_ = false;   // writing, or waiting for the first chunk to be due
};

void relay(std::shared_ptr<tcp::socket> client, std::uint16_t to, std::chrono::milliseconds delay) {
  auto upstream = std::make_shared<tcp::socket>(client->get_executor());
  tcp::endpoint target{asio::ip::address_v4::loopback(), to};
  upstream->async_connect(target, [client, upstream, delay](error_code ec) {
    if (ec) return resetConnection(*client);
    error_code ignored;
    upstream->set_option(tcp::no_delay(true), ignored);
    client->set_option(tcp::no_delay(true), ignored);
    std::make_shared<Direction>(client, upstream, delay)->read();
    std::make_shared<Direction>(upstream, client, delay)->read();
  });
}

}  // namespace

// The relay's loop runs on its own thread until the relay is destroyed; the loop's handlers may
// point to the state, which outlives them.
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

  void accept() {
    auto client = std::make_shared<tcp::socket>(loop);
    acceptor.async_accept(*client, [this, client](error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      // Out of descriptors, say: that attempt fails, the relay goes on.
      if (!ec) take(client);
      accept();
    });
  }

  void take(const std::shared_ptr<tcp::socket>& client) {
    unsigned long number = ++taken;
    if (resets(number)) {
      ++reset;
      resetConnection(*client);
    } else if (plan.stallFrom > 0 && number >= plan.stallFrom) {
      ++stalled;
      held.push_back(client);
    } else {
      relay(client, upstreamPort, plan.delay);
    }
  }
};

FaultRelay::FaultRelay(std::uint16_t upstreamPort, FaultPlan plan, std::uint16_t port)
    : state_(std::make_shared<State>()) {
  state_->plan = std::move(plan);
  state_->upstreamPort = upstreamPort;
  error_code ec;
  tcp::endpoint endpoint{asio::ip::address_v4::loopback(), port};
  state_->acceptor.open(endpoint.protocol(), ec);
  if (!ec) state_->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) state_->acceptor.bind(endpoint, ec);
  if (!ec) state_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return;
  port_ = state_->acceptor.local_endpoint(ec).port();
  state_->accept();
  thread_ = std::thread([state = state_] { state->loop.run(); });
}

FaultRelay::~FaultRelay() {
  state_->loop.stop();
  if (thread_.joinable()) thread_.join();
}

unsigned long FaultRelay::connections() const { return state_->taken; }
unsigned long FaultRelay::resets() const { return state_->reset; }
unsigned long FaultRelay::stalls() const { return state_->stalled; }
