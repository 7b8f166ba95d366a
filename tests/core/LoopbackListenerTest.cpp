#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "core/LoopbackListener.h"
#include "support/TempDir.h"

namespace kt {
namespace {

using V = LoopbackListener::Verdict;

constexpr uint32_t ME = 1000;

// Rows as the kernel writes them on a little-endian machine; 0x2253 is port 8787.
const std::string TCP_HEADER =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
const std::string TCP6_HEADER =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue "
    "tr "
    "tm->when retrnsmt   uid  timeout inode\n";

std::string v4Row(const std::string& local, const std::string& state, uint32_t uid) {
  return "   0: " + local + " 00000000:0000 " + state + " 00000000:00000000 00:00000000 00000000  " +
         std::to_string(uid) + "        0 40215 1 0000000000000000 100 0 0 10 0\n";
}

std::string v6Row(const std::string& local, const std::string& state, uint32_t uid) {
  return "   0: " + local + " 00000000000000000000000000000000:0000 " + state +
         " 00000000:00000000 00:00000000 00000000  " + std::to_string(uid) +
         "        0 40216 1 0000000000000000 100 0 0 "
         "10 0\n";
}

const std::string V4_LOOPBACK_8787 = "0100007F:2253";
const std::string V4_ANY_8787 = "00000000:2253";
const std::string V4_OTHER_LOOPBACK_8787 = "0200007F:2253";  // 127.0.0.2
const std::string V4_LOOPBACK_8788 = "0100007F:2254";
const std::string V6_LOOPBACK_8787 = "00000000000000000000000001000000:2253";
const std::string V6_ANY_8787 = "00000000000000000000000000000000:2253";
const std::string V6_MAPPED_LOOPBACK_8787 = "0000000000000000FFFF00000100007F:2253";

TEST(LoopbackListener, VerdictsOverKernelTableRows) {
  struct Case {
    const char* what;
    std::string url;
    std::string tcpRows;
    std::string tcp6Rows;
    V expected;
  };
  const Case cases[] = {
      {"own listener on 127.0.0.1", "http://127.0.0.1:8787/", v4Row(V4_LOOPBACK_8787, "0A", ME), "", V::Ours},
      {"another user's listener on 127.0.0.1", "http://127.0.0.1:8787/", v4Row(V4_LOOPBACK_8787, "0A", 65534),
       "", V::Foreign},
      {"another user's wildcard listener takes loopback", "http://127.0.0.1:8787",
       v4Row(V4_ANY_8787, "0A", 0), "", V::Foreign},
      {"another user's IPv6 wildcard takes IPv4 too", "ws://127.0.0.1:8787/listen", "",
       v6Row(V6_ANY_8787, "0A", 0), V::Foreign},
      {"one of two listeners is foreign", "http://127.0.0.1:8787/", v4Row(V4_ANY_8787, "0A", ME),
       v6Row(V6_MAPPED_LOOPBACK_8787, "0A", 7), V::Foreign},
      {"foreign established connection is not a listener", "http://127.0.0.1:8787/",
       v4Row(V4_LOOPBACK_8787, "01", 7) + v4Row(V4_LOOPBACK_8787, "0A", ME), "", V::Ours},
      {"other port", "http://127.0.0.1:8787/", v4Row(V4_LOOPBACK_8788, "0A", 7), "", V::NoListener},
      {"other loopback address", "http://127.0.0.1:8787/", v4Row(V4_OTHER_LOOPBACK_8787, "0A", 7), "",
       V::NoListener},
      {"127.0.0.2 is loopback too", "http://127.0.0.2:8787/", v4Row(V4_OTHER_LOOPBACK_8787, "0A", 7), "",
       V::Foreign},
      {"IPv6-only listener does not take IPv4", "http://127.0.0.1:8787/", "",
       v6Row(V6_LOOPBACK_8787, "0A", 7), V::NoListener},
      {"[::1] target", "http://[::1]:8787/", "", v6Row(V6_LOOPBACK_8787, "0A", 7), V::Foreign},
      {"[::1] target is not taken by an IPv4 wildcard", "http://[::1]:8787/", v4Row(V4_ANY_8787, "0A", 7), "",
       V::NoListener},
      {"localhost reaches both families", "http://localhost:8787/", v4Row(V4_LOOPBACK_8787, "0A", ME),
       v6Row(V6_LOOPBACK_8787, "0A", 7), V::Foreign},
      {"short numeric form of 127.0.0.1", "http://127.1:8787/", v4Row(V4_LOOPBACK_8787, "0A", 7), "",
       V::Foreign},
      {"default port of http is 80", "http://127.0.0.1/", v4Row("0100007F:0050", "0A", 7), "", V::Foreign},
      {"nobody listening", "http://127.0.0.1:8787/", "", "", V::NoListener},
      {"remote host is not checked", "https://api.example.com/", v4Row(V4_ANY_8787, "0A", 7), "",
       V::NotLoopback},
      {"LAN address is not loopback", "http://192.168.1.4:8787/", v4Row(V4_ANY_8787, "0A", 7), "",
       V::NotLoopback},
      {"malformed rows are skipped", "http://127.0.0.1:8787/",
       "   0: 0100007F 00000000:0000 0A x\n   1: ZZZZZZZZ:2253 00000000:0000 0A 0:0 0:0 0 7\n" +
           v4Row(V4_LOOPBACK_8787, "0A", ME),
       "", V::Ours},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LoopbackListener::judge(c.url, TCP_HEADER + c.tcpRows, TCP6_HEADER + c.tcp6Rows, ME),
              c.expected)
        << c.what;
  }
}

TEST(LoopbackListener, CheckRefusesAForeignListenerWithThePortInTheMessage) {
  test::TempDir procNet;
  const uint32_t other = geteuid() == 0 ? 65534 : 0;
  test::writeFile(procNet / "tcp", TCP_HEADER + v4Row(V4_LOOPBACK_8787, "0A", other));
  test::writeFile(procNet / "tcp6", TCP6_HEADER);
  auto refused = LoopbackListener::check("http://127.0.0.1:8787/", procNet.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().description, LoopbackListener::refusal(8787));
  EXPECT_NE(refused.error().description.find("Port 8787"), std::string::npos);

  // Our own listener, a remote base and unreadable tables pass.
  test::writeFile(procNet / "tcp", TCP_HEADER + v4Row(V4_LOOPBACK_8787, "0A", geteuid()));
  EXPECT_TRUE(LoopbackListener::check("http://127.0.0.1:8787/", procNet.path()));
  EXPECT_TRUE(LoopbackListener::check("https://api.example.com/", procNet.path()));
  EXPECT_TRUE(LoopbackListener::check("http://127.0.0.1:8787/", procNet / "missing"));
}

}  // namespace
}  // namespace kt
