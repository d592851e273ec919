#include "curl_transfer.h"

#include <fmt/core.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "connection_policy.h"

namespace {

std::string composeUserAgent(const CurlLibrary& curl) {
  const char* version = curl.versionInfo(CURLVERSION_NOW)->version;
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
  return fmt::format("hello-model/{} libcurl/{} {} (linux {})", HELLO_MODEL_VERSION, version,
                     compiler, arch);
}

// "hello-model/<version>", the libcurl, compiler and platform tokens; composed once.
const std::string& userAgent(const CurlLibrary& curl) {
  static const std::string value = composeUserAgent(curl);
  return value;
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

Result<HeaderList> headerList(const CurlLibrary& curl, const HttpRequest& request) {
  HeaderList list{nullptr, curl.slistFreeAll};
  for (const auto& [name, value] : request.headers) {
    if (!isValidHeaderValue(value)) {
      return fail(fmt::format("invalid header field value for \"{}\"", name));
    }
    curl_slist* extended = curl.slistAppend(list.get(), headerLine(name, value).c_str());
    if (!extended) return fail("out of memory");
    (void)list.release();  // `extended` is the same list, grown
    list.reset(extended);
  }
  return list;
}

std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Sets options one after another; the first that libcurl refuses is kept, and stops the rest.
class OptionSetter {
 public:
  OptionSetter(const CurlLibrary& curl, CURL* easy) : curl_(curl), easy_(easy) {}

  template <class Value>
  void operator()(CURLoption option, Value value) {
    if (refused_ != CURLE_OK) return;
    refused_ = curl_.easySetopt(easy_, option, value);
    refusedOption_ = option;
  }

  Result<void> outcome() const {
    if (refused_ == CURLE_OK) return {};
    return fail(fmt::format("libcurl refused option {}: {}", static_cast<int>(refusedOption_),
                            curl_.easyStrerror(refused_)));
  }

 private:
  const CurlLibrary& curl_;
  CURL* easy_;
  CURLcode refused_ = CURLE_OK;
  CURLoption refusedOption_{};
};

// What goes on the wire, and where the answer goes.
void setRequest(OptionSetter& set, const CurlLibrary& curl, Transfer& transfer,
                const TransferHooks& hooks) {
  const HttpRequest& call = transfer.request;
  set(CURLOPT_PRIVATE, &transfer);
  set(CURLOPT_URL, call.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_POST, 1L);
  set(CURLOPT_POSTFIELDS, call.body.data());
  set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
  set(CURLOPT_HTTPHEADER, transfer.headers.get());
  set(CURLOPT_USERAGENT, userAgent(curl).c_str());
  set(CURLOPT_ACCEPT_ENCODING, "");  // every encoding this libcurl decodes
  set(CURLOPT_WRITEFUNCTION, appendBody);
  set(CURLOPT_WRITEDATA, &transfer.response.body);
  set(CURLOPT_ERRORBUFFER, transfer.errorText);
  // libcurl keeps a loop's parsed CA store for its later connections only when the store comes
  // from one file alone; Debian's libcurl also names a certificate folder by default, so without
  // this every new connection would parse the CA file again (over 30 ms of CPU for the system's).
  if (!call.caFile.empty()) set(CURLOPT_CAINFO, call.caFile.c_str());
  if (!call.caFile.empty() || hooks.defaultStoreIsOneFile) {
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
}

// How the call uses connections: its limits, its buffers, and the client's callbacks.
void setConnectionUse(OptionSetter& set, Transfer& transfer, const TransferHooks& hooks) {
  set(CURLOPT_SHARE, hooks.share);
  set(CURLOPT_NOSIGNAL, 1L);
  // Only setting up a connection is bounded; the answer itself may take as long as it takes.
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ConnectionPolicy::kSetUpLimit.count()));
  // The answer may be slow to come; keep-alive probes notice a peer that vanished meanwhile.
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_UPLOAD_BUFFERSIZE, kSendBufferSize);
  set(CURLOPT_OPENSOCKETFUNCTION, hooks.open);
  set(CURLOPT_OPENSOCKETDATA, &transfer);
  set(CURLOPT_CLOSESOCKETFUNCTION, hooks.close);
  set(CURLOPT_CLOSESOCKETDATA, hooks.closeData);
  // Until the upstream is known to multiplex, calls that start together wait for the first
  // connection to say whether it does (HTTP/2) instead of each opening its own.
  set(CURLOPT_PIPEWAIT, hooks.pipewait ? 1L : 0L);
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, hooks.progress);
  set(CURLOPT_XFERINFODATA, &transfer);
}

}  // namespace

Result<void> setTransferOptions(const CurlLibrary& curl, Transfer& transfer,
                                const TransferHooks& hooks, bool reused) {
  auto headers = headerList(curl, transfer.request);
  if (!headers) return tl::unexpected(headers.error());
  transfer.headers = std::move(*headers);
  OptionSetter set{curl, transfer.easy};
  setRequest(set, curl, transfer, hooks);
  setConnectionUse(set, transfer, hooks);
  // Requests and answers are small: smaller buffers per transfer keep a burst of calls lean
  // (libcurl's defaults are 16 KiB to receive and 64 KiB to send). A reused handle may keep the
  // receive buffer of its first use, already this size; libcurl then refuses to size it anew.
  if (!reused) set(CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  if (reused) (void)curl.easySetopt(transfer.easy, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  return set.outcome();
}

void detachTransfer(const CurlLibrary& curl, CURL* easy) {
  curl.easySetopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl.easySetopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl.easySetopt(easy, CURLOPT_PRIVATE, nullptr);
}
