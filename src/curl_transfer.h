// One call in flight as libcurl carries it: the request on an easy handle, the answer as it comes,
// and the call's place in its life.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "curl_library.h"
#include "http_exchange.h"
#include "result.h"

class HttpClient;

/// Where a call stands. Only a call that has sent nothing yet can be waiting on a set-up.
enum class Stage : std::uint8_t {
  held,       // with libcurl, waiting for a connection that others set up or for a free stream
  settingUp,  // setting up a connection of its own
  sending,    // its request is going out
  sent,       // its whole request is out: waiting for the answer
  carried,    // out of libcurl until the loop's next turn, to be sent again
};

using HeaderList = std::unique_ptr<curl_slist, void (*)(curl_slist*)>;

/// One call; owned by the client, reached from libcurl's callbacks through the handle's private
/// pointer.
struct Transfer {
  HttpClient* client = nullptr;
  CURL* easy = nullptr;
  Stage stage = Stage::held;
  Stage resume = Stage::held;  // where a carried call goes back to
  long long connection = -1;   // the connection its request went out on, while sent (connectionOf)
  std::uint64_t number = 0;    // in the order calls were posted
  std::chrono::steady_clock::time_point posted;
  std::chrono::steady_clock::duration setUpClockAtPost{};  // see ConnectionPolicy::setUpClock
  int carried = 0;  // times taken out of libcurl and handed back
  HttpRequest request;
  HeaderList headers{nullptr, nullptr};
  HttpResponse response;
  char errorText[CURL_ERROR_SIZE] = "";
  HttpCallback done;
};

/// The client's callbacks for libcurl, with the data each is given.
struct TransferHooks {
  curl_opensocket_callback open;
  curl_closesocket_callback close;
  void* closeData;
  curl_xferinfo_callback progress;
  CURLSH* share;
  bool pipewait;  // wait for a connection being set up rather than open one (CURLOPT_PIPEWAIT)
  bool defaultStoreIsOneFile;  // the loaded libcurl's (CurlQuirks), read once by the client
};

/// Sets every option of `transfer`'s request on its handle, which is new or was reset (`reused`).
/// A libcurl that refuses an option (one older than the option) fails the call rather than send
/// a weaker request. Header values holding a line break or another control character are refused.
Result<void> setTransferOptions(const CurlLibrary& curl, Transfer& transfer,
                                const TransferHooks& hooks, bool reused);

/// Forgets what the handle of a finished call points into, so that it can idle.
void detachTransfer(const CurlLibrary& curl, CURL* easy);

/// libcurl's receive buffer, set smaller than its default: an answer is a few hundred bytes.
constexpr long kReceiveBufferSize = 1024;  // libcurl's smallest
/// libcurl's send buffer: a request is a few hundred bytes too.
constexpr long kSendBufferSize = 16L * 1024;  // libcurl's smallest
