/*
 * Runs external programs to get test audio as 16-bit samples in memory. A synthesiser writes a WAV
 * file into the scratch folder, then loadAudio has sox turn it into headerless PCM and reads that
 * back; the recorded sentences go through loadAudio too. A program that fails gives an empty
 * vector.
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
  // The process id and this counter keep file names apart when several processes or threads share
  // one scratch folder.
  static std::atomic<int> counter{0};
  std::string stem =
      (scratch / ("speech-" + std::to_string(getpid()) + "-" + std::to_string(++counter))).string();
  std::string wav = stem + ".wav";
  const std::string espeak = "espeak-ng:";
  bool spoken = voice.rfind(espeak, 0) == 0
                    ? runProgram({"espeak-ng", "-v", voice.substr(espeak.size()), "-w", wav, text})
                    : runProgram({"flite", "-voice", voice, "-t", text, "-o", wav});
  if (!spoken) return {};
  return loadAudio(wav, scratch, rate);
}

std::vector<int16_t> loadAudio(const std::filesystem::path& file, const std::filesystem::path& scratch,
                               int rate) {
  static std::atomic<int> counter{0};
  std::string raw =
      (scratch / ("audio-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + ".raw")).string();
  // The decoding loop below relies on this exact format: one channel, two bytes a sample, low byte
  // first, no header.
  if (!runProgram({"sox", file.string(), "-r", std::to_string(rate), "-c", "1", "-b", "16", "-e",
                   "signed-integer", "-L", raw})) {
    return {};
  }
  std::ifstream in(raw, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> samples(bytes.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    // Going through unsigned char stops a low byte of 0x80 or more from sign-extending over the
    // high byte: 0xFE 0xFF gives 0xFFFE, which is -2.
    samples[i] = static_cast<int16_t>(static_cast<uint16_t>(
        static_cast<unsigned char>(bytes[2 * i]) | static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  }
  return samples;
}

std::vector<Recording> readSpeech(const std::filesystem::path& scratch) {
  const std::filesystem::path folder = "/usr/share/pocketsphinx/test/data/librivox";
  std::ifstream list(folder / "transcription");
  std::vector<Recording> out;
  std::string line;
  while (std::getline(list, line)) {
    // "<s> words </s> (file)"
    auto open = line.rfind('('), close = line.rfind(')');
    if (open == std::string::npos || close < open) continue;
    std::string text = line.substr(0, open);
    for (const char* tag : {"<s>", "</s>"}) {
      if (auto at = text.find(tag); at != std::string::npos) text.erase(at, std::string(tag).size());
    }
    auto samples = loadAudio(folder / (line.substr(open + 1, close - open - 1) + ".wav"), scratch);
    // A recording that cannot be converted is left out, so the result may be shorter than the
    // list.
    if (!samples.empty()) out.push_back(Recording{std::move(samples), text});
  }
  return out;
}

}  // namespace kt::test
