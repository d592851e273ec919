// Reading one request off a connection: its header kept and held to limits, its body stepped over
// without being stored, and refused where its end is not certain.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>

#include "route_table.h"

// Larger headers are refused with 431, as most mature servers do somewhere between 8 and 64 KiB.
constexpr std::size_t kHeaderLimit = 64UL * 1024;

// Each field costs a node besides its bytes: 16,000 lines of four bytes fit in 64 KiB and would
// take a megabyte. Clients send a few dozen.
constexpr std::size_t kMaxFields = 100;

/// Reads one request: its header is kept, its body (sized or chunked, of any size) is stepped
/// over without being stored, as no handler reads it. The header is held to kHeaderLimit bytes
/// and kMaxFields fields (431), and a body whose end is not certain is refused (400): one framed
/// by a Transfer-Encoding whose last coding is not chunked, or by any on HTTP/1.0.
class RequestReader : public boost::beast::http::basic_parser<true> {
 public:
  RequestReader() { body_limit(boost::none); }  // bodies of any size are stepped over

  const Request& get() const { return request_; }

  /// Whether any byte of the request has been taken.
  bool started() const { return headerBytes_ > 0 || is_header_done(); }

  /// put() while the header is read. Boost 1.81's parser holds to its limit only the bytes it
  /// has not yet taken and forgets the header lines it has consumed, so those are counted here.
  /// Beast counts them itself from Boost 1.87 on; this and the loop in the connection's
  /// parseHeader() can go when Debian's Boost gets there.
  std::size_t putHeader(boost::asio::const_buffer bytes, boost::beast::error_code& ec);

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb method, string_view methodText, string_view target,
                       int version, error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field name, string_view nameText, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  Request request_;
  std::size_t headerBytes_ = 0;
  std::size_t fields_ = 0;
};

/// Whether the client waits for "100 Continue" before it sends the body.
bool expectsContinue(const RequestReader& reader);
