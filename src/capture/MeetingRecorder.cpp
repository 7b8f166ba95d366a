#include "capture/MeetingRecorder.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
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
      stopping_ = false;
    }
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
      if (startedClock_) seconds = roundedSeconds(main_.now() - *startedClock_);
    }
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
    std::shared_ptr<ProgressiveMix> made(std::move(progressive));
    mixer_->post([this, folder, seconds, sysStart, micStart, sources, folderLock, finish, made]() mutable {
      const bool micOnly = sources == MixSources::MicOnly;
      recfolders::keepMicOnly(folder, micOnly);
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

static Error inProgress() {
  return recorderError("This recording is still in progress.");
}

Result<double> MeetingRecorder::mix(const fs::path& folder, std::optional<double> sysStart,
                                    std::optional<double> micStart, MixSources sources) {
  FolderLock lock(folder);
  if (!lock.valid()) return inProgress();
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
  if (!source.file) {
    source.start = buffer.time;
    source.frames = 0;
    auto file =
        CafWriter::create(*ioFolder_ / (channel == 0 ? recfiles::SYSTEM_CAF : recfiles::MIC_CAF), pcm.format);
    if (file) {
      source.file = std::move(*file);
      SourceStarts::write(*ioFolder_, buffer.source, buffer.time);
    }
  } else if (double first = buffer.time - double(source.frames) / pcm.format.sampleRate;
             first < *source.start - 0.0005) {
    // The capture now places the source's first frame earlier than it first said (never later).
    source.start = first;
    SourceStarts::write(*ioFolder_, buffer.source, first);
  }
  if (source.file) {
    const bool written = source.file->write(pcm).ok();  // a failed write still counts for level and listener
    source.frames += pcm.frames;
    if (progressive_)
      progressive_->feed(buffer.source, pcm, *source.start,
                         written ? ProgressiveMix::Written::Yes : ProgressiveMix::Written::No);
  } else if (progressive_) {
    progressive_->feed(buffer.source, pcm, *source.start, ProgressiveMix::Written::No);
  }
  if (!pcm::monoSamplesInto(pcm, source.mono)) return;
  const float value = pcm::level(source.mono);
  if (onAudio_) onAudio_(channel, source.mono, pcm.format.sampleRate);
  (channel == 0 ? systemLevel_ : micLevel_).store(value, std::memory_order_relaxed);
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
