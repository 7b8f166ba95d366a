/*
 * Has ffmpeg synthesise a 440 Hz tone and encode it to a file.
 */
#include "support/Media.h"

#include <string>
#include <vector>

#include "support/Process.h"

namespace kt::test {

bool makeM4a(const std::filesystem::path& out, double seconds, int rate) {
  std::string src =
      "sine=frequency=440:sample_rate=" + std::to_string(rate) + ":duration=" + std::to_string(seconds);
  // -nostdin keeps ffmpeg from reading the test's input, and -y replaces an existing file without
  // asking.
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y",   "-f",  "lavfi",
                                   "-i",     src,        "-c:a",      "aac",   "-b:a", "64k", out.string()};
  return runProgram(args);
}

}  // namespace kt::test
