// The HTTP/2 codec against a server nghttp2 session in memory: bytes are shuttled between the
// two until neither has more to say, and what the client's listeners hear is checked against what
// the server did.
#include "http2_session.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nghttp2_calls.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The sanitizers put their own allocator in place of malloc, so heapInUse() has to ask theirs. The
// test is nested because a compiler without __has_feature could not parse a call to it in the same
// #if.
#define HELLO_MODEL_SANITIZED 1
#endif
#endif
#ifdef HELLO_MODEL_SANITIZED
#include <sanitizer/allocator_interface.h>
#endif

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// What one client stream heard.
struct HeardStream final : Http2StreamListener {
  Headers headers;
  std::string body;
  // A count rather than a flag, so that a stream closed twice fails the tests as surely as one
  // that was not closed.
  int closings = 0;
  bool answered = false;
  // Marks a stream that has not closed yet; none of the tests expects this value as a code.
  std::uint32_t errorCode = 0xffffffff;
  std::function<void()> whenClosed;

  void onResponseHeader(std::string_view name, std::string_view value) override {
    headers.emplace_back(name, value);
  }
  void onResponseData(std::string_view bytes) override { body += bytes; }
  void onStreamClosed(bool wasAnswered, std::uint32_t code) override {
    ++closings;
    answered = wasAnswered;
    errorCode = code;
    // Runs last, when the fields above already hold the outcome, since the callback may submit a
    // new request and so re-enter the session. An empty std::function would throw if called.
    if (whenClosed) whenClosed();
  }
  // The first :status wins, so an interim answer passed on by mistake would show here as 103. The
  // result is empty when no header came, as for a stream refused outright.
  std::string status() const {
    for (const auto& [name, value] : headers) {
      if (name == ":status") return value;
    }
    return "";
  }
};

struct HeardOwner final : Http2Session::Listener {
  // One entry for each call, in order: the tests check how often the owner was told as well as
  // what. A SETTINGS frame that names no limit arrives as 0xffffffff.
  std::vector<std::uint32_t> settings;
  std::vector<std::pair<std::int32_t, std::uint32_t>> goaways;

  void onSettings(std::uint32_t maxConcurrentStreams) override {
    settings.push_back(maxConcurrentStreams);
  }
  void onGoaway(std::int32_t lastStreamId, std::uint32_t errorCode) override {
    goaways.emplace_back(lastStreamId, errorCode);
  }
};

// The peer: an nghttp2 server session that records each request and answers when told to.
class TestServer {
 public:
  struct Request {
    Headers headers;
    std::string body;
    bool ended = false;                     // END_STREAM came
    std::uint32_t closedWith = 0xffffffff;  // the code its stream closed with, once closed
  };
  // Keyed by stream id. The callbacks create entries with operator[], so count(id) tells whether
  // anything of a stream reached the server; a test that reads requests[id] creates the entry too.
  std::map<std::int32_t, Request> requests;
  std::vector<std::uint32_t> goawaysReceived;  // their error codes
  // Runs when a request's header block has been read (its body may still be on its way).
  std::function<void(std::int32_t)> onRequestHeaders;

  /// `holdsWindow`: the server sends no WINDOW_UPDATE, so a request body stops at 65,535 bytes.
  explicit TestServer(std::vector<nghttp2_settings_entry> settings = {}, bool holdsWindow = false) {
    // The session keeps `this` as its user data and hands it to each callback, so a TestServer has
    // to stay at one address while its session lives.
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, onData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, onFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, onClose);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    // With automatic updates off, nghttp2 reopens the window only after nghttp2_session_consume()
    // reports bytes as used.
    nghttp2_option_set_no_auto_window_update(option, holdsWindow ? 1 : 0);
    nghttp2_session* raw = nullptr;
    nghttp2_session_server_new2(&raw, callbacks, this, option);
    // nghttp2 copies the callbacks and reads the options while it creates the session, so both can
    // go before the session is used.
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    session_.reset(raw);
    // A server's first frame must be SETTINGS, even an empty one. It is only queued here and
    // leaves with the first serverOutput().
    nghttp2_submit_settings(raw, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  }

  nghttp2_session* session() { return session_.get(); }

  void settings(std::vector<nghttp2_settings_entry> entries) {
    nghttp2_submit_settings(session(), NGHTTP2_FLAG_NONE, entries.data(), entries.size());
  }
  // An answer: the final header block, then the body with END_STREAM (none when `end` is false).
  void answer(std::int32_t stream, std::string status, std::string body, bool end = true,
              Headers headers = {}) {
    // nghttp2 pulls the body later, while serverOutput() runs, so the bytes must outlive this
    // call; they live in bodies_ until the server is destroyed. `sent` is not set back, so a
    // stream gets one answer.
    Body& held = bodies_[stream];
    held.status = std::move(status);
    held.bytes = std::move(body);
    held.end = end;
    held.headers = std::move(headers);
    // Pseudo-header fields must come before the regular ones, hence :status first.
    std::vector<nghttp2_nv> fields = {field(":status", held.status)};
    for (const auto& [name, value] : held.headers) fields.push_back(field(name, value));
    nghttp2_calls::DataProvider provider{};
    provider.source.ptr = &held;
    provider.read_callback = readBody;
    nghttp2_calls::submitResponse(session(), stream, fields.data(), fields.size(), &provider);
  }
  // A header block without END_STREAM: the stream stays open for the final answer, which has to be
  // submitted after it.
  void interim(std::int32_t stream) {
    std::vector<nghttp2_nv> fields = {field(":status", "103"), field("link", "</a>")};
    nghttp2_submit_headers(session(), NGHTTP2_FLAG_NONE, stream, nullptr, fields.data(),
                           fields.size(), nullptr);
  }
  void reset(std::int32_t stream, std::uint32_t code) {
    nghttp2_submit_rst_stream(session(), NGHTTP2_FLAG_NONE, stream, code);
  }
  void goaway(std::int32_t lastStream, std::uint32_t code) {
    nghttp2_submit_goaway(session(), NGHTTP2_FLAG_NONE, lastStream, code, nullptr, 0);
  }

 private:
  struct Body {
    std::string status;
    Headers headers;
    std::string bytes;
    // How far readBody() has got in `bytes`; it carries the position from one DATA frame to the
    // next.
    std::size_t sent = 0;
    bool end = true;
  };
  std::unique_ptr<nghttp2_session, decltype(&nghttp2_session_del)> session_{nullptr,
                                                                            &nghttp2_session_del};
  // Map nodes keep their address when other streams are added, which the pointer given to the data
  // provider relies on.
  std::map<std::int32_t, Body> bodies_;

  // The result only points at the two strings, which must last until the submit call returns;
  // without the NO_COPY flags nghttp2 then makes its own copies. The const_cast is there because
  // nghttp2_nv has non-const pointers.
  static nghttp2_nv field(std::string_view name, std::string_view value) {
    return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
            reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
            value.size(), NGHTTP2_NV_FLAG_NONE};
  }
  static TestServer& of(void* data) { return *static_cast<TestServer*>(data); }
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t nameLength, const std::uint8_t* value, std::size_t valueLength,
                      std::uint8_t, void* data) {
    // Fields are kept in order of arrival, so a test can compare the whole list, order included.
    // Returning 0 lets nghttp2 carry on; another value would fail the session.
    of(data).requests[frame->hd.stream_id].headers.emplace_back(
        std::string(reinterpret_cast<const char*>(name), nameLength),
        std::string(reinterpret_cast<const char*>(value), valueLength));
    return 0;
  }
  static int onData(nghttp2_session*, std::uint8_t, std::int32_t stream, const std::uint8_t* bytes,
                    std::size_t length, void* data) {
    // A body comes in many chunks. With the window held, the size gathered here is also what a
    // test passes to nghttp2_session_consume().
    of(data).requests[stream].body.append(reinterpret_cast<const char*>(bytes), length);
    return 0;
  }
  static int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* data) {
    TestServer& self = of(data);
    if (frame->hd.type == NGHTTP2_GOAWAY) self.goawaysReceived.push_back(frame->goaway.error_code);
    // The bit that means END_STREAM on HEADERS and DATA means ACK on SETTINGS and PING. Without
    // this return, a SETTINGS ACK would create a request for stream 0 and mark it ended.
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      self.requests[frame->hd.stream_id].ended = true;
    }
    // The hook runs inside memRecv(). What it submits is queued and leaves with the next
    // serverOutput().
    if (frame->hd.type == NGHTTP2_HEADERS && self.onRequestHeaders) {
      self.onRequestHeaders(frame->hd.stream_id);
    }
    return 0;
  }
  static int onClose(nghttp2_session*, std::int32_t stream, std::uint32_t code, void* data) {
    of(data).requests[stream].closedWith = code;
    return 0;
  }
  // Called by nghttp2 for each DATA frame until EOF is flagged. For the body "ok" and a larger
  // buffer, taken is 2, sent becomes 2 and EOF is set in the same call; an empty body gives 0
  // bytes and EOF at once.
  static nghttp2_calls::Size readBody(nghttp2_session*, std::int32_t, std::uint8_t* buffer,
                                      std::size_t length, std::uint32_t* flags,
                                      nghttp2_data_source* source, void*) {
    auto& body = *static_cast<Body*>(source->ptr);
    std::size_t taken = std::min(length, body.bytes.size() - body.sent);
    std::memcpy(buffer, body.bytes.data() + body.sent, taken);
    body.sent += taken;
    if (body.sent == body.bytes.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      // EOF alone would put END_STREAM on the last DATA frame. This flag ends the data but leaves
      // the stream open, so that a reset can follow half an answer.
      if (!body.end) *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
    }
    return static_cast<nghttp2_calls::Size>(taken);
  }
};

// A view, not a copy: the text must outlive its use. A temporary passed straight into a call lasts
// until that full expression ends.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Bytes from the server's session, all it has now.
std::string serverOutput(TestServer& server) {
  std::string out;
  for (;;) {
    const std::uint8_t* data = nullptr;
    // The pointer is good only until the next memSend(), so each piece is copied out before the
    // loop goes on. Zero means nothing is left; a negative error code ends the loop too.
    nghttp2_calls::Size length = nghttp2_calls::memSend(server.session(), &data);
    if (length <= 0) return out;
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  }
}

// Shuttles bytes both ways until neither side has any (bounded: a loop means a fault).
void exchange(Http2Session& client, TestServer& server) {
  for (int round = 0; round < 10'000; ++round) {
    std::string toServer;
    // The client goes first because the server's session expects the connection preface before
    // anything else. A failed ASSERT here leaves exchange() alone; the calling test runs on.
    ASSERT_TRUE(client.takeOutput(toServer));
    if (!toServer.empty()) {
      ASSERT_GE(nghttp2_calls::memRecv(server.session(), bytesOf(toServer).data(), toServer.size()),
                0);
    }
    std::string toClient = serverOutput(server);
    if (!toClient.empty()) {
      ASSERT_TRUE(client.receive(bytesOf(toClient)));
    }
    // Both must be silent in the same round. Bytes delivered to the client may have made it queue
    // a reply, such as a SETTINGS ACK or a WINDOW_UPDATE, which the next round picks up.
    if (toServer.empty() && toClient.empty()) return;
  }
  FAIL() << "the two sessions kept talking";
}

std::unique_ptr<Http2Session> startClient(HeardOwner& owner,
                                          std::uint32_t assumedMaxStreams = 100) {
  auto session = Http2Session::start(owner, assumedMaxStreams);
  // EXPECT, because ASSERT can't be used in a function that returns a value. The error text is
  // read only when the check fails. The owner must outlive the session, so the tests declare it
  // first.
  EXPECT_TRUE(session) << session.error().text;
  return session ? std::move(*session) : nullptr;
}

// No header fields and no body, for tests in which only the fate of the stream matters.
const Http2Request kGet{"GET", "https", "api.test", "/v1/messages", {}, {}};

std::string headerOf(const Headers& headers, std::string_view name) {
  for (const auto& [fieldName, value] : headers) {
    if (fieldName == name) return value;
  }
  // Tells an absent field from one that is present but empty.
  return "<none>";
}

TEST(Http2Session, SendsTheRequestAndHearsTheAnswer) {
  HeardOwner owner;
  auto client = startClient(owner);
  TestServer server;
  // Beyond the plain fields, these are names HTTP/2 forbids or that the session settles itself:
  // the connection-level ones must vanish, Host gives way to :authority, TE is dropped unless it
  // asks for trailers, and the wrong length must be replaced.
  const Headers fields = {{"X-Api-Key", "secret"},
                          {"Content-Type", "application/json"},
                          {"Connection", "keep-alive"},
                          {"Keep-Alive", "timeout=5"},
                          {"Proxy-Connection", "x"},
                          {"Transfer-Encoding", "chunked"},
                          {"Upgrade", "h2c"},
                          {"Host", "other.test"},
                          {"TE", "gzip"},
                          {"Content-Length", "999"},
                          {"User-Agent", "hello-model"}};
  HeardStream heard;
  auto id =
      client->submit({"POST", "https", "api.test", "/v1/messages", fields, "{\"q\":1}"}, heard);
  ASSERT_TRUE(id) << id.error().text;
  // Client streams have odd ids, so the first is 1 and the next would be 3.
  EXPECT_EQ(*id, 1);
  // A stream counts as open from submit() on, before any of its bytes have been taken.
  EXPECT_EQ(client->openStreams(), 1u);
  exchange(*client, server);

  const TestServer::Request& request = server.requests[1];
  // Names arrive in lower case, as HTTP/2 requires. The length is counted from the body, {"q":1},
  // which is 7 bytes, and not taken from the caller's 999.
  const Headers expected = {{":method", "POST"},           {":scheme", "https"},
                            {":authority", "api.test"},    {":path", "/v1/messages"},
                            {"x-api-key", "secret"},       {"content-type", "application/json"},
                            {"user-agent", "hello-model"}, {"content-length", "7"}};
  EXPECT_EQ(request.headers, expected);
  EXPECT_EQ(request.body, "{\"q\":1}");
  EXPECT_TRUE(request.ended);

  server.answer(1, "200", "{\"content\":[]}", true, {{"content-type", "application/json"}});
  exchange(*client, server);
  EXPECT_EQ(heard.headers, (Headers{{":status", "200"}, {"content-type", "application/json"}}));
  EXPECT_EQ(heard.body, "{\"content\":[]}");
  EXPECT_EQ(heard.closings, 1);
  EXPECT_TRUE(heard.answered);
  EXPECT_EQ(heard.errorCode, NGHTTP2_NO_ERROR);
  EXPECT_EQ(client->openStreams(), 0u);
  EXPECT_TRUE(client->takesNewStreams());
}

TEST(Http2Session, KeepsTeTrailersAndSkipsInterimAnswers) {
  HeardOwner owner;
  auto client = startClient(owner);
  TestServer server;
  // "trailers" is the one TE value HTTP/2 allows. The capital T checks that the value is matched
  // without regard to case and sent on as it was written.
  const Headers fields = {{"te", "Trailers"}};
  HeardStream heard;
  ASSERT_TRUE(client->submit({"GET", "https", "api.test", "/", fields, {}}, heard));
  exchange(*client, server);
  EXPECT_EQ(headerOf(server.requests[1].headers, "te"), "Trailers");
  EXPECT_EQ(headerOf(server.requests[1].headers, "content-length"), "<none>");
  EXPECT_TRUE(server.requests[1].ended);  // END_STREAM on the HEADERS: no body

  // Both are queued before the exchange, so the client reads the 103 and the 200 in turn; neither
  // the 103 nor its link field may reach the listener.
  server.interim(1);
  server.answer(1, "200", "ok");
  exchange(*client, server);
  EXPECT_EQ(heard.headers, (Headers{{":status", "200"}}));
  EXPECT_EQ(heard.body, "ok");
  EXPECT_TRUE(heard.answered);
}

// The server's window starts at 65,535 bytes, ours at 256 KiB: both ways need WINDOW_UPDATEs.
TEST(Http2Session, BodiesLargerThanTheWindowsFlow) {
  HeardOwner owner;
  auto client = startClient(owner);
  TestServer server;
  std::string upload(1 << 20, 'u');
  // A marker every 4,096 bytes, so that lost or swapped neighbouring blocks show up. As 4096 % 26
  // is 14, the markers run 'a', 'o', 'c' and so on.
  for (std::size_t i = 0; i < upload.size(); i += 4096) upload[i] = static_cast<char>('a' + i % 26);
  HeardStream heard;
  ASSERT_TRUE(client->submit({"POST", "https", "api.test", "/", {}, upload}, heard));
  exchange(*client, server);
  EXPECT_EQ(server.requests[1].body.size(), upload.size());
  // Compared as a bool so that a failure does not print a megabyte of text.
  EXPECT_TRUE(server.requests[1].body == upload);
  EXPECT_TRUE(server.requests[1].ended);

  // 5 MiB is 20 times our window of 256 KiB. The different last byte shows that the very end
  // arrived.
  std::string download(5 << 20, 'd');
  download.back() = 'z';
  server.answer(1, "200", download);
  exchange(*client, server);
  EXPECT_EQ(heard.body.size(), download.size());
  EXPECT_TRUE(heard.body == download);
  EXPECT_TRUE(heard.answered);
}

TEST(Http2Session, ReportsTheServersStreamLimit) {
  HeardOwner owner;
  auto client = startClient(owner, 3);
  EXPECT_EQ(client->serverMaxStreams(), 3u);  // assumed until the server says
  TestServer server({{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 5}});
  exchange(*client, server);
  EXPECT_EQ(client->serverMaxStreams(), 5u);
  // A later SETTINGS frame may lower the limit, and the new value replaces the old.
  server.settings({{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1}});
  exchange(*client, server);
  // Two entries, though the server also acknowledged the client's own SETTINGS: an ACK is not
  // reported to the owner.
  EXPECT_EQ(owner.settings, (std::vector<std::uint32_t>{5, 1}));
  EXPECT_EQ(client->serverMaxStreams(), 1u);

  HeardOwner silentOwner;
  auto other = startClient(silentOwner, 3);
  TestServer silent;
  exchange(*other, silent);
  // A SETTINGS frame without a limit ends the assumption of 3: HTTP/2 sets none by default, and
  // the owner hears that as the largest value.
  EXPECT_EQ(silentOwner.settings, (std::vector<std::uint32_t>{0xffffffff}));
}

// nghttp2 holds back HEADERS beyond the server's limit and sends them as streams end.
TEST(Http2Session, StreamsBeyondTheServersLimitWait) {
  HeardOwner owner;
  auto client = startClient(owner);
  TestServer server({{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1}});
  // The limit has to be known before the requests go out; under the assumed 100, both would be
  // sent at once.
  exchange(*client, server);
  HeardStream first, second;
  ASSERT_TRUE(client->submit(kGet, first));
  ASSERT_TRUE(client->submit(kGet, second));
  exchange(*client, server);
  // Stream 3 has its id but has not left the client, which still counts it as open.
  EXPECT_EQ(server.requests.count(3), 0u);
  EXPECT_EQ(client->openStreams(), 2u);
  // The end of stream 1 frees the only slot, so the held HEADERS go out during this exchange.
  server.answer(1, "200", "one");
  exchange(*client, server);
  EXPECT_TRUE(first.answered);
  ASSERT_EQ(server.requests.count(3), 1u);
  server.answer(3, "200", "two");
  exchange(*client, server);
  EXPECT_EQ(second.body, "two");
}

TEST(Http2Session, GoawayFinishesStreamsUpToItsLastAndRefusesTheRest) {
  HeardOwner owner;
  auto client = startClient(owner);
  TestServer server;
  HeardStream streams[3];
  for (auto& stream : streams) ASSERT_TRUE(client->submit(kGet, stream));
  exchange(*client, server);
  // The server has seen streams 1, 3 and 5, so what follows comes from the GOAWAY and not from
  // requests still held back.
  ASSERT_EQ(server.requests.size(), 3u);

  // Stream 1 is the last one the server vouches for. Streams 3 and 5 lie above it and must close
  // as REFUSED_STREAM, although the GOAWAY itself says NO_ERROR: they were not processed and can
  // be sent again elsewhere.
  server.goaway(1, NGHTTP2_NO_ERROR);
  exchange(*client, server);
  EXPECT_EQ(owner.goaways, (std::vector<std::pair<std::int32_t, std::uint32_t>>{{1, 0}}));
  EXPECT_FALSE(client->takesNewStreams());
  HeardStream late;
  auto refused = client->submit(kGet, late);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text,
            "the server sent GOAWAY: it takes no new stream on this connection");
  for (HeardStream* stream : {&streams[1], &streams[2]}) {
    EXPECT_EQ(stream->closings, 1);
    EXPECT_FALSE(stream->answered);
    EXPECT_EQ(stream->errorCode, NGHTTP2_REFUSED_STREAM);
  }
  EXPECT_EQ(streams[0].closings, 0);

  server.answer(1, "200", "done");
  exchange(*client, server);
  EXPECT_TRUE(streams[0].answered);
  EXPECT_EQ(streams[0].body, "done");
  EXPECT_EQ(client->openStreams(), 0u);
  // With no stream left after a GOAWAY, the session has nothing more to read or write, which tells
  // its owner that the connection can be closed.
  EXPECT_FALSE(client->wantsRead());
  EXPECT_FALSE(client->wantsWrite());
}

// How one stream can end, and what its listener hears. The request's body is larger than the
// server's window, which the server holds, so that it answers and resets before it has all come.
struct EndingCase {
  const char* name;
  const char* status;  // the answer's, or none
  std::string answerBody;
  bool endsAnswer;      // the answer's DATA carries END_STREAM
  std::uint32_t reset;  // then RST_STREAM with this code
  // What the listener should hear, apart from the code: true only if END_STREAM came before the
  // reset.
  bool answered;
  std::uint32_t errorCode;
};

TEST(Http2Session, TellsHowEachStreamEnded) {
  // The last two cases end with the same code, NO_ERROR, and differ only in whether the answer was
  // complete. This is why the listener is given both values.
  const EndingCase kEndings[] = {
      {"refused", nullptr, "", false, NGHTTP2_REFUSED_STREAM, false, NGHTTP2_REFUSED_STREAM},
      {"reset after part of an answer", "200", "par", false, NGHTTP2_INTERNAL_ERROR, false,
       NGHTTP2_INTERNAL_ERROR},
      {"answered early, then reset with NO_ERROR before the body was read", "413", "too big", true,
       NGHTTP2_NO_ERROR, true, NGHTTP2_NO_ERROR},
      {"reset with NO_ERROR before the answer ended", "200", "half", false, NGHTTP2_NO_ERROR, false,
       NGHTTP2_NO_ERROR},
  };
  // With a window of 65,535 bytes, 134,465 of these stay unsent and the client's half of the
  // stream stays open.
  const std::string upload(200'000, 'b');
  for (const EndingCase& c : kEndings) {
    SCOPED_TRACE(c.name);
    HeardOwner owner;
    auto client = startClient(owner);
    TestServer server({}, true);
    HeardStream heard;
    ASSERT_TRUE(client->submit({"POST", "https", "api.test", "/", {}, upload}, heard));
    exchange(*client, server);
    if (c.status != nullptr) server.answer(1, c.status, c.answerBody, c.endsAnswer);
    exchange(*client, server);
    // Even a complete answer does not close the stream while the request is unfinished; the reset
    // below does.
    EXPECT_EQ(heard.closings, 0);
    server.reset(1, c.reset);
    exchange(*client, server);

    EXPECT_EQ(heard.status(), c.status != nullptr ? c.status : "");
    EXPECT_EQ(heard.body, c.answerBody);
    EXPECT_EQ(heard.closings, 1);
    EXPECT_EQ(heard.answered, c.answered);
    EXPECT_EQ(heard.errorCode, c.errorCode);
    EXPECT_LT(server.requests[1].body.size(), upload.size());
    EXPECT_EQ(client->openStreams(), 0u);
    EXPECT_TRUE(client->takesNewStreams());
  }
}

// Bytes no HTTP/2 server sends: receive() fails with our text, and closeAll() reaches every
// stream, the one held back behind the server's limit told REFUSED_STREAM.
struct GarbageCase {
  const char* name;
  // Before the server's SETTINGS, any other bytes get the "did not answer in HTTP/2" error, so the
  // cases about later faults need the frame first.
  bool settingsFirst;  // the server's SETTINGS came before the garbage
  std::string bytes;
  const char* error;
};

TEST(Http2Session, GarbageFromTheServerFailsTheConnection) {
  // The frames contain NUL bytes, so each string is built with its length; from the bare literal
  // it would stop at the first NUL.
  const GarbageCase kGarbage[] = {
      {"an HTTP/1.1 answer", false, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n",
       "the server did not answer in HTTP/2 (no SETTINGS frame first)"},
      {"DATA on stream 0", true, std::string("\0\0\2\0\0\0\0\0\0xx", 11),
       "HTTP/2 protocol error from the server"},
      {"a frame larger than our frame size", true, std::string("\1\0\0\0\0\0\0\0\1", 9),
       "HTTP/2 protocol error from the server"},
      {"WINDOW_UPDATE beyond 2^31-1", true, std::string("\0\0\4\x8\0\0\0\0\0\x7f\xff\xff\xff", 13),
       "HTTP/2 flow-control error from the server"},
  };
  for (const GarbageCase& c : kGarbage) {
    SCOPED_TRACE(c.name);
    HeardOwner owner;
    // Room for two of the three streams, so that the third is still held back when the connection
    // fails.
    auto client = startClient(owner, 2);
    TestServer server;
    HeardStream streams[3];
    for (auto& stream : streams) ASSERT_TRUE(client->submit(kGet, stream));
    std::string toServer;
    ASSERT_TRUE(client->takeOutput(toServer));
    ASSERT_GE(nghttp2_calls::memRecv(server.session(), bytesOf(toServer).data(), toServer.size()),
              0);
    if (c.settingsFirst) {
      // No output is taken after this. The server's SETTINGS lift the assumed limit of 2, and
      // another takeOutput() could send the third request.
      ASSERT_TRUE(client->receive(bytesOf(serverOutput(server))));
    }

    auto received = client->receive(bytesOf(c.bytes));
    ASSERT_FALSE(received);
    EXPECT_EQ(received.error().text, c.error);
    EXPECT_FALSE(client->takesNewStreams());
    // The failure lasts: later input is refused as well, whatever it holds.
    EXPECT_FALSE(client->receive(bytesOf(serverOutput(server))));

    // receive() only reports the failure; the streams hear of it here. Those already sent get the
    // code passed in. The third, which the server cannot have seen, gets REFUSED_STREAM and so can
    // be told apart as fit to send again.
    client->closeAll(NGHTTP2_CONNECT_ERROR);
    EXPECT_EQ(streams[0].errorCode, NGHTTP2_CONNECT_ERROR);
    EXPECT_EQ(streams[1].errorCode, NGHTTP2_CONNECT_ERROR);
    EXPECT_EQ(streams[2].errorCode, NGHTTP2_REFUSED_STREAM);  // beyond the assumed 2
    for (const HeardStream& stream : streams) {
      EXPECT_EQ(stream.closings, 1);
      EXPECT_FALSE(stream.answered);
    }
    EXPECT_EQ(client->openStreams(), 0u);
    EXPECT_FALSE(client->wantsRead());
    EXPECT_FALSE(client->wantsWrite());
  }
}

// A cancelled stream's body may be gone at once (its caller left): once the server opens its
// window again, none of it is read, and the server sees RST_STREAM(CANCEL).
TEST(Http2Session, CancelledStreamsAreResetAndHeardNoMore) {
  HeardOwner owner;
  auto client = startClient(owner);
  TestServer server({{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1}}, true);
  exchange(*client, server);
  // On the heap, so that the test can free the body while the session still lives.
  auto upload = std::make_unique<std::string>(200'000, 'c');
  HeardStream sent, heldBack;
  auto sentId = client->submit({"POST", "https", "api.test", "/", {}, *upload}, sent);
  auto heldBackId = client->submit(kGet, heldBack);
  ASSERT_TRUE(sentId);
  ASSERT_TRUE(heldBackId);
  exchange(*client, server);
  std::size_t arrived = server.requests[*sentId].body.size();
  ASSERT_LT(arrived, upload->size());
  // Without END_STREAM, so that the stream is still open at both ends when it is cancelled.
  server.answer(*sentId, "200", "unheard", false);
  // Reports the bytes as used, which queues the WINDOW_UPDATEs the server has been holding back.
  nghttp2_session_consume(server.session(), *sentId, arrived);
  // Taken now but delivered after the cancel: the client then meets an answer and a reopened
  // window for a stream it has given up.
  std::string toClient = serverOutput(server);

  client->cancel(*sentId);
  client->cancel(*heldBackId);
  client->cancel(99);  // no such stream
  // Must come after cancel(): until then the session may still read the body.
  upload.reset();
  ASSERT_TRUE(client->receive(bytesOf(toClient)));
  exchange(*client, server);
  EXPECT_EQ(server.requests[*sentId].closedWith, NGHTTP2_CANCEL);
  // No further byte was sent, although the window had reopened.
  EXPECT_EQ(server.requests[*sentId].body.size(), arrived);
  EXPECT_EQ(server.requests.count(*heldBackId), 0u);
  for (const HeardStream* stream : {&sent, &heldBack}) {
    // The caller who cancels is not told of the close, unlike with closeAll() or the destructor.
    EXPECT_EQ(stream->closings, 0);
    EXPECT_TRUE(stream->headers.empty());
    EXPECT_TRUE(stream->body.empty());
  }
  EXPECT_EQ(client->openStreams(), 0u);
  EXPECT_TRUE(client->takesNewStreams());
}

// A listener may submit from its callbacks: a call sent again when its stream was refused.
TEST(Http2Session, AListenerMaySubmitFromItsCallbacks) {
  HeardOwner owner;
  auto client = startClient(owner);
  TestServer server;
  // Stream 1 is the first try and is refused; the retry arrives as stream 3 and is answered.
  server.onRequestHeaders = [&](std::int32_t id) {
    if (id == 1)
      server.reset(id, NGHTTP2_REFUSED_STREAM);
    else
      server.answer(id, "200", "second time");
  };
  HeardStream first, again;
  // Runs inside receive(), while the session is still closing the first stream. The new request
  // leaves with the next takeOutput().
  first.whenClosed = [&] { ASSERT_TRUE(client->submit(kGet, again)); };
  ASSERT_TRUE(client->submit(kGet, first));
  exchange(*client, server);
  EXPECT_EQ(first.errorCode, NGHTTP2_REFUSED_STREAM);
  EXPECT_EQ(again.body, "second time");
  EXPECT_TRUE(again.answered);
}

TEST(Http2Session, OurGoawayLetsStreamsInFlightFinish) {
  HeardOwner owner;
  auto client = startClient(owner);
  TestServer server;
  HeardStream heard;
  ASSERT_TRUE(client->submit(kGet, heard));
  exchange(*client, server);
  client->goAway();
  // This holds as soon as goAway() returns, before the GOAWAY frame has been taken or sent.
  EXPECT_FALSE(client->takesNewStreams());
  HeardStream late;
  auto refused = client->submit(kGet, late);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "the HTTP/2 connection is closing (GOAWAY sent)");
  exchange(*client, server);
  EXPECT_EQ(server.goawaysReceived, (std::vector<std::uint32_t>{NGHTTP2_NO_ERROR}));
  server.answer(1, "200", "last");
  exchange(*client, server);
  EXPECT_TRUE(heard.answered);
  EXPECT_FALSE(client->wantsRead());
  EXPECT_FALSE(client->wantsWrite());
}

TEST(Http2Session, DestroyingTheSessionEndsItsStreams) {
  // Declared outside the block because the session's destructor calls this listener.
  HeardStream heard;
  {
    HeardOwner owner;
    auto client = startClient(owner);
    ASSERT_TRUE(client->submit(kGet, heard));
    std::string out;
    // Takes the request out, so the stream that the destructor ends is one already under way.
    ASSERT_TRUE(client->takeOutput(out));
  }
  EXPECT_EQ(heard.closings, 1);
  EXPECT_FALSE(heard.answered);
  EXPECT_EQ(heard.errorCode, NGHTTP2_CANCEL);
}

// Bytes allocated in the whole process, so only the difference between two readings says anything.
std::size_t heapInUse() {
#ifdef HELLO_MODEL_SANITIZED
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// Thousands of calls may be in flight at once: what the session keeps for each, from submit()
// until its answer ends, is bounded. The requests are the Messages API's own shape.
TEST(Http2Session, KeepsLittleForEachStreamInFlight) {
  constexpr int kStreams = 2'000;
  const Headers fields = {{"x-api-key", std::string(108, 'k')},
                          {"anthropic-version", "2023-06-01"},
                          {"content-type", "application/json"},
                          {"user-agent", "hello-model/0.1.0"}};
  const std::string body(120, 'j');
  // Allocated before the first reading, so it is not counted. It is also declared before the
  // client, whose destructor still calls these listeners because no answer ever comes.
  std::vector<HeardStream> heard(kStreams);
  HeardOwner owner;
  // The assumed limit equals the number of streams, so none is held back and all can be sent.
  auto client = startClient(owner, kStreams);
  std::string out;
  // Room for about 2,097 bytes a request, reserved up front so that `out` need not grow between
  // readings. The call below also takes the connection's opening bytes, which belong to no stream.
  out.reserve(4 << 20);
  ASSERT_TRUE(client->takeOutput(out));

  std::size_t before = heapInUse();
  for (auto& stream : heard) {
    if (!client->submit({"POST", "https", "api.anthropic.com", "/v1/messages", fields, body},
                        stream)) {
      // No ASSERT between the readings; a submit that failed shows up in the openStreams() check
      // below.
      break;
    }
  }
  std::size_t queued = heapInUse();
  bool sent = static_cast<bool>(client->takeOutput(out));
  std::size_t waiting = heapInUse();
  ASSERT_EQ(client->openStreams(), static_cast<std::size_t>(kStreams));
  ASSERT_TRUE(sent);
  // Division rounds down, so the bound is loose by less than a byte a stream: a total of 2,049,999
  // bytes still gives 1,024.
  std::size_t perStreamQueued = (queued - before) / kStreams;
  std::size_t perStreamWaiting = (waiting - before) / kStreams;
  RecordProperty("bytes_per_stream_queued", static_cast<int>(perStreamQueued));
  RecordProperty("bytes_per_stream_waiting", static_cast<int>(perStreamWaiting));
  std::printf("per stream: %zu bytes queued, %zu bytes sent and waiting for the answer\n",
              perStreamQueued, perStreamWaiting);
  EXPECT_LE(perStreamQueued, 1536u);
  // Lower than the bound before sending: what was needed only to send the request must be released
  // once it is out.
  EXPECT_LE(perStreamWaiting, 1024u);
}

TEST(Http2Session, ErrorCodesHaveOurTexts) {
  // REFUSED_STREAM and CANCEL have wordings of their own, the other named codes share one, and a
  // code without a name is shown in hex.
  const std::pair<std::uint32_t, const char*> kTexts[] = {
      {NGHTTP2_NO_ERROR, "the server reset the stream (NO_ERROR)"},
      {NGHTTP2_INTERNAL_ERROR, "the server reset the stream (INTERNAL_ERROR)"},
      {NGHTTP2_REFUSED_STREAM, "the server refused the stream (REFUSED_STREAM)"},
      {NGHTTP2_CANCEL, "the stream was cancelled (CANCEL)"},
      {NGHTTP2_HTTP_1_1_REQUIRED, "the server reset the stream (HTTP_1_1_REQUIRED)"},
      {0x1234, "the server reset the stream (error code 0x1234)"},
  };
  for (const auto& [code, text] : kTexts) EXPECT_EQ(http2ErrorText(code), text) << code;
}

}  // namespace
