#pragma once
// Loudness series of a finished recording: one dB value per half second for each source, on one time
// line, the content of "levels.json": {"step": 0.5, "sys": [...], "mic": [...]}.
//
// Threads: any; reads the two files once, front to back, through one reused half-second buffer.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace kt {

namespace OwnerLevels {

inline constexpr double step = 0.5;
inline constexpr size_t MIN_VALUES = 20;
inline constexpr float FLOOR_DB = -100.0f;

// The series of one source fed front to back: every `step` of frames (the short last piece counts once
// finish() is called) becomes its RMS over all samples of all channels in dB full scale, one decimal.
// The sums run in the order of the samples, so feeding the same samples in any slicing gives the same
// values as reading them from the file.
class Series {
 public:
  Series(int sampleRate, int channels);
  // `frames` frames of interleaved 32-bit float, -1..1 nominal.
  void add(const float* interleaved, size_t frames);
  // The values of the whole windows so far.
  const std::vector<float>& values() const { return values_; }
  // The values with the short last piece, if any.
  std::vector<float> finish() const;
  bool usable() const { return window_ > 0; }

 private:
  static float value(float sumsq, size_t samples);
  size_t window_;  // frames per value
  size_t channels_;
  size_t filled_ = 0;  // frames of the current window
  float sumsq_ = 0;
  std::vector<float> values_;
};

// RMS of each half second of `file` in dB full scale, one decimal, from frame skip × rate on; the short
// last piece counts. Empty when the file cannot be read; the values gathered before a read error.
std::vector<float> dbSeries(const std::filesystem::path& file, double skip = 0);

// The series of system.caf and mic.caf aligned on the earlier start time (the later source padded with
// FLOOR_DB values, offset / step rounded half away from zero) and cut to the shorter length. Nothing
// when either file is missing or fewer than MIN_VALUES values remain.
std::optional<nlohmann::json> compute(const std::filesystem::path& folder, std::optional<double> sysStart,
                                      std::optional<double> micStart);

// The same from the two series already made (the system audio's and the microphone's, unpadded).
std::optional<nlohmann::json> combine(std::vector<float> sys, std::vector<float> mic,
                                      std::optional<double> sysStart, std::optional<double> micStart);

}  // namespace OwnerLevels

}  // namespace kt
