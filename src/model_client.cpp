/*
 * Turns a prompt into one HTTP POST to the Messages API, and whatever comes back into a reply or a
 * printable error. Control runs through generate: messageRequest wraps the JSON from requestBody
 * in an exchange, the event loop's HTTP client sends it, and readAnswer words the outcome.
 * Failures before sending pass through readAnswer too, so the callback gets them under the same
 * prefix as transport failures. The settings that makeModelClient takes from the environment sit
 * in a ModelClient, which the calls only read.
 */
#include "model_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <utility>

#include "loop_http_client.h"
#include "upstream_address.h"

namespace {

constexpr std::string_view kCreateMessage = "anthropic: failed to create message";

// Unset and set to nothing both come out as "", so callers need only test empty().
std::string environmentValue(const char* name) {
  // The program never changes its environment, so reading it from any thread is safe.
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
  return value ? value : "";
}

// A byte that JSON cannot hold as it is, escaped.
void appendEscaped(std::string& out, char c) {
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
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(c));
  }
}

void appendJsonString(std::string& out, std::string_view text) {
  auto plain = [](char c) {
    // Without the cast, a UTF-8 byte such as 0xC3 would be negative where char is signed, and be
    // escaped as a control byte.
    return c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20;
  };
  out.push_back('"');
  // What needs no escape goes in runs: a prompt is mostly plain text.
  while (!text.empty()) {
    // For a"b the first pass copies a, escapes the quote and drops two bytes; the second copies b
    // and ends. Each pass takes at least one byte, so the loop finishes.
    std::size_t run = 0;
    while (run < text.size() && plain(text[run])) ++run;
    out.append(text.substr(0, run));
    if (run < text.size()) appendEscaped(out, text[run++]);
    text.remove_prefix(run);
  }
  out.push_back('"');
}

// JSON has no NaN or infinity, so those are refused before anything is appended.
Result<void> appendJsonNumber(std::string& out, double number) {
  if (!std::isfinite(number)) return fail(fmt::format("json: unsupported value: {}", number));
  fmt::format_to(std::back_inserter(out), "{}", number);  // shortest form that reads back exact
  return {};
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
  // The call's own model wins over the client's, and the default serves when both are empty.
  std::string model = options.model.empty() ? client.model : options.model;
  if (model.empty()) model = kDefaultModel;

  std::string body = "{\"model\":";
  appendJsonString(body, model);
  body += ",\"messages\":[";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // "human" is sent as "user"; any other role, "user" included, fails the whole body.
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
  // Only 0 stands for "not given"; other values are sent unchanged.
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
  // Temperature is written even at 0, unlike top_p below, where 0 leaves the field out.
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

// The exchange a call makes, or why it cannot be made. The path added to the base address is
// the client's own.
Result<HttpRequest> messageRequest(const ModelClient& client,
                                   std::span<const PromptMessage> messages,
                                   const CallOptions& options) {
  // The body comes first, so when both it and the base address are bad, the body's error is the
  // one reported.
  auto body = requestBody(client, messages, options);
  if (!body) return tl::unexpected(body.error());
  HttpRequest request{.url = client.baseUrl + "/messages",
                      .headers = {{"Content-Type", "application/json"},
                                  {"x-api-key", client.apiKey},
                                  {"anthropic-version", std::string(kApiVersion)}},
                      .body = std::move(*body),
                      .caFile = client.caFile};
  // Refused before anything is sent; reading it costs far less than the call itself.
  if (auto address = parseUpstreamAddress(client.baseUrl); !address) {
    return tl::unexpected(address.error());
  }
  return request;
}

// An answer other than 200: its status, and what the service says went wrong.
Error readRefusal(HttpResponse& answer) {
  // The status stands alone when the body holds no readable error JSON. The answer is not const
  // because readErrorMessage may grow the body to give the parser its padding.
  std::string text = fmt::format("API returned unexpected status code: {}", answer.status);
  if (auto message = readErrorMessage(answer.body)) text = fmt::format("{}: {}", text, *message);
  return Error{std::move(text)};
}

}  // namespace

Result<ModelReply> readAnswer(Result<HttpResponse> exchange) {
  Result<ModelReply> reply;
  if (!exchange) {
    reply = tl::unexpected(exchange.error());
  } else if (exchange->status != 200) {
    reply = tl::unexpected(readRefusal(*exchange));
  } else {
    // A body of JSON null, or one without content blocks, succeeds here with no choices and is
    // caught by the last check.
    reply = readReply(exchange->body);
    if (!reply) reply = tl::unexpected(wrap("parse response", reply.error()));
  }
  // The one place where the common prefix goes on, so the branches above add only their own step.
  if (!reply) return tl::unexpected(wrap(kCreateMessage, reply.error()));
  // The service answered, and said nothing: that is not a failure to create the message, so
  // it is not worded as one.
  if (reply->choices.empty()) return fail("no response");
  return reply;
}

void generate(const ModelClient& client, const boost::asio::any_io_executor& loop,
              std::span<const PromptMessage> messages, const CallOptions& options,
              const ReplyCallback& done) {
  HttpClient& http = loopHttpClient(loop);
  // done is copied, since the caller's reference may be gone when the answer arrives. The messages
  // and options need no such care: the body holds their text before post is called.
  auto answered = [done](Result<HttpResponse> response) {
    if (!response) response = tl::unexpected(wrap("send request", response.error()));
    done(readAnswer(std::move(response)));
  };
  auto request = messageRequest(client, messages, options);
  Result<void> started = request ? http.post(std::move(*request), std::move(answered))
                                 : tl::unexpected(request.error());
  // Here done runs before generate returns. That it runs once rests on post not calling answered
  // when it returns an error.
  if (!started) done(readAnswer(tl::unexpected(wrap("create request", started.error()))));
}

// No choices gives "&{[]}". The addresses mean something only while the reply lives.
std::string genericForm(const ModelReply& reply) {
  std::string text = "&{[";
  for (std::size_t i = 0; i < reply.choices.size(); ++i) {
    if (i) text += ' ';
    fmt::format_to(std::back_inserter(text), "{}", fmt::ptr(reply.choices[i].get()));
  }
  text += "]}";
  return text;
}
