// Reading the bodies of the Messages API's answers: a 200 answer into the records below, and the
// message that an error answer gives. Both read a body's first JSON value by the same rules.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // the block's input as compact JSON
};

/// One content block of an answer.
struct ReplyChoice {
  std::string text;  // empty for thinking and tool_use blocks
  std::string stopReason;
  std::map<std::string, std::int64_t> generationInfo;  // the usage token counts
  std::optional<ToolCall> toolCall;
};

struct ModelReply {
  std::vector<std::unique_ptr<ReplyChoice>> choices;  // one per block, in block order
};

/// Reads the reply that the first JSON value of `body` holds; what follows that value is not
/// looked at, and a UTF-8 byte-order mark in front of it, which no JSON text may hold, is a
/// fault whatever simdjson's version would do. The value is checked whole, then its answer
/// fields are read, then its blocks, and the first fault met stops the reading: the JSON
/// reader's text, or "unknown content type: …" with the block as received. A reply without
/// blocks (null included) is not a fault here. `body` may gain capacity: the parser reads a
/// little past the end.
Result<ModelReply> readReply(std::string& body);

/// The "message" of the "error" object in an error answer's body,
/// {"error":{"type":…,"message":…}}, read from its first JSON value as `readReply` reads it:
/// empty when that value is null or names no message, nothing when it is not JSON of that shape
/// (a byte-order mark in front included). `body` may gain capacity, as for `readReply`.
std::optional<std::string> readErrorMessage(std::string& body);
