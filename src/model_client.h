// A client for the Anthropic Messages API: the records of a call, the request it sends, and what
// its answer comes to, with the error texts that callers print.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "http_exchange.h"
#include "reply_reader.h"
#include "result.h"

constexpr std::string_view kDefaultModel = "claude-3-5-sonnet-20240620";
constexpr std::string_view kDefaultApiRoot = "https://api.anthropic.com";
constexpr std::string_view kApiVersion = "2023-06-01";
constexpr int kDefaultMaxTokens = 2048;

struct TextPart {
  std::string text;
};

struct PromptMessage {
  std::string role;  // "human" is the only role this client sends
  std::vector<TextPart> parts;
};

/// What a call may change; zero or empty means "not set".
struct CallOptions {
  std::string model;
  int maxTokens = 0;
  double temperature = 0;
  std::string system;
  std::vector<std::string> stopSequences;
  double topP = 0;
};

struct ModelClient {
  std::string apiKey;
  std::string model;    // empty: kDefaultModel
  std::string baseUrl;  // the API root with "/v1", no trailing "/"
  std::string caFile;   // SSL_CERT_FILE, when set
};

/// Gets what a call ended in: the reply, or the text a caller prints.
using ReplyCallback = std::function<void(Result<ModelReply>)>;

/// Reads ANTHROPIC_API_KEY (required; blanks count as a key), ANTHROPIC_BASE_URL and
/// SSL_CERT_FILE from the environment.
Result<ModelClient> makeModelClient();

/// Asks the model from the event loop `loop` (call it there); `done` runs there, once.
void generate(const ModelClient& client, const boost::asio::any_io_executor& loop,
              std::span<const PromptMessage> messages, const CallOptions& options,
              const ReplyCallback& done);

/// The compact JSON body of a call, defaults filled in.
Result<std::string> requestBody(const ModelClient& client, std::span<const PromptMessage> messages,
                                const CallOptions& options);

/// What a call comes to, from its exchange with the service or the step at which that failed
/// (the error already names it: "create request: …", "send request: …"): the reply with at
/// least one choice, or the text a caller prints.
Result<ModelReply> readAnswer(Result<HttpResponse> exchange);

/// "&{[0x… 0x…]}": the reply record with the address of each choice.
std::string genericForm(const ModelReply& reply);
