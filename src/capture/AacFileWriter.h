#pragma once
// AAC-LC in an MPEG-4 audio file (.m4a), the index at the front ("fast start") so that a player or an
// upload reader can start before the end. FFmpeg's native "aac" encoder and "ipod" muxer.
//
// Threads: one thread at a time.
#include <cstdint>
#include <filesystem>
#include <memory>

#include "app/Result.h"

namespace kt {

struct AacSettings {
  int sampleRate = 48000;
  int channels = 1;
  int64_t bitRate = 64000;  // bits per second
};

class AacFileWriter {
 public:
  // Fails with "Could not prepare the audio file." when the encoder or the file cannot be set up.
  static Result<std::unique_ptr<AacFileWriter>> create(const std::filesystem::path& file, const AacSettings& s);
  ~AacFileWriter();  // an unfinished file is closed as it stands (the caller removes it)
  AacFileWriter(const AacFileWriter&) = delete;
  AacFileWriter& operator=(const AacFileWriter&) = delete;

  // Samples per call: write() takes exactly this many frames per call, except the last call.
  int frameSize() const;
  // Encodes `frames` frames of planar float: planes[c][0 .. frames). Errors read "Could not save the
  // audio: ..." with the encoder's or muxer's own text.
  Result<void> write(const float* const* planes, int frames);
  // Drains the encoder and completes the file.
  Result<void> finish();

  struct Impl;

 private:
  explicit AacFileWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kt
