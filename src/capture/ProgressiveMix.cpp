/*
 * Mixes two live audio sources into an AAC file on a worker thread while gathering their loudness
 * series. feed() only copies samples into incoming_ under mutex_; each round the worker swaps them
 * out, adds them to the series and the mono queues, and encodes as far as advance() allows. A stop
 * request makes the worker take one last batch, encode the rest and rename the file, after which
 * the thread ends. Worker state is used without a lock because other threads touch it only before
 * the thread starts and after it is joined.
 */
#include "capture/ProgressiveMix.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "capture/AacFileWriter.h"
#include "capture/Mixdown.h"
#include "capture/MonoResampler.h"
#include "capture/OwnerLevels.h"
#include "capture/Pcm.h"
#include "core/Files.h"
#include "core/RecordingFolders.h"
#include "platform/ThreadName.h"

namespace kt {

namespace fs = std::filesystem;

namespace {

constexpr const char* MIX_PART = "meeting.m4a.part";  // the same name the offline mixdown writes under
constexpr const char* MIC_PART = "meeting.mic.part";
constexpr const char* TAIL_PART = "meeting.m4a.tail";  // the offline mixdown's second half
// feed() does not wake the worker, so this timeout is what gets ordinary audio picked up.
constexpr auto ROUND = std::chrono::milliseconds(200);
// Index into src and incoming_, and bit number in a stream's mask. feed() casts AudioSource
// straight to this index, so the enum has to keep the same order.
constexpr int SYS = 0, MIC = 1;

}  // namespace

struct ProgressiveMix::Worker {
  struct Source {
    bool present = false;
    uint32_t channels = 0;
    double start = 0;
    std::optional<OwnerLevels::Series> series;
    std::unique_ptr<MonoResampler> resampler;  // to the mix's rate, when it is not RATE
    std::vector<float> scratch;                // mono at RATE, before the resampler
    std::vector<float> mono;  // frames [monoFirst, received) of the source, mono, at the mix's rate
    // While the mix is alive, mono.size() == received - monoFirst; whoever appends or erases has
    // to move the matching counter.
    int64_t monoFirst = 0;
    int64_t received = 0;
    int64_t framesIn = 0;           // frames taken in, at RATE
    std::optional<int64_t> locked;  // the offset at which its audio went into the encoder
    std::vector<float> taken;       // swapped with the incoming buffer, so both keep their capacity
  };
  struct Stream {
    int mask = 0;  // bit per source
    fs::path part;
    std::unique_ptr<AacFileWriter> writer;
    std::vector<float> chunk;
  };

  fs::path folder;
  int outRate = RATE;  // the mix's
  Source src[2];
  std::vector<Stream> streams;
  int64_t pos = 0;  // frames of the mix encoded
  // A spoiled mix still lets the series go on, but spoiled levels take the mix down with them in
  // the next round.
  bool mixSpoiled = false, levelsSpoiled = false;
  Finished result;

  // The writers go first, so that their files are closed before the folder is swept. A finished
  // "meeting.m4a" survives, since it starts with none of the leftover names.
  ~Worker() {
    for (auto& s : streams) s.writer.reset();  // removes the packet files
    removeLeftovers(folder);
  }

  // There is no way back from this: the queues are freed and the writers are gone while the stream
  // entries stay, so code that uses a writer has to check mixSpoiled or the pointer first.
  void spoilMix() {
    mixSpoiled = true;
    for (auto& s : streams) s.writer.reset();
    for (auto& s : src) {
      s.mono.clear();
      s.mono.shrink_to_fit();
    }
  }

  // New samples of a source, interleaved as delivered.
  void take(int i, uint32_t channels, const std::vector<float>& samples) {
    Source& s = src[i];
    if (samples.empty() || channels == 0) return;
    const size_t frames = samples.size() / channels;
    // Created by the first buffer, whose channel count then holds for good; feed() refuses a later
    // change.
    if (!s.series) s.series.emplace(RATE, int(channels));
    s.series->add(samples.data(), frames);
    s.framesIn += int64_t(frames);
    if (mixSpoiled) return;
    // The mean of the channels, as the mixdown computes it from the file.
    const size_t before = s.mono.size();
    // With a resampler the mean goes through scratch, emptied each time; without one it is
    // appended straight to the queue.
    std::vector<float>& into = s.resampler ? s.scratch : s.mono;
    if (s.resampler) s.scratch.clear();
    const size_t at = into.size();
    into.resize(at + frames);
    pcm::channelMean(samples.data(), frames, channels, into.data() + at);
    if (s.resampler) s.resampler->push(s.scratch.data(), frames, s.mono);
    // Counted from the growth of the queue, because a resampler need not return as many frames as
    // it was given.
    s.received += int64_t(s.mono.size() - before);
  }

  // The end of a source: what its resampler still holds.
  void flush(Source& s) {
    if (!s.resampler || mixSpoiled) return;
    const size_t before = s.mono.size();
    s.resampler->flush(s.mono);
    // Dropping the resampler makes a second flush do nothing.
    s.resampler.reset();
    s.received += int64_t(s.mono.size() - before);
  }

  std::vector<float> series(int i) const {
    return src[i].series ? src[i].series->finish() : std::vector<float>();
  }

  std::optional<double> startOf(int i) const {
    return src[i].present ? std::optional<double>(src[i].start) : std::nullopt;
  }
  // Frames from the start of the mix to the source's first sample: with starts 10.0 and 10.5 at
  // 48000 Hz, the earlier source gets 0 and the later one 24000.
  int64_t offset(int i, std::optional<double> sysStart, std::optional<double> micStart) const {
    return Mixdown::offsetFrames(i == SYS ? sysStart : micStart, sysStart, micStart, outRate);
  }

  // Encodes [pos, pos + n) into the streams in `which` (a bit per stream). False spoils the mix.
  bool encode(int64_t n, const int64_t off[2], int which) {
    for (int i = 0; i < 2; ++i) {
      Source& s = src[i];
      // A source that begins after this block adds nothing to it and stays unlocked, so its stamp
      // may still change.
      if (!s.present || off[i] >= pos + n) continue;
      if (s.locked) {
        // Part of this source is already encoded at the old offset and cannot be moved.
        if (*s.locked != off[i]) return false;
      } else {
        if (off[i] < pos) return false;  // its audio would begin in what is already encoded
        s.locked = off[i];
      }
    }
    for (size_t k = 0; k < streams.size(); ++k) {
      if (!(which & (1 << k))) continue;
      Stream& st = streams[k];
      // Starting from zeros leaves silence wherever a source has not begun or has run out. n must
      // not exceed the chunk, which is one encoder frame long.
      std::fill(st.chunk.begin(), st.chunk.begin() + n, 0.0f);
      for (int i = 0; i < 2; ++i) {
        const Source& s = src[i];
        if (!s.present || !(st.mask & (1 << i))) continue;
        // Position of the source's first sample within the block. With off 1500, pos 1024 and n
        // 1024, from is 476, first is 0 and at most 548 frames are added.
        const int64_t from = std::max<int64_t>(0, off[i] - pos);
        if (from >= n) continue;
        const int64_t first = pos + from - off[i];
        const int64_t count = std::min(n - from, s.received - first);
        if (count <= 0) continue;
        const float* in = s.mono.data() + (first - s.monoFirst);
        for (int64_t j = 0; j < count; ++j) st.chunk[size_t(from + j)] += in[j];
      }
      const float* planes[1] = {st.chunk.data()};
      if (!st.writer || !st.writer->write(planes, int(n)).ok()) return false;
    }
    // Shared by the streams, so it moves only after each chosen one has taken the block.
    pos += n;
    // Drop what no stream needs any more.
    for (int i = 0; i < 2; ++i) {
      Source& s = src[i];
      if (!s.present) continue;
      // A source that starts later than pos would give a negative count; the clamp then keeps its
      // whole queue.
      const int64_t used = std::clamp<int64_t>(pos - off[i], s.monoFirst, s.received);
      // Erasing shifts the rest of the queue, so it waits until a full second can go at once.
      if (used - s.monoFirst >= outRate) {
        s.mono.erase(s.mono.begin(), s.mono.begin() + (used - s.monoFirst));
        s.monoFirst = used;
      }
    }
    return true;
  }

  // While recording: everything up to the least advanced source, held back HOLD_SECONDS behind the
  // most advanced one.
  void advance() {
    if (mixSpoiled) return;
    int64_t off[2] = {offset(SYS, startOf(SYS), startOf(MIC)), offset(MIC, startOf(SYS), startOf(MIC))};
    std::optional<int64_t> least, most;
    for (int i = 0; i < 2; ++i) {
      if (!src[i].present) continue;
      const int64_t end = off[i] + src[i].received;
      least = least ? std::min(*least, end) : end;
      most = most ? std::max(*most, end) : end;
    }
    if (!least) return;
    // Signed frame counts on the mix's time line, so a late start counts as progress, not as lag.
    if (*most - *least > int64_t(MAX_LAG_SECONDS * outRate)) return spoilMix();
    // With both sources at 20 s this allows encoding up to 12 s; with one at 20 s and the other at
    // 10 s, up to 10 s. A lone source is held back by HOLD_SECONDS alone.
    const int64_t end = std::min(*least, *most - int64_t(HOLD_SECONDS * outRate));
    const int64_t frame = streams.empty() ? 0 : streams.front().writer->frameSize();
    const int all = (1 << streams.size()) - 1;
    // Whole encoder frames only; the remainder waits for a later round or for finish().
    while (frame > 0 && pos + frame <= end) {
      if (!encode(frame, off, all)) return spoilMix();
    }
  }

  // Runs on the worker thread after the last samples are taken in. An early return leaves `mixed`
  // false but keeps the levels already worked out, so these come first.
  Finished finish(const Stop& stop) {
    Finished out;
    out.levelsKnown = !levelsSpoiled;
    if (out.levelsKnown && !stop.micOnly && src[SYS].present && src[MIC].present)
      out.levels = OwnerLevels::combine(series(SYS), series(MIC), stop.sysStart, stop.micStart);
    if (mixSpoiled) return out;
    // Must precede the loop below, which takes the end of the mix from `received`.
    for (auto& s : src) flush(s);
    // The mixdown's choice of sources.
    const bool micAlone = stop.micOnly && src[MIC].present;
    const int mask = micAlone ? (1 << MIC) : (1 << SYS) | (1 << MIC);
    auto chosen =
        std::find_if(streams.begin(), streams.end(), [&](const Stream& s) { return s.mask == mask; });
    // A microphone-only stop ends here unless the second stream was kept.
    if (chosen == streams.end()) return out;
    int64_t off[2] = {offset(SYS, stop.sysStart, stop.micStart), offset(MIC, stop.sysStart, stop.micStart)};
    int64_t end = 0;
    bool any = false;
    for (int i = 0; i < 2; ++i) {
      const Source& s = src[i];
      if (!s.present) continue;
      if (s.locked ? *s.locked != off[i] : off[i] < pos) return out;  // moved, or began in encoded time
      if (!(mask & (1 << i))) continue;
      // Measured on the input frames at RATE, so resampling does not affect the limit.
      if (double(s.framesIn) / RATE <= Mixdown::MIN_SOURCE_SECONDS) return out;
      end = std::max(end, off[i] + s.received);
      any = true;
    }
    if (!any) return out;
    const int which = 1 << int(chosen - streams.begin());
    const int64_t frame = chosen->writer->frameSize();
    while (pos < end) {
      // The last block may be short: 1500 frames left with a frame size of 1024 are encoded as
      // 1024 and 476.
      if (!encode(std::min(frame, end - pos), off, which)) return out;
    }
    if (!chosen->writer->finish().ok()) return out;
    // Read before the writer is released on the next line; the file is renamed only after that.
    out.seconds = double(chosen->writer->samples()) / outRate;
    chosen->writer.reset();
    if (!files::renameDurably(chosen->part, folder / recfiles::MEETING)) return out;
    std::vector<std::string> mixed;
    for (int i = 0; i < 2; ++i)
      if (src[i].present && (mask & (1 << i)))
        mixed.push_back(i == SYS ? recfiles::SYSTEM_CAF : recfiles::MIC_CAF);
    (void)recfolders::keepMixed(folder, stop.micOnly, mixed);
    // The file is in place by now, so a failed keepMixed() does not undo the mix.
    out.mixed = true;
    return out;
  }
};

std::unique_ptr<ProgressiveMix> ProgressiveMix::create(const fs::path& folder) {
  return create(folder, Options{});
}

// On failure the half-built object is destroyed: its thread was never started, so there is nothing
// to join, and ~Worker() removes the files made so far.
std::unique_ptr<ProgressiveMix> ProgressiveMix::create(const fs::path& folder, Options options) {
  std::unique_ptr<ProgressiveMix> mix(new ProgressiveMix());
  mix->worker_ = std::make_unique<Worker>();
  Worker& w = *mix->worker_;
  w.folder = folder;
  const AacSettings settings = Mixdown::outputFor({RATE, RATE});
  w.outRate = settings.sampleRate;
  for (auto& s : w.src) {
    if (w.outRate == RATE) break;
    auto resampler = MonoResampler::create(RATE, w.outRate);
    if (!resampler) return nullptr;
    s.resampler = std::move(*resampler);
  }
  auto add = [&](int mask, const char* name) {
    auto writer = AacFileWriter::create(folder / name, settings);
    if (!writer) return false;
    Worker::Stream s;
    s.mask = mask;
    s.part = folder / name;
    s.chunk.resize(size_t((*writer)->frameSize()));
    s.writer = std::move(*writer);
    w.streams.push_back(std::move(s));
    return true;
  };
  // The full mix is always the first stream, which advance() relies on for the frame size.
  if (!add((1 << SYS) | (1 << MIC), MIX_PART)) return nullptr;
  if (options.micOnly == MicOnlyStream::Keep && !add(1 << MIC, MIC_PART)) return nullptr;

  // Started last, once the worker state is complete. The raw pointer stays valid because the
  // destructor joins the thread before any member goes away.
  mix->thread_ = std::thread([m = mix.get()] {
    nameThisThread("progressive mix");
    Worker& w = *m->worker_;
    std::vector<float> none;
    for (;;) {
      std::optional<Stop> stop;
      uint32_t channels[2] = {};
      uint64_t asked = 0;
      {
        std::unique_lock lock(m->mutex_);
        m->wake_.wait_for(lock, ROUND,
                          [m] { return m->quit_ || m->stop_.has_value() || m->asked_ > m->served_; });
        // Checked before the stop, so that destruction abandons the mix without encoding the rest.
        if (m->quit_) return;
        stop = m->stop_;
        // Read under the same lock as the samples, so that served_ later vouches only for audio
        // that this round took.
        asked = m->asked_;
        for (int i = 0; i < 2; ++i) {
          Incoming& in = m->incoming_[i];
          Worker::Source& s = w.src[i];
          if (in.spoiled) w.levelsSpoiled = true;
          if (in.start) {
            s.present = true;
            s.start = *in.start;
          }
          channels[i] = in.channels;
          // A swap keeps the lock short, however much audio has piled up.
          std::swap(s.taken, in.samples);
          in.samples.clear();
        }
      }
      if (w.levelsSpoiled && !w.mixSpoiled) w.spoilMix();
      for (int i = 0; i < 2; ++i) {
        if (!w.levelsSpoiled) w.take(i, channels[i], w.src[i].taken);
        w.src[i].taken.clear();
      }
      if (stop) {
        // The samples swapped out above include everything fed before the stop, so nothing is lost
        // by ending here.
        w.result = w.finish(*stop);
        return;
      }
      w.advance();
      {
        std::lock_guard lock(m->mutex_);
        m->served_ = asked;
      }
      m->idle_.notify_all();
    }
  });
  return mix;
}

ProgressiveMix::~ProgressiveMix() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ProgressiveMix::waitIdle() {
  std::unique_lock lock(mutex_);
  // Each call gets its own number and is released once a round that began after it has been
  // served.
  const uint64_t ask = ++asked_;
  wake_.notify_all();
  idle_.wait(lock, [&] { return served_ >= ask || quit_ || stop_ || !thread_.joinable(); });
}

void ProgressiveMix::feed(AudioSource source, const PcmBuffer& pcm, double start, Written written) {
  const int i = static_cast<int>(source);
  std::lock_guard lock(mutex_);
  Incoming& in = incoming_[i];
  if (in.spoiled) return;
  const PcmFormat& f = pcm.format;
  // A worker that falls this far behind (a starved machine) gives up rather than let memory grow.
  const bool backlog =
      in.samples.size() > size_t(MAX_LAG_SECONDS * RATE) * std::max<uint32_t>(in.channels, 1);
  if (backlog || written == Written::No || f.sample != SampleFormat::Float32 || f.sampleRate != RATE ||
      !f.interleaved || f.channels == 0 || pcm.blocks.empty() ||
      (in.channels != 0 && in.channels != f.channels)) {
    // Permanent: later buffers of this source are ignored, and the worker gives up both mix and
    // levels.
    in.spoiled = true;
    in.samples.clear();
    return;
  }
  in.channels = f.channels;
  // Overwritten by each buffer, so the worker sees the newest estimate of the start.
  in.start = start;
  const auto* p = static_cast<const float*>(pcm.blocks[0]);
  in.samples.insert(in.samples.end(), p, p + pcm.frames * f.channels);
}

ProgressiveMix::Finished ProgressiveMix::finish(std::optional<double> sysStart,
                                                std::optional<double> micStart, bool micOnly) {
  {
    std::lock_guard lock(mutex_);
    stop_ = Stop{sysStart, micStart, micOnly};
  }
  wake_.notify_all();
  // After the join the result can be read without the lock; a repeated call returns the same one.
  if (thread_.joinable()) thread_.join();
  return worker_->result;
}

void ProgressiveMix::removeLeftovers(const fs::path& folder) {
  std::error_code ec;
  // Collected first and removed afterwards, so that the folder does not change under the iterator.
  std::vector<fs::path> left;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    for (const char* stem : {MIX_PART, MIC_PART, TAIL_PART})
      if (name.rfind(stem, 0) == 0) left.push_back(it->path());
  }
  for (const auto& p : left) fs::remove(p, ec);
}

Result<fs::path> ProgressiveMix::partName(const fs::path& folder, const std::string& stem) {
  std::string name = (folder / (stem + "-XXXXXX")).string();
  // Replaces the X's in the string itself and creates the file, so no one else can get the same
  // name; the descriptor is not needed after that.
  int fd = ::mkstemp(name.data());
  if (fd < 0) return recorderError("Could not prepare the audio file.");
  ::close(fd);
  return fs::path(name);
}

}  // namespace kt
