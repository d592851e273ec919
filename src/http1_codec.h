// HTTP/1.1 on the upstream's side: a request's bytes, and the reading of its answer with Beast's
// parser, whatever frames its body (Content-Length, chunked, or the connection's end).
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "answer_assembler.h"

/// What goes in every request besides the caller's own fields.
struct RequestHead {
  std::string_view target;     // the path, or the absolute address for a proxy that forwards
  std::string_view authority;  // Host
  std::string_view userAgent;
  std::string_view proxyAuthorization;  // the whole value, or empty
};

/// The request's bytes: the same bytes Beast's serializer writes for these fields, written at
/// once into one buffer, body included. Fields are sent as given, after Host and User-Agent.
std::string http1RequestBytes(const RequestHead& head,
                              std::span<const std::pair<std::string, std::string>> fields,
                              std::string_view body);

/// Reads one answer into an AnswerAssembler; a header over 64 KiB is refused, however it comes.
/// Interim answers (1xx) are stepped over by the caller (is_done() with a 1xx status: start a
/// new parser).
class AnswerParser : public boost::beast::http::basic_parser<false> {
 public:
  AnswerParser();

  AnswerAssembler& answer() { return answer_; }
  unsigned status() const { return status_; }
  /// Why the answer could not be taken in, our words; empty when it could.
  const std::string& fault() const { return fault_; }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view, string_view, int,
                       error_code&) override {}
  void on_response_impl(int status, string_view, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override;
  void on_finish_impl(error_code&) override {}

  AnswerAssembler answer_;
  unsigned status_ = 0;
  std::string fault_;
  bool headerDone_ = false;     // fields from here on are a chunked body's trailers
  std::size_t headerSize_ = 0;  // as written plainly, one space after each colon
};

/// Our words for a parse error of Beast's, for an answer that is not HTTP as we read it.
std::string answerParseErrorText(const boost::beast::error_code& ec);
