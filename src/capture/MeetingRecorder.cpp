#include "capture/MeetingRecorder.h"

#include <sys/resource.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>
#include <utility>

#include "capture/Mixdown.h"
#include "capture/OwnerLevels.h"
#include "capture/Pcm.h"
#include "capture/ProgressiveMix.h"
#include "capture/SourceStarts.h"
#include "core/Files.h"
#include "core/RecordingFolders.h"
#include "platform/SerialQueue.h"

namespace kt {

namespace fs = std::filesystem;

namespace {

double monotonicNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

}  // namespace

MeetingRecorder::MeetingRecorder(Scheduler& main, AudioCapture& capture, fs::path recordingsDir)
    : main_(main),
      capture_(capture),
      recordingsDir_(std::move(recordingsDir)),
      filingMixer_(std::make_unique<SerialQueue>("filing mixdown")),
      mixer_(std::make_unique<SerialQueue>("mixdown")),
      worker_(std::make_unique<SerialQueue>("recorder")) {}

MeetingRecorder::~MeetingRecorder() {
  guard_.reset();
  worker_.reset();  // waits for a start or a capture stop under way
  mixer_.reset();   // waits for a mixdown under way
  filingMixer_.reset();
  if (recording_.load()) capture_.stop();
  std::lock_guard lock(ioMutex_);
  accepting_ = false;
  for (auto& s : sources_) s.file.reset();
  progressive_.reset();
}

void MeetingRecorder::setOnAudio(AudioCallback onAudio) {
  AudioCallback previous;
  {
    std::lock_guard lock(ioMutex_);
    previous = std::exchange(onAudio_, std::move(onAudio));
  }
  // `previous` (and what it holds) goes here, outside the lock.
}

bool MeetingRecorder::hasOnAudio() const {
  std::lock_guard lock(ioMutex_);
  return static_cast<bool>(onAudio_);
}

std::optional<fs::path> MeetingRecorder::folder() const {
  std::lock_guard lock(stateMutex_);
  return folder_;
}

std::optional<std::chrono::system_clock::time_point> MeetingRecorder::startedAt() const {
  std::lock_guard lock(stateMutex_);
  return startedAt_;
}

void MeetingRecorder::start(Callback<void> done) {
  auto finish = resumeOn<void>(main_, std::move(done));
  worker_->post([this, finish] {
    auto created = recfolders::createFolder(recordingsDir_, std::chrono::system_clock::now());
    if (!created) return finish(created.error());
    lock_ = FolderLock(*created);
    {
      std::lock_guard lock(stateMutex_);
      folder_ = *created;
    }
    // Unlocked, the folder would look idle to the filing and to other processes, which might mix,
    // file or remove it under the capture.
    if (!lock_.valid()) return finish(recorderError("Could not lock the new recording folder."));
    {
      std::lock_guard lock(ioMutex_);
      ioFolder_ = *created;
      accepting_ = false;
      writeFailed_ = false;
      cuts_.clear();
      for (auto& s : sources_) {
        s.file.reset();
        s.start.reset();
        s.frames = 0;
      }
      progressive_ = ProgressiveMix::create(*created);
    }
    auto started = capture_.start(*this);
    if (!started) {
      {
        std::lock_guard lock(ioMutex_);
        progressive_.reset();
      }
      lock_ = FolderLock();
      return finish(started.error());
    }
    micMissing_.store(started->micMissing, std::memory_order_relaxed);
    {
      // Buffers are taken from here on. Each carries its own time, so those that came in before simply
      // do not count: the start stamps stay true to the files.
      std::lock_guard lock(ioMutex_);
      accepting_ = true;
    }
    {
      std::lock_guard lock(stateMutex_);
      startedAt_ = std::chrono::system_clock::now();
      startedClock_ = main_.now();
      pausedSince_.reset();
      pausedFor_ = Duration::zero();
      stopping_ = false;
    }
    paused_.store(false);
    recording_.store(true);
    finish(Result<void>());
  });
}

void MeetingRecorder::stop(MixSources sources, Callback<StopResult> done) {
  auto finish = resumeOn<StopResult>(main_, std::move(done));
  {
    std::lock_guard lock(stateMutex_);
    if (!recording_.load() || !folder_ || stopping_) return finish(recorderError("Not recording."));
    stopping_ = true;
  }
  worker_->post([this, sources, finish] {
    capture_.stop();
    recording_.store(false);
    fs::path folder;
    int64_t seconds = 0;
    {
      std::lock_guard lock(stateMutex_);
      folder = *folder_;
      const Clock::time_point now = main_.now();
      if (pausedSince_) pausedFor_ += now - *std::exchange(pausedSince_, std::nullopt);
      if (startedClock_) seconds = roundedSeconds(now - *startedClock_ - pausedFor_);
    }
    paused_.store(false);
    std::optional<double> sysStart, micStart;
    std::unique_ptr<ProgressiveMix> progressive;
    {
      std::lock_guard lock(ioMutex_);
      sysStart = sources_[0].start;
      micStart = sources_[1].start;
      accepting_ = false;
      for (auto& s : sources_) {
        s.file.reset();  // completes the file
        s.start.reset();
      }
      progressive = std::move(progressive_);
    }
    // The capture is free for the next recording; this one's folder stays locked until it is mixed.
    auto folderLock = std::make_shared<FolderLock>(std::move(lock_));
    lock_ = FolderLock();
    // The mix made while recording is finished (or found unusable) on the mixing worker too.
    // Moved into the task, so that its last owner is there: finished elsewhere, it would remove what the
    // task's mixdown is writing (both work under the same part-file names).
    mixer_->post([this, folder, seconds, sysStart, micStart, sources, folderLock, finish,
                  made = std::shared_ptr<ProgressiveMix>(std::move(progressive))]() mutable {
      // A microphone-only choice that cannot be kept (the disk is full) gives way to the mix of both: a
      // filing reads a missing choice as both, would take the call audio for mixed in, and remove its file.
      bool micOnly = sources == MixSources::MicOnly;
      if (!recfolders::keepMicOnly(folder, micOnly)) micOnly = false;
      ProgressiveMix::Finished early;
      if (made) early = made->finish(sysStart, micStart, micOnly);
      made.reset();
      // levels.json before a mixdown's meeting.m4a, so that a stop cut short does not leave the mix
      // without its levels (the filing makes those a stop did not get to: recfolders::levelsOwed).
      if (!micOnly && early.levelsKnown) {
        if (early.levels) (void)files::writeAtomic(folder / recfiles::LEVELS, early.levels->dump(), 0644);
      } else if (!micOnly) {
        // The loudness series read both files completely: a low-priority thread, waited for.
        std::thread levels([&] {
          ::setpriority(PRIO_PROCESS, ::gettid(), 10);
          writeLevels(folder, sysStart, micStart);
        });
        levels.join();
      }
      // This stop holds the folder's lock: the mixdown runs under it.
      auto mixed = early.mixed ? Result<double>(0.0) : Mixdown::run(folder, sysStart, micStart, micOnly);
      if (!mixed) {
        *folderLock = FolderLock();
        return finish(mixed.error());
      }
      {
        // A failed mixdown keeps the start time; a recording started since keeps its own.
        std::lock_guard lock(stateMutex_);
        if (!recording_.load() && folder_ == folder) {
          startedAt_.reset();
          startedClock_.reset();
        }
      }
      *folderLock = FolderLock();
      finish(StopResult{folder, seconds});
    });
  });
}

bool MeetingRecorder::pause(std::optional<double> at) {
  {
    std::lock_guard lock(stateMutex_);
    if (!recording_.load() || stopping_ || pausedSince_) return false;
    pausedSince_ = main_.now();
  }
  {
    std::lock_guard lock(ioMutex_);
    cuts_.push_back(Cut{at.value_or(monotonicNow()), std::numeric_limits<double>::infinity()});
  }
  paused_.store(true);
  systemLevel_.store(0, std::memory_order_relaxed);
  micLevel_.store(0, std::memory_order_relaxed);
  return true;
}

bool MeetingRecorder::resume(std::optional<double> at) {
  {
    std::lock_guard lock(stateMutex_);
    if (!pausedSince_ || stopping_) return false;
    pausedFor_ += main_.now() - *std::exchange(pausedSince_, std::nullopt);
  }
  {
    std::lock_guard lock(ioMutex_);
    if (!cuts_.empty()) cuts_.back().to = std::max(cuts_.back().from, at.value_or(monotonicNow()));
  }
  paused_.store(false);
  return true;
}

Duration MeetingRecorder::recorded() const {
  std::lock_guard lock(stateMutex_);
  if (!startedClock_ || !recording_.load()) return Duration::zero();
  const Clock::time_point until = pausedSince_.value_or(main_.now());
  return until - *startedClock_ - pausedFor_;
}

static Error inProgress() {
  return recorderError("This recording is still in progress.");
}

Result<double> MeetingRecorder::mix(const fs::path& folder, std::optional<double> sysStart,
                                    std::optional<double> micStart, MixSources sources) {
  FolderLock lock(folder);
  if (!lock.valid()) return inProgress();
  // A source the choice takes that is gone (removed once the recording was filed) would be missing from
  // the new mix: the voice of whoever it held. The mix in place stays as it is.
  const auto mixedBefore = recfolders::keptMixed(folder);
  const bool filed = files::exists(folder / recfiles::FILED);
  for (const char* source : {recfiles::SYSTEM_CAF, recfiles::MIC_CAF}) {
    if (sources == MixSources::MicOnly && source == std::string(recfiles::SYSTEM_CAF)) continue;
    if (files::exists(folder / source)) continue;
    const bool held = mixedBefore
                          ? std::find(mixedBefore->begin(), mixedBefore->end(), source) != mixedBefore->end()
                          : filed;
    if (held)
      return recorderError(std::string("This recording no longer has its ") +
                           (source == std::string(recfiles::MIC_CAF) ? "microphone" : "call") + " audio (" +
                           source + "), which a new mix would need. Its mix stays as it is.");
  }
  return Mixdown::run(folder, sysStart, micStart, sources == MixSources::MicOnly);
}

Result<void> MeetingRecorder::prepareForFiling(const fs::path& folder) {
  FolderLock lock(folder);
  if (!lock.valid()) return inProgress();
  // A recording whose stop never ran (the program was killed) or was cut short has no loudness series
  // yet; written before the mix, as a stop does.
  if (recfolders::levelsOwed(folder)) writeLevels(folder, std::nullopt, std::nullopt);
  if (recfolders::wholeMp4(folder / recfiles::MEETING)) return {};
  auto mixed =
      Mixdown::run(folder, std::nullopt, std::nullopt, recfolders::keptMicOnly(folder).value_or(false));
  if (!mixed) return mixed.error();
  return {};
}

void MeetingRecorder::writeLevels(const fs::path& folder, std::optional<double> sysStart,
                                  std::optional<double> micStart) {
  if (!sysStart && !micStart) {
    SourceStarts kept = SourceStarts::read(folder);
    sysStart = kept.system;
    micStart = kept.mic;
  }
  auto result = OwnerLevels::compute(folder, sysStart, micStart);
  if (!result) return;
  (void)files::writeAtomic(folder / recfiles::LEVELS, result->dump(), 0644);
}

void MeetingRecorder::prepareForFilingAsync(const fs::path& folder, Scheduler& resume, Callback<void> done) {
  filingMixer_->post(
      [folder, finish = resumeOn<void>(resume, std::move(done))] { finish(prepareForFiling(folder)); });
}

std::vector<fs::path> MeetingRecorder::pending(const fs::path& recordingsDir) {
  return recfolders::pending(recordingsDir);
}

void MeetingRecorder::captured(const CaptureBuffer& buffer) {
  const int channel = static_cast<int>(buffer.source);
  if (channel != 0 && channel != 1) return;
  const PcmBuffer& pcm = buffer.pcm;
  std::lock_guard lock(ioMutex_);
  if (!accepting_ || !ioFolder_) return;
  if (pcm.frames == 0 || pcm.format.channels == 0 || pcm.format.sampleRate <= 0 || pcm.blocks.empty()) return;
  Source& source = sources_[channel];
  if (cuts_.empty()) return take(source, buffer.source, pcm, buffer.time);

  // The frames outside the cuts go on, each piece at its recorded time.
  const double rate = pcm.format.sampleRate;
  const size_t n = pcm.frames;
  auto frameAt = [&](double t) {
    const double f = std::ceil((t - buffer.time) * rate - 1e-6);
    return f <= 0 ? size_t(0) : f >= double(n) ? n : size_t(f);
  };
  const bool interleaved = pcm.format.interleaved || pcm.format.channels == 1;
  const size_t stride = bytesPerSample(pcm.format.sample) * (interleaved ? pcm.format.channels : 1);
  size_t from = 0;
  bool dropped = false;
  auto keep = [&](size_t end) {
    if (end <= from) return;
    pieceBlocks_.assign(pcm.blocks.begin(), pcm.blocks.end());
    for (auto& block : pieceBlocks_) block = static_cast<const uint8_t*>(block) + from * stride;
    PcmBuffer piece{pcm.format, std::span<const void* const>(pieceBlocks_), end - from};
    const double at = buffer.time + double(from) / rate;
    take(source, buffer.source, piece, at - cutBefore(at));
  };
  for (const Cut& cut : cuts_) {
    const size_t cutFrom = frameAt(cut.from), cutTo = frameAt(cut.to);
    if (cutTo <= from || cutFrom >= cutTo) continue;
    keep(cutFrom);
    dropped = true;
    from = std::max(from, cutTo);
    if (from >= n) break;
  }
  if (from < n) keep(n);
  if (!dropped) return;
  // What the file gathered before the cut goes out now: a kill during the pause loses none of it.
  if (source.file && !writeFailed_) {
    if (auto flushed = source.file->flush(); !flushed) writeFailed(flushed.error());
  }
  if (paused_.load()) (channel == 0 ? systemLevel_ : micLevel_).store(0, std::memory_order_relaxed);
}

double MeetingRecorder::cutBefore(double captureTime) const {
  double total = 0;
  for (const Cut& cut : cuts_)
    if (cut.to <= captureTime + 1e-6) total += cut.to - cut.from;  // a piece begins at a cut's end
  return total;
}

void MeetingRecorder::take(Source& source, AudioSource which, const PcmBuffer& pcm, double recordedTime) {
  const int channel = static_cast<int>(which);
  if (!source.file) {
    source.start = recordedTime;
    source.frames = 0;
    auto file = writeFailed_
                    ? Result<std::unique_ptr<CafWriter>>(recorderError("not written"))
                    : CafWriter::create(
                          *ioFolder_ / (channel == 0 ? recfiles::SYSTEM_CAF : recfiles::MIC_CAF), pcm.format);
    if (file) {
      source.file = std::move(*file);
      SourceStarts::write(*ioFolder_, which, recordedTime);
    } else if (!writeFailed_) {
      writeFailed(file.error());
    }
  } else if (double first = recordedTime - double(source.frames) / pcm.format.sampleRate;
             first < *source.start - 0.0005) {
    // The capture now places the source's first frame earlier than it first said (never later).
    source.start = first;
    SourceStarts::write(*ioFolder_, which, first);
  }
  if (source.file) {
    // A failed write still counts for level and listener.
    bool written = false;
    if (!writeFailed_) {
      auto w = source.file->write(pcm);
      written = w.ok();
      if (!w) writeFailed(w.error());
    }
    source.frames += pcm.frames;
    if (progressive_)
      progressive_->feed(which, pcm, *source.start,
                         written ? ProgressiveMix::Written::Yes : ProgressiveMix::Written::No);
  } else if (progressive_) {
    progressive_->feed(which, pcm, *source.start, ProgressiveMix::Written::No);
  }
  if (!pcm::monoSamplesInto(pcm, source.mono)) return;
  const float value = pcm::level(source.mono);
  if (onAudio_) onAudio_(channel, source.mono, pcm.format.sampleRate, recordedTime);
  (channel == 0 ? systemLevel_ : micLevel_).store(value, std::memory_order_relaxed);
  if (value > 0) soundsHeard_.fetch_add(1, std::memory_order_relaxed);
}

void MeetingRecorder::writeFailed(const Error& error) {
  writeFailed_ = true;
  std::string message;
  struct statvfs fs {};
  if (ioFolder_ && ::statvfs(ioFolder_->c_str(), &fs) == 0 &&
      uint64_t(fs.f_bavail) * fs.f_frsize < DISK_FULL_BYTES) {
    message = "Recording stopped: the disk is full. What was recorded until now is kept.";
  } else {
    message = "Recording stopped: it could not be written to the disk (" + error.description +
              "). What was recorded until now is kept.";
  }
  main_.post(guard_.wrap([this, message] {
    if (onWriteFailed) onWriteFailed(message);
  }));
}

void MeetingRecorder::ended(const Error& error) {
  std::string message = "capture stopped: " + error.description;
  // Called on the capture thread; the report runs on the main thread only while this recorder exists.
  main_.post(guard_.wrap([this, message] {
    if (onStopped) onStopped(message);
  }));
}

int64_t MeetingRecorder::roundedSeconds(Clock::duration elapsed) {
  return std::llround(std::chrono::duration<double>(elapsed).count());
}

}  // namespace kt
