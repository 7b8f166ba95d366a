#include "capture/Mixdown.h"

#include <sndfile.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>

#include "capture/CafWriter.h"
#include "capture/MonoResampler.h"
#include "capture/Pcm.h"
#include "capture/ProgressiveMix.h"
#include "capture/SourceStarts.h"
#include "core/Files.h"
#include "core/RecordingFolders.h"

namespace kt {

namespace fs = std::filesystem;

namespace {

constexpr size_t READ_FRAMES = 4096;

// One source of the mix: its samples reduced to mono at the output rate, handed out in order.
class MixSource {
 public:
  MixSource(fs::path path, SndfilePtr file, const SF_INFO& info, int64_t offsetFrames)
      : path_(std::move(path)),
        file_(std::move(file)),
        channels_(size_t(info.channels)),
        rate_(info.samplerate),
        offset_(offsetFrames) {
    in_.resize(READ_FRAMES * channels_);
    mono_.resize(READ_FRAMES);
  }

  Result<void> resampleTo(int outRate) {
    if (outRate == rate_) return {};
    auto r = MonoResampler::create(rate_, outRate);
    if (!r) return r.error();
    resampler_ = std::move(*r);
    outRate_ = outRate;
    return {};
  }

  int64_t offset() const { return offset_; }

  // The same source on a handle of its own, resampled alike. Nothing when the file cannot be opened.
  std::optional<MixSource> reopen() const {
    SF_INFO info{};
    SndfilePtr f = openSource(path_, info);
    if (!f || info.channels != int(channels_) || info.samplerate != rate_) return std::nullopt;
    MixSource again(path_, std::move(f), info, offset_);
    if (outRate_ != 0 && !again.resampleTo(outRate_)) return std::nullopt;
    return again;
  }
  // Starts at position `pos` of the mix. A resampled source starts reading where its resampler's grid
  // meets the input (for 48 to 32 kHz, every third input frame: every second output frame) at or before
  // `pos` and leaves out the samples before `pos`; its first few samples lack the history a reading from
  // the start would have given the filter, so `pos` must lie some way before what is kept.
  Result<void> seekTo(int64_t pos) {
    int64_t skip = pos - offset_;
    if (skip <= 0) return {};
    if (resampler_) {
      const int64_t common = std::gcd(int64_t(rate_), int64_t(outRate_));
      const int64_t outStep = outRate_ / common, inStep = rate_ / common;
      drop_ = skip % outStep;
      skip = skip / outStep * inStep;
    }
    if (sf_seek(file_.get(), sf_count_t(skip), SEEK_SET) < 0) done_ = true;  // past its end
    return {};
  }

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
    while (fill()) {
      const size_t dropped = std::min(drop_, pending_.size());
      pending_.erase(pending_.begin(), pending_.begin() + ptrdiff_t(dropped));
      drop_ -= dropped;
      if (!pending_.empty() || drop_ == 0) return true;
    }
    return false;
  }

  bool fill() {
    pending_.clear();
    pendingAt_ = 0;
    sf_count_t got = done_ ? 0 : sf_readf_float(file_.get(), in_.data(), sf_count_t(READ_FRAMES));
    if (got <= 0) done_ = true;
    const size_t frames = got > 0 ? size_t(got) : 0;
    pcm::channelMean(in_.data(), frames, channels_, mono_.data());
    if (!resampler_) {
      pending_.assign(mono_.begin(), mono_.begin() + ptrdiff_t(frames));
      return frames > 0;
    }
    // At the end the resampler's delay line is flushed.
    if (frames == 0) {
      resampler_->flush(pending_);
      return !pending_.empty();
    }
    resampler_->push(mono_.data(), frames, pending_);
    return true;  // may have made nothing yet (delay line filling); keep reading
  }

  fs::path path_;
  SndfilePtr file_;
  size_t channels_;
  int rate_;
  int outRate_ = 0;  // when resampled
  int64_t offset_;
  std::unique_ptr<MonoResampler> resampler_;
  size_t drop_ = 0;  // samples still to leave out after a seek
  std::vector<float> in_, mono_, pending_;
  size_t pendingAt_ = 0;
  bool done_ = false;
};

// Blocks of mixed samples from the reading thread to the encoding one, a few at a time.
class BlockQueue {
 public:
  static constexpr size_t BLOCK = 32 * 1024;  // samples
  static constexpr size_t DEPTH = 4;

  // False when the consumer has gone.
  bool push(std::vector<float> block) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return cancelled_ || full_.size() < DEPTH; });
    if (cancelled_) return false;
    full_.push_back(std::move(block));
    changed_.notify_all();
    return true;
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }
  void cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    changed_.notify_all();
  }
  // Nothing once closed and empty.
  std::optional<std::vector<float>> pop() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || !full_.empty(); });
    if (full_.empty()) return std::nullopt;
    std::vector<float> b = std::move(full_.front());
    full_.pop_front();
    changed_.notify_all();
    return b;
  }
  void recycle(std::vector<float> block) {
    block.clear();
    std::lock_guard lock(mutex_);
    spare_.push_back(std::move(block));
  }
  std::vector<float> recycled() {
    std::lock_guard lock(mutex_);
    if (spare_.empty()) {
      std::vector<float> b;
      b.reserve(BLOCK + 4096);
      return b;
    }
    std::vector<float> b = std::move(spare_.back());
    spare_.pop_back();
    return b;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<float>> full_;
  std::vector<std::vector<float>> spare_;
  bool closed_ = false, cancelled_ = false;
};

// Mixes the sources from position `pos` of the mix on, a chunk of `frame` samples at a time (shorter only
// at the mix's end or at `to`), each handed to sink(chunk, n) -> Result<void>.
template <class Sink>
Result<void> mixChunks(std::vector<MixSource>& mix, int64_t pos, int64_t to, int64_t frame, Sink sink) {
  std::vector<float> chunk(static_cast<size_t>(frame));
  while (pos < to) {
    const int64_t room = std::min(frame, to - pos);
    std::fill(chunk.begin(), chunk.end(), 0.0f);
    int64_t length = 0;  // how much of this chunk holds audio (or lies before audio still to come)
    bool more = false;
    for (auto& s : mix) {
      if (s.done()) continue;
      const int64_t from = std::max<int64_t>(0, s.offset() - pos);
      if (from >= room) {
        more = true;
        length = room;
        continue;
      }
      const size_t want = size_t(room - from);
      const size_t got = s.addTo(chunk.data() + from, want);
      length = std::max(length, from + int64_t(got));
      if (got == want) more = true;
    }
    if (length > 0) {
      if (auto r = sink(chunk.data(), int(length)); !r) return r;
    }
    pos += length;
    if (!more || length < room) break;
  }
  return {};
}

bool aacRate(int rate) {
  static constexpr std::array<int, 9> rates = {48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};
  return std::find(rates.begin(), rates.end(), rate) != rates.end();
}

}  // namespace

AacSettings Mixdown::outputFor(const std::vector<int>& sourceRates) {
  AacSettings s;
  s.channels = 1;
  s.bitRate = BIT_RATE;
  s.sampleRate = OUTPUT_RATE;
  if (!sourceRates.empty() && aacRate(sourceRates.front()) && sourceRates.front() < OUTPUT_RATE &&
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
    SndfilePtr file;
    SF_INFO info;
    std::optional<double> start;
    fs::path path;
  };
  std::vector<Accepted> accepted;
  bool micReadable = false;
  const std::array<std::pair<const char*, std::optional<double>>, 2> sources = {
      {{recfiles::SYSTEM_CAF, sysStart}, {recfiles::MIC_CAF, micStart}}};
  for (const auto& [name, start] : sources) {
    const fs::path file = folder / name;
    // A source that cannot be read (no regular file, garbage, a header out of bounds, or a file the
    // capture created but never filled) is left out as if absent. It stays in the folder, and the record
    // of what was mixed leaves it out, so that the clean-up after filing keeps it too.
    repairCafDataSize(file);
    SF_INFO info{};
    SndfilePtr f = openSource(file, info);
    if (!f) continue;
    if (name == std::string(recfiles::MIC_CAF)) micReadable = true;
    if (double(info.frames) / info.samplerate <= MIN_SOURCE_SECONDS) continue;
    accepted.push_back({std::move(f), info, start, file});
  }
  // The microphone alone, whenever there is one to read.
  if (micOnly && micReadable && !accepted.empty() && accepted.front().path.filename() == recfiles::SYSTEM_CAF)
    accepted.erase(accepted.begin());
  std::vector<std::string> mixed;  // for the folder's record
  for (const auto& a : accepted) mixed.push_back(a.path.filename().string());
  if (accepted.empty()) return recorderError("Nothing was recorded (no audio came in).");

  const fs::path target = folder / recfiles::MEETING;
  std::error_code ec;
  // The caller holds the folder's lock: whatever an earlier mixdown left is nobody's now.
  ProgressiveMix::removeLeftovers(folder);
  auto part = ProgressiveMix::partName(folder, std::string(recfiles::MEETING) + ".part");
  if (!part) return part.error();

  std::vector<int> rates;
  for (auto& a : accepted) rates.push_back(a.info.samplerate);
  const AacSettings settings = outputFor(rates);
  std::vector<MixSource> mix;
  int64_t length = 0;  // of the mix, to within a few samples where a source is resampled
  for (auto& a : accepted) {
    const int64_t offset = offsetFrames(a.start, sysStart, micStart, settings.sampleRate);
    const int64_t frames = int64_t(double(a.info.frames) * settings.sampleRate / a.info.samplerate);
    length = std::max(length, offset + frames);
    mix.emplace_back(a.path, std::move(a.file), a.info, offset);
    if (auto r = mix.back().resampleTo(settings.sampleRate); !r) return r.error();
  }

  auto writer = AacFileWriter::create(*part, settings);
  if (!writer) {
    fs::remove(*part, ec);
    return writer.error();
  }
  auto fail = [&](const Error& e) -> Result<double> {
    writer->reset();
    ProgressiveMix::removeLeftovers(folder);
    return e;
  };
  const int64_t frame = (*writer)->frameSize();

  if (double(length) / settings.sampleRate >= SPLIT_SECONDS) {
    // Two encoders, one per core: the first encodes the first half, the second the rest, starting a
    // few frames early so that its first kept packet has the history the first encoder's would have.
    // Packet i of an encoder covers its samples from (i - 1) frames on (the start-up delay is a frame).
    const int64_t half = (length / 2) / frame * frame;
    const int64_t lead = SPLIT_LEAD_FRAMES * frame;
    auto tailName = ProgressiveMix::partName(folder, std::string(recfiles::MEETING) + ".tail");
    if (!tailName) return fail(tailName.error());
    auto second = AacFileWriter::create(*tailName, settings);
    fs::remove(*tailName, ec);  // only its packets are written, beside it; the name stays taken by them
    if (!second) return fail(second.error());
    if ((*writer)->delay() != frame) return fail(recorderError("Could not prepare the audio file."));
    (*writer)->keepPackets(0, half / frame);
    (*second)->keepPackets(SPLIT_LEAD_FRAMES, INT64_MAX);
    std::vector<MixSource> tail;
    for (const auto& m : mix) {
      auto again = m.reopen();
      if (!again) return fail(recorderError("Could not prepare the audio file."));
      tail.push_back(std::move(*again));
    }
    Result<void> firstDone;
    std::thread first([&] {
      // The first encoder's last kept packet looks a frame ahead: give it two more.
      firstDone = mixChunks(mix, 0, half + 2 * frame, frame, [&](const float* chunk, int n) {
        const float* planes[1] = {chunk};
        return (*writer)->write(planes, n);
      });
    });
    Result<void> secondDone;
    for (auto& t : tail) {
      if (auto r = t.seekTo(half - lead); !r) secondDone = r;
    }
    if (secondDone)
      secondDone = mixChunks(tail, half - lead, INT64_MAX, frame, [&](const float* chunk, int n) {
        const float* planes[1] = {chunk};
        return (*second)->write(planes, n);
      });
    first.join();
    if (!firstDone) return fail(firstDone.error());
    if (!secondDone) return fail(secondDone.error());
    // The mix lasts as long as the sources made it: the second encoder took everything from its start.
    if (auto r = (*writer)->finishWith(**second, half - lead + (*second)->samples()); !r)
      return fail(r.error());
  } else {
    // Reading, resampling and summing on a thread of their own, ahead of the encoder on this one.
    BlockQueue queue;
    std::thread producer([&] {
      std::vector<float> block = queue.recycled();
      Result<void> fed = mixChunks(mix, 0, INT64_MAX, frame, [&](const float* chunk, int n) -> Result<void> {
        block.insert(block.end(), chunk, chunk + n);
        if (block.size() >= BlockQueue::BLOCK) {
          if (!queue.push(std::move(block))) return recorderError("cancelled");
          block = queue.recycled();
        }
        return {};
      });
      if (fed && !block.empty())
        fed = queue.push(std::move(block)) ? Result<void>() : recorderError("cancelled");
      queue.close();
    });
    Result<void> encoded;
    std::vector<float> carry;  // samples short of a frame, kept for the next block
    while (encoded) {
      std::optional<std::vector<float>> block = queue.pop();
      if (!block) break;
      carry.insert(carry.end(), block->begin(), block->end());
      queue.recycle(std::move(*block));
      size_t at = 0;
      for (; encoded && carry.size() - at >= size_t(frame); at += size_t(frame)) {
        const float* planes[1] = {carry.data() + at};
        encoded = (*writer)->write(planes, int(frame));
      }
      carry.erase(carry.begin(), carry.begin() + ptrdiff_t(at));
    }
    if (encoded && !carry.empty()) {
      const float* planes[1] = {carry.data()};
      encoded = (*writer)->write(planes, int(carry.size()));
    }
    queue.cancel();
    producer.join();
    if (!encoded) return fail(encoded.error());
    if (auto r = (*writer)->finish(); !r) return fail(r.error());
  }
  const double seconds = double((*writer)->samples()) / settings.sampleRate;
  writer->reset();
  // An earlier meeting.m4a stays until this one takes its name. Its record goes first: a mix in place
  // with no record of what it holds keeps every source (recfolders::keptMixed).
  if (recfolders::keptMixed(folder) && !recfolders::keepMicOnly(folder, micOnly)) {
    fs::remove(*part, ec);
    return recorderError("Could not save the audio: the disk is full or the folder cannot be written.");
  }
  if (auto placed = files::renameDurably(*part, target); !placed) {
    fs::remove(*part, ec);
    return recorderError("Could not save the audio: " + placed.error().description);
  }
  (void)recfolders::keepMixed(folder, micOnly, mixed);
  return seconds;
}

}  // namespace kt
