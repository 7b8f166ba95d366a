#pragma once
// A WAV file of 16-bit PCM at 16 kHz in memory, as a client of the pre-recorded speech service sends it.
#include <cstdint>
#include <string>
#include <vector>

namespace kt::test {

inline std::string wavBytes(const std::vector<int16_t>& interleaved, int channels) {
  auto le = [](std::string& s, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  std::string s = "RIFF";
  le(s, static_cast<uint32_t>(36 + interleaved.size() * 2), 4);
  s += "WAVEfmt ";
  le(s, 16, 4);
  le(s, 1, 2);
  le(s, static_cast<uint32_t>(channels), 2);
  le(s, 16000, 4);
  le(s, static_cast<uint32_t>(16000 * 2 * channels), 4);
  le(s, static_cast<uint32_t>(2 * channels), 2);
  le(s, 16, 2);
  s += "data";
  le(s, static_cast<uint32_t>(interleaved.size() * 2), 4);
  return s + std::string(reinterpret_cast<const char*>(interleaved.data()), interleaved.size() * 2);
}

}  // namespace kt::test
