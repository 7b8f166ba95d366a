/*
 * Pins down how a WebSocket URL is split into the parts needed to open a connection, and which
 * URLs are refused with which message. One table pairs accepted addresses with their parts, a
 * second pairs refused ones with their error, and the last test calls the two host classifiers
 * directly.
 */
#include <gtest/gtest.h>

#include "platform/WebSocketAddress.h"

namespace kt {
namespace {

const std::string INVALID = "Not a valid WebSocket address.";
const std::string NOT_LOCAL = "An unencrypted WebSocket address must point at this computer.";

TEST(WebSocketAddress, WhatIsOpenedForEachAddress) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    const char* port;
    const char* hostHeader;
    const char* path;
  } cases[] = {
      {"ws://127.0.0.1:1/v1/listen?x=1#f", false, "127.0.0.1", "1", "127.0.0.1:1", "/v1/listen?x=1"},
      {"WS://LocalHost", false, "LocalHost", "80", "LocalHost", "/"},
      {"ws://[::1]:8080?q", false, "::1", "8080", "[::1]:8080", "/?q"},
      {"ws://127.0.0.2:#x", false, "127.0.0.2", "80", "127.0.0.2:", "/"},
      {"wss://Speech.Example.com/v1/listen", true, "Speech.Example.com", "443", "Speech.Example.com",
       "/v1/listen"},
      {"wss://10.0.0.1:00443/", true, "10.0.0.1", "443", "10.0.0.1:00443", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto a = WebSocketAddress::parse(c.url);
    ASSERT_TRUE(a.ok()) << a.error().description;
    EXPECT_EQ(a->tls, c.tls);
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
    EXPECT_EQ(a->hostHeader, c.hostHeader);
    EXPECT_EQ(a->path, c.path);
    EXPECT_EQ(a->loopbackOnly, !c.tls);
  }
}

// A name that merely begins like a loopback address, such as 127.0.0.1.example.com, counts as
// remote.
TEST(WebSocketAddress, RefusedAddresses) {
  struct Case {
    const char* url;
    const std::string& error;
  } cases[] = {
      {"ws://10.1.2.3:8787/", NOT_LOCAL},
      {"ws://speech.example.com/", NOT_LOCAL},
      {"ws://127.0.0.1.example.com/", NOT_LOCAL},
      {"ws://[::ffff:10.0.0.1]/", NOT_LOCAL},
      {"http://127.0.0.1/", INVALID},
      {"127.0.0.1:8787", INVALID},
      {"ws:127.0.0.1", INVALID},
      {"wss:///v1/listen", INVALID},
      {"wss://[]/", INVALID},
      {"ws://user:pw@127.0.0.1/", INVALID},
      {"wss://speech.example.com\\@127.0.0.1/", INVALID},
      {"ws://127.0.0.1:0/", INVALID},
      {"ws://127.0.0.1:99999/", INVALID},
      {"ws://127.0.0.1:80:80/", INVALID},
      {"ws://127.0.0.1/a b", INVALID},
      {"ws://127.0.0.1/\x7f", INVALID},
      {"ws://[::1/", INVALID},
  };
  for (const auto& c : cases) {
    auto a = WebSocketAddress::parse(c.url);
    ASSERT_FALSE(a.ok()) << c.url;
    EXPECT_EQ(a.error().description, c.error) << c.url;
  }
}

// Hosts are passed without brackets, as the parser stores them, so [::1] is no literal here.
TEST(WebSocketAddress, LoopbackAndLiteralHosts) {
  for (const char* h : {"localhost", "LOCALHOST", "127.0.0.1", "127.255.0.9", "::1"})
    EXPECT_TRUE(isLoopbackHost(h)) << h;
  for (const char* h : {"localhost.", "10.0.0.1", "::2", "example.com", ""})
    EXPECT_FALSE(isLoopbackHost(h)) << h;
  for (const char* h : {"127.0.0.1", "::1", "fe80::1"}) EXPECT_TRUE(isIpLiteral(h)) << h;
  for (const char* h : {"localhost", "127.1.example", "[::1]", ""}) EXPECT_FALSE(isIpLiteral(h)) << h;
}

}  // namespace
}  // namespace kt
