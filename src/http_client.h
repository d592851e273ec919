// The HTTPS client, built on libcurl's multi interface and driven by an event loop: curl's
// sockets and timer are watched by the loop, so a call costs no thread and no wake-up of
// another thread. Connections, DNS answers and the parsed CA store are shared by every call on
// that loop, TLS sessions by every loop.
#pragma once

#include <curl/curl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "connection_policy.h"
#include "result.h"

struct HttpRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // name, value
  std::string body;
  std::string caFile;  // trust these CAs instead of the system's store, when not empty
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

/// Checks that the request can be sent at all: a well-formed URL, header values without line
/// breaks or other control characters.
Result<void> checkRequest(const HttpRequest& request);

/// Checks that `url` is an address of the form scheme://host[:port][/path], the scheme http or
/// https: no user, query or fragment, and a host.
Result<void> checkBaseAddress(const std::string& url);

/// Gets the whole answer, whatever its status, or the failure of the exchange itself.
using HttpCallback = std::function<void(Result<HttpResponse>)>;

struct CurlLibrary;

class HttpClient {
 public:
  /// A client whose transfers run on the loop behind `loop`; use it only from that loop.
  explicit HttpClient(boost::asio::any_io_executor loop);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  /// Starts a POST; `done` runs on the loop, once, later. A request that cannot even be made
  /// (libcurl cannot be loaded, refuses an option, memory runs out) fails here instead, and
  /// `done` is never called.
  [[nodiscard]] Result<void> post(HttpRequest request, HttpCallback done);

 private:
  struct Transfer;
  struct SocketWatch;
  using EasyHandle = std::unique_ptr<CURL, void (*)(CURL*)>;

  Result<void> prepare();

  static int onSocket(CURL* easy, curl_socket_t fd, int what, void* client, void* watch);
  static int onTimer(CURLM* multi, long timeoutMs, void* client);
  static curl_socket_t onOpen(void* transfer, curlsocktype purpose, curl_sockaddr* address);
  static int onClose(void* client, curl_socket_t fd);
  static int onProgress(void* transfer, curl_off_t toReceive, curl_off_t received,
                        curl_off_t toSend, curl_off_t sent);
  std::shared_ptr<SocketWatch> startWatching(curl_socket_t fd);
  void forget(curl_socket_t fd);
  void watch(const std::shared_ptr<SocketWatch>& socket, int what);
  void awaitReady(const std::shared_ptr<SocketWatch>& socket, bool toRead);
  void rewatch(const std::shared_ptr<SocketWatch>& stale);
  int readiness(bool readable) const;
  void act(curl_socket_t fd, int events);
  void noteSentAgain(Transfer& call);
  void countKept();
  void dropUploadBuffers();
  void releaseReadBuffer(CURL* easy);
  void finishDone();
  bool gaveUpSendingAgain(CURL* easy, CURLcode code) const;
  void carryAgain(CURL* easy);
  Error failure(CURL* easy, CURLcode code) const;
  void failAll(const char* why);
  void finish(CURL* easy, Result<void> outcome);
  void armUnsentLimit();
  void endUnsent();
  void noteSending(Transfer& call);
  void learnMultiplexing(CURL* easy);
  void applyPolicy();
  void handBackMemoryWhenQuiet();
  void handBackMemory();
  void dropIdle();
  Result<CURLM*> newMulti();

  boost::asio::any_io_executor loop_;
  boost::asio::steady_timer timer_;
  bool timerArmed_ = false;
  boost::asio::steady_timer trimTimer_;
  bool trimTimerArmed_ = false;
  bool handBackDue_ = false;  // a burst ended a while ago: hand back once nothing is in flight
  boost::asio::steady_timer unsentTimer_;  // for the oldest call not yet sending
  const CurlLibrary* curl_;                // nullptr until libcurl is loaded
  CURLM* multi_;                           // nullptr until prepare() succeeds
  CURLSH* share_;                          // the process's, for TLS sessions
  // A socket's watch lives from curl's first interest in it until curl says it is done with
  // it, or, for a socket this client opened for curl, from its opening to its closing; so a
  // number never keys a watch for a socket that is gone.
  std::map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets_;
  std::set<CURL*> inFlight_;
  std::vector<CURL*> sentRequests_;      // whose upload buffers may go
  std::vector<CURL*> carried_;           // out of libcurl until the loop's next turn
  std::vector<curl_socket_t> refusing_;  // connections that sent calls back, to count on next turn
  std::map<curl_socket_t, std::size_t> answeredOn_;  // by connection, over HTTP/2
  std::vector<EasyHandle> idleHandles_;
  // Calls not yet sending, by the order they were posted (which is that of their limits).
  std::map<std::uint64_t, CURL*> unsent_;
  std::uint64_t posted_ = 0;
  ConnectionPolicy policy_;
  // What libcurl was last told: connections to a host (0 for no limit), streams a connection.
  std::size_t appliedCap_ = 0;
  std::size_t appliedStreams_ = ConnectionPolicy::kStreamsPerConnection;
};

/// The client of the loop behind `loop`: made there on first use, owned by that loop's
/// execution context and destroyed with it. Use it only from that loop.
HttpClient& loopHttpClient(const boost::asio::any_io_executor& loop);

/// "hello-model/<version>", the libcurl, compiler and platform tokens; composed once.
const std::string& userAgent();
