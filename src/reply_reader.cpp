#include "reply_reader.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace dom = simdjson::dom;

namespace {

constexpr std::string_view kBlanks = " \t\r\n";
constexpr std::string_view kDelimiters = " \t\r\n{}[],:\"";

// The reader's texts are ours: simdjson words them anew from one version to the next (3.12 puts
// each code's name in front), and a printed line must not depend on the release that built the
// service. The wording is simdjson 3.0's, as Debian 12 printed it. Broken numbers and broken
// structure share one text: 3.12 reports a comma or colon where a value belongs as a broken
// number, 3.0 as broken structure, and an integer beyond 64 bits has a code of its own in 3.12.
std::string_view jsonErrorText(simdjson::error_code code) {
  switch (code) {
    case simdjson::CAPACITY: return "This parser can't support a document that big";
    case simdjson::MEMALLOC: return "Error allocating memory, we're most likely out of memory";
    case simdjson::DEPTH_ERROR:
      return "The JSON document was too deep (too many nested objects and arrays)";
    case simdjson::STRING_ERROR: return "Problem while parsing a string";
    case simdjson::T_ATOM_ERROR:
      return "Problem while parsing an atom starting with the letter 't'";
    case simdjson::F_ATOM_ERROR:
      return "Problem while parsing an atom starting with the letter 'f'";
    case simdjson::N_ATOM_ERROR:
      return "Problem while parsing an atom starting with the letter 'n'";
    case simdjson::UTF8_ERROR: return "The input is not valid UTF-8";
    case simdjson::EMPTY: return "Empty: no JSON found";
    case simdjson::UNESCAPED_CHARS:
      return "Within strings, some characters must be escaped, we found unescaped characters";
    case simdjson::UNCLOSED_STRING: return "A string is opened, but never closed.";
    case simdjson::INCORRECT_TYPE: return "The JSON element does not have the requested type.";
    case simdjson::NUMBER_OUT_OF_RANGE:
      return "The JSON number is too large or too small to fit within the requested type.";
    default:  // TAPE_ERROR, NUMBER_ERROR and codes newer than 3.0
      return "The JSON document has an improper structure: missing or superfluous commas, "
             "braces, missing keys, etc.";
  }
}

Error jsonError(simdjson::error_code code) { return Error{std::string(jsonErrorText(code))}; }

// The quote that closes the string opened at `open`, or npos.
std::size_t closingQuote(std::string_view text, std::size_t open) {
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;  // the escaped byte, a quote or not
    } else if (text[i] == '"') {
      return i;
    }
  }
  return std::string_view::npos;
}

// The bytes that a walk over a value stops at; it steps over all others.
constexpr std::array<bool, 256> kStops = [] {
  std::array<bool, 256> stops{};
  for (char c : std::string_view("\"{}[]")) stops[static_cast<unsigned char>(c)] = true;
  return stops;
}();

// The end of the JSON value that starts at `from` or after the blanks there, found by following
// strings and brackets only: whatever comes after it (another value, garbage, a lone quote,
// invalid UTF-8) is not looked at. Nothing is validated here; a broken value gives a slice that
// fails to parse.
std::size_t valueEnd(std::string_view text, std::size_t from) {
  std::size_t i = text.find_first_not_of(kBlanks, from);
  if (i == std::string_view::npos) return text.size();
  if (text[i] != '{' && text[i] != '[' && text[i] != '"') {
    // A bare number or literal runs to the next delimiter, as a JSON tokenizer reads it.
    return std::min(text.size(), text.find_first_of(kDelimiters, i + 1));
  }
  std::size_t depth = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (!kStops[static_cast<unsigned char>(c)]) continue;
    if (c == '"') {
      i = closingQuote(text, i);
      if (i == std::string_view::npos) return text.size();
      if (depth == 0) return i + 1;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (--depth == 0) {
      return i + 1;
    }
  }
  return text.size();
}

// The text of the members of one object or array, in order, from a value that parsed. The DOM
// keeps no offsets into the text, so what must stay exactly as received (a block of a type we
// do not know, a tool's input) is found here, on the rare answers that hold one.
class RawMembers {
 public:
  explicit RawMembers(std::string_view container) : text_(container) {}

  /// The value of member `index` as received; indices given to one walker only grow.
  std::string_view at(std::size_t index) {
    std::size_t start = startOf(index);
    end_ = valueEnd(text_, start);
    ++passed_;
    return text_.substr(start, end_ - start);
  }

  /// The text from the start of member `index` on, past the container's end: all that a walk
  /// over that member's own members needs, without a walk to find where it ends.
  std::string_view from(std::size_t index) { return text_.substr(startOf(index)); }

 private:
  std::size_t startOf(std::size_t index) {
    while (passed_ < index) at(passed_);
    std::size_t start = text_.find_first_not_of(kBlanks, end_);
    if (text_[start] == ',') start = text_.find_first_not_of(kBlanks, start + 1);
    if (text_.front() == '{') {  // a key, its colon, then the value
      std::size_t colon = text_.find_first_not_of(kBlanks, closingQuote(text_, start) + 1);
      start = text_.find_first_not_of(kBlanks, colon + 1);
    }
    return start;
  }

  std::string_view text_;
  std::size_t end_ = 1;  // of the member last passed; at first, of the opening bracket
  std::size_t passed_ = 0;
};

// Each reader below takes null as "not given", as the service may send it for any field.

simdjson::error_code readText(dom::element value, std::string& out) {
  if (value.is_null()) return simdjson::SUCCESS;
  std::string_view text;
  if (auto error = value.get_string().get(text)) return error;
  out.assign(text);
  return simdjson::SUCCESS;
}

simdjson::error_code checkText(dom::element value) {
  return value.is_null() || value.is_string() ? simdjson::SUCCESS : simdjson::INCORRECT_TYPE;
}

simdjson::error_code readCount(dom::element value, std::int64_t& out) {
  if (value.is_null()) return simdjson::SUCCESS;
  return value.get_int64().get(out);
}

// Calls visit(key, value) for each field of an object; null stands for an empty object.
template <class Visit>
simdjson::error_code forEachField(dom::element value, Visit visit) {
  if (value.is_null()) return simdjson::SUCCESS;
  dom::object object;
  if (auto error = value.get_object().get(object)) return error;
  for (auto field : object) {
    if (auto error = visit(field.key, field.value)) return error;
  }
  return simdjson::SUCCESS;
}

simdjson::error_code checkCacheControl(dom::element value) {
  return forEachField(value, [](std::string_view key, dom::element field) {
    return key == "type" ? checkText(field) : simdjson::SUCCESS;
  });
}

struct Usage {
  std::int64_t inputTokens = 0;
  std::int64_t outputTokens = 0;
  std::int64_t cacheCreationInputTokens = 0;
  std::int64_t cacheReadInputTokens = 0;
};

simdjson::error_code readUsage(dom::element value, Usage& usage) {
  return forEachField(value, [&](std::string_view key, dom::element field) {
    if (key == "input_tokens") return readCount(field, usage.inputTokens);
    if (key == "output_tokens") return readCount(field, usage.outputTokens);
    if (key == "cache_creation_input_tokens")
      return readCount(field, usage.cacheCreationInputTokens);
    if (key == "cache_read_input_tokens") return readCount(field, usage.cacheReadInputTokens);
    return simdjson::SUCCESS;
  });
}

// First the answer's own fields, each checked for its type; the blocks are only collected.
struct AnswerFields {
  // Each "content" given, with its place among the answer's fields; the last one stands, but
  // every one is read, as a repeated key replaces the earlier value once it has been read.
  std::vector<std::pair<std::size_t, dom::element>> contents;
  std::string stopReason;
  Usage usage;
};

Result<AnswerFields> readAnswerFields(dom::object answer) {
  AnswerFields fields;
  std::size_t index = 0;
  for (auto [key, value] : answer) {
    simdjson::error_code error = simdjson::SUCCESS;
    if (key == "content") {
      if (!value.is_null() && !value.is_array()) error = simdjson::INCORRECT_TYPE;
      fields.contents.emplace_back(index, value);
    } else if (key == "stop_reason") {
      error = readText(value, fields.stopReason);
    } else if (key == "usage") {
      error = readUsage(value, fields.usage);
    } else if (key == "id" || key == "model" || key == "role" || key == "stop_sequence" ||
               key == "type") {
      error = checkText(value);
    }
    if (error) return tl::unexpected(jsonError(error));
    ++index;
  }
  return fields;
}

// Then the blocks, in order: each read for its type alone, then whole by that type.
struct Block {
  std::string text;
  std::optional<ToolCall> toolCall;
};

// Where the blocks of one "content" field are, for the text of the few that need it.
struct RawContent {
  std::string_view answer;  // the answer's first value, as received
  std::size_t fieldIndex;   // the place of "content" among the answer's fields
  std::optional<RawMembers> blocks;

  std::string_view block(std::size_t index) {
    if (!blocks) blocks.emplace(RawMembers(answer).from(fieldIndex));
    return blocks->at(index);
  }
};

simdjson::error_code readToolInput(dom::element value, std::string_view rawInput,
                                   std::string& arguments) {
  if (value.is_null()) return simdjson::SUCCESS;
  if (!value.is_object()) return simdjson::INCORRECT_TYPE;
  std::string compact(rawInput.size(), '\0');
  std::size_t length = 0;
  if (auto error = simdjson::minify(rawInput.data(), rawInput.size(), compact.data(), length)) {
    return error;
  }
  compact.resize(length);
  arguments = std::move(compact);
  return simdjson::SUCCESS;
}

simdjson::error_code readBlockFields(dom::object object, std::string_view type,
                                     std::string_view raw, Block& block) {
  std::optional<RawMembers> rawFields;
  if (type == "tool_use") block.toolCall = ToolCall{.id = {}, .name = {}, .arguments = "null"};
  std::size_t index = 0;
  for (auto [key, value] : object) {
    simdjson::error_code error = simdjson::SUCCESS;
    if (key == "type") {
      // already read
    } else if (type == "text") {
      if (key == "text") error = readText(value, block.text);
      if (key == "cache_control") error = checkCacheControl(value);
    } else if (type == "thinking") {
      if (key == "thinking" || key == "signature") error = checkText(value);
    } else if (block.toolCall) {
      ToolCall& call = *block.toolCall;
      if (key == "id") error = readText(value, call.id);
      if (key == "name") error = readText(value, call.name);
      if (key == "cache_control") error = checkCacheControl(value);
      if (key == "input") {
        if (!rawFields) rawFields.emplace(raw);
        error = readToolInput(value, rawFields->at(index), call.arguments);
      }
    }
    if (error) return error;
    ++index;
  }
  return simdjson::SUCCESS;
}

// A type we do not know stops the reading with the block exactly as the service sent it.
Result<Block> readBlock(dom::element value, RawContent& raw, std::size_t index) {
  std::string type;
  dom::object object;
  if (!value.is_null()) {
    if (auto error = value.get_object().get(object)) return tl::unexpected(jsonError(error));
    for (auto [key, field] : object) {
      if (key != "type") continue;
      if (auto error = readText(field, type)) return tl::unexpected(jsonError(error));
    }
  }
  if (type != "text" && type != "thinking" && type != "tool_use") {
    return fail(fmt::format("unknown content type: {}\n{}", type, raw.block(index)));
  }
  Block block;
  std::string_view rawBlock = type == "tool_use" ? raw.block(index) : std::string_view{};
  if (auto error = readBlockFields(object, type, rawBlock, block)) {
    return tl::unexpected(jsonError(error));
  }
  return block;
}

Result<std::vector<Block>> readBlocks(const AnswerFields& fields, std::string_view answer) {
  std::vector<Block> blocks;
  for (auto [fieldIndex, content] : fields.contents) {
    blocks.clear();
    dom::array array;
    if (content.is_null() || content.get_array().get(array)) continue;  // null: no blocks
    RawContent raw{.answer = answer, .fieldIndex = fieldIndex, .blocks = std::nullopt};
    std::size_t index = 0;
    for (dom::element value : array) {
      auto block = readBlock(value, raw, index++);
      if (!block) return tl::unexpected(block.error());
      blocks.push_back(std::move(*block));
    }
  }
  return blocks;
}

// Last, one choice per block, each with what the answer says of all of them.
ModelReply makeReply(std::vector<Block>& blocks, const AnswerFields& fields) {
  const std::map<std::string, std::int64_t> generationInfo = {
      {"input_tokens", fields.usage.inputTokens},
      {"output_tokens", fields.usage.outputTokens},
      {"cache_creation_input_tokens", fields.usage.cacheCreationInputTokens},
      {"cache_read_input_tokens", fields.usage.cacheReadInputTokens},
  };
  ModelReply reply;
  reply.choices.reserve(blocks.size());
  for (Block& block : blocks) {
    auto choice = std::make_unique<ReplyChoice>();
    choice->text = std::move(block.text);
    choice->stopReason = fields.stopReason;
    choice->generationInfo = generationInfo;
    choice->toolCall = std::move(block.toolCall);
    reply.choices.push_back(std::move(choice));
  }
  return reply;
}

// Each thread (an event loop runs on one) keeps its parser, as simdjson advises: its buffers
// serve the next answer. Buffers that an unusually large answer grew are not kept.
constexpr std::size_t kKeptParserCapacity = 1 << 20;

dom::parser& threadParser() {
  thread_local dom::parser parser;
  return parser;
}

void releaseLargeBuffers(dom::parser& parser) {
  if (parser.capacity() > kKeptParserCapacity) parser = dom::parser{};
}

// The one parse of an answer, with the kernel that simdjson picks for this processor at run
// time. It checks the whole value, so a syntax error in a field nobody reads, or in a block of
// an unknown type, is found too.
simdjson::simdjson_result<dom::element> parse(dom::parser& parser, std::string_view json) {
  // A value cannot nest deeper than it is long: depth gets no limit of its own. Only the levels
  // used are touched.
  if (json.size() > parser.capacity() || json.size() + 1 > parser.max_depth()) {
    if (auto error = parser.allocate(json.size(), json.size() + 1)) return error;
  }
  return parser.parse(json.data(), json.size(), /*realloc_if_needed=*/false);
}

// The first JSON value of a body, parsed, and its text from its first byte on.
struct FirstValue {
  dom::element root;
  std::string_view text;
};

// A byte-order mark is not JSON, as a strict reader judges it. simdjson 3.12 steps over it where
// 3.0 refuses it.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The whole body, parsed as one value. Every body, 200 or not, starts here.
simdjson::error_code parseWhole(dom::parser& parser, std::string& body, dom::element& root) {
  if (body.starts_with(kByteOrderMark)) return simdjson::TAPE_ERROR;
  // The parser reads up to SIMDJSON_PADDING bytes past the end of what it parses. The body comes
  // as the transport grew it; room is made here when it has none, the one copy then.
  if (body.capacity() < body.size() + simdjson::SIMDJSON_PADDING) {
    body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
  }
  return parse(parser, body).get(root);
}

// A reply is the body's first value, checked whole. An answer is nearly always one value and
// nothing else, which the parse of the whole body shows without a walk of its own. Otherwise the
// first value is cut out and parsed alone.
simdjson::error_code parseFirstValue(dom::parser& parser, std::string& body, FirstValue& value) {
  auto error = parseWhole(parser, body, value.root);
  std::string_view json = body;  // after the parse, which may have moved the body for its room
  if (error && !body.starts_with(kByteOrderMark)) {
    std::size_t end = valueEnd(body, 0);
    if (end < body.size()) {
      json = json.substr(0, end);
      error = parse(parser, json).get(value.root);
    }
  }
  if (!error) value.text = json.substr(json.find_first_not_of(kBlanks));
  return error;
}

Result<ModelReply> readParsed(dom::element root, std::string_view answer) {
  if (root.is_null()) return ModelReply{};
  dom::object object;
  if (auto error = root.get_object().get(object)) return tl::unexpected(jsonError(error));
  auto fields = readAnswerFields(object);
  if (!fields) return tl::unexpected(fields.error());
  auto blocks = readBlocks(*fields, answer);
  if (!blocks) return tl::unexpected(blocks.error());
  return makeReply(*blocks, *fields);
}

// {"error":{"type":…,"message":…}}, null standing for an empty object at either level. Each
// "error" given is read in turn; a later "message" replaces an earlier one.
std::optional<std::string> errorMessage(dom::element root) {
  std::string message;
  auto error = forEachField(root, [&](std::string_view key, dom::element value) {
    if (key != "error") return simdjson::SUCCESS;
    return forEachField(value, [&](std::string_view field, dom::element text) {
      if (field == "message") return readText(text, message);
      if (field == "type") return checkText(text);
      return simdjson::SUCCESS;
    });
  });
  if (error) return std::nullopt;
  return message;
}

}  // namespace

Result<ModelReply> readReply(std::string& body) {
  dom::parser& parser = threadParser();
  FirstValue value;
  Result<ModelReply> reply;
  if (auto error = parseFirstValue(parser, body, value)) {
    reply = tl::unexpected(jsonError(error));
  } else {
    reply = readParsed(value.root, value.text);
  }
  releaseLargeBuffers(parser);
  return reply;
}

std::optional<std::string> readErrorMessage(std::string& body) {
  dom::parser& parser = threadParser();
  FirstValue value;
  std::optional<std::string> message;
  // An error body is read whole: a value with more than blanks after it is not such JSON.
  if (!parseWhole(parser, body, value.root)) message = errorMessage(value.root);
  releaseLargeBuffers(parser);
  return message;
}
