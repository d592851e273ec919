/*
 * Shared pieces for end-to-end tests: the environment that points the service at a fake API,
 * canned answers, and checks on the lines the service prints.
 */
#include "service_fixtures.h"

#include <regex>
#include <set>

bool privateHosts = false;

std::vector<std::string> environmentFor(const FakeMessagesApi& api, std::optional<std::string> key,
                                        bool trustApi) {
  std::vector<std::string> environment = {"ANTHROPIC_BASE_URL=" + api.baseUrl()};
  // Only nullopt leaves the variable out; an empty string still sets it, to an empty value.
  if (key) environment.push_back("ANTHROPIC_API_KEY=" + *key);
  if (trustApi && !api.certificateFile().empty()) {
    environment.push_back("SSL_CERT_FILE=" + api.certificateFile());
  }
  return environment;
}

std::vector<std::string> readLines(ServiceProcess& service, std::size_t count) {
  std::vector<std::string> lines;
  while (lines.size() < count) {
    auto line = service.readLine();
    if (!line) break;
    lines.push_back(*line);
  }
  return lines;
}

// For example, "&{[0xc1 0xc2 0xc1]}" gives 2, while "&{[]}" gives -1 because the pattern wants at
// least one address.
int distinctAddresses(const std::string& line) {
  static const std::regex shape(R"(&\{\[(0x[1-9a-f][0-9a-f]*( 0x[1-9a-f][0-9a-f]*)*)\]\})");
  std::smatch match;
  if (!std::regex_match(line, match, shape)) return -1;
  std::set<std::string> addresses;
  std::string list = match[1];
  for (std::size_t start = 0; start < list.size();) {
    // After the last address find() returns npos; min() turns that into the list's end, which also
    // stops the loop.
    std::size_t end = std::min(list.find(' ', start), list.size());
    addresses.insert(list.substr(start, end - start));
    start = end + 1;
  }
  return static_cast<int>(addresses.size());
}

FakeAnswer answer(unsigned status, std::string body) {
  return {.status = status, .body = std::move(body)};
}

FakeAnswer delayedReply(std::chrono::milliseconds delay) {
  FakeAnswer reply = answer(200, sampleReplyBody());
  reply.delay = delay;
  return reply;
}
