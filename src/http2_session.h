// The HTTP/2 framing of one upstream connection, on nghttp2: requests and bytes read in, bytes to
// write and answers out, with the facts the server states (its stream limit, GOAWAY, resets).
// It owns no socket and decides nothing: no retries, no limits of its own.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "result.h"

/// What one stream sends. The strings need only last until submit() returns, but for the body,
/// which must last until the stream is closed or cancelled.
struct Http2Request {
  std::string_view method, scheme, authority, path;
  /// Names in any case, sent lower-cased. Connection-specific fields (Connection, Keep-Alive,
  /// Proxy-Connection, Transfer-Encoding, Upgrade, Host, TE but "trailers") are dropped, and
  /// Content-Length too: the session states the body's own.
  std::span<const std::pair<std::string, std::string>> headers;
  /// Sent under flow control, with its Content-Length; empty sends none and no DATA.
  std::string_view body;
};

/// One stream's answer as it comes. Its callbacks run inside Http2Session's calls (receive(),
/// takeOutput(), closeAll(), the destructor); what they may do there is said at Http2Session.
class Http2StreamListener {
 public:
  /// Each field of the final answer's header block (":status" first) and of its trailers; the
  /// header blocks of 1xx answers are not passed on.
  virtual void onResponseHeader(std::string_view name, std::string_view value) = 0;
  virtual void onResponseData(std::string_view bytes) = 0;
  /// Once, last: the stream is gone and its listener is not used again (it may destroy itself).
  /// `answered` is true when the server's answer ended with END_STREAM (even if a reset
  /// followed, as RST_STREAM(NO_ERROR) does after an early answer). `errorCode` is the HTTP/2
  /// error code that closed the stream (NO_ERROR for a plain end): the server's RST_STREAM code;
  /// REFUSED_STREAM (7) for streams above a GOAWAY's last-stream-id, which nghttp2 closes so and
  /// which the server never acted on, and for streams whose request never left the session
  /// when it is closed under them; or the code given to closeAll().
  virtual void onStreamClosed(bool answered, std::uint32_t errorCode) = 0;

 protected:
  ~Http2StreamListener() = default;
};

/// A client session. Not thread-safe: one event loop drives it.
///
/// The listeners' callbacks run inside the session's calls and may call submit(), cancel(),
/// goAway() and the getters: these only queue frames or read state. They must not call
/// receive(), takeOutput() or closeAll(), nor destroy the session: an owner that drops its
/// connection when a stream ends defers that until receive() or takeOutput() has returned.
class Http2Session {
 public:
  /// The connection's owner.
  class Listener {
   public:
    /// Each SETTINGS frame from the server: its SETTINGS_MAX_CONCURRENT_STREAMS now in force
    /// (0xffffffff when the server states none).
    virtual void onSettings(std::uint32_t maxConcurrentStreams) = 0;
    /// The server's GOAWAY, told before the streams above `lastStreamId` are closed.
    virtual void onGoaway(std::int32_t lastStreamId, std::uint32_t errorCode) = 0;

   protected:
    ~Listener() = default;
  };

  /// A client session with the preface, our SETTINGS (no push; a stream window of 256 KiB, so
  /// that answers of that size need no WINDOW_UPDATE round trip) and a connection window of
  /// 4 MiB queued for output. It may open `assumedMaxStreams` streams before the server's
  /// SETTINGS arrive; nghttp2 holds back the HEADERS of streams beyond the server's limit.
  static Result<std::unique_ptr<Http2Session>> start(Listener& owner,
                                                     std::uint32_t assumedMaxStreams);
  /// Tells the streams still open onStreamClosed(false, CANCEL), as closeAll(CANCEL) does, so
  /// that every stream submitted hears its end once.
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  /// Queues a request's HEADERS (and DATA); returns its stream id. Fails (our text) when the
  /// session takes no new stream (GOAWAY received or sent, ids used up, a failed or closed
  /// connection) or nghttp2 cannot take it (out of memory).
  Result<std::int32_t> submit(const Http2Request& request, Http2StreamListener& stream);
  /// Feeds bytes read from the server. A failure is a connection error (our text, keyed by
  /// nghttp2's error code, never nghttp2's own words): the owner may take the output once more
  /// (nghttp2's GOAWAY saying why), then calls closeAll() and drops the connection.
  Result<void> receive(std::span<const std::uint8_t> bytes);
  /// Appends to `out` every byte nghttp2 wants to send now.
  Result<void> takeOutput(std::string& out);
  /// Whether nghttp2 wants to read or write more; both false: the connection is done.
  bool wantsRead() const;
  bool wantsWrite() const;
  /// RST_STREAM(CANCEL) for a stream whose caller left; its listener is told nothing more, and
  /// its body is not read again. An id that is not open is ignored.
  void cancel(std::int32_t stream);
  /// Sends GOAWAY(NO_ERROR): our own orderly close. Streams in flight may still finish; no new
  /// one is taken.
  void goAway();
  /// Tells every stream still open onStreamClosed(answered, code) and forgets them: for a
  /// connection that failed or closed under them. A stream whose request never left the
  /// session is told REFUSED_STREAM instead, as it was never acted on. The session then takes
  /// no input, gives no output and no new stream.
  void closeAll(std::uint32_t errorCode);

  /// Our streams, submitted and not yet closed.
  std::size_t openStreams() const { return openStreams_; }
  /// The server's SETTINGS_MAX_CONCURRENT_STREAMS in force now (`assumedMaxStreams` until its
  /// SETTINGS arrive).
  std::uint32_t serverMaxStreams() const;
  /// False after GOAWAY either way, a connection error, closeAll(), or once stream ids run out.
  bool takesNewStreams() const { return refusalOfNewStreams() == nullptr; }

 private:
  struct Stream;
  class Callbacks;
  using SessionHandle = std::unique_ptr<nghttp2_session, decltype(&nghttp2_session_del)>;

  explicit Http2Session(Listener& owner) : owner_(owner) {}
  /// Why no new stream is taken now (our text), or null.
  const char* refusalOfNewStreams() const;
  Stream* findStream(std::int32_t id) const;
  void forget(Stream& stream);

  Listener& owner_;
  SessionHandle session_{nullptr, &nghttp2_session_del};
  Stream* streams_ = nullptr;  // ours not yet closed, newest first
  std::size_t openStreams_ = 0;
  int failure_ = 0;           // nghttp2's error code for the connection error, once there is one
  int lastReceiveError_ = 0;  // nghttp2's code for the last fault it found in this receive()
  bool goawayReceived_ = false;
  bool goawaySent_ = false;
  bool closed_ = false;  // closeAll() has run
};

/// Our text for an HTTP/2 error code (RFC 9113 §7), e.g. "the server reset the stream
/// (INTERNAL_ERROR)": one table, the same on every nghttp2 version.
std::string http2ErrorText(std::uint32_t errorCode);
