#include "core/LoopbackListener.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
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

struct Row {
  Address address;  // local end
  uint16_t port;
  Address remoteAddress;
  uint16_t remotePort;
  uint8_t state;  // the kernel's TCP state: LISTEN, ESTABLISHED, ...
  uint32_t uid;
  uint64_t inode;
};

constexpr uint8_t ESTABLISHED = 0x01;
// A closed socket waiting out its last packets: the kernel no longer knows its owner and prints uid 0.
constexpr uint8_t TIME_WAIT = 0x06;
constexpr uint8_t LISTEN = 0x0A;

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
    while (i < line.size() && fields.size() < 10) {
      while (i < line.size() && line[i] == ' ') ++i;
      size_t j = i;
      while (j < line.size() && line[j] != ' ') ++j;
      if (j > i) fields.push_back(line.substr(i, j - i));
      i = j;
    }
    if (fields.size() < 8) continue;
    Row l{};
    auto [st, ec0] = std::from_chars(fields[3].data(), fields[3].data() + fields[3].size(), l.state, 16);
    if (ec0 != std::errc() || st != fields[3].data() + fields[3].size()) continue;
    if (!parseEndpoint(fields[1], l.address, l.port)) continue;
    if (!parseEndpoint(fields[2], l.remoteAddress, l.remotePort)) continue;
    auto [p, ec] = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), l.uid);
    if (ec != std::errc() || p != fields[7].data() + fields[7].size()) continue;
    if (fields.size() >= 10) {
      auto [q, ec2] = std::from_chars(fields[9].data(), fields[9].data() + fields[9].size(), l.inode);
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

std::vector<Row> rows(std::string_view tcpTable, std::string_view tcp6Table) {
  std::vector<Row> out = rows(tcpTable);
  for (const auto& r : rows(tcp6Table)) out.push_back(r);
  return out;
}

// The listening sockets among `rows` that could take a connection to `url`.
std::vector<LoopbackListener::Socket> listenersIn(std::string_view url, const std::vector<Row>& rows) {
  std::vector<LoopbackListener::Socket> out;
  auto origin = WebOrigin::parse(url);
  if (!origin || origin->port() == 0) return out;
  auto targets = loopbackTargets(origin->host());
  for (const auto& l : rows) {
    if (l.state != LISTEN || l.port != origin->port()) continue;
    for (const auto& target : targets) {
      if (!takes(l.address, target)) continue;
      out.push_back({l.uid, l.inode});
      break;
    }
  }
  return out;
}

bool isLoopbackUrl(std::string_view url) {
  auto origin = WebOrigin::parse(url);
  return origin && origin->port() != 0 && !loopbackTargets(origin->host()).empty();
}

LoopbackListener::Verdict judgeIn(std::string_view url, const std::vector<Row>& rows, uint32_t self) {
  using Verdict = LoopbackListener::Verdict;
  if (!isLoopbackUrl(url)) return Verdict::NotLoopback;
  Verdict verdict = Verdict::NoListener;
  for (const auto& l : listenersIn(url, rows)) {
    if (l.uid != self) return Verdict::Foreign;
    verdict = Verdict::Ours;
  }
  return verdict;
}

std::optional<uint32_t> ownerIn(const std::vector<Row>& rows, const LoopbackListener::Connection& c) {
  auto local = numeric(c.localIp);
  auto remote = numeric(c.remoteIp);
  if (!local || !remote) return std::nullopt;
  for (const auto& r : rows) {
    if (r.state == LISTEN || r.state == TIME_WAIT) continue;
    if (r.port == c.localPort && r.remotePort == c.remotePort && r.address == *local &&
        r.remoteAddress == *remote) {
      return r.uid;
    }
  }
  return std::nullopt;
}

// The row of the accepting side of `c`: our ends the other way round.
const Row* acceptingRow(const std::vector<Row>& rows, const LoopbackListener::Connection& c) {
  auto remote = numeric(c.remoteIp);
  auto local = numeric(c.localIp);
  if (!remote || !local) return nullptr;
  for (const auto& row : rows) {
    if (row.port == c.remotePort && row.remotePort == c.localPort && row.address == *remote &&
        row.remoteAddress == *local) {
      return &row;
    }
  }
  return nullptr;
}

// `accepting` is the accepting side's row; `listeners` holds at least every listening row.
LoopbackListener::Verdict judgeAccepting(const Row* accepting, const std::vector<Row>& listeners,
                                         uint32_t self) {
  using Verdict = LoopbackListener::Verdict;
  if (!accepting) return Verdict::NoListener;
  if (accepting->inode != 0)
    return accepting->state == ESTABLISHED && accepting->uid == self ? Verdict::Ours : Verdict::Foreign;
  // Not accepted yet: it has no socket of its own and shows no owner. It waits in the queue of the
  // listener that will accept it, which must be ours.
  Verdict verdict = Verdict::NoListener;
  for (const auto& l : listeners) {
    if (l.state != LISTEN || l.port != accepting->port || !takes(l.address, accepting->address)) continue;
    if (l.uid != self) return Verdict::Foreign;
    verdict = Verdict::Ours;
  }
  return verdict;
}

// The kernel's own answer through sock_diag, asked for exactly the sockets a check needs: one socket by
// its two ends, or the listening sockets. Reading /proc/net/tcp and tcp6 instead walks every bucket of
// the kernel's connection table twice, whatever it holds: about 10 ms for the pair on a machine with a
// table of 262144 buckets, before every request. Nothing when sock_diag cannot answer (no such
// protocol in this kernel, a sandbox that refuses the socket): the callers read the tables then.
class SockDiag {
 public:
  static std::optional<std::vector<Row>> listeners() {
    auto v4 = ask(AF_INET, 1u << LISTEN, nullptr);
    if (!v4) return std::nullopt;
    auto v6 = ask(AF_INET6, 1u << LISTEN, nullptr);
    if (!v6) return std::nullopt;
    v4->insert(v4->end(), v6->begin(), v6->end());
    return v4;
  }

  // The socket whose own end is local:localPort and whose other end is remote:remotePort; no row when
  // there is none.
  static std::optional<std::vector<Row>> socket(const Address& local, uint16_t localPort,
                                                const Address& remote, uint16_t remotePort) {
    inet_diag_sockid id{};
    id.idiag_sport = htons(localPort);
    id.idiag_dport = htons(remotePort);
    id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    const bool v4 = isMapped(local) && isMapped(remote);
    std::memcpy(id.idiag_src, local.data() + (v4 ? 12 : 0), v4 ? 4 : 16);
    std::memcpy(id.idiag_dst, remote.data() + (v4 ? 12 : 0), v4 ? 4 : 16);
    auto found = ask(v4 ? AF_INET : AF_INET6, ~0u, &id);
    if (!found) return std::nullopt;
    // Without a connection of these ends the kernel answers with the listener a packet to them would
    // reach: not this socket.
    std::erase_if(*found, [&](const Row& r) {
      return r.address != local || r.port != localPort || r.remoteAddress != remote ||
             r.remotePort != remotePort;
    });
    return found;
  }

 private:
  struct Fd {
    int fd;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  };

  static Row rowOf(const inet_diag_msg& m) {
    Row r{};
    if (m.idiag_family == AF_INET) {
      r.address = mapped(reinterpret_cast<const uint8_t*>(m.id.idiag_src));
      r.remoteAddress = mapped(reinterpret_cast<const uint8_t*>(m.id.idiag_dst));
    } else {
      std::memcpy(r.address.data(), m.id.idiag_src, 16);
      std::memcpy(r.remoteAddress.data(), m.id.idiag_dst, 16);
    }
    r.port = ntohs(m.id.idiag_sport);
    r.remotePort = ntohs(m.id.idiag_dport);
    r.state = m.idiag_state;
    r.uid = m.idiag_uid;
    r.inode = m.idiag_inode;
    return r;
  }

  // One request: a dump of the sockets in `states` of `family`, or the one socket `exact` names.
  static std::optional<std::vector<Row>> ask(uint8_t family, uint32_t states, const inet_diag_sockid* exact) {
    Fd s{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
    if (s.fd < 0) return std::nullopt;
    struct {
      nlmsghdr header;
      inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = uint16_t(NLM_F_REQUEST | (exact ? 0 : NLM_F_DUMP));
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = family;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = states;
    if (exact) {
      message.request.id = *exact;
    } else {
      message.request.id.idiag_cookie[0] = message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    }
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(s.fd, &message, sizeof(message), 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof(kernel)) != ssize_t(sizeof(message))) {
      return std::nullopt;
    }
    std::vector<Row> out;
    alignas(nlmsghdr) char buffer[32768];
    for (;;) {
      const ssize_t got = ::recv(s.fd, buffer, sizeof(buffer), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return std::nullopt;
      // The messages of one datagram, each at an aligned offset (NLMSG_OK and NLMSG_NEXT without their
      // mixed-sign comparisons).
      const size_t size = size_t(got);
      for (size_t at = 0; at + sizeof(nlmsghdr) <= size;
           at += NLMSG_ALIGN(size_t(reinterpret_cast<nlmsghdr*>(buffer + at)->nlmsg_len))) {
        auto* h = reinterpret_cast<nlmsghdr*>(buffer + at);
        if (h->nlmsg_len < sizeof(nlmsghdr) || at + h->nlmsg_len > size) return std::nullopt;
        if (h->nlmsg_type == NLMSG_DONE) return out;
        if (h->nlmsg_type == NLMSG_ERROR) {
          if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return std::nullopt;
          // The one socket asked for does not exist.
          if (exact && static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error == -ENOENT) return out;
          return std::nullopt;
        }
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
          continue;
        out.push_back(rowOf(*static_cast<const inet_diag_msg*>(NLMSG_DATA(h))));
      }
      if (exact) return out;  // the answer for one socket is one message, without NLMSG_DONE
    }
  }
};

const std::filesystem::path PROC_NET = "/proc/net";

// The rows of the caller's tables; one that cannot be read counts as empty.
std::vector<Row> tableRows(const std::filesystem::path& procNet) {
  return rows(files::readAll(procNet / "tcp").value_or(""), files::readAll(procNet / "tcp6").value_or(""));
}

// The listening rows: from the kernel for the caller's own tables, else from the tables under `procNet`.
std::vector<Row> listeningRows(const std::filesystem::path& procNet) {
  if (procNet == PROC_NET) {
    if (auto found = SockDiag::listeners()) return *found;
  }
  return tableRows(procNet);
}

uint32_t effectiveUid() {
  return static_cast<uint32_t>(geteuid());
}

}  // namespace

std::vector<LoopbackListener::Socket> LoopbackListener::listenersFor(std::string_view url,
                                                                     std::string_view tcpTable,
                                                                     std::string_view tcp6Table) {
  return listenersIn(url, rows(tcpTable, tcp6Table));
}

std::vector<LoopbackListener::Socket> LoopbackListener::currentListeners(
    std::string_view url, const std::filesystem::path& procNet) {
  if (!isLoopbackUrl(url)) return {};
  return listenersIn(url, listeningRows(procNet));
}

LoopbackListener::Verdict LoopbackListener::judge(std::string_view url, std::string_view tcpTable,
                                                  std::string_view tcp6Table, uint32_t self) {
  return judgeIn(url, rows(tcpTable, tcp6Table), self);
}

std::optional<uint32_t> LoopbackListener::socketOwner(std::string_view tcpTable, std::string_view tcp6Table,
                                                      const Connection& c) {
  return ownerIn(rows(tcpTable, tcp6Table), c);
}

std::optional<uint32_t> LoopbackListener::currentSocketOwner(const Connection& connection,
                                                             const std::filesystem::path& procNet) {
  if (procNet == PROC_NET) {
    auto local = numeric(connection.localIp);
    auto remote = numeric(connection.remoteIp);
    if (!local || !remote) return std::nullopt;
    if (auto found = SockDiag::socket(*local, connection.localPort, *remote, connection.remotePort))
      return ownerIn(*found, connection);
  }
  return ownerIn(tableRows(procNet), connection);
}

LoopbackListener::Verdict LoopbackListener::current(std::string_view url,
                                                    const std::filesystem::path& procNet) {
  if (!isLoopbackUrl(url)) return Verdict::NotLoopback;
  return judgeIn(url, listeningRows(procNet), effectiveUid());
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
  const std::vector<Row> all = rows(tcpTable, tcp6Table);
  return judgeAccepting(acceptingRow(all, c), all, self);
}

namespace {

// judgeConnection() on the caller's own sockets, asked of the kernel one by one where it can answer.
LoopbackListener::Verdict judgeCurrentConnection(const LoopbackListener::Connection& c,
                                                 const std::filesystem::path& procNet) {
  auto remote = numeric(c.remoteIp);
  auto local = numeric(c.localIp);
  if (procNet == PROC_NET && remote && local) {
    if (auto found = SockDiag::socket(*remote, c.remotePort, *local, c.localPort)) {
      const Row* accepting = acceptingRow(*found, c);
      if (!accepting || accepting->inode != 0) return judgeAccepting(accepting, {}, effectiveUid());
      if (auto listening = SockDiag::listeners())
        return judgeAccepting(accepting, *listening, effectiveUid());
    }
  }
  const std::vector<Row> all = tableRows(procNet);
  return judgeAccepting(acceptingRow(all, c), all, effectiveUid());
}

}  // namespace

Result<void> LoopbackListener::checkConnected(const Connection& connection,
                                              const std::filesystem::path& procNet) {
  if (loopbackTargets(connection.remoteIp).empty()) return {};
  // Nobody of ours on the other end: another user's program took it, or its socket is gone already
  // (closed by whoever accepted it). Either way nothing is sent.
  if (judgeCurrentConnection(connection, procNet) == Verdict::Ours) return {};
  return recorderError(refusal(connection.remotePort));
}

std::string LoopbackListener::refusal(uint16_t port) {
  return "Port " + std::to_string(port) +
         " on this computer is held by another user's program, so Kestrio Tallywick sent nothing to it. "
         "Quit that program (or ask its owner to) and try again.";
}

}  // namespace kt
