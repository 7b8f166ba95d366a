#pragma once
// Sample maths of the recorder's write path: a captured buffer reduced to mono floats, and the meter level.
// Pure functions; any thread.
#include <optional>
#include <vector>

#include "platform/AudioCapture.h"

namespace kt::pcm {

// The mean of a buffer's channels, scaled to -1..1 nominal: Float32 as is, Int16 × 2^-15, Int32 × 2^-31.
// Empty for a buffer without frames or channels; nothing for any other sample format.
std::optional<std::vector<float>> monoSamples(const PcmBuffer& buffer);
// Same into `out` (resized); false for an unsupported sample format.
bool monoSamplesInto(const PcmBuffer& buffer, std::vector<float>& out);
// The mean of `frames` interleaved frames of `channels` floats into `out`: the channels summed in order,
// then scaled by 1/channels. Every mix of the recording reduces its sources with this one sum, so that
// the mix made while recording and the mix made from the files agree to the bit.
void channelMean(const float* interleaved, size_t frames, size_t channels, float* out);
// 0 at -50 dBFS RMS or quieter, 1 at full scale or louder, linear in dB between.
float level(const std::vector<float>& samples);

}  // namespace kt::pcm
