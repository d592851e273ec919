/*
 * Moves bytes over one TCP socket, through OpenSSL once startTls has been called and by direct
 * system calls before that. Each attempt returns at once with an Outcome; on wantRead or wantWrite
 * the caller passes that progress to await and tries again when called back. The handshake drives
 * itself by the same cycle. For TLS, errno is set to 0 before each attempt and saved after it,
 * because tlsOutcome uses it to tell an ended stream from a socket error.
 */
#include "upstream_socket.h"

#include <openssl/err.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "upstream_errors.h"

UpstreamSocket::UpstreamSocket(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

UpstreamSocket::~UpstreamSocket() { close(); }

void UpstreamSocket::startTls(SslHandle ssl, const std::function<void(Result<void>)>& done) {
  ssl_ = std::move(ssl);
  handshakeStep(done);
}

// Runs again after each wait until the handshake succeeds or fails. Both ends are posted to the
// loop, so `done` does not run inside startTls.
void UpstreamSocket::handshakeStep(const std::function<void(Result<void>)>& done) {
  errno = 0;
  int result = SSL_do_handshake(ssl_.get());
  if (result == 1) {
    boost::asio::post(socket_.get_executor(), [done] { done({}); });
    return;
  }
  Outcome outcome = tlsOutcome(result);
  if (outcome.progress == Progress::wantRead || outcome.progress == Progress::wantWrite) {
    await(outcome.progress, [this, done] {
      // A wait also ends when close() is called, and await drops the error code, so the socket
      // itself has to be asked.
      if (!socket_.is_open()) return done(fail("the connection was closed"));
      handshakeStep(done);
    });
    return;
  }
  std::string text = outcome.progress == Progress::closed
                         ? "the server closed the connection during the TLS handshake"
                         : outcome.error;
  boost::asio::post(socket_.get_executor(), [done, text] { done(fail(text)); });
}

std::string_view UpstreamSocket::negotiatedProtocol() const {
  if (!ssl_) return {};
  const unsigned char* name = nullptr;
  unsigned int size = 0;
  SSL_get0_alpn_selected(ssl_.get(), &name, &size);
  // With no protocol chosen the size stays 0 and the view is empty. Otherwise it points into
  // OpenSSL's memory and must not outlive `ssl_`.
  return {reinterpret_cast<const char*>(name), size};
}

UpstreamSocket::Outcome UpstreamSocket::tlsOutcome(int result) {
  // Saved first, as the OpenSSL calls below may change errno.
  int saved = errno;
  switch (SSL_get_error(ssl_.get(), result)) {
    case SSL_ERROR_WANT_READ:
      return {Progress::wantRead};
    case SSL_ERROR_WANT_WRITE:
      return {Progress::wantWrite};
    case SSL_ERROR_ZERO_RETURN:
      // An error left in this thread's queue could be taken for the result of the next TLS call,
      // perhaps on another connection.
      ERR_clear_error();
      return {Progress::closed};
    default:
      // A server that ends the stream without close_notify ends it all the same; what was cut
      // short is for the caller to tell.
      if (tlsPeerVanished(ssl_.get(), result, saved)) {
        ERR_clear_error();
        return {Progress::closed};
      }
      return {Progress::failed, 0, tlsErrorText(ssl_.get(), result, saved)};
  }
}

// Under TLS a read may ask for wantWrite, and a write for wantRead, so callers must wait for what
// the outcome names. `size` must be above zero: a plain recv of nothing returns 0, which reads as
// closed.
UpstreamSocket::Outcome UpstreamSocket::read(char* into, std::size_t size) {
  if (ssl_) {
    std::size_t got = 0;
    errno = 0;
    int result = SSL_read_ex(ssl_.get(), into, size, &got);
    if (result == 1) return {Progress::moved, got};
    return tlsOutcome(result);
  }
  // MSG_DONTWAIT keeps this one call from blocking, whatever mode the socket is in.
  ssize_t got = ::recv(socket_.native_handle(), into, size, MSG_DONTWAIT);
  if (got > 0) return {Progress::moved, static_cast<std::size_t>(got)};
  if (got == 0) return {Progress::closed};
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {Progress::wantRead};
  return {Progress::failed, 0, socketErrorText(errno)};
}

UpstreamSocket::Outcome UpstreamSocket::write(const char* from, std::size_t size) {
  if (ssl_) {
    std::size_t sent = 0;
    errno = 0;
    int result = SSL_write_ex(ssl_.get(), from, size, &sent);
    if (result == 1) return {Progress::moved, sent};
    return tlsOutcome(result);
  }
  // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
  // by default ends the process.
  ssize_t sent = ::send(socket_.native_handle(), from, size, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent >= 0) return {Progress::moved, static_cast<std::size_t>(sent)};
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {Progress::wantWrite};
  return {Progress::failed, 0, socketErrorText(errno)};
}

// Such bytes have already left the socket, so waiting for it to become readable could stall with
// data at hand.
bool UpstreamSocket::holdsBytes() const { return ssl_ && SSL_pending(ssl_.get()) > 0; }

void UpstreamSocket::await(Progress progress, std::function<void()> ready) {
  auto kind = progress == Progress::wantWrite ? boost::asio::socket_base::wait_write
                                              : boost::asio::socket_base::wait_read;
  // The error code is dropped because the next read or write meets the same failure and puts it
  // into words.
  socket_.async_wait(kind, [ready = std::move(ready)](boost::system::error_code) { ready(); });
}

void UpstreamSocket::close() {
  if (!socket_.is_open()) return;
  // OpenSSL refuses a shutdown in the middle of a handshake, so close_notify is sent only after a
  // finished one.
  if (ssl_ && SSL_is_init_finished(ssl_.get())) {
    // One close_notify, not waited for: without it OpenSSL takes the session for a broken one.
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
  }
  boost::system::error_code ignored;
  socket_.close(ignored);
}
