#pragma once
#include <filesystem>

namespace kt::test {

// Writes a sine tone of `seconds` as AAC in an .m4a with the ffmpeg program; false when that fails.
bool makeM4a(const std::filesystem::path& out, double seconds, int rate = 48000);

}  // namespace kt::test
