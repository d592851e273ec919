#include "proxy_settings.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "support/scoped_environment.h"

namespace {

using Environment = std::map<std::string, std::string>;

Result<std::optional<ProxyRoute>> proxyIn(const Environment& environment, const char* upstream) {
  auto address = parseUpstreamAddress(upstream);
  EXPECT_TRUE(address) << address.error().text;
  return proxyFor(address.value_or(UpstreamAddress{}), [&](const char* name) -> const char* {
    auto found = environment.find(name);
    return found == environment.end() ? nullptr : found->second.c_str();
  });
}

// What a call goes through: "direct", or "host port" and the credentials header if any.
std::string routeText(const std::optional<ProxyRoute>& route) {
  if (!route) return "direct";
  std::string text =
      fmt::format("{} {}{}", route->host, route->port, route->ipLiteral ? " ip" : "");
  if (!route->authorization.empty()) text += " " + route->authorization;
  return text;
}

struct RouteCase {
  const char* name;
  const char* upstream;
  Environment environment;
  const char* route;
};

TEST(ProxyFor, TakesTheVariablesLibcurlTakesInItsOrder) {
  const RouteCase cases[] = {
      {"nothing set", "https://api.test", {}, "direct"},
      {"https_proxy", "https://api.test", {{"https_proxy", "http://p.test:3128"}}, "p.test 3128"},
      {"HTTPS_PROXY", "https://api.test", {{"HTTPS_PROXY", "http://p.test:3128"}}, "p.test 3128"},
      {"lower case first",
       "https://api.test",
       {{"https_proxy", "low.test"}, {"HTTPS_PROXY", "up.test"}},
       "low.test 1080"},
      {"http_proxy is not for https", "https://api.test", {{"http_proxy", "p.test"}}, "direct"},
      {"http_proxy", "http://api.test", {{"http_proxy", "p.test:8080"}}, "p.test 8080"},
      {"HTTP_PROXY is ignored", "http://api.test", {{"HTTP_PROXY", "p.test"}}, "direct"},
      {"https_proxy is not for http", "http://api.test", {{"https_proxy", "p.test"}}, "direct"},
      {"all_proxy for either",
       "http://api.test",
       {{"all_proxy", "all.test"}, {"ALL_PROXY", "ALL.test"}},
       "all.test 1080"},
      {"ALL_PROXY", "https://api.test", {{"ALL_PROXY", "ALL.test"}}, "all.test 1080"},
      {"the scheme's own first",
       "https://api.test",
       {{"HTTPS_PROXY", "https.test"}, {"all_proxy", "all.test"}},
       "https.test 1080"},
      {"empty is unset",
       "https://api.test",
       {{"https_proxy", ""}, {"all_proxy", "all.test"}},
       "all.test 1080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto route = proxyIn(c.environment, c.upstream);
    ASSERT_TRUE(route) << route.error().text;
    EXPECT_EQ(routeText(*route), c.route);
  }
}

TEST(ProxyFor, ReadsTheProxyAndItsCredentials) {
  struct ValueCase {
    const char* value;
    const char* route;
  };
  const ValueCase cases[] = {
      {"proxy.test", "proxy.test 1080"},
      {"HTTP://Proxy.Test:8080/", "proxy.test 8080"},
      {"http://proxy.test:3128/ignored?x#y", "proxy.test 3128"},
      {"127.0.0.1:3128", "127.0.0.1 3128 ip"},
      {"http://[::1]:3128", "::1 3128 ip"},
      // "Aladdin:open sesame" is the example RFC 7617 gives.
      {"http://Aladdin:open%20sesame@proxy.test",
       "proxy.test 1080 Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
      {"http://user:p@ss@proxy.test", "proxy.test 1080 Basic dXNlcjpwQHNz"},
      // Unescaped path characters in a password leave the host where it is.
      {"http://alice:12/x?y#z@proxy.test:3128", "proxy.test 3128 Basic YWxpY2U6MTIveD95I3o="},
      {"user:pa%3Ass%40@proxy.test", "proxy.test 1080 Basic dXNlcjpwYTpzc0A="},
      {"http://user@proxy.test", "proxy.test 1080 Basic dXNlcjo="},
      {"http://%C3%A9:x@proxy.test", "proxy.test 1080 Basic w6k6eA=="},
      {"http://@proxy.test", "proxy.test 1080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto route = proxyIn({{"https_proxy", c.value}}, "https://api.test");
    ASSERT_TRUE(route) << route.error().text;
    EXPECT_EQ(routeText(*route), c.route);
  }
}

TEST(ProxyFor, LeavesOutTheHostsNoProxyNames) {
  const RouteCase cases[] = {
      {"the name itself", "https://example.com", {{"no_proxy", "example.com"}}, "direct"},
      {"a name under it", "https://a.example.com", {{"no_proxy", "example.com"}}, "direct"},
      {"a leading dot, the name", "https://example.com", {{"no_proxy", ".example.com"}}, "direct"},
      {"a leading dot, under it",
       "https://a.b.example.com",
       {{"no_proxy", ".example.com"}},
       "direct"},
      {"not another name ending so",
       "https://badexample.com",
       {{"no_proxy", "example.com"}},
       "p.test 1080"},
      {"not a name above", "https://example.com", {{"no_proxy", "a.example.com"}}, "p.test 1080"},
      {"case aside", "https://API.Example.com", {{"no_proxy", "EXAMPLE.COM"}}, "direct"},
      {"blanks aside",
       "https://example.com",
       {{"no_proxy", " other.test ,\texample.com "}},
       "direct"},
      {"a trailing dot on the host",
       "https://example.com.",
       {{"no_proxy", "example.com"}},
       "direct"},
      {"an entry's port aside",
       "https://example.com:8443",
       {{"no_proxy", "example.com:443"}},
       "direct"},
      {"empty entries", "https://example.com", {{"no_proxy", ",, ,"}}, "p.test 1080"},
      {"star alone", "https://example.com", {{"no_proxy", " * "}}, "direct"},
      {"NO_PROXY", "https://example.com", {{"NO_PROXY", "example.com"}}, "direct"},
      {"no_proxy first",
       "https://example.com",
       {{"no_proxy", "other.test"}, {"NO_PROXY", "example.com"}},
       "p.test 1080"},
      {"an address", "http://10.1.2.3", {{"no_proxy", "10.1.2.3"}}, "direct"},
      {"another address", "http://10.1.2.3", {{"no_proxy", "10.1.2.4"}}, "p.test 1080"},
      {"an address with a port", "http://10.1.2.3", {{"no_proxy", "10.1.2.3:80"}}, "direct"},
      {"no suffix of an address", "http://10.1.2.3", {{"no_proxy", "1.2.3"}}, "p.test 1080"},
      {"an address is not a name", "http://localhost", {{"no_proxy", "127.0.0.1"}}, "p.test 1080"},
      {"a network", "http://10.1.2.3", {{"no_proxy", "10.0.0.0/8"}}, "direct"},
      {"bits past the prefix aside", "http://10.1.2.3", {{"no_proxy", "10.1.2.2/31"}}, "direct"},
      {"the prefix's last bit", "http://10.1.2.3", {{"no_proxy", "10.1.2.0/31"}}, "p.test 1080"},
      {"every address", "http://10.1.2.3", {{"no_proxy", "0.0.0.0/0"}}, "direct"},
      {"a prefix too long", "http://10.1.2.3", {{"no_proxy", "10.1.2.3/33"}}, "p.test 1080"},
      {"a prefix not a number", "http://10.1.2.3", {{"no_proxy", "10.1.2.3/x"}}, "p.test 1080"},
      {"an IPv6 address", "http://[::1]", {{"no_proxy", "::1"}}, "direct"},
      {"an IPv6 address written otherwise", "http://[0:0::1]", {{"no_proxy", "::0:1"}}, "direct"},
      {"an IPv6 address in brackets", "http://[::1]", {{"no_proxy", "[::1]:80"}}, "direct"},
      {"an IPv6 network", "http://[fe80::1]", {{"no_proxy", "fe80::/10"}}, "direct"},
      {"outside an IPv6 network",
       "http://[2001:db9::1]",
       {{"no_proxy", "2001:db8::/32"}},
       "p.test 1080"},
      {"the whole IPv6 address", "http://[::1]", {{"no_proxy", "::1/128"}}, "direct"},
      {"families apart", "http://[::ffff:10.1.2.3]", {{"no_proxy", "0.0.0.0/0"}}, "p.test 1080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Environment environment = c.environment;
    environment["http_proxy"] = environment["https_proxy"] = "p.test";
    auto route = proxyIn(environment, c.upstream);
    ASSERT_TRUE(route) << route.error().text;
    EXPECT_EQ(routeText(*route), c.route);
  }
}

TEST(ProxyFor, RefusesWhatItCannotUseWithoutRepeatingIt) {
  struct RefusedCase {
    Environment environment;
    std::string text;
  };
  const std::string unsupported = " is not supported (only http:// proxies are)";
  const RefusedCase cases[] = {
      {{{"https_proxy", "socks5://proxy.test:1080"}},
       "https_proxy: proxy scheme socks5" + unsupported},
      {{{"HTTPS_PROXY", "SOCKS5H://user:secret@proxy.test"}},
       "HTTPS_PROXY: proxy scheme socks5h" + unsupported},
      {{{"all_proxy", "socks4://proxy.test"}}, "all_proxy: proxy scheme socks4" + unsupported},
      {{{"ALL_PROXY", "https://proxy.test"}}, "ALL_PROXY: proxy scheme https" + unsupported},
      {{{"https_proxy", "se:cret://proxy.test"}},
       "https_proxy: invalid proxy address: the scheme is malformed"},
      {{{"https_proxy", "http://"}}, "https_proxy: invalid proxy address: it has no host"},
      {{{"https_proxy", "http://user:secret@"}},
       "https_proxy: invalid proxy address: it has no host"},
      {{{"https_proxy", "http://user:secret@:3128"}},
       "https_proxy: invalid proxy address: it has no host"},
      {{{"https_proxy", "proxy.test:99999"}},
       "https_proxy: invalid proxy address: the port must be a number from 1 to 65535"},
      {{{"https_proxy", "http://user:secret@proxy.test:secret"}},
       "https_proxy: invalid proxy address: the port must be a number from 1 to 65535"},
      {{{"https_proxy", "http://pro xy.test"}},
       "https_proxy: invalid proxy address: the host must be a name (letters, digits, '-', '.' "
       "and '_') or an IP address"},
      {{{"https_proxy", "http://[fe80::1%25eth0]:3128"}},
       "https_proxy: invalid proxy address: an IPv6 address with a zone is not supported"},
      {{{"https_proxy", "http://user:se%zzcret@proxy.test"}},
       "https_proxy: invalid proxy address: the user or password has a broken percent escape"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.environment.begin()->second);
    auto route = proxyIn(c.environment, "https://api.test");
    ASSERT_FALSE(route);
    EXPECT_EQ(route.error().text, c.text);
  }
  // A proxy that would not be used is not read.
  auto exempt = proxyIn({{"https_proxy", "socks5://proxy.test"}, {"no_proxy", "api.test"}},
                        "https://api.test");
  ASSERT_TRUE(exempt);
  EXPECT_FALSE(*exempt);
}

TEST(CachedProxyFor, ReadsTheProcessEnvironmentOnceForEachUpstream) {
  auto upstream = parseUpstreamAddress("https://cached-proxy.test");
  ASSERT_TRUE(upstream);
  ScopedEnvironment environment;
  environment.set("https_proxy", "http://first.test:3128")
      .set("HTTPS_PROXY", std::nullopt)
      .set("all_proxy", std::nullopt)
      .set("ALL_PROXY", std::nullopt)
      .set("no_proxy", std::nullopt)
      .set("NO_PROXY", std::nullopt);
  const auto& first = cachedProxyFor(*upstream);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(routeText(*first), "first.test 3128");

  environment.set("https_proxy", "http://second.test:3128");
  EXPECT_EQ(routeText(*proxyFor(*upstream, processEnvironment)), "second.test 3128");
  const auto& again = cachedProxyFor(*upstream);
  EXPECT_EQ(&again, &first);
  EXPECT_EQ(routeText(*again), "first.test 3128");

  // Another scheme to the same host is another upstream.
  auto plain = parseUpstreamAddress("http://cached-proxy.test");
  ASSERT_TRUE(plain);
  EXPECT_EQ(routeText(*cachedProxyFor(*plain)), "direct");
}

}  // namespace
