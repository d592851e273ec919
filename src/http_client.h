// The HTTPS client, built on libcurl's multi interface and driven by an event loop: curl's
// sockets and timer are watched by the loop, so a call costs no thread and no wake-up of
// another thread. Connections, DNS answers and the parsed CA store are shared by every call on
// that loop, TLS sessions by every loop.
#pragma once

#include <curl/curl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "connection_policy.h"
#include "curl_transfer.h"
#include "http_exchange.h"
#include "result.h"
#include "socket_watch.h"

class HttpClient {
 public:
  /// A client whose transfers run on the loop behind `loop`; use it only from that loop.
  explicit HttpClient(boost::asio::any_io_executor loop);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  /// Starts a POST; `done` runs on the loop, once, later. A request that cannot even be made
  /// (libcurl cannot be loaded, refuses an option or a header value, memory runs out) fails here
  /// instead, and `done` is never called.
  [[nodiscard]] Result<void> post(HttpRequest request, HttpCallback done);

 private:
  using EasyHandle = std::unique_ptr<CURL, void (*)(CURL*)>;
  using Clock = ConnectionPolicy::Clock;

  // libcurl's callbacks, and the loop's.
  static int onSocket(CURL* easy, curl_socket_t fd, int what, void* client, void* socketp);
  static int onTimer(CURLM* multi, long timeoutMs, void* client);
  static curl_socket_t onOpen(void* transfer, curlsocktype purpose, curl_sockaddr* address);
  static int onClose(void* client, curl_socket_t fd);
  static int onProgress(void* transfer, curl_off_t toReceive, curl_off_t received,
                        curl_off_t toSend, curl_off_t sent);
  static void onReady(void* client, SocketWatch& watch, SocketWatch::Event event);

  Result<void> prepare();
  Result<CURLM*> newMulti();
  EasyHandle takeHandle(bool& reused);
  SocketWatch* adopt(curl_socket_t fd);
  void letGo(SocketWatch& watch);
  void act(curl_socket_t fd, int events);
  void runDue();
  void drainDone();
  ConnectionPolicy::Ending endingOf(const Transfer& call, CURLcode code) const;
  void carry(Transfer& call);
  void handBackCarried();
  void finish(Transfer& call, Result<void> outcome);
  void failAll(const char* why);
  bool sentAgain(const Transfer& call, curl_off_t toSend, curl_off_t sent) const;
  void noteSentAgain(Transfer& call);
  void countKept();
  void armUnsentLimit();
  void endUnsent();
  void applyPolicy();
  void handBackMemoryWhenQuiet();
  void handBackMemory();

  boost::asio::any_io_executor loop_;
  boost::asio::steady_timer timer_;  // libcurl's one timer
  bool timerArmed_ = false;
  bool dueNow_ = false;                    // curl asked to run at once (runDue)
  bool posting_ = false;                   // inside post(), where no call's callback may run
  boost::asio::steady_timer unsentTimer_;  // for the call that has waited longest on set-ups
  bool unsentTimerArmed_ = false;
  boost::asio::steady_timer quietTimer_;  // for handing memory back after a burst
  bool quietTimerArmed_ = false;
  bool handBackDue_ = false;  // a burst ended a while ago: hand back once nothing is in flight
  const CurlLibrary* curl_ = nullptr;                           // until libcurl is loaded
  CURLM* multi_ = nullptr;                                      // until prepare() succeeds
  CURLSH* share_ = nullptr;                                     // the process's, for TLS sessions
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> calls_;  // in flight
  std::uint64_t posted_ = 0;
  bool carrying_ = false;  // calls wait to be handed back on the loop's next turn
  CurlQuirks quirks_;      // the loaded libcurl's, read once
  // Connections this client opened for libcurl, from their opening to their closing: libcurl
  // closes them through onClose, which names only the number.
  std::map<curl_socket_t, std::shared_ptr<SocketWatch>> opened_;
  // Sockets libcurl opened itself (its resolver's), from its first interest until it is done.
  std::vector<std::shared_ptr<SocketWatch>> librarySockets_;
  std::vector<CURL*> justSent_;      // whose send buffers go once libcurl has returned
  std::vector<long long> refusing_;  // connections that sent calls back, to count next turn
  std::unordered_map<long long, std::size_t> answeredOn_;  // by connection, where it multiplexes
  std::unordered_map<curl_socket_t, long long> connectionOfSocket_;  // sockets opened here
  std::vector<EasyHandle> idleHandles_;
  ConnectionPolicy policy_;
  // What libcurl was last told: connections to a host (0 for no limit), streams a connection.
  std::size_t appliedCap_ = 0;
  std::size_t appliedStreams_ = ConnectionPolicy::kStreamsPerConnection;
};
