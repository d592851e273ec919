#include "http1_codec.h"

#include <fmt/core.h>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <iterator>

namespace http = boost::beast::http;

std::string http1RequestBytes(const RequestHead& head,
                              std::span<const std::pair<std::string, std::string>> fields,
                              std::string_view body) {
  std::string out;
  out.reserve(256 + body.size());
  out += "POST ";
  out += head.target;
  out += " HTTP/1.1\r\nHost: ";
  out += head.authority;
  out += "\r\nUser-Agent: ";
  out += head.userAgent;
  out += "\r\n";
  if (!head.proxyAuthorization.empty()) {
    out += "Proxy-Authorization: ";
    out += head.proxyAuthorization;
    out += "\r\n";
  }
  for (const auto& [name, value] : fields) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  fmt::format_to(std::back_inserter(out), "Accept-Encoding: gzip\r\nContent-Length: {}\r\n\r\n",
                 body.size());
  out += body;
  return out;
}

namespace {

constexpr std::size_t kHeaderLimit = 64UL * 1024;

// The status line's bytes besides its reason: "HTTP/1.1 200 ", then CR LF.
constexpr std::size_t kStatusLineFrame = 15;
// A field line's bytes besides its name and value: ": ", then CR LF.
constexpr std::size_t kFieldLineFrame = 4;

}  // namespace

AnswerParser::AnswerParser() {
  body_limit(boost::none);  // answers of any size are read whole
  // Beast's limit is on the bytes it holds unparsed, and it takes whole fields out of them as
  // they come, so a header that arrives in pieces can pass it: it bounds what is held, and the
  // header's own size is counted in the callbacks.
  header_limit(kHeaderLimit);
  eager(true);
}

void AnswerParser::on_response_impl(int status, string_view reason, int, error_code&) {
  status_ = static_cast<unsigned>(status);
  answer_.status(status_);
  headerSize_ = kStatusLineFrame + reason.size();
}

void AnswerParser::on_header_impl(error_code& ec) {
  headerDone_ = true;
  headerSize_ += 2;  // the blank line
  if (headerSize_ > kHeaderLimit) ec = http::error::header_limit;
}

void AnswerParser::on_field_impl(http::field field, string_view name, string_view value,
                                 error_code& ec) {
  // Trailers come after the body they would describe: they cannot change how it was coded.
  if (headerDone_) return;
  headerSize_ += name.size() + value.size() + kFieldLineFrame;
  if (headerSize_ > kHeaderLimit) {
    ec = http::error::header_limit;
    return;
  }
  // The request offers no transfer coding (it has no TE field), and Beast undoes only chunked:
  // any other would reach the caller still coded.
  if (field == http::field::transfer_encoding && !boost::beast::iequals(value, "chunked")) {
    ec = http::error::bad_transfer_encoding;
    return;
  }
  if (auto taken = answer_.field(name, value); !taken) {
    fault_ = taken.error().text;
    ec = http::error::bad_value;
  }
}

std::size_t AnswerParser::on_body_impl(string_view body, error_code& ec) {
  if (auto taken = answer_.data(body); !taken) {
    fault_ = taken.error().text;
    ec = http::error::bad_chunk;
  }
  return body.size();
}

std::size_t AnswerParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
  return on_body_impl(body, ec);
}

std::string answerParseErrorText(const boost::beast::error_code& ec) {
  if (ec == http::error::header_limit) return "the answer's header is too large";
  if (ec == http::error::bad_version) return "the answer is not HTTP/1.x";
  if (ec == http::error::bad_status) return "the answer's status is malformed";
  if (ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension) {
    return "the answer's chunked body is malformed";
  }
  if (ec == http::error::bad_content_length || ec == http::error::multiple_content_length) {
    return "the answer's Content-Length is malformed";
  }
  if (ec == http::error::bad_transfer_encoding)
    return "the answer's Transfer-Encoding is malformed";
  return "the answer is malformed";
}
