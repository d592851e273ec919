// The process's one HTTPS client, built on libcurl. Easy handles wait in a pool between calls,
// so a call takes a handle whose connection is still open; TLS sessions and DNS answers are
// shared between the handles.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string>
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
  using EasyHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

  EasyHandle takeHandle();
  void giveBack(EasyHandle handle);

  CURLSH* share_;
  std::mutex shareLocks_[CURL_LOCK_DATA_LAST];
  std::mutex poolMutex_;
  std::vector<EasyHandle> idle_;
};

/// The client the whole process shares, made on first use.
HttpClient& sharedHttpClient();

/// "hello-model/devel", the libcurl, compiler and platform tokens; composed once.
const std::string& userAgent();
