/*
 * Measures how loud two recordings are over time, as one decibel value per window of `step`
 * seconds, and pairs the results as JSON. compute() has dbSeries() read each file through a
 * Series, then combine() shifts the two onto a common time base and cuts them to the same length.
 */
#include "capture/OwnerLevels.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "capture/CafWriter.h"
#include "core/RecordingFolders.h"

namespace kt::OwnerLevels {

namespace fs = std::filesystem;

Series::Series(int sampleRate, int channels)
    : window_(sampleRate > 0 && channels > 0 ? size_t(double(sampleRate) * step) : 0),
      channels_(size_t(std::max(channels, 0))) {}

float Series::value(float sumsq, size_t samples) {
  // `samples` counts every channel's samples. Four samples with a square sum of 0.04 give an rms
  // of 0.1, so -20.0 dB; silence is held at -100 dB because the logarithm of zero has no finite
  // value.
  float count = float(samples < 2 ? 1 : samples);
  float rms = std::sqrt(sumsq / count);
  float db = 20.0f * std::log10(std::max(rms, 0.00001f));
  return std::round(db * 10.0f) / 10.0f;
}

void Series::add(const float* interleaved, size_t frames) {
  // With a zero window `take` would stay 0 and the loop below would never end.
  if (window_ == 0) return;
  while (frames > 0) {
    const size_t take = std::min(frames, window_ - filled_);
    const size_t n = take * channels_;
    // Channels are squared one by one, not averaged first, so opposite phases do not cancel out.
    for (size_t i = 0; i < n; ++i) sumsq_ += interleaved[i] * interleaved[i];
    interleaved += n;
    frames -= take;
    filled_ += take;
    if (filled_ == window_) {
      values_.push_back(value(sumsq_, window_ * channels_));
      filled_ = 0;
      sumsq_ = 0;
    }
  }
}

std::vector<float> Series::finish() const {
  std::vector<float> out = values_;
  // The last, part-filled window is averaged over the samples it really holds. Nothing is reset,
  // so more can be added afterwards.
  if (filled_ > 0) out.push_back(value(sumsq_, filled_ * channels_));
  return out;
}

std::vector<float> dbSeries(const fs::path& file, double skip) {
  SF_INFO info{};
  SndfilePtr f = openSource(file, info);
  if (!f) return {};
  Series series(info.samplerate, info.channels);
  if (!series.usable()) return {};
  const sf_count_t window = sf_count_t(double(info.samplerate) * step);
  // The buffer holds exactly one window, so each full read completes one value.
  std::vector<float> buffer(size_t(window) * size_t(info.channels));
  if (skip > 0 && sf_seek(f.get(), sf_count_t(skip * info.samplerate), SEEK_SET) < 0) return {};
  for (;;) {
    sf_count_t got = sf_readf_float(f.get(), buffer.data(), window);
    // A read error skips finish(), which would add a value for a part-filled window.
    if (got < 0 || (got == 0 && sf_error(f.get()) != SF_ERR_NO_ERROR)) return series.values();
    if (got == 0) break;
    series.add(buffer.data(), size_t(got));
    if (got < window) break;
  }
  return series.finish();
}

static std::vector<float> aligned(std::vector<float> series, std::optional<double> start, double base) {
  // A source without a start time counts as starting at `base` and gets no padding. An offset of
  // 2.4 steps puts 2 floor values in front, one of 2.6 steps puts 3.
  double offset = start.value_or(base) - base;
  long pad = std::lround(offset / step);
  if (pad <= 0) return series;
  series.insert(series.begin(), size_t(pad), FLOOR_DB);
  return series;
}

std::optional<nlohmann::json> combine(std::vector<float> sysSeries, std::vector<float> micSeries,
                                      std::optional<double> sysStart, std::optional<double> micStart) {
  double base = 0;
  if (sysStart && micStart)
    base = std::min(*sysStart, *micStart);
  else if (sysStart)
    base = *sysStart;
  else if (micStart)
    base = *micStart;
  std::vector<float> sys = aligned(std::move(sysSeries), sysStart, base);
  std::vector<float> mic = aligned(std::move(micSeries), micStart, base);
  // After the padding, equal indexes mean the same moment in both series, so only the stretch up
  // to the shorter one's end is kept.
  const size_t n = std::min(sys.size(), mic.size());
  if (n < MIN_VALUES) return std::nullopt;
  // The float values hold one-decimal results; they are written as those decimals (-23.4).
  auto toJson = [n](const std::vector<float>& v) {
    nlohmann::json a = nlohmann::json::array();
    // Widening the float nearest -23.4 to double would show stray digits; rounding ten times the
    // value to -234 and dividing by 10 gives the double that prints as -23.4.
    for (size_t i = 0; i < n; ++i) a.push_back(double(std::lround(double(v[i]) * 10.0)) / 10.0);
    return a;
  };
  return nlohmann::json{{"step", step}, {"sys", toJson(sys)}, {"mic", toJson(mic)}};
}

std::optional<nlohmann::json> compute(const fs::path& folder, std::optional<double> sysStart,
                                      std::optional<double> micStart) {
  const fs::path sysFile = folder / recfiles::SYSTEM_CAF, micFile = folder / recfiles::MIC_CAF;
  std::error_code ec;
  if (!fs::exists(sysFile, ec) || !fs::exists(micFile, ec)) return std::nullopt;
  // The repair comes before dbSeries() opens the files, since the reading relies on their headers.
  repairCafDataSize(sysFile);
  repairCafDataSize(micFile);
  return combine(dbSeries(sysFile, 0), dbSeries(micFile, 0), sysStart, micStart);
}

}  // namespace kt::OwnerLevels
