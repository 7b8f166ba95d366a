#pragma once
// Spoken test audio: text read by a speech synthesiser, converted by sox. Voices: flite's ("slt", "awb",
// "rms", "kal16"), or espeak-ng's as "espeak-ng:<voice>" (for example "espeak-ng:en-us+f3").
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kt::test {

// The text as 16-bit mono samples at `rate`; empty when the synthesiser or sox fails. `scratch` is a
// folder for the intermediate files.
std::vector<int16_t> synthesizeSpeech(const std::string& text, const std::filesystem::path& scratch,
                                      int rate = 16000, const std::string& voice = "slt");

// Any audio file sox reads, as 16-bit mono samples at `rate`; empty when it cannot be read.
std::vector<int16_t> loadAudio(const std::filesystem::path& file, const std::filesystem::path& scratch,
                               int rate = 16000);

// Real recorded read speech with its reference transcript (Debian's pocketsphinx-testdata, LibriVox): five
// sentences of one reader, 25 s in all, at 16 kHz.
struct Recording {
  std::vector<int16_t> samples;
  std::string text;
};
std::vector<Recording> readSpeech(const std::filesystem::path& scratch);

}  // namespace kt::test
