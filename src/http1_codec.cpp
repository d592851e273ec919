#include "http1_codec.h"

#include <fmt/core.h>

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

AnswerParser::AnswerParser() {
  body_limit(boost::none);  // answers of any size are read whole
  header_limit(64 * 1024);
  eager(true);
}

void AnswerParser::on_response_impl(int status, string_view, int, error_code&) {
  status_ = static_cast<unsigned>(status);
  answer_.status(status_);
}

void AnswerParser::on_field_impl(http::field, string_view name, string_view value, error_code& ec) {
  // Trailers come after the body they would describe: they cannot change how it was coded.
  if (headerDone_) return;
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
