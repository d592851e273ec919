// The HTTP/2 fake Messages API, seen from a client: the limit it states and keeps, its GOAWAYs,
// refusals, early answers and resets, as frames on the wire and in its counts.
#include "h2_fake_api.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "nghttp2_calls.h"

namespace {

using namespace std::chrono_literals;

// A TCP connection to 127.0.0.1:port, or -1.
int connectLoopback(std::uint16_t port) {
  int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return socket;
  ::close(socket);
  return -1;
}

// The callbacks set these fields independently, so a stream that was answered and then reset keeps
// both its status and its reset code.
struct StreamOutcome {
  int status = 0;  // 0: no answer came
  std::string body;
  std::string contentEncoding;
  std::optional<std::uint32_t> resetBy;  // the code of an RST_STREAM the server sent
};

// The defaults mean that an event did not occur. A GOAWAY's last stream is never negative on the
// wire, so -1 cannot be mistaken for a named stream.
struct Outcome {
  bool handshakeDone = false;
  std::uint32_t statedLimit = 0;  // the server's SETTINGS_MAX_CONCURRENT_STREAMS
  std::optional<std::uint32_t> goawayError;
  std::int32_t goawayLastStream = -1;
  bool serverClosed = false;  // by a close or a reset, before every stream had ended
  std::map<std::int32_t, StreamOutcome> streams;
};

struct Exchange {
  int requests = 1;
  std::string body = "{}";
  // The length byte 2 and then "h2" make three bytes. The explicit count keeps the string in step
  // with that form, as with the nine bytes of "\x08http/1.1".
  std::string alpn = std::string("\x02h2", 3);  // ALPN's wire form; empty: none offered
  bool hangUpAfterSending = false;              // close the socket as soon as the requests are out
};

// A blocking client on nghttp2's client side: it sends all its requests at once, before it has
// read the server's SETTINGS (so nothing of the server's limit holds them back), then reads until
// every stream has ended or the server has closed. A stalled read fails after 10 seconds.
class TestClient {
 public:
  // Good for one call per object: the session, the open count and the outcome are never reset.
  Outcome run(const H2FakeApi& api, const Exchange& exchange) {
    // Kept in a member because submit() only queues requests; the body is read later, while pump()
    // serializes DATA frames.
    body_ = exchange.body;
    if (!connectTo(api, exchange.alpn)) return outcome_;
    outcome_.handshakeDone = true;
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    setCallbacks(callbacks);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    // Until SETTINGS arrive, nghttp2 assumes a peer limit of 100 and holds back further requests.
    // Setting it to the number of requests lets 8 go out against a limit of 5, or 2000 at once.
    nghttp2_option_set_peer_max_concurrent_streams(option,
                                                   static_cast<std::uint32_t>(exchange.requests));
    nghttp2_session_client_new2(&session_, callbacks, this, option);
    // The session has its own copies of the options and callbacks, so both can go before it is
    // used.
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    // A client's first frame must be SETTINGS, even an empty one. nghttp2 writes the connection
    // preface ahead of it.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    for (int i = 0; i < exchange.requests; ++i) submit();
    pump(exchange.hangUpAfterSending);
    // Read after pump(), since the server's SETTINGS replace the assumed limit only when they are
    // received. Before that this call would return exchange.requests.
    outcome_.statedLimit =
        nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
    return outcome_;
  }

  // Each of these frees accepts null, so a client whose connection failed early is cleaned up too.
  // SSL_set_fd leaves the socket to its owner, hence the separate close.
  ~TestClient() {
    nghttp2_session_del(session_);
    SSL_free(ssl_);
    SSL_CTX_free(context_);
    if (socket_ >= 0) ::close(socket_);
  }

 private:
  bool connectTo(const H2FakeApi& api, const std::string& alpn) {
    socket_ = connectLoopback(api.port());
    if (socket_ < 0) return false;
    timeval timeout{.tv_sec = 10, .tv_usec = 0};
    // The timeout also covers the handshake. In pump() a read that times out returns no bytes and
    // is recorded as serverClosed.
    setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    int noDelay = 1;  // each frame goes as written, as from any HTTP/2 client
    setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    context_ = SSL_CTX_new(TLS_client_method());
    // The server's own certificate file serves as the trust root, so with SSL_VERIFY_PEER the
    // handshake completes only if the server's chain verifies against it.
    SSL_CTX_load_verify_locations(context_, api.certificateFile().c_str(), nullptr);
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
    if (!alpn.empty()) {
      SSL_CTX_set_alpn_protos(context_, reinterpret_cast<const unsigned char*>(alpn.data()),
                              static_cast<unsigned>(alpn.size()));
    }
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, socket_);
    // SSL_set_tlsext_host_name, whose macro casts away const.
    static char serverName[] = "localhost";
    SSL_ctrl(ssl_, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, serverName);
    // Sending the server name does not check it; this call makes verification also require that
    // the certificate covers localhost.
    SSL_set1_host(ssl_, "localhost");
    return SSL_connect(ssl_) == 1;
  }

  void submit() {
    // Pseudo-header fields must come before ordinary ones. No content-length is sent: the end of
    // the stream marks the end of the body.
    std::array<nghttp2_nv, 5> fields = {
        field(":method", "POST"), field(":scheme", "https"), field(":authority", "localhost"),
        field(":path", "/v1/messages"), field("content-type", "application/json")};
    nghttp2_calls::DataProvider provider{};
    // nghttp2 calls this from memSend whenever flow control leaves room for more of the body. The
    // lambda must capture nothing to become a C callback, so the client arrives through the user
    // pointer.
    provider.read_callback = [](nghttp2_session*, std::int32_t id, std::uint8_t* buffer,
                                std::size_t room, std::uint32_t* flags, nghttp2_data_source*,
                                void* user) -> nghttp2_calls::Size {
      auto& client = *static_cast<TestClient*>(user);
      // The first access for a stream creates its offset as 0, so each stream walks through the
      // shared body on its own.
      std::size_t& sent = client.bodySent_[id];
      std::size_t length = std::min(room, client.body_.size() - sent);
      std::memcpy(buffer, client.body_.data() + sent, length);
      sent += length;
      // The flag goes with the last bytes, not in a further call: "{}" is copied and ended in one
      // call, and an empty body ends at the first call with length 0.
      if (sent == client.body_.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<nghttp2_calls::Size>(length);
    };
    std::int32_t id = nghttp2_calls::submitRequest(session_, fields.data(), fields.size(),
                                                   &provider, nullptr);
    // Creates the entry at once, so a stream that never hears from the server still shows up in
    // outcomes() as "-".
    outcome_.streams[id];
    ++open_;
  }

  // nghttp2 takes non-const pointers but does not write through them, and without the no-copy
  // flags it copies name and value during the submit call.
  static nghttp2_nv field(std::string_view name, std::string_view value) {
    return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
            reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
            value.size(), NGHTTP2_NV_FLAG_NONE};
  }

  // Everything out, then one read, until no stream is left open.
  void pump(bool hangUpAfterSending) {
    std::array<char, 16 * 1024> buffer{};
    while (open_ > 0) {
      const std::uint8_t* data = nullptr;
      // Stops when nothing is queued or the flow-control windows are full. The read below then
      // brings the WINDOW_UPDATEs that let a large body continue. The data pointer holds only
      // until the next memSend, so each piece is written out first.
      for (nghttp2_calls::Size length; (length = nghttp2_calls::memSend(session_, &data)) > 0;) {
        if (SSL_write(ssl_, data, static_cast<int>(length)) <= 0) {
          outcome_.serverClosed = true;
          return;
        }
      }
      // One pass has sent the preface, SETTINGS and the requests, with bodies as far as the
      // windows allow. The socket closes when the client is destroyed, and serverClosed stays
      // false.
      if (hangUpAfterSending) return;
      int length = SSL_read(ssl_, buffer.data(), static_cast<int>(buffer.size()));
      if (length <= 0) {
        outcome_.serverClosed = true;
        return;
      }
      // Runs the callbacks, which lower open_, and queues replies such as the SETTINGS
      // acknowledgement for the next pass to send.
      if (nghttp2_calls::memRecv(session_, reinterpret_cast<std::uint8_t*>(buffer.data()),
                                 static_cast<std::size_t>(length)) < 0) {
        return;
      }
    }
  }

  static TestClient& of(void* user) { return *static_cast<TestClient*>(user); }

  static void setCallbacks(nghttp2_session_callbacks* callbacks) {
    nghttp2_session_callbacks_set_on_header_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t nameLength, const std::uint8_t* value, std::size_t valueLength,
                      std::uint8_t, void* user) {
          std::string_view field(reinterpret_cast<const char*>(name), nameLength);
          std::string text(reinterpret_cast<const char*>(value), valueLength);
          StreamOutcome& stream = of(user).outcome_.streams[frame->hd.stream_id];
          if (field == ":status") stream.status = std::stoi(text);
          if (field == "content-encoding") stream.contentEncoding = text;
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        callbacks, [](nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                      std::size_t length, void* user) {
          // Appended just as received, without undoing any content coding, so a gzip answer stays
          // compressed here.
          of(user).outcome_.streams[id].body.append(reinterpret_cast<const char*>(data), length);
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
          Outcome& outcome = of(user).outcome_;
          // Only a frame from the server sets resetBy. Streams that nghttp2 closes itself after a
          // GOAWAY have none and so print as "-".
          if (frame->hd.type == NGHTTP2_RST_STREAM) {
            outcome.streams[frame->hd.stream_id].resetBy = frame->rst_stream.error_code;
          }
          if (frame->hd.type == NGHTTP2_GOAWAY) {
            outcome.goawayError = frame->goaway.error_code;
            outcome.goawayLastStream = frame->goaway.last_stream_id;
          }
          return 0;
        });
    // Called however a stream ends: finished on both sides, reset, or closed by nghttp2 because
    // its id is above a GOAWAY's last stream. That last case lets pump() finish without waiting
    // for streams the server will not handle.
    nghttp2_session_callbacks_set_on_stream_close_callback(
        callbacks, [](nghttp2_session*, std::int32_t, std::uint32_t, void* user) {
          --of(user).open_;
          return 0;
        });
  }

  int socket_ = -1;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  nghttp2_session* session_ = nullptr;
  std::string body_;
  std::map<std::int32_t, std::size_t> bodySent_;
  // Streams submitted and not yet closed; pump() loops until it reaches 0.
  int open_ = 0;
  Outcome outcome_;
};

Outcome exchange(const H2FakeApi& api, const Exchange& exchange = {}) {
  // The temporary client is destroyed before this returns, so its connection is already closed
  // when a test looks at the counts.
  return TestClient{}.run(api, exchange);
}

// Each stream's outcome in one line: "200", "refused", "reset 0", "-" for no answer at all.
std::string outcomes(const Outcome& outcome) {
  // The map is ordered by stream id, and ids grow with each request, so the words stand in the
  // order of the requests.
  std::string line;
  for (const auto& [id, stream] : outcome.streams) {
    if (!line.empty()) line += ' ';
    if (stream.status != 0) {
      line += std::to_string(stream.status);
      if (stream.resetBy) line += "+reset " + std::to_string(*stream.resetBy);
    } else if (stream.resetBy == NGHTTP2_REFUSED_STREAM) {
      line += "refused";
    } else if (stream.resetBy) {
      line += "reset " + std::to_string(*stream.resetBy);
    } else {
      line += "-";
    }
  }
  return line;
}

struct BehaviourCase {
  const char* name;
  H2FakeOptions options;
  int requests;
  std::string streams;  // outcomes(), stream by stream
  std::optional<std::uint32_t> goawayError;
  std::int32_t goawayLastStream = -1;
  // Also the expected number of recorded requests: refused streams and those a GOAWAY cut off are
  // not recorded.
  int answered;
  int refused;
  int overLimit;
};

// The answers wait 300 ms, so that every request is in while all of them are open.
H2FakeOptions limitOf(std::uint32_t streams, bool strict = false) {
  H2FakeOptions options;
  options.maxStreams = streams;
  options.strict = strict;
  options.delay = 300ms;
  return options;
}

// Without lastStream the fake picks the id. Client streams are odd, so request n has id 2n-1 and
// the 3rd request gives 5.
H2FakeOptions goawayAfter(int requests, std::optional<std::int32_t> lastStream = std::nullopt) {
  H2FakeOptions options;
  options.goawayAfter = requests;
  options.goawayLastStreamId = lastStream;
  options.delay = 300ms;
  return options;
}

TEST(H2FakeApi, StreamsGoAsTheOptionsSay) {
  H2FakeOptions everySecond;
  everySecond.refuseEvery = 2;
  H2FakeOptions all;
  all.refuseAll = true;
  const BehaviourCase cases[] = {
      {"within the limit", limitOf(5), 5, "200 200 200 200 200", {}, -1, 5, 0, 0},
      {"beyond the limit: refused",
       limitOf(5),
       8,
       "200 200 200 200 200 refused refused refused",
       {},
       -1,
       5,
       3,
       3},
      {"beyond the limit, strict: the connection ends", limitOf(5, true), 8, "- - - - - - - -",
       NGHTTP2_PROTOCOL_ERROR, 9, 0, 0, 1},
      {"GOAWAY after the 3rd request keeps it", goawayAfter(3), 6, "200 200 200 - - -",
       NGHTTP2_NO_ERROR, 5, 3, 0, 0},
      {"GOAWAY naming stream 1 acts on no other", goawayAfter(4, 1), 6, "200 - - - - -",
       NGHTTP2_NO_ERROR, 1, 1, 0, 0},
      {"an even last stream keeps the odd one under it", goawayAfter(4, 4), 6, "200 200 - - - -",
       NGHTTP2_NO_ERROR, 3, 2, 0, 0},
      {"every second stream refused", everySecond, 4, "200 refused 200 refused", {}, -1, 2, 2, 0},
      {"every stream refused", all, 3, "refused refused refused", {}, -1, 0, 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each case, so its counts start from zero.
    H2FakeApi api(c.options);
    ASSERT_NE(api.port(), 0);
    Outcome outcome = exchange(api, {.requests = c.requests});
    ASSERT_TRUE(outcome.handshakeDone);
    EXPECT_EQ(outcomes(outcome), c.streams);
    EXPECT_EQ(outcome.goawayError, c.goawayError);
    EXPECT_EQ(outcome.goawayLastStream, c.goawayLastStream);
    EXPECT_EQ(outcome.statedLimit, c.options.maxStreams);
    EXPECT_EQ(api.streamsAnswered(), c.answered);
    EXPECT_EQ(api.streamsRefused(), c.refused);
    EXPECT_EQ(api.streamsOverLimit(), c.overLimit);
    EXPECT_EQ(api.requestsReceived(), c.answered);
    EXPECT_EQ(static_cast<int>(api.received().size()), c.answered);
    // NGHTTP2_NO_ERROR is 0, but an optional holding 0 still tests true, so graceful GOAWAYs count
    // as 1.
    EXPECT_EQ(api.goawaysSent(), c.goawayError ? 1 : 0);
  }
}

TEST(H2FakeApi, AnswersWithTheBodyAndRecordsTheRequest) {
  H2FakeApi api;
  std::string body(3'000'000, 'x');  // far beyond the flow-control windows
  Outcome outcome = exchange(api, {.requests = 2, .body = body});
  EXPECT_EQ(outcomes(outcome), "200 200");
  EXPECT_EQ(outcome.streams.at(1).body, sampleReplyBody());
  auto received = api.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].target, "/v1/messages");
  EXPECT_EQ(received[0].serverName, "localhost");
  EXPECT_EQ(received[0].header(":authority"), "localhost");
  EXPECT_EQ(received[0].header("content-type"), "application/json");
  EXPECT_EQ(received[1].body.size(), body.size());
  EXPECT_EQ(received[1].body, body);
  EXPECT_EQ(api.connectionsAccepted(), 1);
  EXPECT_EQ(api.tlsHandshakes(), 1);
  EXPECT_EQ(api.streamsOpened(), 2);
  // nghttp2 sends waiting HEADERS before DATA, so both streams are open before either body is
  // through.
  EXPECT_EQ(api.mostStreamsOpenAtOnce(), 2);
}

TEST(H2FakeApi, AnswersAsAskedForErrorsAndGzip) {
  H2FakeOptions options;
  options.status = 529;
  options.body = R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})";
  options.gzipBody = true;
  H2FakeApi api(options);
  Outcome outcome = exchange(api);
  ASSERT_EQ(outcomes(outcome), "529");
  EXPECT_EQ(outcome.streams.at(1).contentEncoding, "gzip");
  // The client does not decompress, so the expected body is compressed with the same helper.
  EXPECT_EQ(outcome.streams.at(1).body, gzip(options.body));
}

TEST(H2FakeApi, AnswersEarlyThenResetsTheStream) {
  H2FakeOptions options;
  options.answerEarly = true;
  H2FakeApi api(options);
  // The body is too large for the initial windows, so the request is still unfinished when the
  // answer comes. Code 0, NO_ERROR, tells the client to stop sending without voiding the answer.
  Outcome outcome = exchange(api, {.requests = 1, .body = std::string(1'000'000, 'x')});
  EXPECT_EQ(outcomes(outcome), "200+reset 0");
  ASSERT_EQ(api.received().size(), 1u);
  EXPECT_EQ(api.received()[0].body, "");  // recorded as it was answered, before its body
}

TEST(H2FakeApi, ResetsTheChosenConnectionAtItsFirstRequest) {
  H2FakeOptions options;
  // Each exchange() opens its own connection, so only the middle one of the three is hit, and its
  // request is missing from the count of 2.
  options.resetConnection = 2;
  H2FakeApi api(options);
  EXPECT_EQ(outcomes(exchange(api)), "200");
  Outcome reset = exchange(api);
  EXPECT_TRUE(reset.serverClosed);
  EXPECT_EQ(outcomes(reset), "-");
  EXPECT_EQ(outcomes(exchange(api)), "200");
  EXPECT_EQ(api.requestsReceived(), 2);
}

TEST(H2FakeApi, CarriesTwoThousandStreamsAtOnce) {
  H2FakeOptions options = limitOf(2000);
  options.delay = 1s;  // the first answer waits until the last request is in, on a slow machine too
  H2FakeApi api(options);
  // Only the stored requests are dropped; the stream counts go on.
  api.keepRequests(false);
  Outcome outcome = exchange(api, {.requests = 2000});
  int answered = 0;
  for (const auto& [id, stream] : outcome.streams) answered += stream.status == 200 ? 1 : 0;
  EXPECT_EQ(answered, 2000);
  EXPECT_EQ(api.mostStreamsOpenAtOnce(), 2000);
  EXPECT_TRUE(api.received().empty());
}

TEST(H2FakeApi, RefusesClientsThatDoNotChooseH2AndOutlivesOnesThatVanish) {
  H2FakeOptions options;
  options.delay = 200ms;
  H2FakeApi api(options);
  EXPECT_FALSE(exchange(api, {.alpn = std::string("\x08http/1.1", 9)}).handshakeDone);
  EXPECT_FALSE(exchange(api, {.alpn = ""}).handshakeDone);
  // A client turned away over ALPN does not count as a handshake.
  EXPECT_EQ(api.tlsHandshakes(), 0);
  {
    // Not TLS at all.
    int socket = connectLoopback(api.port());
    ASSERT_GE(socket, 0);
    ASSERT_EQ(::write(socket, "GET / HTTP/1.1\r\n\r\n", 18), 18);
    ::close(socket);
  }
  // Gone before the answers are due, which wait on their timers.
  EXPECT_TRUE(exchange(api, {.requests = 50, .hangUpAfterSending = true}).handshakeDone);
  // An ordinary exchange on the same server shows that it still works after the clients before it.
  EXPECT_EQ(outcomes(exchange(api, {.requests = 3})), "200 200 200");
}

}  // namespace
