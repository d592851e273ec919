#include "http_client.h"

#include <fmt/core.h>

#include <algorithm>

namespace {

// Idle handles beyond this are closed when their call ends: a burst of callers should not
// leave hundreds of upstream connections open for good.
constexpr std::size_t kMaxIdleHandles = 64;

// Only setting up a connection is bounded; the answer itself may take as long as it takes.
constexpr long kConnectTimeoutMs = 10'000;

using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

std::string composeUserAgent() {
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
#if defined(__clang__)
  std::string compiler =
      fmt::format("clang/{}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  std::string compiler = fmt::format("gcc/{}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  std::string compiler = "c++";
#endif
#if defined(__x86_64__)
  const char* arch = "amd64";
#elif defined(__aarch64__)
  const char* arch = "arm64";
#else
  const char* arch = "unknown";
#endif
  return fmt::format("hello-model/devel libcurl/{} {} (linux {})", curl->version, compiler, arch);
}

bool isValidHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

// libcurl drops a header whose value is empty or blank unless it is written as "Name;".
// Leading and trailing blanks are not part of a field value on the wire anyway.
std::string headerLine(const std::string& name, const std::string& value) {
  bool blank = value.find_first_not_of(" \t") == std::string::npos;
  return blank ? name + ";" : name + ": " + value;
}

std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

}  // namespace

Result<void> checkRequest(const HttpRequest& request) {
  UrlHandle url{curl_url(), curl_url_cleanup};
  if (!url) return fail("out of memory");
  if (CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0)) {
    // The URL is not echoed: it may carry credentials.
    return fail(fmt::format("invalid URL: {}", curl_url_strerror(code)));
  }
  for (const auto& [name, value] : request.headers) {
    if (!isValidHeaderValue(value)) {
      return fail(fmt::format("invalid header field value for \"{}\"", name));
    }
  }
  return {};
}

HttpClient::HttpClient() : share_(nullptr) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  share_ = curl_share_init();
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share_, CURLSHOPT_USERDATA, shareLocks_);
  curl_share_setopt(
      share_, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void* locks) {
        static_cast<std::mutex*>(locks)[data].lock();
      });
  curl_share_setopt(
      share_, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* locks) {
        static_cast<std::mutex*>(locks)[data].unlock();
      });
}

HttpClient::~HttpClient() {
  idle_.clear();
  curl_share_cleanup(share_);
}

HttpClient::EasyHandle HttpClient::takeHandle() {
  {
    std::lock_guard lock(poolMutex_);
    if (!idle_.empty()) {
      // The most recently used handle is the likeliest to hold a live connection.
      EasyHandle handle = std::move(idle_.back());
      idle_.pop_back();
      return handle;
    }
  }
  EasyHandle handle{curl_easy_init(), curl_easy_cleanup};
  // The share outlives resets, so it is set once per handle.
  if (handle) curl_easy_setopt(handle.get(), CURLOPT_SHARE, share_);
  return handle;
}

void HttpClient::giveBack(EasyHandle handle) {
  std::lock_guard lock(poolMutex_);
  if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(handle));
}

Result<HttpResponse> HttpClient::post(const HttpRequest& request) {
  EasyHandle handle = takeHandle();
  if (!handle) return fail("out of memory");
  CURL* curl = handle.get();
  // A reset keeps the handle's open connections and caches but forgets the last call's options.
  curl_easy_reset(curl);

  HeaderList headers{nullptr, curl_slist_free_all};
  for (const auto& [name, value] : request.headers) {
    curl_slist* extended = curl_slist_append(headers.get(), headerLine(name, value).c_str());
    if (!extended) return fail("out of memory");
    headers.release();
    headers.reset(extended);
  }

  HttpResponse response;
  char errorText[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent().c_str());
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");  // every encoding this libcurl decodes
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // many threads: no SIGALRM for DNS timeouts
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  // The answer may be slow to come; keep-alive probes notice a peer that vanished meanwhile.
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  if (!request.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, request.caFile.c_str());

  CURLcode code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  // The handle must not keep pointers into this call's buffers once it is back in the pool.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  giveBack(std::move(handle));

  if (code != CURLE_OK) return fail(errorText[0] ? errorText : curl_easy_strerror(code));
  return response;
}

HttpClient& sharedHttpClient() {
  // Built once, thread-safe; deliberately never destroyed, as calls may still run at exit.
  static HttpClient* client = new HttpClient;
  return *client;
}

const std::string& userAgent() {
  static const std::string value = composeUserAgent();
  return value;
}
