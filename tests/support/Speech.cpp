/*
 * Turns text into samples by running other programs: a synthesiser writes a WAV file, sox converts
 * it to raw samples, and these are read back into memory. Either program failing ends the work
 * with an empty result.
 */
#include "support/Speech.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>

#include "support/Process.h"

namespace kt::test {

std::vector<int16_t> synthesizeSpeech(const std::string& text, const std::filesystem::path& scratch, int rate,
                                      const std::string& voice) {
  // Process id and counter together keep file names apart when several threads or processes share
  // `scratch`.
  static std::atomic<int> counter{0};
  std::string stem =
      (scratch / ("speech-" + std::to_string(getpid()) + "-" + std::to_string(++counter))).string();
  std::string wav = stem + ".wav", raw = stem + ".raw";
  const std::string espeak = "espeak-ng:";
  bool spoken = voice.rfind(espeak, 0) == 0
                    ? runProgram({"espeak-ng", "-v", voice.substr(espeak.size()), "-w", wav, text})
                    : runProgram({"flite", "-voice", voice, "-t", text, "-o", wav});
  if (!spoken) return {};
  if (!runProgram({"sox", wav, "-r", std::to_string(rate), "-c", "1", "-b", "16", "-e", "signed-integer",
                   "-L", raw})) {
    return {};
  }
  std::ifstream in(raw, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> samples(bytes.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    // Low byte first, as sox's -L writes it, whatever this machine's byte order. The unsigned
    // casts prevent sign extension: bytes FE FF give 0xFFFE, which is -2.
    samples[i] = static_cast<int16_t>(static_cast<uint16_t>(
        static_cast<unsigned char>(bytes[2 * i]) | static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  }
  return samples;
}

}  // namespace kt::test
