// What end-to-end tests of the service share: its port, its environment aimed at a fake
// Messages API, scripted answers, and reading its output lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake_messages_api.h"
#include "service_process.h"

constexpr std::uint16_t kPort = 8080;

/// The hosts file of every end-to-end test process: the upstreams are reached by name, as a
/// user's service reaches them, and the default API host never leaves the machine.
constexpr std::string_view kTestHosts =
    "127.0.0.1 localhost\n"
    "::1 localhost ip6-localhost\n"
    "127.0.0.1 upstream.test\n"
    "127.0.0.1 api.anthropic.com\n"
    "127.0.0.1 dual.test\n"
    "::1 dual.test\n"
    "::1 blackholed.test\n"
    "127.0.0.1 blackholed.test\n";

/// Whether this process sees kTestHosts (set up by main).
extern bool privateHosts;

/// The service aimed at a fake Messages API, with the key given (or left out when empty).
std::vector<std::string> environmentFor(const FakeMessagesApi& api,
                                        std::optional<std::string> key = "test-key",
                                        bool trustApi = true);

/// Up to `count` lines, fewer if the service stops printing.
std::vector<std::string> readLines(ServiceProcess& service, std::size_t count);

/// A success line names each choice's address: "&{[0x… 0x…]}". Returns how many distinct
/// addresses it holds, or -1 when the line has another shape.
int distinctAddresses(const std::string& line);

/// An answer with this status and JSON body.
FakeAnswer answer(unsigned status, std::string body);

/// The sample reply, sent after a pause.
FakeAnswer delayedReply(std::chrono::milliseconds delay);
