/*
 * Plays a scripted HTTP or HTTPS server for tests, with a self-signed certificate made on the
 * spot. An accept thread hands each connection to a detached thread, which does the TLS handshake
 * if there is one, then reads requests, records them and sends the next queued answer or the
 * default. The script can also delay, trickle, cut short or reset an answer. Threads share one
 * State through shared_ptr copies: its mutex guards the script, the records and the set of live
 * sockets, while the counters are atomic. Destruction interrupts sleeping and blocked threads and
 * waits until they have let go of the State.
 */
#include "fake_messages_api.h"

#include <fmt/core.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/zlib/deflate_stream.hpp>
#include <boost/crc.hpp>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <set>
#include <stdexcept>
#include <type_traits>

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

void addExtension(X509* certificate, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The certificate stands as both issuer and subject because it signs itself.
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  // Adds a copy, so the extension made here must still be freed.
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// Runs an OpenSSL PEM writer against a memory buffer. The untyped object pointer lets one helper
// serve certificates and keys; the caller's lambda casts it back.
std::string pemOf(int (*write)(BIO*, void*), void* object) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio, object);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  // The data pointer belongs to the BIO, so the text is copied out before the BIO is freed.
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

}  // namespace

// Makes a P-256 key and a certificate signed with it, both returned as PEM text. Needs at least
// one name: the first becomes the common name, and an empty list makes at(0) throw.
Credentials makeCredentials(const std::vector<std::string>& names) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* certificate = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, the version that has extensions.
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), static_cast<long>(std::time(nullptr)));
  // Valid from an hour ago, so a clock slightly behind still accepts it, until 7 * 24 * 3600 =
  // 604800 seconds from now.
  X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 7L * 24 * 3600);
  X509_set_pubkey(certificate, key);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(names.at(0).c_str()), -1, -1,
                             0);
  // Issuer equals subject; with CA:TRUE below, a client can load this one certificate as its trust
  // root.
  X509_set_issuer_name(certificate, name);
  std::string alternatives = "IP:127.0.0.1,IP:::1";
  for (const auto& dnsName : names) alternatives += ",DNS:" + dnsName;
  addExtension(certificate, NID_subject_alt_name, alternatives.c_str());
  addExtension(certificate, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(certificate, NID_key_usage, "critical,digitalSignature,keyCertSign");
  // Comes last because the signature covers the fields and extensions set above.
  X509_sign(certificate, key, EVP_sha256());

  Credentials credentials{
      .certificatePem =
          pemOf([](BIO* bio, void* x) { return PEM_write_bio_X509(bio, static_cast<X509*>(x)); },
                certificate),
      .keyPem = pemOf(
          [](BIO* bio, void* k) {
            return PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0,
                                            nullptr, nullptr);
          },
          key)};
  X509_free(certificate);
  EVP_PKEY_free(key);
  return credentials;
}

namespace {

std::string statusLine(unsigned status) {
  std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
  return fmt::format("HTTP/1.1 {} {}\r\n", status, reason);
}

// The answer exactly as scripted: headers as given, the body's bytes untouched.
std::string answerBytes(const FakeAnswer& answer) {
  std::string bytes = statusLine(answer.status);
  // Set once the script brings its own framing header, in whatever letter case. A length is added
  // only when it does not, so a test can announce a length that differs from the body.
  bool sized = false;
  for (const auto& [name, value] : answer.headers) {
    bytes += fmt::format("{}: {}\r\n", name, value);
    sized = sized || boost::beast::iequals(name, "Content-Length") ||
            boost::beast::iequals(name, "Transfer-Encoding");
  }
  if (!sized) bytes += fmt::format("Content-Length: {}\r\n", answer.body.size());
  bytes += "\r\n";
  return bytes + answer.body;
}

}  // namespace

// Returns the first match, ignoring case. A missing header and an empty one both give "", which
// hasHeader() tells apart.
std::string ReceivedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (boost::beast::iequals(key, name)) return value;
  }
  return "";
}

bool ReceivedRequest::hasHeader(std::string_view name) const {
  for (const auto& header : headers) {
    if (boost::beast::iequals(header.first, name)) return true;
  }
  return false;
}

std::string sampleReplyBody() {
  return R"({"id":"msg_01FakeFakeFake","type":"message","role":"assistant",)"
         R"("model":"claude-3-5-sonnet-20240620","content":[{"type":"text",)"
         R"("text":"The capital of France is Paris."}],"stop_reason":"end_turn",)"
         R"("stop_sequence":null,"usage":{"input_tokens":14,"output_tokens":10}})";
}

// Wraps a raw deflate stream in gzip framing: a ten-byte header, the compressed data, then the
// CRC-32 and the length of the uncompressed bytes.
std::string gzip(std::string_view bytes) {
  boost::beast::zlib::deflate_stream deflate;
  // Sized for the worst case so that a single finishing write has room; trimmed to the real length
  // afterwards.
  std::string compressed(deflate.upper_bound(bytes.size()), '\0');
  boost::beast::zlib::z_params stream;
  stream.next_in = bytes.data();
  stream.avail_in = bytes.size();
  stream.next_out = compressed.data();
  stream.avail_out = compressed.size();
  boost::system::error_code ec;
  deflate.write(stream, boost::beast::zlib::Flush::finish, ec);
  compressed.resize(stream.total_out);

  boost::crc_32_type crc;
  crc.process_bytes(bytes.data(), bytes.size());
  // Both trailer numbers go lowest byte first: 0x01020304 becomes 04 03 02 01.
  auto littleEndian = [](std::uint32_t value) {
    std::string four;
    for (int i = 0; i < 4; ++i) four.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    return four;
  };
  // The fixed header: magic, deflate, no flags, no time, no extra flags, unknown system.
  return std::string("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10) + compressed +
         littleEndian(crc.checksum()) + littleEndian(static_cast<std::uint32_t>(bytes.size()));
}

struct FakeMessagesApi::State {
  net::io_context io;
  tcp::acceptor acceptor{io};
  std::unique_ptr<ssl::context> tls;
  std::string certificateFile;
  bool ownsCertificateFile = false;
  // Atomic because the accept loop and the destructor touch it without the mutex.
  std::atomic<bool> stopping{false};
  std::condition_variable stopped;  // signals stopping, and the last connection's end
  std::multiset<int> openSockets;   // a number may be reused before its old holder leaves
  int liveConnections = 0;
  std::atomic<int> requests{0};
  std::atomic<int> connections{0};
  std::atomic<int> handshakes{0};

  // Guards openSockets, liveConnections and the four members below.
  mutable std::mutex mutex;
  FakeAnswer defaultAnswer{.body = sampleReplyBody()};
  std::deque<FakeAnswer> queued;
  std::vector<ReceivedRequest> received;
  bool keepRequests = true;

  // Queued answers are used once each, in order; when none is left the default repeats. The
  // request is counted even when it is not kept.
  FakeAnswer nextAnswer(ReceivedRequest request) {
    ++requests;
    std::lock_guard lock(mutex);
    if (keepRequests) received.push_back(std::move(request));
    if (queued.empty()) return defaultAnswer;
    FakeAnswer answer = std::move(queued.front());
    queued.pop_front();
    return answer;
  }

  // Serves requests on one connection until either side closes it.
  template <class Stream>
  void serve(Stream& stream, const std::string& serverName = "") {
    // Outlives the loop's parser: bytes read beyond one request stay here for the next.
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // Lifts Beast's default cap on request bodies, so large requests are read whole.
      parser.body_limit(boost::none);
      boost::system::error_code ec;
      http::read(stream, buffer, parser, ec);
      // Covers a client that closed the connection as well as a malformed request.
      if (ec) return;
      const auto& message = parser.get();
      ReceivedRequest request{.serverName = serverName,
                              .method = std::string(message.method_string()),
                              .target = std::string(message.target()),
                              .headers = {},
                              .body = message.body()};
      for (const auto& field : message) {
        request.headers.emplace_back(field.name_string(), field.value());
      }
      bool keepAlive = message.keep_alive();
      FakeAnswer answer = nextAnswer(std::move(request));
      // Waits before any failure or byte of the answer; destruction cuts the wait short and ends
      // the connection.
      if (!pause(answer.delay)) return;
      if (answer.reset) {
        // With a zero linger time, closing sends a reset instead of a FIN.
        boost::beast::get_lowest_layer(stream).set_option(net::socket_base::linger(true, 0), ec);
        return;
      }
      if (answer.closeAbruptly) return;
      // Counts from the status line, so the cut can fall in the headers or the body; npos keeps
      // everything.
      std::string bytes = answerBytes(answer).substr(0, answer.sendOnly);
      // A plain socket has no SSL handle, so this branch must not even be compiled for it.
      if constexpr (!std::is_same_v<Stream, tcp::socket>) {
        // Small records, written together: they arrive in one piece.
        std::size_t most = answer.recordSize ? answer.recordSize : SSL3_RT_MAX_PLAIN_LENGTH;
        SSL_set_max_send_fragment(stream.native_handle(), static_cast<long>(most));
      }
      if (answer.dribble.count() == 0) {
        net::write(stream, net::buffer(bytes), ec);
      } else {
        // Sends pieces of 64 bytes with a pause before each but the first: 150 bytes go as 64, 64
        // and 22, with two pauses.
        for (std::size_t sent = 0; sent < bytes.size() && !ec; sent += 64) {
          if (sent && !pause(answer.dribble)) return;
          net::write(
              stream,
              net::buffer(bytes.data() + sent, std::min<std::size_t>(64, bytes.size() - sent)), ec);
        }
      }
      // A cut answer must end the connection, or the client would wait for the remaining bytes and
      // the next answer would be taken for them.
      if (ec || !keepAlive || answer.sendOnly != std::string::npos || answer.closeAfterAnswer) {
        return;
      }
    }
  }

  // Waits, unless the fake is being destroyed; false then.
  bool pause(std::chrono::milliseconds time) {
    std::unique_lock lock(mutex);
    // wait_for returns the predicate's final value: true when stopping, false when the time ran
    // out. A zero time returns without sleeping.
    return !stopped.wait_for(lock, time, [this] { return stopping.load(); });
  }

  // Connection threads are counted, and their sockets known, so that destruction can end them
  // and wait: nothing of the fake may outlive it.
  void serveCounted(tcp::socket socket) {
    // Noted before the socket is moved away, for the removal below.
    int fd = socket.native_handle();
    bool serving = false;
    {
      std::lock_guard lock(mutex);
      openSockets.insert(fd);
      serving = !stopping;  // destruction began before this socket was known: not served
    }
    // Runs without the mutex, which nextAnswer() and pause() take themselves; holding it here
    // would deadlock.
    if (serving) serveConnection(std::move(socket));
    std::lock_guard lock(mutex);
    // Erases by iterator to drop one entry; erasing by value would also drop a newer connection
    // that has the same number.
    openSockets.erase(openSockets.find(fd));
    if (--liveConnections == 0) stopped.notify_all();
  }

  // Counts the connection before any handshake, so a failed handshake shows up in connections but
  // not in handshakes.
  void serveConnection(tcp::socket socket) {
    ++connections;
    if (!tls) return serve(socket);
    ssl::stream<tcp::socket> stream{std::move(socket), *tls};
    boost::system::error_code ec;
    stream.handshake(ssl::stream_base::server, ec);
    if (ec) return;
    ++handshakes;
    // Null when the client named no server, recorded as an empty string, just as for plain HTTP.
    const char* serverName = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
    serve(stream, serverName ? serverName : "");
  }
};

FakeMessagesApi::FakeMessagesApi(bool tls, std::uint16_t port, std::string certificateFile)
    : FakeMessagesApi(FakeApiOptions{.tls = tls,
                                     .port = port,
                                     .address = "127.0.0.1",
                                     .certificateFile = std::move(certificateFile),
                                     .names = {"localhost"}}) {}

// Sets up everything before the accept thread starts: the certificate is written and the port is
// listening when the constructor returns.
FakeMessagesApi::FakeMessagesApi(FakeApiOptions options) : state_(std::make_shared<State>()) {
  if (options.tls) {
    Credentials credentials = makeCredentials(options.names);
    state_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    state_->tls->use_certificate(net::buffer(credentials.certificatePem), ssl::context::pem);
    state_->tls->use_private_key(net::buffer(credentials.keyPem), ssl::context::pem);
    std::string& certificateFile = options.certificateFile;
    if (certificateFile.empty()) {
      char path[] = "/tmp/fake-messages-api-XXXXXX.pem";
      // Replaces the X's in place, hence the writable array; 4 is the length of the ".pem" suffix
      // that stays. Only the name is needed afterwards, so the descriptor is closed.
      int fd = ::mkstemps(path, 4);
      if (fd < 0) throw std::runtime_error("cannot create a certificate file");
      ::close(fd);
      certificateFile = path;
      state_->ownsCertificateFile = true;
    }
    // The temporary stream closes at the end of this statement, so the file is complete for a
    // client that loads it.
    std::ofstream(certificateFile) << credentials.certificatePem;
    state_->certificateFile = certificateFile;
  }
  tcp::endpoint endpoint{net::ip::make_address(options.address), options.port};
  state_->acceptor.open(endpoint.protocol());
  // Lets a fixed port be bound again while connections from an earlier run linger in TIME_WAIT.
  state_->acceptor.set_option(net::socket_base::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  acceptLoop_ = std::thread([state = state_] {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = state->acceptor.accept(ec);
      // Checked before ec, because the destructor's shutdown makes accept fail and the loop would
      // otherwise go round again.
      if (state->stopping) return;
      if (ec) continue;
      {
        std::lock_guard lock(state->mutex);
        // Counted here rather than in the new thread, so that after joining this loop the
        // destructor also waits for connections whose thread has not run yet.
        ++state->liveConnections;
      }
      std::thread([state, socket = std::move(socket)]() mutable {
        state->serveCounted(std::move(socket));
      }).detach();
    }
  });
}

// The order matters: raise the flag, wake and join the accept loop, then wake the connection
// threads and wait for them.
FakeMessagesApi::~FakeMessagesApi() {
  state_->stopping = true;
  ::shutdown(state_->acceptor.native_handle(), SHUT_RDWR);
  acceptLoop_.join();
  std::unique_lock lock(state_->mutex);
  // Sent under the mutex so no pause() misses it: a thread is either already waiting, or will see
  // the flag when it tests.
  state_->stopped.notify_all();
  for (int fd : state_->openSockets) ::shutdown(fd, SHUT_RDWR);  // wakes blocked reads and writes
  state_->stopped.wait(lock, [this] { return state_->liveConnections == 0; });
  lock.unlock();
  // A connection thread lets go of the state just after it has counted itself out. The state
  // (its TLS context above all) must go here, never on a detached thread while the process exits
  // and OpenSSL cleans up after itself: that was a double free at exit.
  while (state_.use_count() > 1) std::this_thread::yield();
  // Only a file created here is removed; one at a path the caller gave stays.
  if (state_->ownsCertificateFile) ::unlink(state_->certificateFile.c_str());
}

// Asks the socket, so a requested port of 0 yields the one the system chose.
std::uint16_t FakeMessagesApi::port() const { return state_->acceptor.local_endpoint().port(); }

std::string FakeMessagesApi::baseUrl() const {
  auto address = state_->acceptor.local_endpoint().address();
  std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return fmt::format("{}://{}:{}", state_->tls ? "https" : "http", host, port());
}

// Empty when TLS is off. The reference lives only as long as the fake.
const std::string& FakeMessagesApi::certificateFile() const { return state_->certificateFile; }

// Changes the fallback only; answers already queued still go out first.
void FakeMessagesApi::answerWith(FakeAnswer answer) {
  std::lock_guard lock(state_->mutex);
  state_->defaultAnswer = std::move(answer);
}

void FakeMessagesApi::queue(FakeAnswer answer) {
  std::lock_guard lock(state_->mutex);
  state_->queued.push_back(std::move(answer));
}

// Returns a copy taken under the lock, which later requests do not change.
std::vector<ReceivedRequest> FakeMessagesApi::received() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

// Turning this off keeps what was recorded before, and requestsServed() goes on counting.
void FakeMessagesApi::keepRequests(bool keep) {
  std::lock_guard lock(state_->mutex);
  state_->keepRequests = keep;
}

// Counts requests once read, before the answer, so those answered with a reset or a cut are
// included.
int FakeMessagesApi::requestsServed() const { return state_->requests; }

int FakeMessagesApi::connectionsAccepted() const { return state_->connections; }

int FakeMessagesApi::tlsHandshakes() const { return state_->handshakes; }
