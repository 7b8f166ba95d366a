#pragma once
// Writes one source's PCM, unchanged, to a Core Audio Format file.
//
// Crash safety: the header's data size is brought up to date after the first buffer and then at least
// every HEADER_INTERVAL_SECONDS of audio, so a killed program leaves a file that reads back to within
// that interval (repairCafDataSize recovers the rest from the file's length). It survives a process kill,
// not a power loss.
//
// Threads: one thread at a time (the capture thread).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/Result.h"
#include "platform/AudioCapture.h"

struct sf_private_tag;

namespace kt {

class CafWriter {
 public:
  static constexpr double HEADER_INTERVAL_SECONDS = 0.1;

  // Creates (or truncates) `file` for buffers of `format`.
  static Result<std::unique_ptr<CafWriter>> create(const std::filesystem::path& file,
                                                   const PcmFormat& format);
  ~CafWriter();  // completes the file
  CafWriter(const CafWriter&) = delete;
  CafWriter& operator=(const CafWriter&) = delete;

  // Appends the buffer's frames. A buffer of another format is refused.
  Result<void> write(const PcmBuffer& buffer);
  int64_t frames() const { return frames_; }
  const PcmFormat& format() const { return format_; }

 private:
  CafWriter(sf_private_tag* file, const PcmFormat& format);
  Result<void> writeInterleaved(const void* data, size_t frames);

  struct Closer {
    void operator()(sf_private_tag* f) const;
  };
  std::unique_ptr<sf_private_tag, Closer> file_;
  PcmFormat format_;
  int64_t frames_ = 0;
  int64_t framesAtHeader_ = -1;  // frames when the header was last brought up to date; -1: never
  int64_t headerEvery_ = 1;
  std::vector<uint8_t> scratch_;  // interleaving of deinterleaved buffers
};

// Size in bytes of one sample of `format`.
size_t bytesPerSample(SampleFormat format);

// Brings the data size in a CAF file's header up to the data actually present, for a file whose writer
// was killed before its header caught up. Only a data chunk that ends the file is touched; whole frames
// only. Answers true when the header was changed; a file that is not CAF is left alone (false).
bool repairCafDataSize(const std::filesystem::path& file);

}  // namespace kt
