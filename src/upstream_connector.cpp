/*
 * Opens a connection to an upstream and hands over a socket ready for requests, or one error.
 * Control runs from start() through name resolution or a literal address to staggered TCP
 * attempts; the first to connect goes on to a CONNECT exchange when a proxy carries TLS, then to
 * the TLS handshake if the origin uses it. A single time limit spans all of this. Success,
 * failure, timeout and cancellation all meet in finish(), which acts once and stops whatever is
 * still pending. Pending callbacks hold a shared pointer to the operation, so it outlives a caller
 * that drops its own.
 */
#include "upstream_connector.h"

#include <fmt/core.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <vector>

#include "upstream_errors.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The operation's state lives in one object shared by its callbacks; each step checks that the
// set-up is still going (finished_) before it acts.
class SetUp : public std::enable_shared_from_this<SetUp> {
 public:
  SetUp(asio::any_io_executor loop, Origin origin, ConnectCallback done)
      : loop_(std::move(loop)),
        origin_(std::move(origin)),
        done_(std::move(done)),
        resolver_(loop_),
        limit_(loop_),
        stagger_(loop_),
        started_(Clock::now()) {}

  void start();
  // Ends without an outcome, so the callback is never run: the owner being destroyed may be what
  // it points to.
  void cancel() { finish(std::nullopt); }

 private:
  // One TCP connect under way or over. Once ended is true, its handler, which still runs after the
  // socket is closed, does nothing.
  struct Attempt {
    tcp::socket socket;
    bool ended = false;
  };

  void resolved(const boost::system::error_code& ec, const tcp::resolver::results_type& results);
  void tryNext();
  void attemptEnded(std::size_t index, const boost::system::error_code& ec);
  void connected(tcp::socket socket);
  void sendConnect();
  void writeConnect();
  void readConnectAnswer();
  void startTls();
  void finish(std::optional<Result<std::unique_ptr<UpstreamSocket>>> outcome);
  void failWith(std::string text) { finish(fail(std::move(text))); }

  // The host and port TCP goes to: the proxy's, or the upstream's own.
  const std::string& tcpHost() const {
    return origin_.proxy ? origin_.proxy->host : origin_.address.host;
  }
  std::uint16_t tcpPort() const {
    return origin_.proxy ? origin_.proxy->port : origin_.address.port;
  }

  // Declared ahead of the resolver and the timers, which are built from it: members are
  // initialised in declaration order.
  asio::any_io_executor loop_;
  Origin origin_;
  ConnectCallback done_;
  tcp::resolver resolver_;
  asio::steady_timer limit_;
  asio::steady_timer stagger_;
  Clock::time_point started_;
  std::vector<tcp::endpoint> addresses_;
  std::size_t nextAddress_ = 0;
  // Held by pointer so that an Attempt stays in place, with its connect pending, while the vector
  // grows.
  std::vector<std::unique_ptr<Attempt>> attempts_;
  std::string lastError_;
  // Null until a TCP attempt wins, and null again once the socket is handed over; finish() closes
  // whatever is still here.
  std::unique_ptr<UpstreamSocket> socket_;
  std::string proxyBytes_;  // the CONNECT request going out, then the answer coming in
  std::size_t proxySent_ = 0;
  bool finished_ = false;
};

namespace {

// RFC 8305 §4: the families take turns, starting with the one the resolver put first.
std::vector<tcp::endpoint> interleaveFamilies(const tcp::resolver::results_type& results) {
  std::vector<tcp::endpoint> first, second;
  bool firstIsV6 = !results.empty() && results.begin()->endpoint().address().is_v6();
  for (const auto& entry : results) {
    (entry.endpoint().address().is_v6() == firstIsV6 ? first : second).push_back(entry.endpoint());
  }
  std::vector<tcp::endpoint> ordered;
  // Once one family runs out, the other fills the rest: v6 A, v6 B, v6 C, v4 D come out as A, D,
  // B, C.
  for (std::size_t i = 0; i < first.size() || i < second.size(); ++i) {
    if (i < first.size()) ordered.push_back(first[i]);
    if (i < second.size()) ordered.push_back(second[i]);
  }
  return ordered;
}

void tuneSocket(tcp::socket& socket) {
  int fd = socket.native_handle();
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // Answers may take minutes: probes notice a peer that vanished meanwhile.
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  // In seconds, used both for the silence before the first probe and for the gap between probes.
  int idle = 60;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
}

}  // namespace

// Must be called on an object already owned by a shared_ptr, or shared_from_this() throws.
void SetUp::start() {
  auto self = shared_from_this();
  // Armed once and not renewed by later steps, so slow resolution leaves less time for the connect
  // and the handshake.
  limit_.expires_after(kSetUpLimit);
  limit_.async_wait([self](const boost::system::error_code& ec) {
    if (ec || self->finished_) return;
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - self->started_);
    self->failWith(fmt::format("setting up the connection timed out after {} ms", took.count()));
  });
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(tcpHost(), ec);
  if (!ec) {
    addresses_.emplace_back(literal, tcpPort());
    // Posted rather than called, so that the callback can't run before setUpConnection() has
    // returned. The connection's callback resets its handle to this set-up, and an early run would
    // have that reset undone by the assignment that follows.
    asio::post(loop_, [self] { self->tryNext(); });
    return;
  }
  resolver_.async_resolve(tcpHost(), std::to_string(tcpPort()), tcp::resolver::numeric_service,
                          [self](const boost::system::error_code& error,
                                 const tcp::resolver::results_type& results) {
                            self->resolved(error, results);
                          });
}

void SetUp::resolved(const boost::system::error_code& ec,
                     const tcp::resolver::results_type& results) {
  if (finished_) return;
  if (ec || results.empty()) {
    return failWith(fmt::format("cannot resolve the host {}", tcpHost()));
  }
  addresses_ = interleaveFamilies(results);
  tryNext();
}

// Starts one attempt and, while addresses remain, a timer for the next; earlier attempts keep
// running beside it. Does nothing once the addresses are used up.
void SetUp::tryNext() {
  if (finished_ || nextAddress_ == addresses_.size()) return;
  const std::size_t index = attempts_.size();
  const tcp::endpoint& address = addresses_[nextAddress_++];
  attempts_.push_back(std::make_unique<Attempt>(Attempt{tcp::socket(loop_)}));
  Attempt& attempt = *attempts_.back();
  boost::system::error_code ec;
  attempt.socket.open(address.protocol(), ec);
  if (ec) {
    // Reported like a failed connect. That call moves on to the next address itself, so nothing
    // may follow it here.
    attemptEnded(index, ec);
    return;
  }
  auto self = shared_from_this();
  attempt.socket.async_connect(
      address, [self, index](const boost::system::error_code& error) {
        self->attemptEnded(index, error);
      });
  if (nextAddress_ < addresses_.size()) {
    stagger_.expires_after(kNextAddressDelay);
    stagger_.async_wait([self](const boost::system::error_code& error) {
      if (!error) self->tryNext();
    });
  }
}

// The first success closes the other attempts and goes on; a failure moves to the next address,
// and the last failure of all ends the set-up.
void SetUp::attemptEnded(std::size_t index, const boost::system::error_code& ec) {
  Attempt& attempt = *attempts_[index];
  // An attempt another one's success closed has ended already.
  if (attempt.ended || finished_) return;
  attempt.ended = true;
  if (!ec) {
    stagger_.cancel();
    tcp::socket winner = std::move(attempt.socket);
    for (auto& other : attempts_) {
      boost::system::error_code ignored;
      if (!other->ended) other->socket.close(ignored);
      other->ended = true;
    }
    return connected(std::move(winner));
  }
  lastError_ = socketErrorText(ec.value());
  boost::system::error_code ignored;
  attempt.socket.close(ignored);
  // A refusal need not wait for the stagger: the next address is tried at once.
  stagger_.cancel();
  tryNext();
  // Checked after tryNext(), which may have started another attempt. With two addresses and the
  // first refused, the second is now pending, so the set-up goes on; when that fails too, both
  // have ended and its error is reported. If nested calls have already finished the set-up,
  // failWith() has no effect.
  bool anyLeft = nextAddress_ < addresses_.size();
  for (const auto& other : attempts_) anyLeft = anyLeft || !other->ended;
  if (!anyLeft) {
    failWith(fmt::format("cannot connect to {} port {}: {}", tcpHost(), tcpPort(), lastError_));
  }
}

void SetUp::connected(tcp::socket socket) {
  tuneSocket(socket);
  boost::system::error_code ec;
  // The read and write loops below run until the socket has no more to give or take; a blocking
  // socket would stall the whole loop there.
  socket.non_blocking(true, ec);
  socket_ = std::make_unique<UpstreamSocket>(std::move(socket));
  // A plain origin behind a proxy needs no tunnel: its requests go to the proxy itself, and the
  // connection adds the proxy's authorization to them.
  if (origin_.proxy && origin_.address.tls) return sendConnect();
  if (origin_.address.tls) return startTls();
  // Moving socket_ into the argument empties it, so finish() doesn't close the socket it is
  // delivering.
  finish(std::move(socket_));
}

void SetUp::sendConnect() {
  const UpstreamAddress& target = origin_.address;
  // CONNECT names its target as host and port, so the port is written even when it is the scheme's
  // default.
  std::string authority = target.authority(PortInAuthority::always);
  proxyBytes_ = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", authority);
  if (origin_.proxy && !origin_.proxy->authorization.empty()) {
    proxyBytes_ += fmt::format("Proxy-Authorization: {}\r\n", origin_.proxy->authorization);
  }
  proxyBytes_ += "\r\n";
  proxySent_ = 0;
  writeConnect();
}

// Resumes at proxySent_ after a partial write, which is why the request and the offset are members
// and not locals.
void SetUp::writeConnect() {
  while (proxySent_ < proxyBytes_.size()) {
    auto outcome = socket_->write(proxyBytes_.data() + proxySent_, proxyBytes_.size() - proxySent_);
    if (outcome.progress == UpstreamSocket::Progress::moved) {
      proxySent_ += outcome.bytes;
      continue;
    }
    if (outcome.progress == UpstreamSocket::Progress::wantWrite) {
      auto self = shared_from_this();
      socket_->await(outcome.progress, [self] {
        if (!self->finished_) self->writeConnect();
      });
      return;
    }
    return failWith(fmt::format("the proxy {} closed the connection", tcpHost()));
  }
  // The same buffer collects the answer; a leftover request would supply the blank line that marks
  // the answer's end.
  proxyBytes_.clear();
  readConnectAnswer();
}

void SetUp::readConnectAnswer() {
  // The answer to CONNECT is a header alone; the server says nothing more before TLS starts, so
  // every byte read belongs to it.
  char chunk[4096];
  for (;;) {
    auto outcome = socket_->read(chunk, sizeof chunk);
    if (outcome.progress == UpstreamSocket::Progress::wantRead) {
      auto self = shared_from_this();
      socket_->await(outcome.progress, [self] {
        if (!self->finished_) self->readConnectAnswer();
      });
      return;
    }
    if (outcome.progress != UpstreamSocket::Progress::moved) {
      return failWith(fmt::format("the proxy {} closed the connection", tcpHost()));
    }
    proxyBytes_.append(chunk, outcome.bytes);
    // Bounds what a proxy that never ends its header can make us hold. Exactly 65536 bytes still
    // pass.
    if (proxyBytes_.size() > 64UL * 1024) return failWith("the proxy's answer is too large");
    if (proxyBytes_.find("\r\n\r\n") != std::string::npos) break;
  }
  namespace http = boost::beast::http;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // an answer to CONNECT has no body
  boost::beast::error_code ec;
  parser.put(asio::buffer(proxyBytes_), ec);
  if (ec || !parser.is_header_done()) return failWith("the proxy's answer is not HTTP");
  unsigned status = parser.get().result_int();
  // Any 2xx opens the tunnel; 407, for one, divides to 4 and is reported as a refusal.
  if (status / 100 != 2) {
    return failWith(fmt::format("the proxy refused the tunnel: status {}", status));
  }
  startTls();
}

void SetUp::startTls() {
  const UpstreamAddress& target = origin_.address;
  // Describes the upstream even behind a proxy, since TLS runs through the tunnel to the upstream
  // and not to the proxy.
  TlsPeer peer{.host = target.host, .ipLiteral = target.ipLiteral, .port = target.port};
  auto ssl = newTlsConnection(origin_.caFile, peer, socket_->tcp().native_handle(), true);
  if (!ssl) return failWith(ssl.error().text);
  auto self = shared_from_this();
  socket_->startTls(std::move(*ssl), [self](Result<void> shaken) {
    if (self->finished_) return;
    if (!shaken) return self->failWith(shaken.error().text);
    self->finish(std::move(self->socket_));
  });
}

// Takes a socket, an error, or nothing when cancelled. finished_ is set first, so handlers that
// run later, aborted or already queued, find the set-up over.
void SetUp::finish(std::optional<Result<std::unique_ptr<UpstreamSocket>>> outcome) {
  if (finished_) return;
  finished_ = true;
  limit_.cancel();
  stagger_.cancel();
  resolver_.cancel();
  for (auto& attempt : attempts_) {
    boost::system::error_code ignored;
    if (!attempt->ended) attempt->socket.close(ignored);
    attempt->ended = true;
  }
  // Taken out of the object so that it runs at most once and what it captured is released here,
  // even on cancellation. It is called last because it may drop the owner's reference to this
  // set-up.
  ConnectCallback done = std::move(done_);
  // Whatever did not succeed goes now: a wait still pending on the socket must not hold it, its
  // TLS object and this set-up until the peer speaks.
  if (socket_) socket_->close();
  if (outcome) done(std::move(*outcome));
}

// The returned pointer is for cancelling: dropping it doesn't stop the set-up, which its pending
// callbacks keep alive.
std::shared_ptr<SetUp> setUpConnection(const asio::any_io_executor& loop, const Origin& origin,
                                       ConnectCallback done) {
  auto setUp = std::make_shared<SetUp>(loop, origin, std::move(done));
  setUp->start();
  return setUp;
}

// Lets a caller that knows SetUp only as a declared name cancel it.
void cancelSetUp(SetUp& setUp) { setUp.cancel(); }
