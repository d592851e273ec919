// A stand-in for the Messages API that speaks HTTP/2 only (TLS with ALPN "h2", nghttp2's server
// side), for the tests and benchmarks of the upstream client: it keeps a stream limit, sends
// connections away, refuses or resets as real servers and gateways do, and counts what it saw.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_messages_api.h"

struct H2FakeOptions {
  std::uint16_t port = 0;  // 0: any free one
  std::string address = "127.0.0.1";
  std::string certificateFile;                     // where the PEM goes; empty: a temporary file
  std::vector<std::string> names = {"localhost"};  // the certificate's DNS names

  // SETTINGS_MAX_CONCURRENT_STREAMS as stated, and kept from a connection's first stream on,
  // whether or not the client has acknowledged it yet.
  std::uint32_t maxStreams = 128;
  // A stream beyond the limit ends its connection (GOAWAY PROTOCOL_ERROR); otherwise it alone is
  // refused (RST_STREAM REFUSED_STREAM).
  bool strict = false;
  // After a connection's Nth request (0: never), GOAWAY(NO_ERROR, goawayLastStreamId, or that
  // request's own stream by default): streams above it are never acted on.
  int goawayAfter = 0;
  std::optional<std::int32_t> goawayLastStreamId;
  int refuseEvery = 0;                 // every Nth stream the fake sees is refused (0: none)
  bool refuseAll = false;              // every stream is refused
  std::chrono::milliseconds delay{0};  // each answer waits this long, on its own timer
  // Answer once the request's headers are in, before its body, then end the stream with
  // RST_STREAM(NO_ERROR), as a gateway does with a 401.
  bool answerEarly = false;
  int resetConnection = 0;  // the Nth accepted connection is reset at its first request (0: none)

  unsigned status = 200;
  std::string body = sampleReplyBody();
  bool gzipBody = false;  // the body goes gzipped, with content-encoding: gzip
};

class H2FakeApi {
 public:
  /// Listens on options.address at options.port, with a fresh certificate written as PEM to
  /// certificateFile(), and serves on a thread of its own until destroyed.
  explicit H2FakeApi(H2FakeOptions options = {});
  ~H2FakeApi();
  H2FakeApi(const H2FakeApi&) = delete;
  H2FakeApi& operator=(const H2FakeApi&) = delete;

  /// 0 when it could not listen.
  std::uint16_t port() const { return port_; }
  /// "https://127.0.0.1:PORT", "https://[::1]:PORT": what ANTHROPIC_BASE_URL should hold.
  std::string baseUrl() const;
  /// The PEM file a client must trust to talk TLS to this server.
  const std::string& certificateFile() const;

  /// Whether received() keeps each request (on by default); a long-running fake only counts.
  void keepRequests(bool keep);
  /// The requests acted on, in the order they arrived: pseudo-header fields lead the headers.
  std::vector<ReceivedRequest> received() const;

  int connectionsAccepted() const;
  int tlsHandshakes() const;     // completed, with h2 chosen
  int streamsOpened() const;     // every stream a client opened, refused ones included
  int streamsAnswered() const;   // answers sent to their end
  int streamsRefused() const;    // RST_STREAM(REFUSED_STREAM) sent, for whatever reason
  int streamsOverLimit() const;  // streams opened beyond maxStreams, refused or fatal
  int goawaysSent() const;
  // On one connection, as each stream opens: the stream opening counts, refused or not.
  int mostStreamsOpenAtOnce() const;
  int requestsReceived() const;  // requests acted on (recorded or not)

  struct State;  // the listener, the options and the counts, shared with the loop's thread

 private:
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};
