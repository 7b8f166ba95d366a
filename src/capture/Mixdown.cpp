#include "capture/Mixdown.h"

#include <sndfile.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "core/RecordingFolders.h"
#include "capture/CafWriter.h"
#include "capture/ProgressiveMix.h"
#include "capture/SourceStarts.h"

namespace kt {

namespace fs = std::filesystem;

namespace {

constexpr size_t READ_FRAMES = 4096;

struct SndClose {
  void operator()(SNDFILE* f) const { sf_close(f); }
};
struct SwrFree {
  void operator()(SwrContext* s) const { swr_free(&s); }
};

// One source of the mix: its samples reduced to mono at the output rate, handed out in order.
class MixSource {
 public:
  MixSource(std::unique_ptr<SNDFILE, SndClose> file, const SF_INFO& info, int64_t offsetFrames)
      : file_(std::move(file)),
        channels_(size_t(info.channels)),
        rate_(info.samplerate),
        offset_(offsetFrames) {
    in_.resize(READ_FRAMES * channels_);
    mono_.resize(READ_FRAMES);
  }

  Result<void> resampleTo(int outRate) {
    if (outRate == rate_) return {};
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    SwrContext* raw = nullptr;
    if (swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_FLT, outRate, &mono, AV_SAMPLE_FMT_FLT, rate_, 0,
                            nullptr) < 0 ||
        swr_init(raw) < 0) {
      swr_free(&raw);
      return recorderError("Could not prepare the audio file.");
    }
    swr_.reset(raw);
    outRate_ = outRate;
    return {};
  }

  int64_t offset() const { return offset_; }
  bool done() const { return done_ && pendingAt_ == pending_.size(); }

  // Adds up to n samples to dst; fewer only at the source's end.
  size_t addTo(float* dst, size_t n) {
    size_t added = 0;
    while (added < n) {
      if (pendingAt_ == pending_.size()) {
        if (done_ || !refill()) break;
        continue;
      }
      size_t take = std::min(n - added, pending_.size() - pendingAt_);
      const float* src = pending_.data() + pendingAt_;
      for (size_t i = 0; i < take; ++i) dst[added + i] += src[i];
      pendingAt_ += take;
      added += take;
    }
    return added;
  }

 private:
  // Reads the next piece of the file into `pending_` (mono, output rate). False at the end.
  bool refill() {
    pending_.clear();
    pendingAt_ = 0;
    sf_count_t got = done_ ? 0 : sf_readf_float(file_.get(), in_.data(), sf_count_t(READ_FRAMES));
    if (got <= 0) done_ = true;
    const size_t frames = got > 0 ? size_t(got) : 0;
    const float scale = 1.0f / float(channels_);
    for (size_t i = 0; i < frames; ++i) {
      float sum = 0;
      for (size_t c = 0; c < channels_; ++c) sum += in_[i * channels_ + c];
      mono_[i] = channels_ == 1 ? sum : sum * scale;
    }
    if (!swr_) {
      pending_.assign(mono_.begin(), mono_.begin() + ptrdiff_t(frames));
      return frames > 0;
    }
    // At the end a NULL input flushes the resampler's delay line.
    int room = swr_get_out_samples(swr_.get(), int(frames)) + 16;
    pending_.resize(size_t(std::max(room, 0)));
    auto* out = reinterpret_cast<uint8_t*>(pending_.data());
    const auto* in = reinterpret_cast<const uint8_t*>(mono_.data());
    int made = frames > 0 ? swr_convert(swr_.get(), &out, room, &in, int(frames))
                          : swr_convert(swr_.get(), &out, room, nullptr, 0);
    pending_.resize(size_t(std::max(made, 0)));
    if (frames > 0) return true;  // may have made nothing yet (delay line filling); keep reading
    return made > 0;
  }

  std::unique_ptr<SNDFILE, SndClose> file_;
  size_t channels_;
  int rate_;
  int outRate_ = 0;
  int64_t offset_;
  std::unique_ptr<SwrContext, SwrFree> swr_;
  std::vector<float> in_, mono_, pending_;
  size_t pendingAt_ = 0;
  bool done_ = false;
};

bool aacRate(int rate) {
  static constexpr std::array<int, 9> rates = {48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};
  return std::find(rates.begin(), rates.end(), rate) != rates.end();
}

}  // namespace

AacSettings Mixdown::outputFor(const std::vector<int>& sourceRates) {
  AacSettings s;
  s.channels = 1;
  s.bitRate = BIT_RATE;
  s.sampleRate = DEFAULT_RATE;
  if (!sourceRates.empty() && aacRate(sourceRates.front()) &&
      std::all_of(sourceRates.begin(), sourceRates.end(), [&](int r) { return r == sourceRates.front(); }))
    s.sampleRate = sourceRates.front();
  return s;
}

int64_t Mixdown::offsetFrames(std::optional<double> start, std::optional<double> sysStart,
                              std::optional<double> micStart, int rate) {
  std::optional<double> base;
  for (auto s : {sysStart, micStart})
    if (s) base = base ? std::min(*base, *s) : *s;
  const double offset = (start && base) ? *start - *base : 0.0;
  return std::llround(std::max(0.0, offset) * rate);
}

Result<double> Mixdown::run(const fs::path& folder, std::optional<double> sysStart,
                            std::optional<double> micStart, bool micOnly) {
  if (!sysStart && !micStart) {
    SourceStarts kept = SourceStarts::read(folder);
    sysStart = kept.system;
    micStart = kept.mic;
  }
  struct Accepted {
    std::unique_ptr<SNDFILE, SndClose> file;
    SF_INFO info;
    std::optional<double> start;
  };
  std::vector<Accepted> accepted;
  const std::array<std::pair<const char*, std::optional<double>>, 2> sources = {
      {{recfiles::SYSTEM_CAF, sysStart}, {recfiles::MIC_CAF, micStart}}};
  for (const auto& [name, start] : sources) {
    const fs::path file = folder / name;
    std::error_code ec;
    if (micOnly && name == std::string(recfiles::SYSTEM_CAF) && fs::exists(folder / recfiles::MIC_CAF, ec))
      continue;
    if (!fs::exists(file, ec)) continue;
    repairCafDataSize(file);
    SF_INFO info{};
    std::unique_ptr<SNDFILE, SndClose> f(sf_open(file.c_str(), SFM_READ, &info));
    if (!f) {
      // A file the capture created but never filled holds no audio: not an error.
      if (fs::file_size(file, ec) < 64 && !ec) continue;
      return platformError("libsndfile", sf_error(nullptr), std::string(name) + ": " + sf_strerror(nullptr));
    }
    if (info.channels <= 0 || info.samplerate <= 0) continue;
    if (double(info.frames) / info.samplerate <= MIN_SOURCE_SECONDS) continue;
    accepted.push_back({std::move(f), info, start});
  }
  if (accepted.empty()) return recorderError("Nothing was recorded (no audio came in).");

  const fs::path target = folder / recfiles::MEETING;
  const fs::path part = folder / (std::string(recfiles::MEETING) + ".part");
  std::error_code ec;
  fs::remove(target, ec);
  ProgressiveMix::removeLeftovers(folder);

  std::vector<int> rates;
  for (auto& a : accepted) rates.push_back(a.info.samplerate);
  const AacSettings settings = outputFor(rates);
  std::vector<MixSource> mix;
  for (auto& a : accepted) {
    mix.emplace_back(std::move(a.file), a.info, offsetFrames(a.start, sysStart, micStart, settings.sampleRate));
    if (auto r = mix.back().resampleTo(settings.sampleRate); !r) return r.error();
  }

  auto writer = AacFileWriter::create(part, settings);
  if (!writer) return writer.error();
  auto fail = [&](const Error& e) -> Result<double> {
    writer->reset();
    fs::remove(part, ec);
    return e;
  };

  const size_t frame = size_t((*writer)->frameSize());
  std::vector<float> chunk(frame);
  const float* planes[1] = {chunk.data()};
  int64_t pos = 0;
  for (;;) {
    std::fill(chunk.begin(), chunk.end(), 0.0f);
    size_t length = 0;  // how much of this chunk holds audio (or lies before audio still to come)
    bool more = false;
    for (auto& s : mix) {
      if (s.done()) continue;
      const int64_t from = std::max<int64_t>(0, s.offset() - pos);
      if (from >= int64_t(frame)) {
        more = true;
        length = frame;
        continue;
      }
      size_t want = frame - size_t(from);
      size_t got = s.addTo(chunk.data() + from, want);
      length = std::max(length, size_t(from) + got);
      if (got == want) more = true;
    }
    if (length > 0) {
      if (auto r = (*writer)->write(planes, int(length)); !r) return fail(r.error());
    }
    pos += int64_t(length);
    if (!more || length < frame) break;
  }
  if (auto r = (*writer)->finish(); !r) return fail(r.error());
  const double seconds = double((*writer)->samples()) / settings.sampleRate;
  writer->reset();
  if (::rename(part.c_str(), target.c_str()) != 0) {
    int err = errno;
    fs::remove(part, ec);
    return recorderError(std::string("Could not save the audio: ") + std::strerror(err));
  }
  return seconds;
}

}  // namespace kt
