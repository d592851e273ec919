#include "http2_session.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "nghttp2_calls.h"

namespace {

// Answers of this size come in one flight, without waiting for a WINDOW_UPDATE; nghttp2 hands
// each DATA frame on as it arrives and updates the window as it does, so nothing is held here.
constexpr std::uint32_t kStreamWindow = 256 * 1024;
// Shared by all the streams of a connection: many answers in flight at once.
constexpr std::int32_t kConnectionWindow = 4 * 1024 * 1024;

std::string_view textOf(const std::uint8_t* bytes, std::size_t length) {
  return {reinterpret_cast<const char*>(bytes), length};
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Fields that belong to one HTTP/1.1 connection and are malformed over HTTP/2 (RFC 9113 §8.2.2),
// Host (given as :authority) and Content-Length, which submit() states from the body itself.
bool isDropped(std::string_view lowerName, std::string_view value) {
  constexpr std::array<std::string_view, 7> kDropped = {
      "connection", "keep-alive", "proxy-connection", "transfer-encoding",
      "upgrade",    "host",       "content-length"};
  if (lowerName == "te") return !equalsIgnoringCase(value, "trailers");
  return std::ranges::find(kDropped, lowerName) != kDropped.end();
}

nghttp2_nv field(std::string_view name, std::string_view value) {
  // nghttp2 copies every field when the request is submitted; it writes none of them.
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
          value.size(), NGHTTP2_NV_FLAG_NONE};
}

// Our words for nghttp2's error codes (its nghttp2_strerror() texts vary between versions).
std::string connectionErrorText(int libraryError) {
  switch (libraryError) {
    case NGHTTP2_ERR_NOMEM:
      return "out of memory for the HTTP/2 session";
    case NGHTTP2_ERR_SETTINGS_EXPECTED:
      return "the server did not answer in HTTP/2 (no SETTINGS frame first)";
    case NGHTTP2_ERR_FLOW_CONTROL:
      return "HTTP/2 flow-control error from the server";
    case NGHTTP2_ERR_HEADER_COMP:
      return "HTTP/2 header compression error from the server";
    case NGHTTP2_ERR_FRAME_SIZE_ERROR:
      return "HTTP/2 frame size error from the server";
    case NGHTTP2_ERR_FLOODED:
      return "the server flooded the HTTP/2 connection with frames to answer";
    case NGHTTP2_ERR_CALLBACK_FAILURE:
      return "the HTTP/2 session failed";
    default:
      return "HTTP/2 protocol error from the server";
  }
}

}  // namespace

/// What the session keeps of one stream beside nghttp2's own. It is the stream's nghttp2 user
/// data, made at submit() and deleted when nghttp2 closes the stream (or at closeAll()).
struct Http2Session::Stream {
  Http2StreamListener* listener;  // null once cancelled
  std::string_view bodyLeft;      // what DATA frames have still to carry
  Stream* previous = nullptr;     // in the session's list of streams not yet closed
  Stream* next = nullptr;
  std::int32_t id = 0;
  bool requestSent = false;      // its HEADERS have left through takeOutput()
  bool answered = false;         // the server's answer ended with END_STREAM
  bool inInterimAnswer = false;  // in a 1xx answer's header block, which is not passed on
};

/// nghttp2's callbacks: each finds the session in its user data and the stream in the stream's.
/// None fails: a listener that throws is a bug, and noexcept makes it end the process here
/// rather than unwind through nghttp2's C frames.
class Http2Session::Callbacks {
 public:
  static const nghttp2_session_callbacks* get() {
    static const Owned callbacks = make();  // built once, thread-safe
    return callbacks.get();
  }

  static nghttp2_calls::Size readBody(nghttp2_session* /*session*/, std::int32_t /*id*/,
                                      std::uint8_t* buffer, std::size_t length,
                                      std::uint32_t* flags, nghttp2_data_source* source,
                                      void* sessionData) noexcept {
    auto& self = *static_cast<Http2Session*>(sessionData);
    auto* stream = static_cast<Stream*>(source->ptr);
    // A cancelled stream's body may be gone; its RST_STREAM goes out before any more DATA.
    if (self.closed_ || stream->listener == nullptr) return NGHTTP2_ERR_DEFERRED;
    std::size_t taken = std::min(length, stream->bodyLeft.size());
    std::memcpy(buffer, stream->bodyLeft.data(), taken);
    stream->bodyLeft.remove_prefix(taken);
    if (stream->bodyLeft.empty()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<nghttp2_calls::Size>(taken);
  }

 private:
  using Owned =
      std::unique_ptr<nghttp2_session_callbacks, decltype(&nghttp2_session_callbacks_del)>;

  static Owned make() {
    nghttp2_session_callbacks* raw = nullptr;
    if (nghttp2_session_callbacks_new(&raw) != 0) return {nullptr, &nghttp2_session_callbacks_del};
    nghttp2_session_callbacks_set_on_header_callback(raw, onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(raw, onData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(raw, onFrameReceived);
    nghttp2_session_callbacks_set_on_frame_send_callback(raw, onFrameSent);
    nghttp2_session_callbacks_set_on_stream_close_callback(raw, onStreamClose);
    nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(raw, onInvalidFrame);
    nghttp2_session_callbacks_set_error_callback2(raw, onError);
    return {raw, &nghttp2_session_callbacks_del};
  }

  static Http2Session& sessionOf(void* sessionData) {
    return *static_cast<Http2Session*>(sessionData);
  }

  // The stream's record while its listener still listens, else null.
  static Stream* listenedStream(nghttp2_session* session, std::int32_t id, void* sessionData) {
    if (sessionOf(sessionData).closed_) return nullptr;
    auto* stream = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
    return stream != nullptr && stream->listener != nullptr ? stream : nullptr;
  }

  static int onHeader(nghttp2_session* session, const nghttp2_frame* frame,
                      const std::uint8_t* name, std::size_t nameLength, const std::uint8_t* value,
                      std::size_t valueLength, std::uint8_t /*flags*/, void* sessionData) noexcept {
    Stream* stream = listenedStream(session, frame->hd.stream_id, sessionData);
    if (stream == nullptr) return 0;
    std::string_view fieldName = textOf(name, nameLength);
    std::string_view fieldValue = textOf(value, valueLength);
    // nghttp2 puts :status first in each answer's block and checks it is three digits.
    if (fieldName == ":status") stream->inInterimAnswer = fieldValue.starts_with('1');
    if (!stream->inInterimAnswer) stream->listener->onResponseHeader(fieldName, fieldValue);
    return 0;
  }

  static int onData(nghttp2_session* session, std::uint8_t /*flags*/, std::int32_t id,
                    const std::uint8_t* data, std::size_t length, void* sessionData) noexcept {
    Stream* stream = listenedStream(session, id, sessionData);
    if (stream != nullptr) stream->listener->onResponseData(textOf(data, length));
    return 0;
  }

  static int onFrameReceived(nghttp2_session* session, const nghttp2_frame* frame,
                             void* sessionData) noexcept {
    Http2Session& self = sessionOf(sessionData);
    if (self.closed_) return 0;
    switch (frame->hd.type) {
      case NGHTTP2_SETTINGS:
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0)
          self.owner_.onSettings(self.serverMaxStreams());
        break;
      case NGHTTP2_GOAWAY:
        self.goawayReceived_ = true;
        self.owner_.onGoaway(frame->goaway.last_stream_id, frame->goaway.error_code);
        break;
      case NGHTTP2_HEADERS:
      case NGHTTP2_DATA:
        // nghttp2 calls this only for frames it found valid: an END_STREAM that breaks the
        // answer's Content-Length resets the stream instead.
        if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
          auto* stream = static_cast<Stream*>(
              nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
          if (stream != nullptr) stream->answered = true;
        }
        break;
      default:
        break;
    }
    return 0;
  }

  static int onFrameSent(nghttp2_session* session, const nghttp2_frame* frame,
                         void* sessionData) noexcept {
    if (sessionOf(sessionData).closed_ || frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto* stream =
        static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
    if (stream != nullptr) stream->requestSent = true;
    return 0;
  }

  // Also for streams whose HEADERS nghttp2 never sent (refused after a GOAWAY, cancelled while
  // held back): nghttp2 opens them to close them, so every stream submitted ends here.
  static int onStreamClose(nghttp2_session* session, std::int32_t id, std::uint32_t errorCode,
                           void* sessionData) noexcept {
    Http2Session& self = sessionOf(sessionData);
    if (self.closed_) return 0;
    auto* stream = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
    if (stream == nullptr) return 0;
    // Detached first: a listener that cancels its own stream here finds nothing to cancel.
    nghttp2_session_set_stream_user_data(session, id, nullptr);
    Http2StreamListener* listener = stream->listener;
    bool answered = stream->answered;
    self.forget(*stream);
    if (listener != nullptr) listener->onStreamClosed(answered, errorCode);
    return 0;
  }

  static int onInvalidFrame(nghttp2_session* /*session*/, const nghttp2_frame* /*frame*/,
                            int libraryError, void* sessionData) noexcept {
    sessionOf(sessionData).lastReceiveError_ = libraryError;
    return 0;
  }

  // Called with nghttp2's own text, which is not ours to pass on; the code alone is kept.
  static int onError(nghttp2_session* /*session*/, int libraryError, const char* /*message*/,
                     std::size_t /*length*/, void* sessionData) noexcept {
    // An invalid header field that nghttp2 only ignores is no fault of the connection's.
    if (libraryError != NGHTTP2_ERR_HTTP_HEADER)
      sessionOf(sessionData).lastReceiveError_ = libraryError;
    return 0;
  }
};

Result<std::unique_ptr<Http2Session>> Http2Session::start(Listener& owner,
                                                          std::uint32_t assumedMaxStreams) {
  const nghttp2_session_callbacks* callbacks = Callbacks::get();
  if (callbacks == nullptr) return fail("out of memory for the HTTP/2 session");
  nghttp2_option* rawOption = nullptr;
  if (nghttp2_option_new(&rawOption) != 0) return fail("out of memory for the HTTP/2 session");
  std::unique_ptr<nghttp2_option, decltype(&nghttp2_option_del)> option{rawOption,
                                                                        &nghttp2_option_del};
  nghttp2_option_set_peer_max_concurrent_streams(option.get(), assumedMaxStreams);

  std::unique_ptr<Http2Session> self{new (std::nothrow) Http2Session(owner)};
  if (!self) return fail("out of memory for the HTTP/2 session");
  nghttp2_session* raw = nullptr;
  if (nghttp2_session_client_new2(&raw, callbacks, self.get(), option.get()) != 0) {
    return fail("out of memory for the HTTP/2 session");
  }
  self->session_.reset(raw);

  const std::array<nghttp2_settings_entry, 2> settings = {{
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
  }};
  if (nghttp2_submit_settings(raw, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) != 0 ||
      nghttp2_session_set_local_window_size(raw, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) != 0) {
    return fail("out of memory for the HTTP/2 session");
  }
  return self;
}

Http2Session::~Http2Session() { closeAll(NGHTTP2_CANCEL); }

const char* Http2Session::refusalOfNewStreams() const {
  if (closed_) return "the HTTP/2 connection is closed";
  if (failure_ != 0) return "the HTTP/2 connection failed";
  if (goawayReceived_) return "the server sent GOAWAY: it takes no new stream on this connection";
  if (goawaySent_) return "the HTTP/2 connection is closing (GOAWAY sent)";
  if (nghttp2_session_check_request_allowed(session_.get()) == 0) {
    return "the HTTP/2 connection has used all its stream ids";
  }
  return nullptr;
}

Result<std::int32_t> Http2Session::submit(const Http2Request& request,
                                          Http2StreamListener& listener) {
  if (const char* refusal = refusalOfNewStreams()) return fail(refusal);

  // Lower-cased names go into one buffer, sized first so that views into it stay put.
  std::size_t namesLength = 0;
  for (const auto& [name, value] : request.headers) namesLength += name.size();
  std::string lowerNames;
  lowerNames.reserve(namesLength);
  std::vector<nghttp2_nv> fields;
  fields.reserve(request.headers.size() + 5);
  fields.push_back(field(":method", request.method));
  fields.push_back(field(":scheme", request.scheme));
  fields.push_back(field(":authority", request.authority));
  fields.push_back(field(":path", request.path));
  for (const auto& [name, value] : request.headers) {
    std::size_t start = lowerNames.size();
    for (char c : name) lowerNames += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    std::string_view lowerName = std::string_view(lowerNames).substr(start);
    if (isDropped(lowerName, value)) {
      lowerNames.resize(start);
      continue;
    }
    fields.push_back(field(lowerName, value));
  }
  std::array<char, 20> length{};
  if (!request.body.empty()) {
    auto end = std::to_chars(length.begin(), length.end(), request.body.size()).ptr;
    fields.push_back(field("content-length", {length.data(), end}));
  }

  auto* stream = new (std::nothrow) Stream{&listener, request.body};
  if (stream == nullptr) return fail("out of memory for the HTTP/2 stream");
  nghttp2_calls::DataProvider body{};
  body.source.ptr = stream;
  body.read_callback = Callbacks::readBody;
  std::int32_t id = nghttp2_calls::submitRequest(session_.get(), fields.data(), fields.size(),
                                                 request.body.empty() ? nullptr : &body, stream);
  if (id < 0) {
    delete stream;
    if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) {
      return fail("the HTTP/2 connection has used all its stream ids");
    }
    if (id == NGHTTP2_ERR_NOMEM) return fail("out of memory for the HTTP/2 stream");
    return fail(fmt::format("the HTTP/2 session took no request (nghttp2 error {})", id));
  }
  stream->id = id;
  stream->next = streams_;
  if (streams_ != nullptr) streams_->previous = stream;
  streams_ = stream;
  ++openStreams_;
  return id;
}

void Http2Session::forget(Stream& stream) {
  (stream.previous != nullptr ? stream.previous->next : streams_) = stream.next;
  if (stream.next != nullptr) stream.next->previous = stream.previous;
  --openStreams_;
  delete &stream;
}

// nghttp2 reports a connection error it finds in the server's bytes only by queueing the GOAWAY
// that says so, and has no call that tells of that frame before it is sent. What it does tell is
// that the session takes no new request; with no GOAWAY either way and stream ids left, that
// queued GOAWAY is the one cause. A fault after a GOAWAY is not seen here: the GOAWAY that
// nghttp2 then sends ends the connection all the same (wantsRead() and wantsWrite() false).
Result<void> Http2Session::receive(std::span<const std::uint8_t> bytes) {
  if (closed_) return fail("the HTTP/2 connection is closed");
  if (failure_ != 0) return fail(connectionErrorText(failure_));
  bool wasTakingRequests = nghttp2_session_check_request_allowed(session_.get()) != 0;
  lastReceiveError_ = 0;
  // nghttp2 takes all the bytes unless a callback pauses it, and none does.
  nghttp2_calls::Size used = nghttp2_calls::memRecv(session_.get(), bytes.data(), bytes.size());
  if (used < 0) {
    failure_ = static_cast<int>(used);
  } else if (wasTakingRequests && !goawayReceived_ && !goawaySent_ &&
             nghttp2_session_check_request_allowed(session_.get()) == 0) {
    failure_ = lastReceiveError_ != 0 ? lastReceiveError_ : NGHTTP2_ERR_PROTO;
  }
  if (failure_ != 0) return fail(connectionErrorText(failure_));
  return {};
}

Result<void> Http2Session::takeOutput(std::string& out) {
  if (closed_) return {};
  for (;;) {
    const std::uint8_t* data = nullptr;
    nghttp2_calls::Size length = nghttp2_calls::memSend(session_.get(), &data);
    if (length < 0) {
      failure_ = static_cast<int>(length);
      return fail(connectionErrorText(failure_));
    }
    if (length == 0) return {};
    out.append(textOf(data, static_cast<std::size_t>(length)));
  }
}

bool Http2Session::wantsRead() const {
  return !closed_ && nghttp2_session_want_read(session_.get()) != 0;
}

bool Http2Session::wantsWrite() const {
  return !closed_ && nghttp2_session_want_write(session_.get()) != 0;
}

std::uint32_t Http2Session::serverMaxStreams() const {
  return nghttp2_session_get_remote_settings(session_.get(),
                                             NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
}

// nghttp2 knows only the streams whose HEADERS it has begun to send; one held back behind the
// server's limit is found in our own list.
Http2Session::Stream* Http2Session::findStream(std::int32_t id) const {
  if (auto* stream =
          static_cast<Stream*>(nghttp2_session_get_stream_user_data(session_.get(), id))) {
    return stream;
  }
  for (Stream* stream = streams_; stream != nullptr; stream = stream->next) {
    if (stream->id == id) return stream;
  }
  return nullptr;
}

void Http2Session::cancel(std::int32_t id) {
  if (closed_) return;
  Stream* stream = findStream(id);
  if (stream == nullptr || stream->listener == nullptr) return;
  stream->listener = nullptr;
  stream->bodyLeft = {};
  // Only out of memory fails it; the stream then stays, its listener deaf, until the connection
  // ends.
  (void)nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
}

void Http2Session::goAway() {
  if (closed_ || goawaySent_) return;
  goawaySent_ = true;
  // Push is off, so the last stream of the server's that we took is none (0).
  (void)nghttp2_submit_goaway(session_.get(), NGHTTP2_FLAG_NONE,
                              nghttp2_session_get_last_proc_stream_id(session_.get()),
                              NGHTTP2_NO_ERROR, nullptr, 0);
}

// nghttp2 keeps the streams' user data, now dangling: closed_ keeps every later callback away
// from them, and the session is never driven again.
void Http2Session::closeAll(std::uint32_t errorCode) {
  closed_ = true;
  openStreams_ = 0;
  for (Stream* next = std::exchange(streams_, nullptr); next != nullptr;) {
    std::unique_ptr<Stream> stream{next};
    next = stream->next;
    std::uint32_t code = stream->requestSent ? errorCode : std::uint32_t{NGHTTP2_REFUSED_STREAM};
    if (stream->listener != nullptr) stream->listener->onStreamClosed(stream->answered, code);
  }
}

std::string http2ErrorText(std::uint32_t errorCode) {
  struct Known {
    std::uint32_t code;
    std::string_view text;
  };
  static constexpr std::array<Known, 14> kTexts = {{
      {0x0, "the server reset the stream (NO_ERROR)"},
      {0x1, "the server reset the stream (PROTOCOL_ERROR)"},
      {0x2, "the server reset the stream (INTERNAL_ERROR)"},
      {0x3, "the server reset the stream (FLOW_CONTROL_ERROR)"},
      {0x4, "the server reset the stream (SETTINGS_TIMEOUT)"},
      {0x5, "the server reset the stream (STREAM_CLOSED)"},
      {0x6, "the server reset the stream (FRAME_SIZE_ERROR)"},
      {0x7, "the server refused the stream (REFUSED_STREAM)"},
      {0x8, "the stream was cancelled (CANCEL)"},
      {0x9, "the server reset the stream (COMPRESSION_ERROR)"},
      {0xa, "the server reset the stream (CONNECT_ERROR)"},
      {0xb, "the server reset the stream (ENHANCE_YOUR_CALM)"},
      {0xc, "the server reset the stream (INADEQUATE_SECURITY)"},
      {0xd, "the server reset the stream (HTTP_1_1_REQUIRED)"},
  }};
  for (const Known& known : kTexts) {
    if (known.code == errorCode) return std::string(known.text);
  }
  return fmt::format("the server reset the stream (error code 0x{:x})", errorCode);
}
