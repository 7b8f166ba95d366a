#pragma once
// Audio helpers for the capture tests: generated source files, read-back, decoding of meeting.m4a and
// locating a tone in it.
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "platform/AudioCapture.h"

namespace kt::test {

struct Audio {
  int rate = 0;
  int channels = 0;
  std::vector<float> samples;  // interleaved
  double seconds() const { return channels && rate ? double(samples.size()) / channels / rate : 0; }
};

// Writes a CAF of `seconds` whose sample for (frame, channel) is gen(frame / rate, channel), through the
// recorder's own writer (Float32 unless told otherwise).
void writeSource(const std::filesystem::path& file, double seconds, int rate, int channels,
                 const std::function<float(double t, int channel)>& gen,
                 SampleFormat format = SampleFormat::Float32);
// The same as a 32-bit float WAV, for playing with paplay.
void writeWav(const std::filesystem::path& file, double seconds, int rate, int channels,
              const std::function<float(double t, int channel)>& gen);
// A sine of `frequency` Hz, peak `amplitude`, between `from` and `to` seconds; silence elsewhere.
std::function<float(double, int)> tone(double frequency, float amplitude, double from = 0, double to = 1e9);

// Reads a file libsndfile can open, as float.
std::optional<Audio> readSound(const std::filesystem::path& file);
// The first channel of interleaved audio.
Audio firstChannel(const Audio& audio);

// A recording's two files read back, in the format the capture keeps from the first frame to the last:
// system.caf at 48 kHz stereo, mic.caf at 48 kHz with `micChannels` (those of the microphone the capture
// started on). Fails the running test, and gives nothing, when a file is missing or in another format.
struct RecordedFiles {
  Audio system;
  Audio mic;
};
std::optional<RecordedFiles> readRecorded(const std::filesystem::path& folder, int micChannels);

// Decodes a compressed file (meeting.m4a) to mono float with FFmpeg; also its codec facts.
struct Decoded {
  Audio audio;  // mono
  std::string codec;
  int channels = 0;
  int64_t bitRate = 0;
};
std::optional<Decoded> decode(const std::filesystem::path& file);

// RMS of `frequency` (Goertzel) over [from, from + window) of mono audio.
double toneLevel(const Audio& mono, double frequency, double from, double window = 0.01);
// The first time at which `frequency` rises above half its peak level, searched in 2 ms steps.
std::optional<double> toneOnset(const Audio& mono, double frequency);
// How far the sine of `frequency` heard over [from, from + window) lags one that began at `startedAt`,
// in seconds, to within half a period either way: a placement to a fraction of a millisecond, which a
// codec's pre-echo before an onset does not move.
double toneShift(const Audio& mono, double frequency, double startedAt, double from, double window);

}  // namespace kt::test
