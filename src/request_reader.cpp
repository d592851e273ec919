// The request reader's limits and its refusals of a body whose end is not certain.
#include "request_reader.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <new>

namespace http = boost::beast::http;
using boost::beast::error_code;

std::size_t RequestReader::putHeader(boost::asio::const_buffer bytes, error_code& ec) {
  header_limit(static_cast<std::uint32_t>(kHeaderLimit - headerBytes_));
  std::size_t used = put(bytes, ec);
  headerBytes_ += used;
  return used;
}

void RequestReader::on_request_impl(http::verb method, string_view methodText, string_view target,
                                    int version, error_code& ec) {
  try {
    request_.target(target);
    if (method == http::verb::unknown) {
      request_.method_string(methodText);
    } else {
      request_.method(method);
    }
  } catch (const std::bad_alloc&) {
    ec = http::error::bad_alloc;
  }
  request_.version(static_cast<unsigned>(version));
}

void RequestReader::on_field_impl(http::field name, string_view nameText, string_view value,
                                  error_code& ec) {
  if (is_header_done()) return;  // a trailer: no handler reads it
  if (++fields_ > kMaxFields) {
    ec = http::error::header_limit;
    return;
  }
  // Names and values within the header limit never reach the sizes at which insert() throws.
  try {
    request_.insert(name, nameText, value);
  } catch (const std::bad_alloc&) {
    ec = http::error::bad_alloc;
  }
}

void RequestReader::on_header_impl(error_code& ec) {
  // Without a final chunked coding the body's end is not certain. Taking it as ending where
  // Content-Length says, or at once, would serve bytes of the body as the next request, and
  // a proxy in front that frames it the other way would pass them through unseen.
  if (request_.count(http::field::transfer_encoding) == 0) return;
  if (request_.version() < 11 || !chunked()) ec = http::error::bad_transfer_encoding;
}

bool expectsContinue(const RequestReader& reader) {
  const auto& request = reader.get();
  return request.version() >= 11 &&
         boost::beast::iequals(request[http::field::expect], "100-continue");
}
