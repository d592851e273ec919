#include "answer_assembler.h"

#include <fmt/core.h>

#include <boost/beast/core/string.hpp>
#include <charconv>

namespace {

bool sameName(std::string_view a, std::string_view b) { return boost::beast::iequals(a, b); }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Bodies larger than this grow as they come rather than all at once on the server's word.
constexpr std::uint64_t kMostReserved = 16UL * 1024 * 1024;

}  // namespace

Result<void> AnswerAssembler::field(std::string_view name, std::string_view value) {
  started_ = true;
  if (sameName(name, "content-encoding")) {
    std::string_view coding = trimmed(value);
    if (!gzip_ && (sameName(coding, "gzip") || sameName(coding, "x-gzip"))) {
      gzip_.emplace();
    } else if (!coding.empty() && !sameName(coding, "identity")) {
      // Each field line adds to the list of codings: a second one is a coding on top of gzip.
      std::string codings = gzip_ ? fmt::format("gzip, {}", coding) : std::string(coding);
      return fail(fmt::format("the answer is in a content coding that was not asked for: {}",
                              std::string_view(codings).substr(0, 40)));
    }
  } else if (sameName(name, "content-length") && !gzip_) {
    std::uint64_t size = 0;
    std::string_view digits = trimmed(value);
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
    if (error == std::errc{} && end == digits.data() + digits.size()) {
      response_.body.reserve(static_cast<std::size_t>(std::min(size, kMostReserved)));
    }
  }
  return {};
}

Result<void> AnswerAssembler::data(std::string_view bytes) {
  started_ = true;
  bodyCame_ = bodyCame_ || !bytes.empty();
  if (!gzip_) {
    response_.body.append(bytes);
    return {};
  }
  auto inflated = gzip_->feed(bytes, response_.body);
  if (!inflated) return fail(fmt::format("the answer's body: {}", inflated.error().text));
  return {};
}

Result<HttpResponse> AnswerAssembler::finish() {
  // An answer without a body (a 204, a Content-Length of 0) has no coded bytes to check, whatever
  // its Content-Encoding says.
  if (gzip_ && bodyCame_) {
    if (auto ended = gzip_->finish(); !ended) {
      return fail(fmt::format("the answer's body: {}", ended.error().text));
    }
  }
  return std::move(response_);
}
