/*
 * Runs UrlParts::parse over one table of accepted and refused URLs. Accepted rows compare each
 * expected field, refused rows only that no value comes back. The rows fix where the authority
 * ends, which '@' ends the user information and which ports are valid.
 */
#include <gtest/gtest.h>

#include "core/UrlParts.h"

namespace kt {
namespace {

TEST(UrlParts, SplitsSchemeAuthorityAndRest) {
  // Refused rows give only url and ok, which leaves their remaining pointers null, so they must
  // not reach the comparisons.
  struct Case {
    const char* url;
    bool ok;
    const char* scheme;
    bool authority;
    bool userInfo;
    const char* host;
    const char* hostAndPort;
    int port;  // -1: none written
    const char* rest;
  } cases[] = {
      {"HTTP://App.Example:81/p?q#f", true, "http", true, false, "App.Example", "App.Example:81", 81,
       "/p?q#f"},
      {"wss://h?x=1:2", true, "wss", true, false, "h", "h", -1, "?x=1:2"},
      {"ws://h#frag", true, "ws", true, false, "h", "h", -1, "#frag"},
      {"ws://h:", true, "ws", true, false, "h", "h:", -1, ""},
      {"ws://h:0", true, "ws", true, false, "h", "h:0", 0, ""},
      {"http://u:pw@a@host:8/", true, "http", true, true, "host", "host:8", 8, "/"},
      {"http://[::1]:9000/", true, "http", true, false, "[::1]", "[::1]:9000", 9000, "/"},
      {"https://evil.example\\@app/", true, "https", true, false, "evil.example", "evil.example", -1,
       "\\@app/"},
      {"x-app://evil.example\\@app/", true, "x-app", true, true, "app", "app", -1, "/"},
      {"file:///etc/passwd", true, "file", true, false, "", "", -1, "/etc/passwd"},
      {"mailto:a@b.c", true, "mailto", false, false, "", "", -1, "a@b.c"},
      {"about:blank", true, "about", false, false, "", "", -1, "blank"},
      {"example.com/path", false},
      {"1http://h/", false},
      {"ht tp://h/", false},
      {"", false},
      {":x", false},
      {"http://[::1/", false},
      {"http://[::1]x/", false},
      {"http://h:99999/", false},
      {"http://h:8a/", false},
      {"http://h:80:80/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = UrlParts::parse(c.url);
    // A mismatch ends the test here, before an empty result could be dereferenced.
    ASSERT_EQ(u.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->hasAuthority, c.authority);
    EXPECT_EQ(u->hasUserInfo, c.userInfo);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->hostAndPort, c.hostAndPort);
    EXPECT_EQ(u->port, c.port < 0 ? std::nullopt : std::optional<uint16_t>(c.port));
    EXPECT_EQ(u->rest, c.rest);
  }
}

}  // namespace
}  // namespace kt
