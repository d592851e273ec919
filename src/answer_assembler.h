// An answer put together as it arrives, over either protocol: its status, and its body inflated
// when the server compressed it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "gzip_decoder.h"
#include "http_exchange.h"
#include "result.h"

class AnswerAssembler {
 public:
  void status(unsigned code) { response_.status = code; }
  bool hasStatus() const { return response_.status != 0; }
  /// A header field of the answer; the ones that shape the body are read.
  Result<void> field(std::string_view name, std::string_view value);
  /// Bytes of the body as they came.
  Result<void> data(std::string_view bytes);
  /// At the end of the body: the whole answer.
  Result<HttpResponse> finish();
  /// Whether any byte of the answer has come.
  bool started() const { return started_; }
  void markStarted() { started_ = true; }

 private:
  HttpResponse response_;
  std::optional<GzipDecoder> gzip_;
  bool started_ = false;
  bool bodyCame_ = false;  // any byte of the body
};
