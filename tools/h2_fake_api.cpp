// The HTTP/2 fake Messages API: one event loop serves every connection; OpenSSL works on the
// sockets themselves (want-read, want-write) and nghttp2's server session frames the streams.
#include "h2_fake_api.h"

#include <fmt/core.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "nghttp2_calls.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

using nghttp2_calls::memRecv;
using nghttp2_calls::memSend;
using nghttp2_calls::submitResponse;
using ReadLength = nghttp2_calls::Size;
using DataProvider = nghttp2_calls::DataProvider;

using SslContext = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using SslHandle = std::unique_ptr<SSL, decltype(&SSL_free)>;
using H2Session = std::unique_ptr<nghttp2_session, decltype(&nghttp2_session_del)>;
using H2Callbacks =
    std::unique_ptr<nghttp2_session_callbacks, decltype(&nghttp2_session_callbacks_del)>;

constexpr std::array<unsigned char, 3> kH2Protocol = {2, 'h', '2'};  // ALPN's wire form
// Reads of a connection in one go, before the other connections get the loop.
constexpr std::size_t kReadsPerTurn = 16;
// How much of nghttp2's output is taken before it is written out.
constexpr std::size_t kOutputHighWater = std::size_t{256} * 1024;
// A closing connection is read for this long, so that no reset destroys what was sent last.
constexpr auto kDrainTime = 2s;

// A client that offers no protocol at all is turned away in the handshake, as one that offers
// others but not h2 is by selectH2.
int requireAlpn(SSL* ssl, int* alert, void*) {
  const unsigned char* offered = nullptr;
  std::size_t length = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &offered,
                                &length) == 1) {
    return SSL_CLIENT_HELLO_SUCCESS;
  }
  *alert = SSL_AD_NO_APPLICATION_PROTOCOL;
  return SSL_CLIENT_HELLO_ERROR;
}

int selectH2(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
             unsigned inLength, void*) {
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outLength, kH2Protocol.data(), kH2Protocol.size(), in,
                            inLength) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

SslContext makeTlsContext(const Credentials& credentials) {
  SslContext context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!context) return context;
  BIO* certificatePem = BIO_new_mem_buf(credentials.certificatePem.data(),
                                        static_cast<int>(credentials.certificatePem.size()));
  X509* certificate = PEM_read_bio_X509(certificatePem, nullptr, nullptr, nullptr);
  BIO_free(certificatePem);
  BIO* keyPem =
      BIO_new_mem_buf(credentials.keyPem.data(), static_cast<int>(credentials.keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyPem, nullptr, nullptr, nullptr);
  BIO_free(keyPem);
  bool loaded = certificate && key && SSL_CTX_use_certificate(context.get(), certificate) == 1 &&
                SSL_CTX_use_PrivateKey(context.get(), key) == 1;
  X509_free(certificate);
  EVP_PKEY_free(key);
  if (!loaded) return SslContext(nullptr, SSL_CTX_free);
  SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(context.get(), SSL_OP_NO_RENEGOTIATION);
  // Writes go out as far as the socket takes them, from a buffer that may grow in between;
  // idle connections hand their record buffers back (thousands are held at once).
  SSL_CTX_set_mode(context.get(), SSL_MODE_ENABLE_PARTIAL_WRITE |
                                      SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                      SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_client_hello_cb(context.get(), requireAlpn, nullptr);
  SSL_CTX_set_alpn_select_cb(context.get(), selectH2, nullptr);
  return context;
}

// nghttp2 keeps the stream limit it states itself, and not alike: before the client has
// acknowledged its SETTINGS, a stream beyond the limit is refused; after, it ends the connection.
// So nghttp2 is told no limit, the limit asked for goes in that value's place in the
// connection's first frame (its SETTINGS), and the fake keeps it, the same from the first stream.
bool putStreamLimit(std::string& output, std::size_t frameStart, std::uint32_t limit) {
  constexpr std::size_t kFrameHeader = 9;
  constexpr std::size_t kEntry = 6;
  if (output.size() < frameStart + kFrameHeader) return false;
  auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(output[frameStart + at]); };
  if (byte(3) != NGHTTP2_SETTINGS) return false;
  std::size_t end = kFrameHeader + ((std::size_t{byte(0)} << 16) | (std::size_t{byte(1)} << 8) |
                                    std::size_t{byte(2)});
  for (std::size_t at = kFrameHeader; at + kEntry <= end; at += kEntry) {
    if (((byte(at) << 8) | byte(at + 1)) != NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS) continue;
    for (std::size_t i = 0; i < 4; ++i) {
      output[frameStart + at + 2 + i] = static_cast<char>((limit >> (24 - 8 * i)) & 0xff);
    }
    return true;
  }
  return false;
}

}  // namespace

// The loop runs on its own thread until the fake is destroyed; its handlers and connections may
// point to the state, which outlives them (the loop is its first member, so it goes last).
struct H2FakeApi::State {
  asio::io_context loop;
  tcp::acceptor acceptor{loop};
  asio::steady_timer acceptPause{loop};
  H2FakeOptions options;
  std::string body;  // the answer's body as sent, gzipped where asked
  SslContext tls{nullptr, SSL_CTX_free};
  std::string certificateFile;
  bool ownsCertificateFile = false;

  std::atomic<int> connections{0};
  std::atomic<int> handshakes{0};
  std::atomic<int> opened{0};
  std::atomic<int> answered{0};
  std::atomic<int> refused{0};
  std::atomic<int> overLimit{0};
  std::atomic<int> goaways{0};
  std::atomic<int> mostOpen{0};
  std::atomic<int> requests{0};
  std::atomic<bool> keepRequests{true};

  mutable std::mutex mutex;
  std::vector<ReceivedRequest> received;

  void accept();

  void record(ReceivedRequest request) {
    ++requests;
    if (!keepRequests) return;
    std::lock_guard lock(mutex);
    received.push_back(std::move(request));
  }
};

namespace {

// One client connection on the loop: the TLS handshake, then nghttp2 fed with what SSL_read
// gives and its output written with SSL_write, then a close that lets the last bytes arrive.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(H2FakeApi::State& state, tcp::socket socket, int number)
      : state_(state),
        socket_(std::move(socket)),
        number_(number),
        drainTimer_(socket_.get_executor()) {
    if (state_.options.goawayAfter > 0 && state_.options.goawayLastStreamId) {
      goawayLast_ = clientStreamAtMost(*state_.options.goawayLastStreamId);
    }
  }

  void start() {
    error_code ec;
    socket_.non_blocking(true, ec);
    if (!ec) socket_.set_option(tcp::no_delay(true), ec);
    ssl_.reset(SSL_new(state_.tls.get()));
    if (ec || !ssl_ || SSL_set_fd(ssl_.get(), socket_.native_handle()) != 1) return close();
    SSL_set_accept_state(ssl_.get());
    handshake();
  }

 private:
  enum class Stage { handshaking, serving, draining, closed };
  enum class Goodbye { none, closeNotify };  // none after a fatal TLS error

  struct Stream {
    ReceivedRequest request;
    bool held = false;        // above the last stream a GOAWAY names: never acted on
    bool acted = false;       // recorded, its answer under way
    std::string_view unsent;  // of the answer's body
    std::optional<asio::steady_timer> delay;
  };

  // Client streams are odd: those at or below an even id are those at or below the odd one under.
  static std::int32_t clientStreamAtMost(std::int32_t id) {
    return id > 0 && id % 2 == 0 ? id - 1 : std::max(id, 0);
  }

  static Connection& of(void* user) { return *static_cast<Connection*>(user); }

  static const nghttp2_session_callbacks* callbacks() {
    static const H2Callbacks made = [] {
      nghttp2_session_callbacks* raw = nullptr;
      nghttp2_session_callbacks_new(&raw);
      nghttp2_session_callbacks_set_on_begin_headers_callback(
          raw, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
            return of(user).onBeginHeaders(frame);
          });
      nghttp2_session_callbacks_set_on_header_callback(
          raw, [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                  std::size_t nameLength, const std::uint8_t* value, std::size_t valueLength,
                  std::uint8_t, void* user) {
            return of(user).onHeader(frame, {reinterpret_cast<const char*>(name), nameLength},
                                     {reinterpret_cast<const char*>(value), valueLength});
          });
      nghttp2_session_callbacks_set_on_frame_recv_callback(
          raw, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
            return of(user).onFrameReceived(frame);
          });
      nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
          raw, [](nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                  std::size_t length, void* user) {
            return of(user).onBodyChunk(id, {reinterpret_cast<const char*>(data), length});
          });
      nghttp2_session_callbacks_set_on_frame_send_callback(
          raw, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
            return of(user).onFrameSent(frame);
          });
      nghttp2_session_callbacks_set_on_stream_close_callback(
          raw, [](nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
            return of(user).onStreamClosed(id);
          });
      return H2Callbacks(raw, nghttp2_session_callbacks_del);
    }();
    return made.get();
  }

  void handshake() {
    ERR_clear_error();
    int result = SSL_do_handshake(ssl_.get());
    if (result != 1) {
      // A failed handshake (a client without h2, say) has its alert go out before the close.
      if (!waitFor(SSL_get_error(ssl_.get(), result))) finish(Goodbye::none);
      return;
    }
    const unsigned char* protocol = nullptr;
    unsigned length = 0;
    SSL_get0_alpn_selected(ssl_.get(), &protocol, &length);
    if (length != 2 || std::memcmp(protocol, "h2", 2) != 0) return close();
    ++state_.handshakes;
    const char* name = SSL_get_servername(ssl_.get(), TLSEXT_NAMETYPE_host_name);
    serverName_ = name ? name : "";

    nghttp2_session* session = nullptr;
    if (nghttp2_session_server_new(&session, callbacks(), this) != 0) return close();
    session_.reset(session);
    nghttp2_settings_entry noLimit{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, UINT32_MAX};
    if (nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, &noLimit, 1) != 0) return close();
    stage_ = Stage::serving;
    pump();
  }

  // Arms the wait that OpenSSL asked for; false for a failure instead.
  bool waitFor(int sslError) {
    if (sslError == SSL_ERROR_WANT_READ) {
      waitReadable();
    } else if (sslError == SSL_ERROR_WANT_WRITE) {
      waitWritable();
    } else {
      ERR_clear_error();
      return false;
    }
    return true;
  }

  void waitReadable() {
    if (readWaiting_) return;
    readWaiting_ = true;
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      self->readWaiting_ = false;
      self->proceed(ec);
    });
  }

  void waitWritable() {
    if (writeWaiting_) return;
    writeWaiting_ = true;
    socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](error_code ec) {
      self->writeWaiting_ = false;
      self->proceed(ec);
    });
  }

  void proceed(error_code ec) {
    if (stage_ == Stage::closed || ec == asio::error::operation_aborted) return;
    if (ec) return close();
    switch (stage_) {
      case Stage::handshaking:
        return handshake();
      case Stage::serving:
        return pump();
      case Stage::draining:
        return drain();
      case Stage::closed:
        return;
    }
  }

  void pump() {
    if (read()) flush();
  }

  // Feeds nghttp2 what has arrived; false once the connection is gone.
  bool read() {
    for (std::size_t reads = 0; reads < kReadsPerTurn; ++reads) {
      if (!nghttp2_session_want_read(session_.get())) return true;
      ERR_clear_error();
      int length = SSL_read(ssl_.get(), buffer_.data(), static_cast<int>(buffer_.size()));
      if (length <= 0) {
        // A close_notify, an end of the stream or a reset: the client is gone.
        if (!waitFor(SSL_get_error(ssl_.get(), length))) close();
        return stage_ != Stage::closed;
      }
      ReadLength used =
          memRecv(session_.get(), reinterpret_cast<const std::uint8_t*>(buffer_.data()),
                  static_cast<std::size_t>(length));
      if (resetDue_) {
        reset();
        return false;
      }
      if (used < 0) {
        close();
        return false;
      }
    }
    goOnLater();
    return true;
  }

  // More may be waiting, in the socket or in OpenSSL: the connection goes on after the others'
  // turn, whatever it is sent meanwhile.
  void goOnLater() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->proceed({}); });
  }

  // Writes out what nghttp2 has to send, as far as the socket takes it.
  void flush() {
    for (;;) {
      while (output_.size() - sent_ < kOutputHighWater) {
        const std::uint8_t* data = nullptr;
        ReadLength length = memSend(session_.get(), &data);
        if (length < 0) return close();
        if (length == 0) break;
        std::size_t start = output_.size();
        output_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
        if (!limitStated_) {
          limitStated_ = true;
          if (!putStreamLimit(output_, start, state_.options.maxStreams)) return close();
        }
      }
      if (sent_ == output_.size()) break;
      ERR_clear_error();
      int written =
          SSL_write(ssl_.get(), output_.data() + sent_,
                    static_cast<int>(std::min<std::size_t>(output_.size() - sent_, INT_MAX)));
      if (written <= 0) {
        if (!waitFor(SSL_get_error(ssl_.get(), written))) close();
        return;
      }
      sent_ += static_cast<std::size_t>(written);
      if (sent_ == output_.size()) {
        output_.clear();
        sent_ = 0;
      }
    }
    if (!nghttp2_session_want_read(session_.get()) && !nghttp2_session_want_write(session_.get())) {
      finish(Goodbye::closeNotify);
    }
  }

  // Says goodbye (close_notify where TLS still stands, then FIN) and reads what the client still
  // sends, until it closes or the drain time is up: closing with unread bytes would reset the
  // connection, and a reset can destroy the last answers and the GOAWAY before they are read.
  void finish(Goodbye goodbye) {
    stage_ = Stage::draining;
    if (goodbye == Goodbye::closeNotify) {
      ERR_clear_error();
      SSL_shutdown(ssl_.get());  // if the socket has no room for it, the FIN alone says it
      ERR_clear_error();
    }
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    drainTimer_.expires_after(kDrainTime);
    drainTimer_.async_wait([self = shared_from_this()](error_code timerEc) {
      if (!timerEc) self->close();
    });
    drain();
  }

  void drain() {
    for (std::size_t reads = 0; reads < kReadsPerTurn; ++reads) {
      error_code ec;
      socket_.read_some(asio::buffer(buffer_), ec);
      if (ec == asio::error::would_block) return waitReadable();
      if (ec) return close();
    }
    goOnLater();
  }

  void close() {
    if (stage_ == Stage::closed) return;
    stage_ = Stage::closed;
    streams_.clear();
    drainTimer_.cancel();
    error_code ec;
    socket_.close(ec);
  }

  // A zero linger time makes the close a reset, as from a server that crashed or a middlebox.
  void reset() {
    error_code ec;
    socket_.set_option(asio::socket_base::linger(true, 0), ec);
    close();
  }

  Stream* find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : &it->second;
  }

  int refuse(std::int32_t id) {
    int result =
        nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
    return result == 0 ? 0 : NGHTTP2_ERR_CALLBACK_FAILURE;
  }

  int onBeginHeaders(const nghttp2_frame* frame) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    const H2FakeOptions& options = state_.options;
    std::int32_t id = frame->hd.stream_id;
    int number = ++state_.opened;
    if (openStreams_ + 1 > state_.mostOpen) state_.mostOpen = openStreams_ + 1;
    if (static_cast<std::uint32_t>(openStreams_) >= options.maxStreams) {
      ++state_.overLimit;
      if (!options.strict) return refuse(id);
      // The last stream it names is the last one taken, not this one.
      int result =
          nghttp2_session_terminate_session2(session_.get(), lastTaken_, NGHTTP2_PROTOCOL_ERROR);
      return result == 0 ? 0 : NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    if (options.refuseAll || (options.refuseEvery > 0 && number % options.refuseEvery == 0)) {
      return refuse(id);
    }
    Stream& stream = streams_[id];
    stream.request.serverName = serverName_;
    ++openStreams_;
    lastTaken_ = id;
    return 0;
  }

  int onHeader(const nghttp2_frame* frame, std::string_view name, std::string_view value) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Stream* stream = find(frame->hd.stream_id);
    if (!stream) return 0;
    ReceivedRequest& request = stream->request;
    if (name == ":method") request.method = value;
    if (name == ":path") request.target = value;
    request.headers.emplace_back(name, value);
    return 0;
  }

  int onFrameReceived(const nghttp2_frame* frame) {
    if (resetDue_) return 0;
    std::int32_t id = frame->hd.stream_id;
    bool ended = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      if (int result = onRequestHeaders(id); result != 0 || resetDue_) return result;
    }
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) && ended) {
      Stream* stream = find(id);
      if (stream && !stream->held && !stream->acted) return act(id, *stream);
    }
    return 0;
  }

  int onRequestHeaders(std::int32_t id) {
    Stream* stream = find(id);
    if (!stream) return 0;
    const H2FakeOptions& options = state_.options;
    ++requestsArrived_;
    if (number_ == options.resetConnection && requestsArrived_ == 1) {
      resetDue_ = true;
      return 0;
    }
    if (options.goawayAfter > 0 && requestsArrived_ == options.goawayAfter) {
      if (!goawayLast_) goawayLast_ = id;
      if (nghttp2_submit_goaway(session_.get(), NGHTTP2_FLAG_NONE, *goawayLast_, NGHTTP2_NO_ERROR,
                                nullptr, 0) != 0) {
        return NGHTTP2_ERR_CALLBACK_FAILURE;
      }
    }
    // nghttp2 closes these once the GOAWAY has gone; until then they wait, untouched.
    stream->held = goawayLast_ && id > *goawayLast_;
    if (options.answerEarly && !stream->held) return act(id, *stream);
    return 0;
  }

  int onBodyChunk(std::int32_t id, std::string_view chunk) {
    Stream* stream = find(id);
    if (stream && !stream->held && !stream->acted && state_.keepRequests) {
      stream->request.body += chunk;
    }
    return 0;
  }

  // Records the request and answers it, now or after the delay.
  int act(std::int32_t id, Stream& stream) {
    stream.acted = true;
    state_.record(std::move(stream.request));
    if (state_.options.delay.count() == 0) return answer(id, stream);
    stream.delay.emplace(socket_.get_executor(), state_.options.delay);
    stream.delay->async_wait([self = shared_from_this(), id](error_code ec) {
      if (ec || self->stage_ != Stage::serving) return;
      Stream* due = self->find(id);
      if (!due) return;  // the client reset it meanwhile
      if (self->answer(id, *due) != 0) return self->close();
      self->flush();
    });
    return 0;
  }

  int answer(std::int32_t id, Stream& stream) {
    const H2FakeOptions& options = state_.options;
    stream.unsent = state_.body;
    std::string status = std::to_string(options.status);
    std::string bodyLength = std::to_string(state_.body.size());
    auto field = [](std::string_view name, std::string_view value) {
      return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                        reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                        name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
    };
    std::array<nghttp2_nv, 4> fields = {
        field(":status", status), field("content-type", "application/json"),
        field("content-length", bodyLength), field("content-encoding", "gzip")};
    DataProvider body{};
    body.read_callback = [](nghttp2_session*, std::int32_t streamId, std::uint8_t* buffer,
                            std::size_t room, std::uint32_t* flags, nghttp2_data_source*,
                            void* user) -> ReadLength {
      Stream* reading = of(user).find(streamId);
      if (!reading) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
      std::size_t length = std::min(room, reading->unsent.size());
      std::memcpy(buffer, reading->unsent.data(), length);
      reading->unsent.remove_prefix(length);
      if (reading->unsent.empty()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ReadLength>(length);
    };
    std::size_t count = options.gzipBody ? fields.size() : fields.size() - 1;
    int result = submitResponse(session_.get(), id, fields.data(), count, &body);
    return result == 0 ? 0 : NGHTTP2_ERR_CALLBACK_FAILURE;
  }

  int onFrameSent(const nghttp2_frame* frame) {
    std::int32_t id = frame->hd.stream_id;
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS:
      case NGHTTP2_DATA:
        if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0 || !find(id)) return 0;
        ++state_.answered;
        // A gateway that answered early lets the rest of the request go.
        if (state_.options.answerEarly &&
            !nghttp2_session_get_stream_remote_close(session_.get(), id)) {
          if (nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR) !=
              0) {
            return NGHTTP2_ERR_CALLBACK_FAILURE;
          }
        }
        return 0;
      case NGHTTP2_RST_STREAM:
        if (frame->rst_stream.error_code == NGHTTP2_REFUSED_STREAM) ++state_.refused;
        return 0;
      case NGHTTP2_GOAWAY:
        ++state_.goaways;
        return 0;
      default:
        return 0;
    }
  }

  int onStreamClosed(std::int32_t id) {
    if (streams_.erase(id) > 0) --openStreams_;
    return 0;
  }

  H2FakeApi::State& state_;
  tcp::socket socket_;
  const int number_;  // counted from 1 as accepted
  asio::steady_timer drainTimer_;
  SslHandle ssl_{nullptr, SSL_free};
  H2Session session_{nullptr, nghttp2_session_del};
  Stage stage_ = Stage::handshaking;
  std::string serverName_;
  bool readWaiting_ = false;
  bool writeWaiting_ = false;
  std::array<char, std::size_t{16} * 1024> buffer_{};  // a whole TLS record
  std::string output_;  // nghttp2's output not yet written, from sent_ on
  std::size_t sent_ = 0;
  bool limitStated_ = false;  // the stream limit put into the first SETTINGS
  std::unordered_map<std::int32_t, Stream> streams_;  // taken and not yet closed
  int openStreams_ = 0;
  std::int32_t lastTaken_ = 0;
  int requestsArrived_ = 0;  // held ones included
  std::optional<std::int32_t> goawayLast_;
  bool resetDue_ = false;
};

}  // namespace

void H2FakeApi::State::accept() {
  acceptor.async_accept([this](error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {  // out of descriptors, say: try again shortly rather than spin
      acceptPause.expires_after(50ms);
      acceptPause.async_wait([this](error_code timerEc) {
        if (!timerEc) accept();
      });
      return;
    }
    std::make_shared<Connection>(*this, std::move(socket), ++connections)->start();
    accept();
  });
}

H2FakeApi::H2FakeApi(H2FakeOptions options) : state_(std::make_shared<State>()) {
  State& state = *state_;
  state.options = std::move(options);
  state.body = state.options.gzipBody ? gzip(state.options.body) : state.options.body;
  Credentials credentials = makeCredentials(state.options.names);
  state.tls = makeTlsContext(credentials);
  if (!state.tls) return;
  state.certificateFile = state.options.certificateFile;
  if (state.certificateFile.empty()) {
    char path[] = "/tmp/h2-fake-api-XXXXXX.pem";
    int fd = ::mkstemps(path, 4);
    if (fd < 0) return;
    ::close(fd);
    state.certificateFile = path;
    state.ownsCertificateFile = true;
  }
  if (!(std::ofstream(state.certificateFile) << credentials.certificatePem)) return;

  error_code ec;
  tcp::endpoint endpoint{asio::ip::make_address(state.options.address, ec), state.options.port};
  if (!ec) state.acceptor.open(endpoint.protocol(), ec);
  if (!ec) state.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) state.acceptor.bind(endpoint, ec);
  if (!ec) state.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return;
  port_ = state.acceptor.local_endpoint(ec).port();
  if (ec) return;
  state.accept();
  thread_ = std::thread([state = state_] {
    // A write to a socket the client has closed raises SIGPIPE in the thread that wrote
    // (OpenSSL writes with write(2)): blocked here, it only fails the write.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    state->loop.run();
  });
}

H2FakeApi::~H2FakeApi() {
  state_->loop.stop();
  if (thread_.joinable()) thread_.join();
  if (state_->ownsCertificateFile) ::unlink(state_->certificateFile.c_str());
}

std::string H2FakeApi::baseUrl() const {
  const std::string& address = state_->options.address;
  bool v6 = address.find(':') != std::string::npos;
  return fmt::format("https://{}:{}", v6 ? "[" + address + "]" : address, port_);
}

const std::string& H2FakeApi::certificateFile() const { return state_->certificateFile; }

void H2FakeApi::keepRequests(bool keep) { state_->keepRequests = keep; }

std::vector<ReceivedRequest> H2FakeApi::received() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

int H2FakeApi::connectionsAccepted() const { return state_->connections; }
int H2FakeApi::tlsHandshakes() const { return state_->handshakes; }
int H2FakeApi::streamsOpened() const { return state_->opened; }
int H2FakeApi::streamsAnswered() const { return state_->answered; }
int H2FakeApi::streamsRefused() const { return state_->refused; }
int H2FakeApi::streamsOverLimit() const { return state_->overLimit; }
int H2FakeApi::goawaysSent() const { return state_->goaways; }
int H2FakeApi::mostStreamsOpenAtOnce() const { return state_->mostOpen; }
int H2FakeApi::requestsReceived() const { return state_->requests; }
