#include "model_client.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <future>
#include <iterator>
#include <utility>

namespace od = simdjson::ondemand;

namespace {

constexpr std::string_view kCreateMessage = "anthropic: failed to create message";

std::string environmentValue(const char* name) {
  // The program never changes its environment, so reading it from any thread is safe.
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
  return value ? value : "";
}

void appendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

Result<void> appendJsonNumber(std::string& out, double number) {
  if (!std::isfinite(number)) return fail(fmt::format("json: unsupported value: {}", number));
  fmt::format_to(std::back_inserter(out), "{}", number);  // shortest form that reads back exact
  return {};
}

Error jsonError(simdjson::error_code code) { return Error{simdjson::error_message(code)}; }

constexpr std::string_view kBlanks = " \t\r\n";
constexpr std::string_view kDelimiters = " \t\r\n{}[],:\"";

std::string_view trimRight(std::string_view text) {
  std::size_t end = text.find_last_not_of(kBlanks);
  return text.substr(0, end == std::string_view::npos ? 0 : end + 1);
}

// The quote that closes the string opened at `open`, or npos: a quote after an odd run of
// backslashes is escaped.
std::size_t closingQuote(std::string_view text, std::size_t open) {
  for (std::size_t quote = text.find('"', open + 1); quote != std::string_view::npos;
       quote = text.find('"', quote + 1)) {
    std::size_t backslashes = 0;
    while (text[quote - 1 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return quote;
  }
  return std::string_view::npos;
}

// Each reader below takes null as "not given", as the service may send it for any field.

simdjson::error_code readText(od::value value, std::string& out) {
  bool isNull = false;
  if (auto error = value.is_null().get(isNull); error || isNull) return error;
  std::string_view text;
  if (auto error = value.get_string().get(text)) return error;
  out.assign(text);
  return simdjson::SUCCESS;
}

simdjson::error_code readCount(od::value value, std::int64_t& out) {
  bool isNull = false;
  if (auto error = value.is_null().get(isNull); error || isNull) return error;
  return value.get_int64().get(out);
}

// Calls visit(key, value) for each field of an object; null stands for an empty object.
template <class Visit>
simdjson::error_code forEachField(od::value value, Visit visit) {
  bool isNull = false;
  if (auto error = value.is_null().get(isNull); error || isNull) return error;
  od::object object;
  if (auto error = value.get_object().get(object)) return error;
  for (auto entry : object) {
    od::field field;
    if (auto error = std::move(entry).get(field)) return error;
    if (auto error = visit(field.key(), field.value())) return error;
  }
  return simdjson::SUCCESS;
}

simdjson::error_code readCacheControl(od::value value) {
  std::string type;
  return forEachField(value, [&](od::raw_json_string key, od::value field) {
    return key == "type" ? readText(field, type) : simdjson::SUCCESS;
  });
}

struct Usage {
  std::int64_t inputTokens = 0;
  std::int64_t outputTokens = 0;
  std::int64_t cacheCreationInputTokens = 0;
  std::int64_t cacheReadInputTokens = 0;
};

simdjson::error_code readUsage(od::value value, Usage& usage) {
  return forEachField(value, [&](od::raw_json_string key, od::value field) {
    if (key == "input_tokens") return readCount(field, usage.inputTokens);
    if (key == "output_tokens") return readCount(field, usage.outputTokens);
    if (key == "cache_creation_input_tokens")
      return readCount(field, usage.cacheCreationInputTokens);
    if (key == "cache_read_input_tokens") return readCount(field, usage.cacheReadInputTokens);
    return simdjson::SUCCESS;
  });
}

simdjson::error_code readToolInput(od::value value, std::string& arguments) {
  bool isNull = false;
  if (auto error = value.is_null().get(isNull); error || isNull) return error;
  od::object object;
  std::string_view raw;
  if (auto error = value.get_object().get(object)) return error;
  if (auto error = object.raw_json().get(raw)) return error;
  std::string compact(raw.size(), '\0');
  std::size_t length = 0;
  if (auto error = simdjson::minify(raw.data(), raw.size(), compact.data(), length)) return error;
  compact.resize(length);
  arguments = std::move(compact);
  return simdjson::SUCCESS;
}

struct Block {
  std::string text;
  std::optional<ToolCall> toolCall;
};

// Reads the fields that a block of this type has; the "type" field itself is already known.
simdjson::error_code readBlockFields(od::object& object, std::string_view type, Block& block) {
  std::string ignored;
  if (type == "tool_use") block.toolCall = ToolCall{.id = {}, .name = {}, .arguments = "null"};
  for (auto entry : object) {
    od::field field;
    if (auto error = std::move(entry).get(field)) return error;
    od::raw_json_string key = field.key();
    od::value value = field.value();
    simdjson::error_code error = simdjson::SUCCESS;
    if (key == "type") continue;
    if (type == "text") {
      if (key == "text") error = readText(value, block.text);
      if (key == "cache_control") error = readCacheControl(value);
    } else if (type == "thinking") {
      if (key == "thinking" || key == "signature") error = readText(value, ignored);
    } else {
      if (key == "id") error = readText(value, block.toolCall->id);
      if (key == "name") error = readText(value, block.toolCall->name);
      if (key == "input") error = readToolInput(value, block.toolCall->arguments);
      if (key == "cache_control") error = readCacheControl(value);
    }
    if (error) return error;
  }
  return simdjson::SUCCESS;
}

// A block is read first for its type alone, then whole by that type; a type we do not know
// stops the reading with the block exactly as the service sent it.
Result<Block> readBlock(od::value value) {
  bool isNull = false;
  if (auto error = value.is_null().get(isNull)) return tl::unexpected(jsonError(error));
  if (isNull) return fail("unknown content type: \nnull");

  od::object object;
  std::string_view raw;
  if (auto error = value.get_object().get(object)) return tl::unexpected(jsonError(error));
  if (auto error = object.raw_json().get(raw)) return tl::unexpected(jsonError(error));
  // raw_json() runs up to the next token, so trailing blanks are trimmed to give the
  // block exactly as the service sent it.
  raw = trimRight(raw);

  std::string type;
  auto readType = [&]() -> simdjson::error_code {
    if (auto error = object.reset().error()) return error;
    for (auto entry : object) {
      od::field field;
      if (auto error = std::move(entry).get(field)) return error;
      if (field.key() == "type") {
        if (auto error = readText(field.value(), type)) return error;
      }
    }
    return object.reset().error();
  };
  if (auto error = readType()) return tl::unexpected(jsonError(error));

  if (type != "text" && type != "thinking" && type != "tool_use") {
    return fail(fmt::format("unknown content type: {}\n{}", type, raw));
  }
  Block block;
  if (auto error = readBlockFields(object, type, block)) return tl::unexpected(jsonError(error));
  return block;
}

Result<void> readContent(od::value value, std::vector<Block>& blocks) {
  bool isNull = false;
  if (auto error = value.is_null().get(isNull)) return tl::unexpected(jsonError(error));
  if (isNull) return {};
  od::array array;
  if (auto error = value.get_array().get(array)) return tl::unexpected(jsonError(error));
  for (auto element : array) {
    od::value item;
    if (auto error = element.get(item)) return tl::unexpected(jsonError(error));
    auto block = readBlock(item);
    if (!block) return tl::unexpected(block.error());
    blocks.push_back(std::move(*block));
  }
  return {};
}

// The end of the first JSON value in `text`, found by following strings and brackets only:
// whatever comes after it (another value, garbage, a lone quote, invalid UTF-8) cannot then
// fail the answer. Nothing is validated here; a broken value gives a slice that fails to parse.
std::size_t firstValueEnd(std::string_view text) {
  std::size_t i = text.find_first_not_of(kBlanks);
  if (i == std::string_view::npos) return text.size();
  if (text[i] != '{' && text[i] != '[' && text[i] != '"') {
    // A bare number or literal runs to the next delimiter, as a JSON tokenizer reads it.
    return std::min(text.size(), text.find_first_of(kDelimiters, i + 1));
  }
  std::size_t depth = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      i = closingQuote(text, i);
      if (i == std::string_view::npos) return text.size();
      if (depth == 0) return i + 1;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
  }
  return text.size();
}

// Each thread (an event loop runs on one) keeps its parsers, as simdjson advises: their buffers
// serve the next answer. Buffers that an unusually large answer grew are not kept.
constexpr std::size_t kKeptParserCapacity = 1 << 20;

struct Parsers {
  simdjson::dom::parser checker;
  od::parser reader;
};

Parsers& threadParsers() {
  thread_local Parsers parsers;
  return parsers;
}

void shrinkLargeParsers(Parsers& parsers) {
  if (parsers.checker.capacity() > kKeptParserCapacity) parsers.checker = simdjson::dom::parser{};
  if (parsers.reader.capacity() > kKeptParserCapacity) parsers.reader = od::parser{};
}

// On-Demand checks only what it reads, so the whole value goes through simdjson's DOM parser
// first: a syntax error in a skipped field, or in a block of an unknown type, is found too.
simdjson::error_code checkSyntax(simdjson::dom::parser& parser, simdjson::padded_string_view json) {
  // A value cannot nest deeper than it is long: depth gets no limit of its own. Only the levels
  // used are touched.
  if (json.length() > parser.capacity() || json.length() + 1 > parser.max_depth()) {
    if (auto error = parser.allocate(json.length(), json.length() + 1)) return error;
  }
  return parser.parse(json.data(), json.length(), /*realloc_if_needed=*/false).error();
}

// The first JSON value of a 200 answer, checked whole before it is read; what follows it is
// not looked at.
Result<ModelReply> readReply(const std::string& body, Parsers& parsers) {
  simdjson::padded_string_view json(body.data(), firstValueEnd(body), body.capacity());
  if (auto error = checkSyntax(parsers.checker, json)) return tl::unexpected(jsonError(error));
  od::document document;
  if (auto error = parsers.reader.iterate(json).get(document)) {
    return tl::unexpected(jsonError(error));
  }
  bool isNull = false;
  if (auto error = document.is_null().get(isNull)) return tl::unexpected(jsonError(error));
  if (isNull) return ModelReply{};
  od::object root;
  if (auto error = document.get_object().get(root)) return tl::unexpected(jsonError(error));

  std::vector<Block> blocks;
  std::string stopReason;
  std::string ignored;
  Usage usage;
  for (auto entry : root) {
    od::field field;
    if (auto error = std::move(entry).get(field)) return tl::unexpected(jsonError(error));
    od::raw_json_string key = field.key();
    od::value value = field.value();
    if (key == "content") {
      blocks.clear();  // a repeated key replaces the earlier value
      if (auto read = readContent(value, blocks); !read) return tl::unexpected(read.error());
      continue;
    }
    simdjson::error_code error = simdjson::SUCCESS;
    if (key == "stop_reason") {
      error = readText(value, stopReason);
    } else if (key == "usage") {
      error = readUsage(value, usage);
    } else if (key == "id" || key == "model" || key == "role" || key == "stop_sequence" ||
               key == "type") {
      error = readText(value, ignored);
    }
    if (error) return tl::unexpected(jsonError(error));
  }

  ModelReply reply;
  for (Block& block : blocks) {
    auto choice = std::make_unique<ReplyChoice>();
    choice->text = std::move(block.text);
    choice->stopReason = stopReason;
    choice->generationInfo = {
        {"input_tokens", usage.inputTokens},
        {"output_tokens", usage.outputTokens},
        {"cache_creation_input_tokens", usage.cacheCreationInputTokens},
        {"cache_read_input_tokens", usage.cacheReadInputTokens},
    };
    choice->toolCall = std::move(block.toolCall);
    reply.choices.push_back(std::move(choice));
  }
  return reply;
}

// The service explains a refusal as {"error":{"type":…,"message":…}}; nothing when the body
// is not such JSON.
std::optional<std::string> readErrorMessage(const std::string& body, od::parser& parser) {
  od::document document;
  if (parser.iterate(body.data(), body.size(), body.capacity()).get(document)) return std::nullopt;
  bool isNull = false;
  if (document.is_null().get(isNull)) return std::nullopt;
  std::string message;
  if (isNull) return message;
  od::object root;
  if (document.get_object().get(root)) return std::nullopt;
  std::string type;
  for (auto entry : root) {
    od::field field;
    if (std::move(entry).get(field)) return std::nullopt;
    if (field.key() != "error") continue;
    auto error = forEachField(field.value(), [&](od::raw_json_string key, od::value value) {
      if (key == "message") return readText(value, message);
      if (key == "type") return readText(value, type);
      return simdjson::SUCCESS;
    });
    if (error) return std::nullopt;
  }
  return message;
}

}  // namespace

Result<ModelClient> makeModelClient() {
  std::string key = environmentValue("ANTHROPIC_API_KEY");
  if (key.empty()) {
    return tl::unexpected(wrap("anthropic: failed to create client",
                               Error{"missing the Anthropic API key, set it in the "
                                     "ANTHROPIC_API_KEY environment variable"}));
  }
  std::string root = environmentValue("ANTHROPIC_BASE_URL");
  if (root.empty()) root = kDefaultApiRoot;
  // "scheme://" keeps its slashes: without them its "/v1" would read as a host.
  if (root.ends_with('/') && !root.ends_with("//")) root.pop_back();
  return ModelClient{.apiKey = std::move(key),
                     .model = {},
                     .baseUrl = root + "/v1",
                     .caFile = environmentValue("SSL_CERT_FILE")};
}

Result<std::string> requestBody(const ModelClient& client, std::span<const PromptMessage> messages,
                                const CallOptions& options) {
  std::string model = options.model.empty() ? client.model : options.model;
  if (model.empty()) model = kDefaultModel;

  std::string body = "{\"model\":";
  appendJsonString(body, model);
  body += ",\"messages\":[";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].role != "human") {
      return fail(fmt::format("unsupported message role \"{}\"", messages[i].role));
    }
    body += i ? ",{\"role\":\"user\",\"content\":[" : "{\"role\":\"user\",\"content\":[";
    for (std::size_t j = 0; j < messages[i].parts.size(); ++j) {
      body += j ? ",{\"type\":\"text\",\"text\":" : "{\"type\":\"text\",\"text\":";
      appendJsonString(body, messages[i].parts[j].text);
      body += '}';
    }
    body += "]}";
  }
  body += ']';
  if (!options.system.empty()) {
    body += ",\"system\":";
    appendJsonString(body, options.system);
  }
  int maxTokens = options.maxTokens != 0 ? options.maxTokens : kDefaultMaxTokens;
  fmt::format_to(std::back_inserter(body), ",\"max_tokens\":{}", maxTokens);
  if (!options.stopSequences.empty()) {
    body += ",\"stop_sequences\":[";
    for (std::size_t i = 0; i < options.stopSequences.size(); ++i) {
      if (i) body += ',';
      appendJsonString(body, options.stopSequences[i]);
    }
    body += ']';
  }
  body += ",\"temperature\":";
  if (auto written = appendJsonNumber(body, options.temperature); !written) {
    return tl::unexpected(written.error());
  }
  if (options.topP != 0) {
    body += ",\"top_p\":";
    if (auto written = appendJsonNumber(body, options.topP); !written) {
      return tl::unexpected(written.error());
    }
  }
  body += '}';
  return body;
}

namespace {

// The exchange a call makes, or why it cannot be made.
Result<HttpRequest> messageRequest(const ModelClient& client,
                                   std::span<const PromptMessage> messages,
                                   const CallOptions& options) {
  auto body = requestBody(client, messages, options);
  if (!body) return tl::unexpected(body.error());
  HttpRequest request{.url = client.baseUrl + "/messages",
                      .headers = {{"Content-Type", "application/json"},
                                  {"x-api-key", client.apiKey},
                                  {"anthropic-version", std::string(kApiVersion)}},
                      .body = std::move(*body),
                      .caFile = client.caFile};
  if (auto valid = checkBaseAddress(client.baseUrl); !valid) return tl::unexpected(valid.error());
  if (auto valid = checkRequest(request); !valid) return tl::unexpected(valid.error());
  return request;
}

// The answer of an exchange that took place: the reply it holds, or what it says went wrong.
Result<ModelReply> readAnswerWith(Parsers& parsers, const HttpResponse& answer) {
  if (answer.status == 200) {
    auto reply = readReply(answer.body, parsers);
    if (!reply) return tl::unexpected(wrap("parse response", reply.error()));
    return reply;
  }
  std::string text = fmt::format("API returned unexpected status code: {}", answer.status);
  if (auto message = readErrorMessage(answer.body, parsers.reader)) {
    text = fmt::format("{}: {}", text, *message);
  }
  return fail(std::move(text));
}

Result<ModelReply> readAnswer(HttpResponse& answer) {
  // The reader reads past the body's end; the client normally leaves room for that already.
  if (answer.body.capacity() < answer.body.size() + simdjson::SIMDJSON_PADDING) {
    answer.body.reserve(answer.body.size() + simdjson::SIMDJSON_PADDING);
  }
  Parsers& parsers = threadParsers();
  auto reply = readAnswerWith(parsers, answer);
  shrinkLargeParsers(parsers);
  return reply;
}

}  // namespace

Result<ModelReply> replyFromExchange(Result<HttpResponse> exchange) {
  Result<ModelReply> reply =
      exchange ? readAnswer(*exchange) : Result<ModelReply>(tl::unexpected(exchange.error()));
  if (!reply) return tl::unexpected(wrap(kCreateMessage, reply.error()));
  // The service answered, and said nothing: that is not a failure to create the message, so
  // it is not worded as one.
  if (reply->choices.empty()) return fail("no response");
  return reply;
}

void generate(const ModelClient& client, HttpClient& http, std::span<const PromptMessage> messages,
              const CallOptions& options, const ReplyCallback& done) {
  auto answered = [done](Result<HttpResponse> response) {
    if (!response) response = tl::unexpected(wrap("send request", response.error()));
    done(replyFromExchange(std::move(response)));
  };
  auto request = messageRequest(client, messages, options);
  Result<void> started = request ? http.post(std::move(*request), std::move(answered))
                                 : tl::unexpected(request.error());
  if (!started) done(replyFromExchange(tl::unexpected(wrap("create request", started.error()))));
}

Result<ModelReply> generate(const ModelClient& client, BlockingHttpClient& http,
                            std::span<const PromptMessage> messages, const CallOptions& options) {
  std::promise<Result<ModelReply>> outcome;
  http.run([&](HttpClient& loopClient) {
    generate(client, loopClient, messages, options,
             [&outcome](Result<ModelReply> reply) { outcome.set_value(std::move(reply)); });
  });
  return outcome.get_future().get();
}

std::string genericForm(const ModelReply& reply) {
  std::string text = "&{[";
  for (std::size_t i = 0; i < reply.choices.size(); ++i) {
    if (i) text += ' ';
    fmt::format_to(std::back_inserter(text), "{}", fmt::ptr(reply.choices[i].get()));
  }
  text += "]}";
  return text;
}
