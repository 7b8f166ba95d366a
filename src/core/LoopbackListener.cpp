/*
 * Decides from the text of the kernel's TCP tables which user owns the listening or accepting end
 * of a loopback address. A URL's host becomes a list of loopback targets, each table line becomes
 * a Row, and the two are compared as 16-byte addresses, so one comparison serves both IP families.
 * An empty target list means the host is not loopback, which the callers test before they read the
 * tables. The functions that take table text work on that text alone; their counterparts read the
 * tables once per call and pass them on.
 */
#include "core/LoopbackListener.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstring>
#include <optional>
#include <vector>

#include "core/Files.h"
#include "core/WebOrigin.h"

namespace kt {

namespace {

// Every address as 16 bytes in network order; IPv4 as its IPv4-mapped IPv6 form (::ffff:a.b.c.d).
using Address = std::array<uint8_t, 16>;

constexpr Address V6_ANY{};
constexpr Address V6_LOOPBACK{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

Address mapped(const uint8_t v4[4]) {
  Address a{};
  a[10] = a[11] = 0xff;
  std::memcpy(a.data() + 12, v4, 4);
  return a;
}

bool isMapped(const Address& a) {
  for (int i = 0; i < 10; ++i) {
    if (a[i] != 0) return false;
  }
  return a[10] == 0xff && a[11] == 0xff;
}

const Address V4_ANY = [] {
  const uint8_t zero[4] = {};
  return mapped(zero);
}();

// Returns the loopback addresses a connection to `host` could reach, or nothing when it is not a
// loopback host. Brackets and trailing dots are removed first, so "[::1]" is read as "::1" and
// "localhost." as "localhost".
std::vector<Address> loopbackTargets(std::string host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  while (!host.empty() && host.back() == '.') host.pop_back();
  static constexpr std::string_view LOCAL = "localhost";
  static constexpr std::string_view SUFFIX = ".localhost";
  const uint8_t v4Loopback[4] = {127, 0, 0, 1};
  // The name may resolve to either family, so both addresses are targets. The size test refuses a
  // bare ".localhost", while "app.localhost" passes.
  if (host == LOCAL || (host.size() > SUFFIX.size() && host.ends_with(SUFFIX)))
    return {mapped(v4Loopback), V6_LOOPBACK};
  Address a{};
  if (inet_pton(AF_INET6, host.c_str(), a.data()) == 1) {
    if (a == V6_LOOPBACK || a == V6_ANY) return {V6_LOOPBACK};
    if (isMapped(a) && (a[12] == 127 || std::memcmp(a.data() + 12, "\0\0\0\0", 4) == 0))
      return {a[12] == 127 ? a : mapped(v4Loopback)};
    return {};
  }
  // inet_aton also takes the short and numeric forms ("127.1", "2130706433") that resolvers accept.
  in_addr v4{};
  if (inet_aton(host.c_str(), &v4) != 0) {
    uint8_t bytes[4];
    // s_addr is in network order, so bytes[0] is the first octet on any host.
    std::memcpy(bytes, &v4.s_addr, 4);
    if (bytes[0] == 127) return {mapped(bytes)};
    // A connection to 0.0.0.0 reaches the loopback interface.
    if (v4.s_addr == 0) return {mapped(v4Loopback)};
  }
  return {};
}

// One "ADDR:PORT" field of a table row. The kernel prints each 32-bit word of the address as a native
// integer in hex, so the bytes come back by storing the parsed word in memory.
bool parseEndpoint(std::string_view field, Address& address, uint16_t& port) {
  auto colon = field.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view hex = field.substr(0, colon);
  std::string_view portHex = field.substr(colon + 1);
  // Eight hex digits are one IPv4 word, 32 are the four words of an IPv6 address.
  if (hex.size() != 8 && hex.size() != 32) return false;
  uint8_t bytes[16];
  // On a little-endian machine "0100007F" parses to 0x0100007F, which lies in memory as 7f 00 00
  // 01, that is 127.0.0.1.
  for (size_t word = 0; word * 8 < hex.size(); ++word) {
    uint32_t value = 0;
    auto [end, ec] = std::from_chars(hex.data() + word * 8, hex.data() + word * 8 + 8, value, 16);
    // from_chars stops at the first character that is not a hex digit, so a word counts only when
    // all eight were consumed.
    if (ec != std::errc() || end != hex.data() + word * 8 + 8) return false;
    std::memcpy(bytes + word * 4, &value, 4);
  }
  if (hex.size() == 8) {
    address = mapped(bytes);
  } else {
    std::memcpy(address.data(), bytes, 16);
  }
  // The port is printed as a plain number and needs no byte swap: "1F90" is 8080. A value above
  // FFFF does not fit uint16_t and fails the row.
  auto [end, ec] = std::from_chars(portHex.data(), portHex.data() + portHex.size(), port, 16);
  return ec == std::errc() && end == portHex.data() + portHex.size();
}

// One parsed table line. `state` points into the table text, so a Row must not outlive the string
// it was parsed from.
struct Row {
  Address address;  // local end
  uint16_t port;
  Address remoteAddress;
  uint16_t remotePort;
  std::string_view state;  // "0A": listening, "01": established
  uint32_t uid;
  uint64_t inode;
};

constexpr std::string_view LISTEN = "0A";
constexpr std::string_view ESTABLISHED = "01";
// A closed socket waiting out its last packets: the kernel no longer knows its owner and prints uid 0.
constexpr std::string_view TIME_WAIT = "06";

// Parses a whole table and skips lines that do not fit. The heading goes the same way: its second
// field has no colon, so parseEndpoint refuses it.
std::vector<Row> rows(std::string_view table) {
  std::vector<Row> out;
  size_t start = 0;
  while (start < table.size()) {
    size_t end = table.find('\n', start);
    if (end == std::string_view::npos) end = table.size();
    std::string_view line = table.substr(start, end - start);
    start = end + 1;
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ...
    std::vector<std::string_view> fields;
    size_t i = 0;
    // Ten fields are enough, since the inode is the last one needed, at index 9.
    while (i < line.size() && fields.size() < 10) {
      while (i < line.size() && line[i] == ' ') ++i;
      size_t j = i;
      while (j < line.size() && line[j] != ' ') ++j;
      if (j > i) fields.push_back(line.substr(i, j - i));
      i = j;
    }
    if (fields.size() < 8) continue;
    Row l{};
    l.state = fields[3];
    if (!parseEndpoint(fields[1], l.address, l.port)) continue;
    if (!parseEndpoint(fields[2], l.remoteAddress, l.remotePort)) continue;
    auto [p, ec] = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), l.uid);
    if (ec != std::errc() || p != fields[7].data() + fields[7].size()) continue;
    if (fields.size() >= 10) {
      auto [q, ec2] = std::from_chars(fields[9].data(), fields[9].data() + fields[9].size(), l.inode);
      // An unreadable inode does not drop the row; it becomes 0, the value judgeConnection takes
      // for a connection not yet accepted.
      if (ec2 != std::errc() || q != fields[9].data() + fields[9].size()) l.inode = 0;
    }
    out.push_back(l);
  }
  return out;
}

// A numeric IPv4 or IPv6 address (no brackets) in the tables' form.
std::optional<Address> numeric(const std::string& ip) {
  Address a{};
  if (inet_pton(AF_INET6, ip.c_str(), a.data()) == 1) return a;
  uint8_t v4[4];
  if (inet_pton(AF_INET, ip.c_str(), v4) == 1) return mapped(v4);
  return std::nullopt;
}

bool takes(const Address& bound, const Address& target) {
  if (bound == target || bound == V6_ANY) return true;
  return bound == V4_ANY && isMapped(target);
}

}  // namespace

std::vector<LoopbackListener::Socket> LoopbackListener::listenersFor(std::string_view url,
                                                                     std::string_view tcpTable,
                                                                     std::string_view tcp6Table) {
  std::vector<Socket> out;
  auto origin = WebOrigin::parse(url);
  if (!origin || origin->port() == 0) return out;
  auto targets = loopbackTargets(origin->host());
  for (std::string_view table : {tcpTable, tcp6Table}) {
    for (const auto& l : rows(table)) {
      if (l.state != LISTEN || l.port != origin->port()) continue;
      for (const auto& target : targets) {
        if (!takes(l.address, target)) continue;
        out.push_back({l.uid, l.inode});
        // A listener is reported once even when it matches several targets, as one on [::] does
        // for "localhost".
        break;
      }
    }
  }
  return out;
}

namespace {

// The caller's TCP tables; one that cannot be read counts as empty.
struct Tables {
  std::string tcp, tcp6;
};
Tables readTables(const std::filesystem::path& procNet) {
  return {files::readAll(procNet / "tcp").value_or(""), files::readAll(procNet / "tcp6").value_or("")};
}

}  // namespace

std::vector<LoopbackListener::Socket> LoopbackListener::currentListeners(
    std::string_view url, const std::filesystem::path& procNet) {
  // With empty tables judge() can answer only NotLoopback or NoListener, so this asks about the
  // URL alone and saves reading the tables; the uid 0 plays no part.
  if (judge(url, {}, {}, 0) == Verdict::NotLoopback) return {};
  const Tables tables = readTables(procNet);
  return listenersFor(url, tables.tcp, tables.tcp6);
}

LoopbackListener::Verdict LoopbackListener::judge(std::string_view url, std::string_view tcpTable,
                                                  std::string_view tcp6Table, uint32_t self) {
  auto origin = WebOrigin::parse(url);
  if (!origin || origin->port() == 0) return Verdict::NotLoopback;
  if (loopbackTargets(origin->host()).empty()) return Verdict::NotLoopback;
  Verdict verdict = Verdict::NoListener;
  for (const auto& l : listenersFor(url, tcpTable, tcp6Table)) {
    if (l.uid != self) return Verdict::Foreign;
    verdict = Verdict::Ours;
  }
  return verdict;
}

std::optional<uint32_t> LoopbackListener::socketOwner(std::string_view tcpTable, std::string_view tcp6Table,
                                                      const Connection& c) {
  auto local = numeric(c.localIp);
  auto remote = numeric(c.remoteIp);
  if (!local || !remote) return std::nullopt;
  for (std::string_view table : {tcpTable, tcp6Table}) {
    for (const auto& r : rows(table)) {
      // A listening socket has no peer, and the uid 0 of a TIME_WAIT row would pass for root's.
      if (r.state == LISTEN || r.state == TIME_WAIT) continue;
      if (r.port == c.localPort && r.remotePort == c.remotePort && r.address == *local &&
          r.remoteAddress == *remote) {
        return r.uid;
      }
    }
  }
  return std::nullopt;
}

std::optional<uint32_t> LoopbackListener::currentSocketOwner(const Connection& connection,
                                                             const std::filesystem::path& procNet) {
  const Tables tables = readTables(procNet);
  return socketOwner(tables.tcp, tables.tcp6, connection);
}

LoopbackListener::Verdict LoopbackListener::current(std::string_view url,
                                                    const std::filesystem::path& procNet) {
  if (judge(url, {}, {}, 0) == Verdict::NotLoopback) return Verdict::NotLoopback;
  const Tables tables = readTables(procNet);
  // The effective uid is compared, not the real one.
  return judge(url, tables.tcp, tables.tcp6, static_cast<uint32_t>(geteuid()));
}

Result<void> LoopbackListener::check(std::string_view url, const std::filesystem::path& procNet) {
  if (current(url, procNet) != Verdict::Foreign) return {};
  auto origin = WebOrigin::parse(url);
  // Foreign is reached only with a URL that parsed, so the 0 is just a fallback.
  return recorderError(refusal(origin ? origin->port() : 0));
}

LoopbackListener::Verdict LoopbackListener::judgeConnection(const Connection& c, std::string_view tcpTable,
                                                            std::string_view tcp6Table, uint32_t self) {
  if (loopbackTargets(c.remoteIp).empty()) return Verdict::NotLoopback;
  auto remote = numeric(c.remoteIp);
  auto local = numeric(c.localIp);
  // An end that is not a numeric address cannot be looked up; checkConnected() refuses this
  // verdict as well.
  if (!remote || !local) return Verdict::NoListener;
  for (std::string_view table : {tcpTable, tcp6Table}) {
    for (const auto& row : rows(table)) {
      // The accepting side of this connection: our ends the other way round.
      if (row.port != c.remotePort || row.remotePort != c.localPort || row.address != *remote ||
          row.remoteAddress != *local) {
        continue;
      }
      if (row.inode != 0)
        return row.state == ESTABLISHED && row.uid == self ? Verdict::Ours : Verdict::Foreign;
      // Not accepted yet: it has no socket of its own and shows no owner. It waits in the queue of the
      // listener that will accept it, which must be ours.
      Verdict verdict = Verdict::NoListener;
      // Both tables are searched, because a listener on the IPv6 wildcard can hold an IPv4
      // connection in its queue.
      for (std::string_view t : {tcpTable, tcp6Table}) {
        for (const auto& l : rows(t)) {
          if (l.state != LISTEN || l.port != row.port || !takes(l.address, row.address)) continue;
          if (l.uid != self) return Verdict::Foreign;
          verdict = Verdict::Ours;
        }
      }
      return verdict;
    }
  }
  return Verdict::NoListener;
}

// Stricter than check(): there NoListener passes, as a connection would be refused anyway, but
// here the connection already exists, so only Ours lets data go out.
Result<void> LoopbackListener::checkConnected(const Connection& connection,
                                              const std::filesystem::path& procNet) {
  if (loopbackTargets(connection.remoteIp).empty()) return {};
  const Tables tables = readTables(procNet);
  // Nobody of ours on the other end: another user's program took it, or its socket is gone already
  // (closed by whoever accepted it). Either way nothing is sent.
  if (judgeConnection(connection, tables.tcp, tables.tcp6, static_cast<uint32_t>(geteuid())) == Verdict::Ours)
    return {};
  return recorderError(refusal(connection.remotePort));
}

std::string LoopbackListener::refusal(uint16_t port) {
  return "Port " + std::to_string(port) +
         " on this computer is held by another user's program, so Kestrio Tallywick sent nothing to it. "
         "Quit that program (or ask its owner to) and try again.";
}

}  // namespace kt
