// The process's one HTTPS client, built on libcurl's multi interface. One thread drives every
// transfer, so connections, TLS sessions, DNS answers and the parsed CA store are shared by all
// calls without locks; callers hand their request over and wait for the answer.
#pragma once

#include <curl/curl.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  /// POSTs the request and reads the whole answer, whatever its status; safe to call from any
  /// number of threads at once. Fails only when the exchange itself fails.
  Result<HttpResponse> post(const HttpRequest& request);

 private:
  struct Transfer;
  using EasyHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

  void run();
  void start(Transfer& transfer);
  void finish(CURL* easy, CURLcode code);

  CURLM* multi_;
  CURLSH* share_;
  std::mutex mutex_;
  std::deque<Transfer*> waiting_;  // handed over, not yet started
  bool stopping_ = false;
  std::vector<EasyHandle> idleHandles_;  // only the transfer thread touches these
  std::thread thread_;
};

/// The client the whole process shares, made on first use.
HttpClient& sharedHttpClient();

/// "hello-model/devel", the libcurl, compiler and platform tokens; composed once.
const std::string& userAgent();
