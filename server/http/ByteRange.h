#pragma once
// The part of a file a GET asks for with its Range header (one range of bytes; see RFC 9110, 14.2).
//
// Threads: pure functions, any thread.
#include <cstdint>
#include <string_view>
#include <variant>

namespace kt::server {

struct ByteRange {
  uint64_t first = 0;
  uint64_t length = 0;
};
struct WholeFile {};      // no Range, or one the server may ignore (several ranges, another unit, bad syntax)
struct Unsatisfiable {};  // a range that starts past the file's end: 416

// The range `header` asks of a file of `size` bytes: "bytes=F-L", "bytes=F-" (to the end), "bytes=-N"
// (the last N bytes); a last byte past the end is taken as the end.
std::variant<WholeFile, ByteRange, Unsatisfiable> byteRange(std::string_view header, uint64_t size);

}  // namespace kt::server
