// One HTTPS exchange as its caller sees it: the request to send, the whole answer, and the callback
// that gets the answer or the failure of the exchange itself.
#pragma once

#include <functional>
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

/// Gets the whole answer, whatever its status, or the failure of the exchange itself.
using HttpCallback = std::function<void(Result<HttpResponse>)>;
