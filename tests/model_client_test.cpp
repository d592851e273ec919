/*
 * Runs the model client against a fake Messages API and checks both ends: the request as the API
 * received it, and the reply or error handed back to the caller. Most clients come from
 * makeModelClient, which reads the environment. TestLoop then passes one to generate and turns its
 * own event loop until the callback has delivered a result. Tests that count connections or
 * handshakes must keep one TestLoop for all their calls. The requestBody and genericForm tests
 * need neither a server nor a loop.
 */
#include "model_client.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cmath>
#include <regex>
#include <set>
#include <thread>

#include "fake_messages_api.h"
#include "support/scoped_environment.h"

namespace {

using namespace std::chrono_literals;

// The exact bytes expected for kQuestion with a default client and default options, so key order
// and default values both count. The tests compare it with requestBody's result and with the body
// the fake API received.
const std::string kQuestionBody =
    R"({"model":"claude-3-5-sonnet-20240620","messages":[{"role":"user","content":[{"type":"text",)"
    R"("text":"What is the capital of France?"}]}],"max_tokens":2048,"temperature":0})";

// The role "human" goes out as "user" in the body. The calls take a view of this one message, and
// as a constant of the file it outlives them.
const PromptMessage kQuestion{.role = "human", .parts = {{"What is the capital of France?"}}};

// A client aimed at the fake API, made the way the service makes it: from the environment.
ModelClient clientFor(const FakeMessagesApi& api,
                      const std::optional<std::string>& key = "test-key", bool trustApi = true) {
  // The variables are set only for this function, while the client is used after it returns, so
  // makeModelClient has to read all it needs from them here.
  ScopedEnvironment environment;
  // A nullopt stands for an unset variable. SSL_CERT_FILE is set only when the API has a
  // certificate file and the test wants it trusted.
  environment.set("ANTHROPIC_API_KEY", key)
      .set("ANTHROPIC_BASE_URL", api.baseUrl())
      .set("SSL_CERT_FILE", trustApi && !api.certificateFile().empty()
                                ? std::optional(api.certificateFile())
                                : std::nullopt);
  auto client = makeModelClient();
  // An ASSERT would not compile in a function that returns a value. A failure is recorded here,
  // and the test goes on with an empty client.
  EXPECT_TRUE(client) << client.error().text;
  return client.value_or(ModelClient{});
}

// Asks the way the service does: on an event loop, through that loop's client (here the test's
// own loop, run until the call ends). Calls on one loop share its connections.
struct TestLoop {
  // Kept between calls to ask, so a later call can find the connection an earlier one left open.
  boost::asio::io_context loop;

  // A call that stalls fails the test instead of holding it.
  Result<ModelReply> ask(const ModelClient& client) {
    // Empty until the callback runs, which is how the loop below tells a call still under way from
    // one that ended in an error.
    std::optional<Result<ModelReply>> outcome;
    generate(client, loop.get_executor(), {&kQuestion, 1}, {},
             [&outcome](Result<ModelReply> reply) { outcome = std::move(reply); });
    loop.restart();  // a loop that ran out of work stays stopped until told otherwise
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Handlers run one at a time, so the wait ends as soon as the outcome is there; run() would go
    // on until the loop had no work left. A return of 0 means the deadline has passed or no work
    // remains, and in both cases a missing outcome is reported as a failure.
    while (!outcome && loop.run_one_until(deadline) > 0) {
    }
    if (!outcome) return fail("the call never ended");
    return std::move(*outcome);
  }
};

// Each call gets a new loop, so nothing is shared with the call before it.
Result<ModelReply> ask(const ModelClient& client) { return TestLoop{}.ask(client); }

TEST(MakeModelClient, AnEmptyOrUnsetKeyIsRefused) {
  // The first key leaves the variable unset, the second sets it to an empty string; both must give
  // the same message.
  for (const auto& key : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnvironment environment;
    environment.set("ANTHROPIC_API_KEY", key);
    auto client = makeModelClient();
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().text,
              "anthropic: failed to create client: missing the Anthropic API key, set it in the "
              "ANTHROPIC_API_KEY environment variable");
  }
}

TEST(MakeModelClient, TakesTheKeyUnchangedAndTheBaseAddressFromTheEnvironment) {
  struct Case {
    std::optional<std::string> baseSetting;
    std::string baseUrl;
  };
  const Case cases[] = {
      {std::nullopt, "https://api.anthropic.com/v1"},
      {"", "https://api.anthropic.com/v1"},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000/v1"},
      {"http://127.0.0.1:9000/", "http://127.0.0.1:9000/v1"},
      {"https://gateway.example/anthropic", "https://gateway.example/anthropic/v1"},
  };
  for (const auto& c : cases) {
    ScopedEnvironment environment;
    environment.set("ANTHROPIC_API_KEY", "  key with blanks ")
        .set("ANTHROPIC_BASE_URL", c.baseSetting);
    auto client = makeModelClient();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->apiKey, "  key with blanks ");
    EXPECT_EQ(client->baseUrl, c.baseUrl);
  }
}

TEST(Generate, ABaseAddressBeyondSchemeHostPortAndPathIsRefusedBeforeAnythingIsSent) {
  FakeMessagesApi api;
  const std::string root = api.baseUrl();  // "http://127.0.0.1:PORT"
  {
    // Every way an address is refused is in the address's own test; here, that it stops the call.
    ScopedEnvironment environment;
    environment.set("ANTHROPIC_API_KEY", "test-key")
        .set("ANTHROPIC_BASE_URL", "http://user:secret@" + root.substr(7));
    auto client = makeModelClient();
    // Making the client succeeds even with this address; the refusal comes from the call.
    ASSERT_TRUE(client);
    auto reply = ask(*client);
    ASSERT_FALSE(reply);
    // The whole text is compared, which also shows that the message does not repeat the user or
    // the password.
    EXPECT_EQ(reply.error().text,
              "anthropic: failed to create message: create request: invalid base address: it has "
              "a user, not scheme://host[:port][/path]");
  }
  EXPECT_TRUE(api.received().empty());

  // A path prefix, with or without a trailing "/", is kept in front of the API's own path.
  for (std::string_view prefix : {"/gateway/anthropic", "/gateway/anthropic/"}) {
    ScopedEnvironment environment;
    environment.set("ANTHROPIC_API_KEY", "test-key")
        .set("ANTHROPIC_BASE_URL", root + std::string(prefix));
    auto client = makeModelClient();
    ASSERT_TRUE(client);
    EXPECT_TRUE(ask(*client));
  }
  std::vector<ReceivedRequest> received = api.received();
  ASSERT_EQ(received.size(), 2u);
  for (const auto& request : received) EXPECT_EQ(request.target, "/gateway/anthropic/v1/messages");
}

TEST(RequestBody, IsCompactWithKeysInTheServicesOrder) {
  EXPECT_EQ(requestBody(ModelClient{}, {&kQuestion, 1}, {}), kQuestionBody);
  // The same number is expected as Content-Length in the test of the request sent.
  EXPECT_EQ(kQuestionBody.size(), 169u);

  struct Case {
    const char* name;
    CallOptions options;
    std::string body;
  };
  const std::string messages =
      R"("messages":[{"role":"user","content":[{"type":"text","text":"What is the capital of France?"}]}])";
  // The first case sets every option, which fixes the place of each key. In the second, an empty
  // model and a maxTokens of 0 fall back to the defaults, while an empty system, no stop sequences
  // and a topP of 0 leave their keys out. Temperature differs: its 0 is written, as kQuestionBody
  // shows, and a whole value is written as 1, not 1.0.
  const Case cases[] = {
      {"every option",
       {.model = "m",
        .maxTokens = 10,
        .temperature = 0.5,
        .system = "be brief",
        .stopSequences = {"a", "b"},
        .topP = 0.25},
       R"({"model":"m",)" + messages +
           R"(,"system":"be brief","max_tokens":10,"stop_sequences":["a","b"],"temperature":0.5,"top_p":0.25})"},
      {"whole temperature",
       {.model = {},
        .maxTokens = 0,
        .temperature = 1,
        .system = {},
        .stopSequences = {},
        .topP = 0},
       R"({"model":"claude-3-5-sonnet-20240620",)" + messages +
           R"(,"max_tokens":2048,"temperature":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(requestBody(ModelClient{}, {&kQuestion, 1}, c.options), c.body);
  }
}

TEST(RequestBody, EscapesTextAndRefusesWhatJsonCannotHold) {
  const PromptMessage tricky{.role = "human", .parts = {{"a\"b\\c\nd\te\x01\u00e9"}, {"second"}}};
  EXPECT_EQ(
      requestBody(ModelClient{.apiKey = {}, .model = "client-model", .baseUrl = {}, .caFile = {}},
                  {&tricky, 1}, {}),
      R"({"model":"client-model","messages":[{"role":"user","content":[)"
      R"({"type":"text","text":"a\"b\\c\nd\te\u0001)"
      "\u00e9"
      R"("},{"type":"text","text":"second"}]}],"max_tokens":2048,"temperature":0})");

  // JSON has no way to write NaN, so the result is an error and not a body.
  CallOptions notANumber;
  notANumber.temperature = std::nan("");
  EXPECT_FALSE(requestBody(ModelClient{}, {&kQuestion, 1}, notANumber));
  // The role "ai" is refused, not sent under another name.
  const PromptMessage fromModel{.role = "ai", .parts = {{"Paris"}}};
  EXPECT_FALSE(requestBody(ModelClient{}, {&fromModel, 1}, {}));
}

TEST(Generate, SendsExactlyTheServicesRequest) {
  FakeMessagesApi api;
  auto reply = ask(clientFor(api, "sk-test-123"));
  ASSERT_TRUE(reply) << reply.error().text;

  auto received = api.received();
  ASSERT_EQ(received.size(), 1u);
  const ReceivedRequest& request = received[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1/messages");
  EXPECT_EQ(request.body, kQuestionBody);
  EXPECT_EQ(request.header("Content-Length"), "169");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("x-api-key"), "sk-test-123");
  EXPECT_EQ(request.header("anthropic-version"), "2023-06-01");
  EXPECT_FALSE(request.hasHeader("anthropic-beta"));
  EXPECT_FALSE(request.hasHeader("Expect"));
  // The versions and the machine depend on the build, so only the form is checked; regex_match
  // must cover the whole value.
  EXPECT_TRUE(std::regex_match(
      request.header("User-Agent"),
      std::regex(R"(hello-model/\d+\.\d+\.\d+ Boost.Beast/\d+ \S+/\S+ \(linux \w+\))")))
      << request.header("User-Agent");
}

TEST(Generate, AKeyOfBlanksStillReachesTheWire) {
  FakeMessagesApi api;
  auto reply = ask(clientFor(api, "   "));
  ASSERT_TRUE(reply) << reply.error().text;
  ASSERT_EQ(api.received().size(), 1u);
  // Only the header's presence is checked: HTTP does not count blanks around a field value as part
  // of it, so the key may be read back as empty.
  EXPECT_TRUE(api.received()[0].hasHeader("x-api-key"));
}

TEST(Generate, RequestsThatCannotBeBuiltAreNeverSent) {
  FakeMessagesApi api;
  // Written out as it is, this key would end its header line and start a second header,
  // X-Injected. The error names the header but does not show the key.
  auto injected = ask(clientFor(api, "key\r\nX-Injected: yes"));
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error().text,
            "anthropic: failed to create message: create request: invalid header field value for "
            "\"x-api-key\"");

  // The address is changed after the client is made, so the space in the host reaches generate
  // directly.
  ModelClient badBase = clientFor(api);
  badBase.baseUrl = "http://exa mple/v1";
  auto malformed = ask(badBase);
  ASSERT_FALSE(malformed);
  EXPECT_TRUE(
      malformed.error().text.starts_with("anthropic: failed to create message: create request: "))
      << malformed.error().text;
  EXPECT_TRUE(api.received().empty());
}

TEST(Generate, FillsOneChoicePerBlockWithWhatTheAnswerSays) {
  FakeMessagesApi api;
  // Three blocks of different types must give three choices in the same order. The stop reason
  // belongs to the whole answer, so the text choice and the thinking choice both carry "tool_use".
  api.answerWith({.status = 200, .headers = {}, .body = R"({
      "content": [
        {"type": "text", "text": "Paris.", "cache_control": {"type": "ephemeral"}},
        {"type": "tool_use", "id": "toolu_1", "name": "lookup",
         "input": { "city" : "Paris", "nested": {"a": [1, 2]} }},
        {"type": "thinking", "thinking": "hmm", "signature": "sig"}
      ],
      "stop_reason": "tool_use", "stop_sequence": null, "extra": {"ignored": [true]},
      "usage": {"input_tokens": 14, "output_tokens": 10, "cache_read_input_tokens": 3}
    })"});
  auto reply = ask(clientFor(api));
  ASSERT_TRUE(reply) << reply.error().text;
  ASSERT_EQ(reply->choices.size(), 3u);

  const ReplyChoice& text = *reply->choices[0];
  EXPECT_EQ(text.text, "Paris.");
  EXPECT_EQ(text.stopReason, "tool_use");
  EXPECT_FALSE(text.toolCall);
  EXPECT_EQ(text.generationInfo.at("input_tokens"), 14);
  EXPECT_EQ(text.generationInfo.at("output_tokens"), 10);
  EXPECT_EQ(text.generationInfo.at("cache_read_input_tokens"), 3);
  // The answer does not give this count. It must still be present as 0, since at() throws for a
  // missing key.
  EXPECT_EQ(text.generationInfo.at("cache_creation_input_tokens"), 0);

  const ReplyChoice& tool = *reply->choices[1];
  EXPECT_EQ(tool.text, "");
  ASSERT_TRUE(tool.toolCall);
  EXPECT_EQ(tool.toolCall->id, "toolu_1");
  EXPECT_EQ(tool.toolCall->name, "lookup");
  // The arguments are the input as compact JSON: the blanks between tokens go, and the keys stay
  // in order.
  EXPECT_EQ(tool.toolCall->arguments, R"({"city":"Paris","nested":{"a":[1,2]}})");

  // A thinking block keeps its place in the list, but its "hmm" is not passed on as text.
  EXPECT_EQ(reply->choices[2]->text, "");
  EXPECT_EQ(reply->choices[2]->stopReason, "tool_use");
}

TEST(GenericForm, ListsEachChoiceAddressInLowercaseHex) {
  ModelReply reply;
  EXPECT_EQ(genericForm(reply), "&{[]}");
  reply.choices.push_back(std::make_unique<ReplyChoice>());
  reply.choices.push_back(std::make_unique<ReplyChoice>());
  std::string form = genericForm(reply);
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(form, parts, std::regex(R"(&\{\[0x([0-9a-f]+) 0x([0-9a-f]+)\]\})")))
      << form;
  // The hex digits are read back as a number and compared with the pointer, so the test holds
  // wherever the choices are allocated.
  EXPECT_EQ(std::stoull(parts[1].str(), nullptr, 16),
            reinterpret_cast<std::uintptr_t>(reply.choices[0].get()));
  EXPECT_EQ(std::stoull(parts[2].str(), nullptr, 16),
            reinterpret_cast<std::uintptr_t>(reply.choices[1].get()));
  // stoull would accept leading zeros, so the lack of padding needs a check of its own.
  EXPECT_NE(parts[1].str()[0], '0');
}

TEST(Generate, TwentyCallsShareOneConnectionAndOneHandshake) {
  FakeMessagesApi api(/*tls=*/true);
  ModelClient client = clientFor(api);
  // One loop for all twenty calls: with a loop for each, there would be no connection to share.
  TestLoop loop;
  for (int i = 0; i < 20; ++i) {
    auto reply = loop.ask(client);
    ASSERT_TRUE(reply) << reply.error().text;
  }
  EXPECT_EQ(api.received().size(), 20u);
  EXPECT_EQ(api.connectionsAccepted(), 1);
  EXPECT_EQ(api.tlsHandshakes(), 1);
}

TEST(Generate, AnAnswerInManyTlsRecordsThatArriveTogetherIsReadWhole) {
  // libcurl 7.88 takes one record a run, and no new bytes arrive to wake it for the rest: a
  // client that waited for them, or had OpenSSL read them all ahead, would wait for ever.
  FakeMessagesApi api(/*tls=*/true);
  // Long enough to need many records: at 512 bytes each, a body of just over 6000 bytes takes at
  // least 12.
  const std::string text(6000, 'x');
  const std::string body = R"({"content":[{"type":"text","text":")" + text +
                           R"("}],"stop_reason":"end_turn","usage":{"output_tokens":1}})";
  for (int i = 0; i < 3; ++i) api.queue({.body = body, .recordSize = 512});
  ModelClient client = clientFor(api);
  TestLoop loop;
  // Three answers on one connection: bytes left unread from one would spoil the next.
  for (int i = 0; i < 3; ++i) {
    auto reply = loop.ask(client);
    ASSERT_TRUE(reply) << reply.error().text;
    ASSERT_EQ(reply->choices.size(), 1u);
    EXPECT_EQ(reply->choices[0]->text, text);
  }
  EXPECT_EQ(api.connectionsAccepted(), 1);
}

TEST(Generate, AConnectionTheUpstreamClosedWhileIdleIsReplacedQuietly) {
  FakeMessagesApi api(/*tls=*/true);
  ModelClient client = clientFor(api);
  // Only the first answer is queued to close its connection; the second call gets the API's usual
  // answer.
  api.queue({.body = sampleReplyBody(), .closeAfterAnswer = true});
  TestLoop loop;
  for (int i = 0; i < 2; ++i) {
    auto reply = loop.ask(client);
    ASSERT_TRUE(reply) << reply.error().text;
    std::this_thread::sleep_for(50ms);  // the upstream's close arrives while the connection idles
  }
  // One connection for each call, and neither call reported an error, so the caller never learns
  // of the replacement.
  EXPECT_EQ(api.connectionsAccepted(), 2);
}

TEST(Generate, AnUntrustedCertificateFailsTheSend) {
  FakeMessagesApi api(/*tls=*/true);
  // Without SSL_CERT_FILE the client has no reason to trust the fake API's certificate.
  auto reply = ask(clientFor(api, "key", /*trustApi=*/false));
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().text.starts_with("anthropic: failed to create message: send request: "))
      << reply.error().text;
  EXPECT_NE(reply.error().text.find("certificate"), std::string::npos) << reply.error().text;
  // The handshake fails before the request is written, so the API sees neither the key nor the
  // body.
  EXPECT_TRUE(api.received().empty());
}

}  // namespace
