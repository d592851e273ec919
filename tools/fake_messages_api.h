// A stand-in for the Anthropic Messages API on loopback, for tests and offline demos: it answers
// with scripted replies, byte for byte, over plain HTTP or TLS, and records what it was sent.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct FakeAnswer {
  unsigned status = 200;
  HeaderPairs headers = {{"Content-Type", "application/json"}};
  std::string body;
  std::chrono::milliseconds delay{0};        // waited before answering
  bool closeAbruptly = false;                // after the delay, close the connection unanswered
  bool reset = false;                        // after the delay, reset the connection unanswered
  std::size_t sendOnly = std::string::npos;  // send this many bytes of the answer, then close
  std::chrono::milliseconds dribble{0};      // the pause between 64-byte pieces of the answer
  bool closeAfterAnswer = false;  // close the connection once answered, without announcing it
  std::size_t recordSize = 0;     // with TLS, the most a record of the answer holds (512 or more)
};

struct ReceivedRequest {
  std::string serverName;  // the TLS server name the client asked for; empty without TLS
  std::string method;
  std::string target;
  HeaderPairs headers;  // names as the client spelled them
  std::string body;

  /// The value of the first header of that name (any case), or "" if there is none.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

/// A realistic answer: one text block saying the capital of France is Paris.
std::string sampleReplyBody();

/// The bytes in gzip format, for an answer with "Content-Encoding: gzip".
std::string gzip(std::string_view bytes);

struct Credentials {
  std::string certificatePem;  // self-signed, so it is also the CA to trust
  std::string keyPem;
};

/// A certificate for these DNS names and the loopback addresses, valid for a week.
Credentials makeCredentials(const std::vector<std::string>& names = {"localhost"});

struct FakeApiOptions {
  bool tls = false;
  std::uint16_t port = 0;  // 0: any free one
  std::string address = "127.0.0.1";
  std::string certificateFile;  // where the PEM goes (TLS); empty: a temporary file
  std::vector<std::string> names = {"localhost"};  // the certificate's DNS names
};

class FakeMessagesApi {
 public:
  /// Listens on 127.0.0.1 at the given port (0: any free one). With TLS, a certificate for
  /// localhost and 127.0.0.1 is made on the spot and written, as PEM, to certificateFile.
  FakeMessagesApi(bool tls = false, std::uint16_t port = 0, std::string certificateFile = "");
  explicit FakeMessagesApi(FakeApiOptions options);
  ~FakeMessagesApi();
  FakeMessagesApi(const FakeMessagesApi&) = delete;
  FakeMessagesApi& operator=(const FakeMessagesApi&) = delete;

  std::uint16_t port() const;
  /// "http://127.0.0.1:PORT", "https://[::1]:PORT"…: what ANTHROPIC_BASE_URL should hold.
  std::string baseUrl() const;
  /// The PEM file a client must trust to talk TLS to this server.
  const std::string& certificateFile() const;

  /// The answer to every request that finds no queued one.
  void answerWith(FakeAnswer answer);
  /// Answers the next requests, in order, before the default one.
  void queue(FakeAnswer answer);

  /// Whether received() keeps each request (on by default); a long-running fake only counts.
  void keepRequests(bool keep);
  std::vector<ReceivedRequest> received() const;
  int requestsServed() const;
  int connectionsAccepted() const;
  int tlsHandshakes() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread acceptLoop_;
};
