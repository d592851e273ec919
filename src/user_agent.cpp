#include "user_agent.h"

#include <boost/beast/version.hpp>
#include <fmt/core.h>

namespace {

std::string composeUserAgent() {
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
  // The HTTP side is Beast's (its HTTP/2 framing nghttp2's): Beast's own token names it.
  return fmt::format("hello-model/{} {} {} (linux {})", HELLO_MODEL_VERSION,
                     BOOST_BEAST_VERSION_STRING, compiler, arch);
}

}  // namespace

const std::string& userAgent() {
  static const std::string value = composeUserAgent();  // initialised once, thread-safe
  return value;
}
