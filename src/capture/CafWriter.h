#pragma once
// Writes one source's PCM, unchanged, to a Core Audio Format file.
//
// Buffers are gathered in memory and written out together with the header's data size after the first
// buffer and then every HEADER_INTERVAL_SECONDS of audio: one write and one header update per interval
// instead of a write per captured buffer. A killed program leaves a file whose header matches its data and
// loses at most the audio of the last interval. It survives a process kill, not a power loss.
//
// Threads: one thread at a time (the capture thread).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/Result.h"
#include "platform/AudioCapture.h"

struct sf_private_tag;
struct SF_INFO;

namespace kt {

class CafWriter {
 public:
  static constexpr double HEADER_INTERVAL_SECONDS = 0.1;

  // Creates (or truncates) `file` for buffers of `format`.
  static Result<std::unique_ptr<CafWriter>> create(const std::filesystem::path& file,
                                                   const PcmFormat& format);
  ~CafWriter();  // writes what is gathered and completes the file
  CafWriter(const CafWriter&) = delete;
  CafWriter& operator=(const CafWriter&) = delete;

  // Appends the buffer's frames. A buffer of another format is refused. An error may also come from
  // writing out frames gathered from earlier buffers; those are then given up.
  Result<void> write(const PcmBuffer& buffer);
  int64_t frames() const { return frames_; }  // frames written to the file
  const PcmFormat& format() const { return format_; }
  // Writes out the frames gathered so far and brings the header up to date (nothing to do when nothing
  // was gathered since the last time): for a source that delivers nothing more for a while.
  Result<void> flush();

 private:
  CafWriter(sf_private_tag* file, const PcmFormat& format);
  Result<void> writeInterleaved(const void* data, size_t frames);
  void gather(const PcmBuffer& buffer);

  struct Closer {
    void operator()(sf_private_tag* f) const;
  };
  std::unique_ptr<sf_private_tag, Closer> file_;
  PcmFormat format_;
  int64_t frames_ = 0;
  bool flushed_ = false;    // the header has been brought up to date once
  int64_t flushEvery_ = 1;  // frames gathered before they are written out
  size_t frameBytes_ = 0;
  std::vector<uint8_t> pending_;  // gathered frames, interleaved as stored
};

// Size in bytes of one sample of `format`.
size_t bytesPerSample(SampleFormat format);

// Closes a file libsndfile reads, and the descriptor it was opened on, when it has one of its own.
struct SndfileCloser {
  int fd = -1;
  void operator()(sf_private_tag* f) const;
};
using SndfilePtr = std::unique_ptr<sf_private_tag, SndfileCloser>;

// The most channels and the highest rate a recorded source may declare; a header beyond them is taken
// for a damaged file.
inline constexpr int MAX_SOURCE_CHANNELS = 64;
inline constexpr int MAX_SOURCE_RATE = 384000;

// Opens a recorded source ("system.caf", "mic.caf") for reading and fills `info`. Nothing when the
// file is no regular file (a symbolic link, a FIFO, a device: never followed, never waited on),
// libsndfile cannot read it, or its header declares no channels or more than MAX_SOURCE_CHANNELS, a rate
// outside 1 to MAX_SOURCE_RATE, or a negative length: such a source is taken as absent.
SndfilePtr openSource(const std::filesystem::path& file, SF_INFO& info);

// Brings the data size in a CAF file's header up to the data actually present, for a file whose writer
// was killed before its header caught up. Only a data chunk that ends the file is touched; whole frames
// only. Answers true when the header was changed; a file that is not CAF, or no regular file (a link is
// not followed), is left alone (false).
bool repairCafDataSize(const std::filesystem::path& file);

}  // namespace kt
