// Any answer body ends in one of the forms the service prints, without a crash, hang or leak.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "model_client.h"

namespace {

constexpr std::string_view kParseFailure = "anthropic: failed to create message: parse response: ";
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);

  auto reply = replyFromAnswer(200, body);
  if (reply) {
    require(!reply->choices.empty(), "a successful reply has a choice");
    for (const auto& choice : reply->choices) require(choice != nullptr, "every choice exists");
    require(isGenericForm(genericForm(*reply), reply->choices.size()), "the success line's form");
  } else {
    const std::string& text = reply.error().text;
    require(text == "no response" || text.starts_with(kParseFailure), "the failure line's form");
  }

  // The same bytes as the body of an error status: the status line always leads.
  auto failure = replyFromAnswer(500, body);
  require(!failure && failure.error().text.starts_with(kStatusFailure), "the status failure form");
  return 0;
}
