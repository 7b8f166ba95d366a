#pragma once
// The mix and the loudness series made while the meeting is recorded, so that a stop only has the last
// seconds left to encode.
//
// Fed the buffers exactly as they go into "system.caf" and "mic.caf", it builds what Mixdown and
// OwnerLevels would build from those files: each source reduced to mono, placed at its start stamp minus
// the earlier one (frames = llround(seconds × rate)), summed at unchanged volume and encoded to the same
// AAC settings in the same 1024-frame steps; the half-second series from the same samples in the same
// order. finish() then puts "meeting.m4a" in place, or says that the offline mixdown has to make it:
// - a start stamp that changed after audio of its source was encoded (the encoder holds back
//   HOLD_SECONDS behind the most advanced source, so the capture's early estimates settle first);
// - a source of MIN_SOURCE_SECONDS or less (the mixdown leaves it out);
// - a source that falls more than MAX_LAG_SECONDS behind the other, or a worker that falls as far
//   behind the capture (memory would grow);
// - a buffer that was not 32-bit float at 48 kHz, a change of format, a failed write of a source file or
//   of the encoder.
// A second stream can hold the microphone alone (MicOnlyStream::Keep), for a stop that decides on it. The
// recorder does without it: it costs the encoder's work a second time through every meeting (about 1 % of a
// core while people talk), for the rare stop that judges the call audio an echo of the microphone; that
// stop has the offline mixdown make the microphone's mix instead (about 15 s an hour of audio).
//
// Crash safety: the encoded packets go to "meeting.m4a.part.data" (and "meeting.mic.part.data") and the
// file is assembled under a .part name, renamed to "meeting.m4a" only by a finished stop. A killed
// process leaves no "meeting.m4a"; the leftovers are removed by the next mixdown of the folder.
//
// Threads: feed() on the capture thread (a copy under a short lock, nothing else); the mixing, the
// series and the encoder on the object's own worker thread. create() runs on the recorder's worker (the
// start); finish() on the mixing worker, in the stop's task, which holds the last reference, so that the
// destructor runs there too (or on the recorder's worker when the start that made it fails). One thread
// at a time calls create(), finish() and the destructor. The destructor abandons an unfinished mix and
// removes its files.
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "core/Result.h"
#include "platform/AudioCapture.h"

namespace kt {

class ProgressiveMix {
 public:
  static constexpr int RATE = 48000;
  static constexpr double HOLD_SECONDS = 8;
  static constexpr double MAX_LAG_SECONDS = 60;

  enum class MicOnlyStream { Keep, None };
  enum class Written { Yes, No };

  struct Options {
    MicOnlyStream micOnly = MicOnlyStream::None;
  };

  struct Finished {
    bool mixed = false;        // "meeting.m4a" is in place
    double seconds = 0;        // its length
    bool levelsKnown = false;  // `levels` stands for OwnerLevels::compute of the files
    std::optional<nlohmann::json> levels;
  };

  // Nothing when the encoder cannot be set up.
  static std::unique_ptr<ProgressiveMix> create(const std::filesystem::path& folder, Options options);
  static std::unique_ptr<ProgressiveMix> create(const std::filesystem::path& folder);
  ~ProgressiveMix();
  ProgressiveMix(const ProgressiveMix&) = delete;
  ProgressiveMix& operator=(const ProgressiveMix&) = delete;

  // One buffer as handed to the source's file (`written`: whether the file took it); `start` is the
  // source's start stamp as it stands now.
  void feed(AudioSource source, const PcmBuffer& pcm, double start, Written written);

  // Waits until the worker has taken in and encoded what was fed before the call (as far as the hold
  // allows). For tests and benchmarks that need the rounds of a real recording without its waits.
  void waitIdle();

  // After the last feed: the final stamps and the stop's choice. Encodes what is held back, writes the
  // index and renames the file into place when the result stands for the offline mix.
  Finished finish(std::optional<double> sysStart, std::optional<double> micStart, bool micOnly);

  // Removes what a killed progressive mix or mixdown left in `folder` (the files named after
  // "meeting.m4a.part", "meeting.mic.part" and "meeting.m4a.tail"). Only for the holder of the folder's
  // lock: another mixdown's files are leftovers only then.
  static void removeLeftovers(const std::filesystem::path& folder);
  // A new, empty file "<stem>-XXXXXX" in `folder` (a name of its own, for a mixdown's output).
  static Result<std::filesystem::path> partName(const std::filesystem::path& folder, const std::string& stem);

  struct Worker;

 private:
  ProgressiveMix() = default;

  struct Incoming {
    std::vector<float> samples;  // interleaved, as delivered
    uint32_t channels = 0;
    std::optional<double> start;
    bool spoiled = false;  // a buffer the files and this mix would not agree on
  };
  struct Stop {
    std::optional<double> sysStart, micStart;
    bool micOnly = false;
  };

  std::mutex mutex_;
  std::condition_variable wake_;
  Incoming incoming_[2];
  std::optional<Stop> stop_;
  bool quit_ = false;
  std::condition_variable idle_;
  uint64_t asked_ = 0, served_ = 0;
  std::unique_ptr<Worker> worker_;
  std::thread thread_;
};

}  // namespace kt
