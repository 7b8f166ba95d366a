/*
 * Turns a Range header and a file size into a slice to send, the whole file, or a refusal.
 * byteRange strips the unit, splits the rest at its first dash and reads each side with number;
 * text it cannot read falls back to the whole file instead of failing.
 */
#include "server/http/ByteRange.h"

#include <charconv>

namespace kt::server {

namespace {

bool number(std::string_view s, uint64_t& out) {
  // At most 19 digits: even 9999999999999999999 fits 64 bits, so a value cannot overflow. A sign
  // or a trailing character fails too.
  if (s.empty() || s.size() > 19) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::variant<WholeFile, ByteRange, Unsatisfiable> byteRange(std::string_view header, uint64_t size) {
  header = trimmed(header);
  constexpr std::string_view UNIT = "bytes=";
  if (header.size() <= UNIT.size()) return WholeFile{};
  for (size_t i = 0; i < UNIT.size(); ++i) {
    char c = header[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != UNIT[i]) return WholeFile{};
  }
  std::string_view spec = trimmed(header.substr(UNIT.size()));
  if (spec.find(',') != std::string_view::npos) return WholeFile{};
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return WholeFile{};
  std::string_view from = trimmed(spec.substr(0, dash));
  std::string_view to = trimmed(spec.substr(dash + 1));
  uint64_t first = 0;
  uint64_t last = 0;
  if (from.empty()) {
    uint64_t suffix = 0;
    if (!number(to, suffix)) return WholeFile{};
    if (suffix == 0 || size == 0) return Unsatisfiable{};
    if (suffix > size) suffix = size;
    return ByteRange{size - suffix, suffix};
  }
  if (!number(from, first)) return WholeFile{};
  if (to.empty()) {
    last = size == 0 ? 0 : size - 1;
  } else {
    if (!number(to, last) || last < first) return WholeFile{};
    if (size > 0 && last >= size) last = size - 1;
  }
  // Must come before the subtraction: for 1000 bytes, "1500-2000" has its last byte clamped to
  // 999, below its first.
  if (first >= size) return Unsatisfiable{};
  return ByteRange{first, last - first + 1};
}

}  // namespace kt::server
