#pragma once
// Records a meeting: the call audio (channel 0) and the microphone (channel 1) from an AudioCapture into
// "system.caf" and "mic.caf" of a new recording folder, with a level per buffer for the banner and the
// mono samples of every buffer for a listener; stopping mixes both into "meeting.m4a" and writes the
// loudness series ("levels.json").
//
// One recorder serves every recording of the process, one after another.
//
// Threads:
// - start(), stop(), the setters and the destructor: main thread. Their completions run on `main`.
//   start() and the capture half of stop() (stopping the capture, closing the files) run one after
//   another on the recorder's capture worker; the mixdown and the loudness series of a stop on its
//   mixing worker, and prepareForFilingAsync() on a filing worker of its own. So a start right after a stop
//   waits only for the capture to stop, never for the previous recording's mixdown, and a stop never waits
//   behind the mixdowns that filing asked for. The workers are never main and are joined by the
//   destructor (a mixdown under way is finished, one not yet begun is dropped).
// - setOnAudio() takes the capture side's lock: once it returns, the previous callback is neither running
//   nor called again.
// - captured()/ended() (the AudioCapture::Listener side) run on the capture thread `q`. Writing a buffer,
//   its level and onAudio run there; closing the files runs under the same lock, so after any buffer being
//   written. Buffers that arrive once the files are closed (or before any start) are dropped: a late
//   buffer never reopens, and so truncates, a source file.
// - isRecording(), folder(), startedAt(), systemLevel(), micLevel(), micMissing(): any thread (atomics or a
//   mutex).
//
// While recording, a ProgressiveMix encodes the mix and gathers the loudness series on a thread of its
// own, so that a stop has only the last seconds left to do; where its result cannot stand for the
// mixdown of the files, the stop mixes them as before.
//
// Pause: pause() and resume() cut both sources at the same capture time. The buffers' frames from the
// pause to the resume are dropped before they reach the files, the mix made while recording, the levels
// and onAudio; everything else simply continues, so the files hold recorded time only and the two
// sources stay aligned. A source's start stamp (starts.json) is in recorded time (capture time less the
// pauses before it), so the mixdown of the files lines them up as before. While paused the levels read 0.
//
// The recording folder is locked (FolderLock) from its creation until stop() has mixed it, so that other
// processes leave a recording in progress alone; every other mixdown of a folder takes its lock too.
// A stop keeps its choice of sources in the folder (recfolders::keepMicOnly) before it mixes, and
// writes levels.json before a mixdown of the files puts "meeting.m4a" in place: a stop cut short leaves
// the filing what it needs to make the rest the same way.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/CafWriter.h"
#include "capture/Mixdown.h"
#include "core/RecordingFolders.h"
#include "core/Result.h"
#include "core/WeakGuard.h"
#include "platform/AudioCapture.h"
#include "platform/Scheduler.h"

namespace kt {

class SerialQueue;
class ProgressiveMix;

struct StopResult {
  std::filesystem::path folder;
  int64_t seconds = 0;  // the recording's length, whole seconds, halves away from zero
};

class MeetingRecorder final : public AudioCapture::Listener {
 public:
  using AudioCallback = std::function<void(int channel, const std::vector<float>& samples, double sampleRate,
                                           double captureTime)>;
  using StoppedCallback = std::function<void(const std::string& message)>;
  // Free space below which a failed write is put down to a full disk.
  static constexpr uint64_t DISK_FULL_BYTES = 4 << 20;

  MeetingRecorder(Scheduler& main, AudioCapture& capture, std::filesystem::path recordingsDir);
  ~MeetingRecorder() override;
  MeetingRecorder(const MeetingRecorder&) = delete;
  MeetingRecorder& operator=(const MeetingRecorder&) = delete;

  // Called on the capture thread with the mono samples of every buffer; set before start(), cleared at
  // stop (or whenever). It holds up both sources while it runs, so it must return quickly.
  void setOnAudio(AudioCallback onAudio);
  bool hasOnAudio() const;
  // Set once start() has succeeded; called on main with "capture stopped: " + the reason when the capture
  // ends by itself. The recording keeps running (isRecording() stays true) until stop().
  StoppedCallback onStopped;
  // Set once start() has succeeded; called on main, once per recording, when a source file cannot be
  // created or written (the disk is full), with the text for the user. From that moment nothing more is
  // written to either file: what they hold stays as written, and the recording waits for stop().
  StoppedCallback onWriteFailed;

  // Creates a new recording folder and starts the capture. The caller makes sure no recording runs.
  // Failures: the folder's creation error, "Could not lock the new recording folder.", or the capture's
  // (no sound server, nothing to record from, a stream that cannot be connected); after the folder exists
  // a failure leaves it (empty) and folder() pointing at it.
  void start(Callback<void> done);
  // Stops the capture, closes the files, mixes "meeting.m4a" and, unless MicOnly, writes "levels.json".
  // Fails with "Not recording." when no recording runs or a stop is under way, and with the mixdown's
  // error (the recording stays on disk). isRecording() turns false once the capture has stopped, before
  // the mixdown; the folder stays locked until the mixdown is done.
  void stop(MixSources sources, Callback<StopResult> done);

  // Main thread. pause() is refused (false) when no recording runs, it is paused already, or a stop is
  // under way; resume() when it is not paused. `at` is the capture time (seconds on CLOCK_MONOTONIC, as
  // the buffers' stamps) of the cut; now when not given.
  bool pause(std::optional<double> at = std::nullopt);
  bool resume(std::optional<double> at = std::nullopt);
  bool isPaused() const { return paused_.load(); }
  // The recording's length so far on the main scheduler's clock, the pauses left out; zero when none runs.
  Duration recorded() const;
  // Counts the buffers (pieces of buffers, around a pause) whose level was above 0: a watcher that sees
  // it unchanged for a while knows both sources were silent. Any thread.
  uint64_t soundsHeard() const { return soundsHeard_.load(std::memory_order_relaxed); }

  bool isRecording() const { return recording_.load(); }
  std::optional<std::filesystem::path> folder() const;
  std::optional<std::chrono::system_clock::time_point> startedAt() const;
  float systemLevel() const { return systemLevel_.load(std::memory_order_relaxed); }
  float micLevel() const { return micLevel_.load(std::memory_order_relaxed); }
  bool micMissing() const { return micMissing_.load(std::memory_order_relaxed); }

  // Mixes a folder's sources into "meeting.m4a" (see Mixdown) under the folder's lock; the mix's length
  // in seconds. Fails with "This recording is still in progress." while another holds the lock (a
  // recorder, another mixdown), and refuses, leaving the mix in place, when a source the choice takes is
  // gone although the last mix held it (or, without a record of that mix, the recording was filed): the
  // clean-up after filing removed it. Blocking: off the main thread.
  static Result<double> mix(const std::filesystem::path& folder, std::optional<double> sysStart,
                            std::optional<double> micStart, MixSources sources);
  // Readies a stopped (or left behind) recording for filing, under the folder's lock: writes the
  // levels.json it owes (recfolders::levelsOwed), then mixes "meeting.m4a" when it is missing or not
  // whole, with the sources the stop chose (both when no stop ran). Blocking: off the main thread.
  static Result<void> prepareForFiling(const std::filesystem::path& folder);
  // The same on the recorder's filing worker; `done` runs on `resume`, which must outlive the recorder.
  void prepareForFilingAsync(const std::filesystem::path& folder, Scheduler& resume, Callback<void> done);
  // Writes levels.json from both sources, aligned on the given start times or else on those kept in the
  // folder; nothing when there is no series. Blocking: reads both files.
  static void writeLevels(const std::filesystem::path& folder, std::optional<double> sysStart,
                          std::optional<double> micStart);
  // Recording folders not yet filed, oldest first.
  static std::vector<std::filesystem::path> pending(const std::filesystem::path& recordingsDir);

  // Seconds between two instants, rounded half away from zero.
  static int64_t roundedSeconds(Clock::duration elapsed);

  // AudioCapture::Listener (capture thread).
  void captured(const CaptureBuffer& buffer) override;
  void ended(const Error& error) override;

 private:
  struct Source {
    std::unique_ptr<CafWriter> file;
    std::optional<double> start;  // time of the file's first frame
    uint64_t frames = 0;          // frames handed to the file
    std::vector<float> mono;      // reused for every buffer
  };
  // Capture time left out of the recording: [from, to), `to` infinite while paused.
  struct Cut {
    double from = 0;
    double to = 0;
  };

  // One piece of a buffer that is kept; `recordedTime` is its first frame's capture time less the pauses
  // before it (the time line of the files, the mix and the listener).
  void take(Source& source, AudioSource which, const PcmBuffer& pcm, double recordedTime);
  // The first failure to create or write a source file: writes end, the main thread is told.
  void writeFailed(const Error& error);
  // Capture time of the cuts that ended at or before `captureTime`.
  double cutBefore(double captureTime) const;

  Scheduler& main_;
  AudioCapture& capture_;
  std::filesystem::path recordingsDir_;
  WeakGuard<MeetingRecorder> guard_{*this};  // reset first by the destructor (main thread)

  // Capture side, guarded by ioMutex_ (taken for each buffer on the capture thread).
  mutable std::mutex ioMutex_;
  std::optional<std::filesystem::path> ioFolder_;
  bool accepting_ = false;    // files may be opened and written
  bool writeFailed_ = false;  // a source file failed to be created or written: no more writes
  Source sources_[2];
  AudioCallback onAudio_;
  std::vector<Cut> cuts_;                        // this recording's pauses, in order
  std::vector<const void*> pieceBlocks_;         // the block pointers of a kept piece
  std::unique_ptr<ProgressiveMix> progressive_;  // the mix made while recording; handed to stop()

  // Read from any thread, guarded by stateMutex_.
  mutable std::mutex stateMutex_;
  std::optional<std::filesystem::path> folder_;
  std::optional<std::chrono::system_clock::time_point> startedAt_;
  std::optional<Clock::time_point> startedClock_;  // main scheduler's clock, for the length
  std::optional<Clock::time_point> pausedSince_;   // main scheduler's clock
  Duration pausedFor_{};                           // the pauses that ended
  bool stopping_ = false;

  FolderLock lock_;  // held on the folder from its creation until the stop hands it to the mixdown (worker_)

  std::atomic<bool> recording_{false};
  std::atomic<bool> paused_{false};
  std::atomic<uint64_t> soundsHeard_{0};
  std::atomic<float> systemLevel_{0};
  std::atomic<float> micLevel_{0};
  std::atomic<bool> micMissing_{false};

  std::unique_ptr<SerialQueue> filingMixer_;  // prepareForFilingAsync
  std::unique_ptr<SerialQueue> mixer_;        // the stops' mixdowns and loudness series
  std::unique_ptr<SerialQueue> worker_;  // start and the capture half of stop; last, so it is joined first
};

}  // namespace kt
