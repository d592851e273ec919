#include "socket_watch.h"

using boost::system::error_code;

std::shared_ptr<SocketWatch> SocketWatch::start(const boost::asio::any_io_executor& loop,
                                                curl_socket_t fd, bool openedHere, Ready ready,
                                                void* client) {
  auto watch = std::make_shared<SocketWatch>(loop, openedHere, ready, client);
  error_code ec;
  watch->descriptor_.assign(fd, ec);
  if (ec) return nullptr;
  watch->fd_ = fd;
  return watch;
}

SocketWatch::SocketWatch(const boost::asio::any_io_executor& loop, bool openedHere, Ready ready,
                         void* client)
    : descriptor_(loop), openedHere_(openedHere), ready_(ready), client_(client) {}

// The descriptor is libcurl's, never closed here.
SocketWatch::~SocketWatch() { stop(); }

void SocketWatch::stop() {
  if (descriptor_.is_open()) (void)descriptor_.release();
}

void SocketWatch::want(int what) {
  wanted_ = what;
  if (what & CURL_POLL_IN) await(true);
  if (what & CURL_POLL_OUT) await(false);
}

// One wait per direction at a time; when it fires, libcurl acts and says what it wants next.
void SocketWatch::await(bool toRead) {
  using Descriptor = boost::asio::posix::stream_descriptor;
  bool& pending = toRead ? reading_ : writing_;
  if (pending || !descriptor_.is_open()) return;
  pending = true;
  auto ready = toRead ? Descriptor::wait_read : Descriptor::wait_write;
  descriptor_.async_wait(ready, [self = shared_from_this(), toRead](error_code ec) {
    (toRead ? self->reading_ : self->writing_) = false;
    if (!self->descriptor_.is_open()) return;  // stopped meanwhile
    if (ec) return self->watchAfresh();
    self->fired(toRead);
  });
}

void SocketWatch::fired(bool toRead) {
  ready_(client_, *this, toRead ? Event::readable : Event::writable);
  want(wanted_);  // a stopped watch waits no more
}

// The loop lost track of a socket that libcurl still uses (the wait failed): watch it afresh, and
// should even that fail, let libcurl find out what is wrong with it rather than wait for nothing.
void SocketWatch::watchAfresh() {
  (void)descriptor_.release();
  error_code ec;
  descriptor_.assign(fd_, ec);
  if (!ec) return want(wanted_);
  ready_(client_, *this, Event::broken);
}
