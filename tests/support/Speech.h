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

}  // namespace kt::test
