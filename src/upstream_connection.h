// One connection to the upstream, on the loop that opened it: its set-up, then the calls it
// carries, one at a time over HTTP/1.1 or as streams over HTTP/2, as ALPN chose. It tells the
// pool when it has room and what the server stated; the pool tells it what to carry.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "http1_codec.h"
#include "http2_session.h"
#include "upstream_call.h"
#include "upstream_connector.h"
#include "upstream_pool.h"
#include "upstream_socket.h"

class HttpClient;

class UpstreamConnection final : private Http2Session::Listener {
 public:
  using Clock = std::chrono::steady_clock;

  UpstreamConnection(HttpClient& loop, UpstreamPool::Host& host, std::uint64_t id,
                     std::size_t countedRoom);
  virtual ~UpstreamConnection();
  UpstreamConnection(const UpstreamConnection&) = delete;
  UpstreamConnection& operator=(const UpstreamConnection&) = delete;

  std::uint64_t id() const { return id_; }
  UpstreamPool::Host& host() const { return host_; }

  void start();
  /// Carries a call the pool placed here. A connection that can no longer carry it sends it
  /// back to the pool.
  void carry(CallHandle call);
  /// Whether it carries nothing, and since when.
  bool idle() const { return phase_ == Phase::open && carried_ == 0; }
  Clock::time_point idleSince() const { return idleSince_; }
  /// Closes it now; calls it carries fail with `why`.
  void close(const std::string& why);

 private:
  enum class Phase : std::uint8_t { settingUp, open, draining, closed };

  struct Stream;

  void setUpDone(Result<std::unique_ptr<UpstreamSocket>> socket);
  void setUpFailed(const Error& why);
  void armRead();
  void onReadable();
  void handle(PoolWork work);
  void ended();

  // HTTP/1.1
  void writeRequest();
  void readAnswer();
  void answerOver(Result<HttpResponse> outcome, bool keepAlive);
  void http1Failed(const std::string& text, bool nothingCame);
  void readWhileIdle();

  // HTTP/2
  void startStream(CallHandle call);
  void flush();
  void readFrames();
  void streamClosed(Stream& stream, bool answered, std::uint32_t errorCode);
  void connectionFailed(const std::string& text);
  void onSettings(std::uint32_t maxConcurrentStreams) override;
  void onGoaway(std::int32_t lastStreamId, std::uint32_t errorCode) override;
  void releaseRoom();
  void settle();

  void resendOrFail(CallHandle call, const std::string& text);

  HttpClient& loop_;
  UpstreamPool::Host& host_;
  const std::uint64_t id_;
  const std::size_t countedRoom_;
  Phase phase_ = Phase::settingUp;
  bool http2_ = false;
  std::shared_ptr<SetUp> setUp_;
  std::unique_ptr<UpstreamSocket> socket_;
  bool reading_ = false;  // a wait for readability is pending
  bool writing_ = false;  // a wait for writability is pending
  std::size_t carried_ = 0;
  std::size_t answered_ = 0;
  Clock::time_point idleSince_ = Clock::now();

  // HTTP/1.1: the one exchange under way.
  CallHandle call_;
  std::string out_;  // bytes to send (the request; over HTTP/2, frames)
  std::size_t sent_ = 0;
  std::optional<AnswerParser> parser_;
  bool answerBegun_ = false;  // a byte of an answer (an interim one included) has come
  boost::beast::flat_buffer in_;

  // HTTP/2
  std::unique_ptr<Http2Session> session_;
  std::unordered_set<Stream*> streams_;
  std::uint32_t capacity_ = 0;  // streams at once
  bool settingsArrived_ = false;
  std::size_t freed_ = 0;  // room freed while the session was reading, handed on after
  bool inSession_ = false;
  bool flushing_ = false;  // inside nghttp2's writing: streams it closes wait for it to return
  boost::asio::steady_timer settingsLimit_;  // for the server's first SETTINGS
  bool refuseHeld_ = false;
  std::size_t counted_ = 0;  // room the pool still counts on from this connection's set-up
  bool settling_ = false;    // it knows what it carries: the pool is told after the read  // the server stated 0 streams: the connection goes
  std::size_t submitted_ = 0;
  std::string closingText_;  // what the calls still carried fail with, once closed
};
