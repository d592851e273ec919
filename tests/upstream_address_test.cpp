#include "upstream_address.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

struct AddressCase {
  const char* url;
  bool tls;
  std::string host;
  bool ipLiteral;
  std::uint16_t port;
  std::string path;
  std::string hostHeader;  // the authority with the default port left out
  std::string connectTarget;
};

TEST(UpstreamAddress, ReadsSchemeHostPortAndBasePath) {
  const AddressCase cases[] = {
      {"https://api.anthropic.com", true, "api.anthropic.com", false, 443, "", "api.anthropic.com",
       "api.anthropic.com:443"},
      {"http://127.0.0.1:9000/v1", false, "127.0.0.1", true, 9000, "/v1", "127.0.0.1:9000",
       "127.0.0.1:9000"},
      {"HTTPS://Gateway.EXAMPLE:8443/Anthropic/v1/", true, "gateway.example", false, 8443,
       "/Anthropic/v1", "gateway.example:8443", "gateway.example:8443"},
      {"https://[::1]:8443/v1", true, "::1", true, 8443, "/v1", "[::1]:8443", "[::1]:8443"},
      {"https://[2001:DB8::A]/", true, "2001:db8::a", true, 443, "", "[2001:db8::a]",
       "[2001:db8::a]:443"},
      // The scheme's own port, written or not, is left out of Host; an empty port is the default.
      {"http://upstream.test:80", false, "upstream.test", false, 80, "", "upstream.test",
       "upstream.test:80"},
      {"http://upstream.test:/v1", false, "upstream.test", false, 80, "/v1", "upstream.test",
       "upstream.test:80"},
      {"https://upstream.test:80", true, "upstream.test", false, 80, "", "upstream.test:80",
       "upstream.test:80"},
      {"https://upstream.test:0443", true, "upstream.test", false, 443, "", "upstream.test",
       "upstream.test:443"},
      // Only one trailing "/" goes; escapes in the path are sent as written.
      {"http://h_1.test/a%20b//", false, "h_1.test", false, 80, "/a%20b/", "h_1.test",
       "h_1.test:80"},
      {"http://h.test/v1:x@y;z", false, "h.test", false, 80, "/v1:x@y;z", "h.test", "h.test:80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto address = parseUpstreamAddress(c.url);
    ASSERT_TRUE(address) << address.error().text;
    EXPECT_EQ(address->tls, c.tls);
    EXPECT_EQ(address->host, c.host);
    EXPECT_EQ(address->ipLiteral, c.ipLiteral);
    EXPECT_EQ(address->port, c.port);
    EXPECT_EQ(address->path, c.path);
    EXPECT_EQ(address->authority(), c.hostHeader);
    EXPECT_EQ(address->authority(PortInAuthority::always), c.connectTarget);
  }
}

struct RefusedCase {
  const char* url;
  std::string text;  // exactly: the address itself, credentials and all, is never repeated
};

TEST(UpstreamAddress, RefusesAnythingBeyondSchemeHostPortAndPathSayingWhat) {
  const std::string form = ", not scheme://host[:port][/path]";
  const std::string host =
      "invalid base address: the host must be a name (letters, digits, '-', '.' and '_') or an "
      "IP address";
  const std::string port = "invalid base address: the port must be a number from 1 to 65535";
  const std::string path =
      "invalid base address: the path holds a character that must be percent-escaped or a broken "
      "escape";
  const RefusedCase cases[] = {
      {"127.0.0.1:9", "invalid base address: no scheme://"},
      {"", "invalid base address: no scheme://"},
      {"http://", "invalid base address: it has no host" + form},
      {"https:///v1", "invalid base address: it has no host" + form},
      {"http://?a=1", "invalid base address: it has no host" + form},
      {"http://:8080/v1", "invalid base address: it has no host" + form},
      {"ftp://upstream.test/", "invalid base address: the scheme must be http or https"},
      {"socks5://upstream.test", "invalid base address: the scheme must be http or https"},
      {"http://user:secret@upstream.test/", "invalid base address: it has a user" + form},
      {"http://@upstream.test/", "invalid base address: it has a user" + form},
      {"http://upstream.test/?a=1", "invalid base address: it has a query" + form},
      {"http://upstream.test/prefix?", "invalid base address: it has a query" + form},
      {"http://upstream.test/p?a#b", "invalid base address: it has a query" + form},
      {"http://upstream.test/#x", "invalid base address: it has a fragment" + form},
      {"http://exa mple/v1", host},
      {"http://ex%41mple.test/", host},
      {"http://a,b.test/", host},
      {"http://a\\b.test/", host},
      {"http://[v1.fe]/", host},
      {"http://[::1/", host},
      {"http://[::1]x/", host},
      {"http://[fe80::1%25eth0]:8080/",
       "invalid base address: an IPv6 address with a zone is "
       "not supported"},
      {"http://upstream.test:http/", port},
      {"http://upstream.test:1:2/", port},
      {"http://upstream.test:0/", port},
      {"http://upstream.test:65536/", port},
      {"http://upstream.test:99999/", port},
      {"http://upstream.test:99999999999999999999/", port},
      {"http://[::1]:x/", port},
      {"http://upstream.test/a b", path},
      {"http://upstream.test/%zz", path},
      {"http://upstream.test/a|b", path},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto address = parseUpstreamAddress(c.url);
    ASSERT_FALSE(address);
    EXPECT_EQ(address.error().text, c.text);
  }
}

}  // namespace
