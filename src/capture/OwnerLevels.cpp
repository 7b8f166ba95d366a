#include "capture/OwnerLevels.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "core/RecordingFolders.h"
#include "capture/CafWriter.h"

namespace kt::OwnerLevels {

namespace fs = std::filesystem;

std::vector<float> dbSeries(const fs::path& file, double skip) {
  std::vector<float> values;
  SF_INFO info{};
  std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> f(sf_open(file.c_str(), SFM_READ, &info), &sf_close);
  if (!f || info.channels <= 0 || info.samplerate <= 0) return values;
  const sf_count_t window = sf_count_t(double(info.samplerate) * step);
  if (window <= 0) return values;
  const size_t channels = size_t(info.channels);
  std::vector<float> buffer(size_t(window) * channels);
  if (skip > 0 && sf_seek(f.get(), sf_count_t(skip * info.samplerate), SEEK_SET) < 0) return values;
  for (;;) {
    sf_count_t got = sf_readf_float(f.get(), buffer.data(), window);
    if (got < 0 || (got == 0 && sf_error(f.get()) != SF_ERR_NO_ERROR)) break;
    if (got == 0) break;
    const size_t n = size_t(got) * channels;
    float sumsq = 0;
    for (size_t i = 0; i < n; ++i) sumsq += buffer[i] * buffer[i];
    float count = float(n < 2 ? 1 : n);
    float rms = std::sqrt(sumsq / count);
    float db = 20.0f * std::log10(std::max(rms, 0.00001f));
    values.push_back(std::round(db * 10.0f) / 10.0f);
    if (got < window) break;
  }
  return values;
}

static std::vector<float> aligned(const fs::path& file, std::optional<double> start, double base) {
  std::vector<float> series = dbSeries(file, 0);
  double offset = start.value_or(base) - base;
  long pad = std::lround(offset / step);
  if (pad <= 0) return series;
  series.insert(series.begin(), size_t(pad), FLOOR_DB);
  return series;
}

std::optional<nlohmann::json> compute(const fs::path& folder, std::optional<double> sysStart,
                                      std::optional<double> micStart) {
  const fs::path sysFile = folder / recfiles::SYSTEM_CAF, micFile = folder / recfiles::MIC_CAF;
  std::error_code ec;
  if (!fs::exists(sysFile, ec) || !fs::exists(micFile, ec)) return std::nullopt;
  repairCafDataSize(sysFile);
  repairCafDataSize(micFile);
  double base = 0;
  if (sysStart && micStart)
    base = std::min(*sysStart, *micStart);
  else if (sysStart)
    base = *sysStart;
  else if (micStart)
    base = *micStart;
  std::vector<float> sys = aligned(sysFile, sysStart, base);
  std::vector<float> mic = aligned(micFile, micStart, base);
  const size_t n = std::min(sys.size(), mic.size());
  if (n < MIN_VALUES) return std::nullopt;
  // The float values hold one-decimal results; they are written as those decimals (-23.4).
  auto toJson = [n](const std::vector<float>& v) {
    nlohmann::json a = nlohmann::json::array();
    for (size_t i = 0; i < n; ++i) a.push_back(double(std::lround(double(v[i]) * 10.0)) / 10.0);
    return a;
  };
  return nlohmann::json{{"step", step}, {"sys", toJson(sys)}, {"mic", toJson(mic)}};
}

}  // namespace kt::OwnerLevels
