#pragma once
// The mixdown of a recording folder's two sources into "meeting.m4a".
//
// Sources: "system.caf" and "mic.caf", each taking part when it can be read (openSource: a link, a
// FIFO, a damaged file are left out as if absent) and lasts more than MIN_SOURCE_SECONDS (with micOnly,
// "system.caf" is left out whenever "mic.caf" can be read). Each is placed at its start time
// minus the earlier start time and the sources are summed at unchanged volume. When neither start time
// is given, the stamps kept in the folder (SourceStarts) are used.
//
// Output: AAC-LC, mono, 32 kHz (or the sources' common rate when they share a lower AAC rate),
// 64 kb/s, fast start. A source at another rate is resampled. Multichannel sources are reduced to mono
// as the mean of their channels. The file is written beside its final name and takes it only when
// complete and on the disk (files::renameDurably): an older "meeting.m4a" stays until then, and a
// failed mix leaves it as it was. Once the file is in place the folder's record (recfolders::keepMixed)
// names the sources it holds.
//
// Memory: bounded chunks (a few blocks of 32768 mixed samples, a few thousand frames of input per
// source), independent of the recording's length.
//
// Threads: blocking; any thread but the main one. It uses two: a mix of SPLIT_SECONDS or more is
// encoded in two halves at once (each thread reading and summing its own half); a shorter one, or one
// that is resampled, is read, resampled and summed on a second thread while the calling one encodes.
#include <filesystem>
#include <optional>
#include <vector>

#include "capture/AacFileWriter.h"
#include "core/Result.h"

namespace kt {

// Which sources a mix takes: both, or the microphone alone (the system side only echoed the microphone).
enum class MixSources { Both, MicOnly };

class Mixdown {
 public:
  static constexpr double MIN_SOURCE_SECONDS = 0.2;
  // The mix's rate, or the sources' own where they share a lower one. At 64 kbit/s the encoder keeps the
  // band up to 16 kHz at 32 kHz as it does at 48 kHz, for a little over half the CPU: it encodes through
  // every meeting.
  static constexpr int OUTPUT_RATE = 32000;
  static constexpr int64_t BIT_RATE = 64000;
  // A mix at least this long is encoded by two encoders at once,
  // each taking half; the second starts this many frames early so that its output joins seamlessly.
  static constexpr double SPLIT_SECONDS = 60;
  static constexpr int64_t SPLIT_LEAD_FRAMES = 8;

  // The length of the mix in seconds. The caller holds the folder's lock (FolderLock): the mixdown
  // writes under names of its own ("meeting.m4a.part-XXXXXX") and removes what earlier ones left.
  static Result<double> run(const std::filesystem::path& folder, std::optional<double> sysStart,
                            std::optional<double> micStart, bool micOnly);

  // Where a source starting at `start` begins in the mix, in frames at `rate`: its start minus the
  // earliest of the given starts (0 without both), never negative.
  static int64_t offsetFrames(std::optional<double> start, std::optional<double> sysStart,
                              std::optional<double> micStart, int rate);

  // The output settings for sources at these rates.
  static AacSettings outputFor(const std::vector<int>& sourceRates);
};

}  // namespace kt
