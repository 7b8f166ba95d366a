// The part of a file a Range header asks for.
#include <gtest/gtest.h>

#include <string>

#include "server/http/ByteRange.h"

namespace kt::server {
namespace {

// Flattens the three possible outcomes to one string, so that a table row can hold the expected
// value. A part prints as first byte plus length, not first and last: "bytes=10-19" gives "10+10",
// since both ends count.
std::string described(std::string_view header, uint64_t size) {
  auto r = byteRange(header, size);
  if (std::holds_alternative<WholeFile>(r)) return "whole";
  if (std::holds_alternative<Unsatisfiable>(r)) return "416";
  const auto& part = std::get<ByteRange>(r);
  return std::to_string(part.first) + "+" + std::to_string(part.length);
}

TEST(ByteRange, OneRangeOfBytesIsTakenAndAnythingElseIsTheWholeFile) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "whole"},
      {"bytes=0-99", "0+100"},
      {"bytes=0-0", "0+1"},
      {" Bytes=10-19 ", "10+10"},
      {"bytes=990-", "990+10"},
      {"bytes=0-", "0+1000"},
      {"bytes=500-5000", "500+500"},  // a last byte past the end is the end
      {"bytes=-10", "990+10"},
      {"bytes=-5000", "0+1000"},
      {"bytes=1000-", "416"},
      {"bytes=1000-1200", "416"},
      {"bytes=-0", "416"},
      {"bytes=20-10", "whole"},
      {"bytes=0-1,5-6", "whole"},
      {"items=0-1", "whole"},
      {"bytes=x-1", "whole"},
      {"bytes=5", "whole"},
      {"bytes=99999999999999999999-", "whole"},
  };
  // With 1000 bytes the last offset is 999, so a start of 1000 is already unsatisfiable, while a
  // reversed or unreadable range falls back to the whole file.
  for (const auto& [header, want] : cases) EXPECT_EQ(described(header, 1000), want) << header;
  EXPECT_EQ(described("bytes=0-", 0), "416") << "an empty file has no bytes to give";
}

}  // namespace
}  // namespace kt::server
