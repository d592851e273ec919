#include "http_client.h"

#include <fmt/core.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <condition_variable>

namespace {

// Idle connections (and easy handles) beyond this are closed: a burst of callers should not
// leave hundreds of upstream connections open for good.
constexpr long kMaxIdleConnections = 64;

constexpr long kReceiveBufferSize = 4 * 1024;
constexpr long kSendBufferSize = 16 * 1024;  // libcurl's smallest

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

// A connection waiting for its answer needs no TLS buffers (34 KiB each); OpenSSL frees them
// until data moves again.
CURLcode releaseIdleTlsBuffers(CURL* /*curl*/, void* context, void* /*data*/) {
  SSL_CTX_set_mode(static_cast<SSL_CTX*>(context), SSL_MODE_RELEASE_BUFFERS);
  return CURLE_OK;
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

// One call as the transfer thread sees it. It lives on the caller's stack, and the caller waits
// until `done`, so the thread may point libcurl at its fields.
struct HttpClient::Transfer {
  explicit Transfer(const HttpRequest& call) : request(call) {}

  const HttpRequest& request;
  HeaderList headers{nullptr, curl_slist_free_all};
  HttpResponse response;
  char errorText[CURL_ERROR_SIZE] = "";
  CURLcode code = CURLE_OK;
  bool done = false;
  std::condition_variable finished;
};

HttpClient::HttpClient() : multi_(nullptr), share_(nullptr) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  multi_ = curl_multi_init();
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
  // The multi handle shares connections, DNS answers and the CA store; TLS sessions need a
  // share object. One thread uses it, so it needs no locks.
  share_ = curl_share_init();
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  thread_ = std::thread([this] { run(); });
}

HttpClient::~HttpClient() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  curl_multi_wakeup(multi_);
  thread_.join();
  idleHandles_.clear();
  curl_multi_cleanup(multi_);
  curl_share_cleanup(share_);
}

Result<HttpResponse> HttpClient::post(const HttpRequest& request) {
  Transfer transfer{request};
  for (const auto& [name, value] : request.headers) {
    curl_slist* extended =
        curl_slist_append(transfer.headers.get(), headerLine(name, value).c_str());
    if (!extended) return fail("out of memory");
    transfer.headers.release();
    transfer.headers.reset(extended);
  }
  std::unique_lock lock(mutex_);
  waiting_.push_back(&transfer);
  lock.unlock();
  curl_multi_wakeup(multi_);
  lock.lock();
  transfer.finished.wait(lock, [&] { return transfer.done; });

  if (transfer.code != CURLE_OK) {
    return fail(transfer.errorText[0] ? transfer.errorText : curl_easy_strerror(transfer.code));
  }
  return std::move(transfer.response);
}

void HttpClient::run() {
  for (;;) {
    std::deque<Transfer*> arrived;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      arrived.swap(waiting_);
    }
    for (Transfer* transfer : arrived) start(*transfer);

    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg == CURLMSG_DONE) finish(message->easy_handle, message->data.result);
    }
    curl_multi_poll(multi_, nullptr, 0, 60'000, nullptr);
  }
}

void HttpClient::start(Transfer& transfer) {
  EasyHandle handle{nullptr, curl_easy_cleanup};
  if (!idleHandles_.empty()) {
    handle = std::move(idleHandles_.back());
    idleHandles_.pop_back();
    curl_easy_reset(handle.get());  // forget the last call's options
  } else {
    handle.reset(curl_easy_init());
  }
  CURL* curl = handle.get();
  if (!curl) {
    std::lock_guard lock(mutex_);
    transfer.code = CURLE_OUT_OF_MEMORY;
    transfer.done = true;
    transfer.finished.notify_one();
    return;
  }
  const HttpRequest& request = transfer.request;
  curl_easy_setopt(curl, CURLOPT_PRIVATE, &transfer);
  curl_easy_setopt(curl, CURLOPT_SHARE, share_);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, transfer.headers.get());
  curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent().c_str());
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");  // every encoding this libcurl decodes
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer.response.body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, transfer.errorText);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  // The answer may be slow to come; keep-alive probes notice a peer that vanished meanwhile.
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  // Requests and answers are small: smaller buffers per transfer keep a burst of calls lean
  // (libcurl's defaults are 16 KiB to receive and 64 KiB to send).
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, kSendBufferSize);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, releaseIdleTlsBuffers);
  if (!request.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, request.caFile.c_str());
  if (curl_multi_add_handle(multi_, curl) != CURLM_OK) {
    std::lock_guard lock(mutex_);
    transfer.code = CURLE_OUT_OF_MEMORY;
    transfer.done = true;
    transfer.finished.notify_one();
    return;
  }
  handle.release();  // the multi handle holds it until finish()
}

void HttpClient::finish(CURL* easy, CURLcode code) {
  EasyHandle handle{easy, curl_easy_cleanup};
  curl_multi_remove_handle(multi_, easy);
  Transfer* transfer = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, &transfer);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  // The handle must not keep pointers into the caller's transfer once it is idle.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  if (idleHandles_.size() < kMaxIdleConnections) idleHandles_.push_back(std::move(handle));

  std::lock_guard lock(mutex_);
  transfer->response.status = status;
  transfer->code = code;
  transfer->done = true;
  transfer->finished.notify_one();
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
