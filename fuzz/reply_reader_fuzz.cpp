// Any answer body, 200 or error, ends in one of the forms the service prints, without a crash,
// hang or leak, and the outcome agrees with Boost.JSON's own judgement of the body's first value:
// a broken value is a syntax error, and the bytes after a whole one change nothing; an error
// body gives a message only when it is one whole value with nothing but blanks after it.
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/src.hpp>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "model_client.h"

namespace {

namespace json = boost::json;

constexpr std::string_view kParseFailure = "anthropic: failed to create message: parse response: ";
constexpr std::string_view kUnknownType =
    "anthropic: failed to create message: parse response: unknown content type: ";
constexpr std::string_view kStatusFailure =
    "anthropic: failed to create message: API returned unexpected status code: 500";

// "&{[0x1f 0x2a]}": one lowercase hex address per choice.
bool isGenericForm(std::string_view text, std::size_t choices) {
  if (!text.starts_with("&{[") || !text.ends_with("]}")) return false;
  text = text.substr(3, text.size() - 5);
  std::size_t seen = 0;
  while (!text.empty()) {
    std::string_view address = text.substr(0, text.find(' '));
    text.remove_prefix(std::min(text.size(), address.size() + 1));
    if (!address.starts_with("0x") || address.size() < 3) return false;
    if (address.find_first_not_of("0123456789abcdef", 2) != std::string_view::npos) return false;
    ++seen;
  }
  return seen == choices;
}

enum class Kind { kNone, kObject, kNull, kString, kArray, kBare };

// Told by Boost.JSON's parser what it meets: the kind of the first value, and whether every
// number is one simdjson holds (a 64-bit integer, or a finite double). Out of that range JSON
// leaves the choice to the reader, and the reader refuses such a number wherever it is.
struct Judge {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  Kind root = Kind::kNone;
  bool numbersHeld = true;
  std::string number;  // the parts of the number being read

  bool see(Kind kind) {
    if (root == Kind::kNone) root = kind;
    return true;
  }
  bool endNumber(json::string_view last, bool integerFits) {
    number.append(last.data(), last.size());
    // Boost's doubles are not always correctly rounded near the largest one; strtod is.
    bool isInteger = number.find_first_of(".eE") == std::string::npos;
    if (isInteger ? !integerFits : std::isinf(std::strtod(number.c_str(), nullptr))) {
      numbersHeld = false;
    }
    number.clear();
    return see(Kind::kBare);
  }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return see(Kind::kObject); }
  bool on_object_end(std::size_t, json::error_code&) { return true; }
  bool on_array_begin(json::error_code&) { return see(Kind::kArray); }
  bool on_array_end(std::size_t, json::error_code&) { return true; }
  bool on_key_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_key(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_string_part(json::string_view, std::size_t, json::error_code&) {
    return see(Kind::kString);
  }
  bool on_string(json::string_view, std::size_t, json::error_code&) { return see(Kind::kString); }
  bool on_number_part(json::string_view part, json::error_code&) {
    number.append(part.data(), part.size());
    return true;
  }
  bool on_int64(std::int64_t, json::string_view last, json::error_code&) {
    return endNumber(last, true);
  }
  bool on_uint64(std::uint64_t, json::string_view last, json::error_code&) {
    return endNumber(last, true);
  }
  // An integer arrives as a double only when 64 bits cannot hold it.
  bool on_double(double, json::string_view last, json::error_code&) {
    return endNumber(last, false);
  }
  bool on_bool(bool, json::error_code&) { return see(Kind::kBare); }
  bool on_null(json::error_code&) { return see(Kind::kNull); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

struct Judgement {
  bool whole = false;   // a valid JSON value opens the text
  std::size_t end = 0;  // where the parser stopped: after the value and the blanks behind it
  Kind root = Kind::kNone;
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Boost.JSON's reading of the first value of `text`, or nothing for an exponent too large for
// Boost to count (valid JSON that it refuses).
std::optional<Judgement> judge(std::string_view text) {
  json::parse_options options;
  options.max_depth = text.size() + 1;
  json::basic_parser<Judge> parser(options);
  json::error_code error;
  std::size_t end = parser.write_some(true, text.data(), text.size(), error);
  if (!error && !parser.done()) parser.write_some(false, nullptr, 0, error);
  if (error == json::error::exponent_overflow) return std::nullopt;

  const Judge& seen = parser.handler();
  Judgement judgement{.whole = !error && seen.numbersHeld, .end = end, .root = seen.root};
  // A bare number or literal runs on to the next blank, bracket, comma, colon or quote, as a
  // JSON tokenizer reads it: "nullx" is one broken token, not null and garbage.
  bool bare = seen.root == Kind::kBare || seen.root == Kind::kNull;
  if (bare && end < text.size() && !isBlank(text[end - 1]) &&
      std::string_view("{}[],:\"").find(text[end]) == std::string_view::npos) {
    judgement.whole = false;
  }
  return judgement;
}

enum class Outcome { kReply, kNoResponse, kUnknownType, kTypeError, kSyntaxError };

Outcome outcomeOf(const Result<ModelReply>& reply) {
  if (reply) return Outcome::kReply;
  const std::string& text = reply.error().text;
  if (text == "no response") return Outcome::kNoResponse;
  if (text.starts_with(kUnknownType)) return Outcome::kUnknownType;
  std::string_view cause =
      std::string_view(text).substr(std::min(text.size(), kParseFailure.size()));
  if (cause == "The JSON element does not have the requested type." ||
      cause == "The JSON number is too large or too small to fit within the requested type.") {
    return Outcome::kTypeError;
  }
  return Outcome::kSyntaxError;
}

std::string printed(const Result<ModelReply>& reply) {
  return reply ? std::to_string(reply->choices.size()) + " choices" : reply.error().text;
}

// "unknown content type: <type>\n<block>": the type may hold line feeds too, so some line feed
// must start the block, as it was received and valid on its own.
bool endsInReceivedJson(std::string_view text, std::string_view body) {
  for (std::size_t feed = text.find('\n'); feed != std::string_view::npos;
       feed = text.find('\n', feed + 1)) {
    std::string_view raw = text.substr(feed + 1);
    if (body.find(raw) == std::string_view::npos) continue;
    auto alone = judge(raw);
    if (!alone || (alone->whole && alone->end == raw.size())) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);

  auto reply = readAnswer(HttpResponse{.status = 200, .body = std::string(body)});
  if (reply) {
    require(!reply->choices.empty(), "a successful reply has a choice");
    for (const auto& choice : reply->choices) require(choice != nullptr, "every choice exists");
    require(isGenericForm(genericForm(*reply), reply->choices.size()), "the success line's form");
  } else {
    const std::string& text = reply.error().text;
    require(text == "no response" || text.starts_with(kParseFailure), "the failure line's form");
  }

  Outcome outcome = outcomeOf(reply);
  if (auto judgement = judge(body)) {
    if (!judgement->whole) {
      require(outcome == Outcome::kSyntaxError, "a broken first value is a syntax error");
    } else {
      require(outcome != Outcome::kSyntaxError, "a whole first value has no syntax error");
      require(printed(readAnswer(HttpResponse{
                  .status = 200, .body = std::string(body.substr(0, judgement->end))})) ==
                  printed(reply),
              "the bytes after the first value change nothing");
      if (judgement->root == Kind::kNull) require(outcome == Outcome::kNoResponse, "null");
      if (judgement->root != Kind::kNull && judgement->root != Kind::kObject) {
        require(outcome == Outcome::kTypeError, "a first value that is not an object");
      }
    }
  }
  if (outcome == Outcome::kUnknownType) {
    require(endsInReceivedJson(reply.error().text, body), "an unknown block is JSON as received");
  }

  // The same bytes as the body of an error status: the status line always leads, and what
  // follows it comes of the body read whole, as one value with nothing but blanks after it.
  auto failure = readAnswer(HttpResponse{.status = 500, .body = std::string(body)});
  require(!failure && failure.error().text.starts_with(kStatusFailure), "the status failure form");
  std::string_view said = std::string_view(failure.error().text).substr(kStatusFailure.size());
  require(said.empty() || said.starts_with(": "), "a message follows the status after a colon");
  if (outcome == Outcome::kSyntaxError) require(said.empty(), "a broken body gives no message");
  if (auto judgement = judge(body); judgement && judgement->whole) {
    bool alone = body.find_first_not_of(" \t\r\n", judgement->end) == std::string_view::npos;
    if (!alone) require(said.empty(), "an error body with more after its value gives no message");
    if (alone && judgement->root == Kind::kNull) require(said == ": ", "null says nothing");
    if (judgement->root != Kind::kNull && judgement->root != Kind::kObject) {
      require(said.empty(), "an error body that is not an object gives no message");
    }
  }
  return 0;
}
