#pragma once
// Spoken test audio: text read by the flite synthesiser (voice slt), converted by sox.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kt::test {

// The text as 16-bit mono samples at `rate`; empty when flite or sox fails. `scratch` is a folder for the
// intermediate files.
std::vector<int16_t> synthesizeSpeech(const std::string& text, const std::filesystem::path& scratch,
                                      int rate = 16000);

}  // namespace kt::test
