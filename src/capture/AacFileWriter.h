#pragma once
// AAC-LC in an MPEG-4 audio file (.m4a), the index at the front ("fast start") so that a player or an
// upload reader can start before the end. FFmpeg's native "aac" encoder; the container is written here.
//
// Why not FFmpeg's own muxer: it keeps about 50 bytes of index per 1024-sample packet in memory until the
// end (40 MB for four hours of 48 kHz audio). Here the encoded packets go to a side file
// ("<file>.data") as they come and only their sizes stay in memory (4 bytes per packet, 0.7 MB per hour
// at 48 kHz); finish() writes ftyp, the index (moov) and the data (mdat) into `file`, then removes the
// side file. The encoder's start-up delay and the padding of the last packet are cut by an edit list,
// so the file lasts exactly as long as the samples written.
//
// Threads: one thread at a time.
#include <cstdint>
#include <filesystem>
#include <memory>

#include "core/Result.h"

namespace kt {

struct AacSettings {
  int sampleRate = 48000;
  int channels = 1;
  int64_t bitRate = 64000;  // bits per second
};

class AacFileWriter {
 public:
  // Fails with "Could not prepare the audio file." when the encoder or the file cannot be set up.
  static Result<std::unique_ptr<AacFileWriter>> create(const std::filesystem::path& file,
                                                       const AacSettings& s);
  ~AacFileWriter();  // an unfinished writer removes its side file; `file` is the caller's to remove
  AacFileWriter(const AacFileWriter&) = delete;
  AacFileWriter& operator=(const AacFileWriter&) = delete;

  // Samples per call: write() takes exactly this many frames per call, except the last call.
  int frameSize() const;
  // Encodes `frames` frames of planar float: planes[c][0 .. frames). Errors read "Could not save the
  // audio: ..." with the encoder's or muxer's own text.
  Result<void> write(const float* const* planes, int frames);
  // Drains the encoder and writes the file.
  Result<void> finish();

  // Two encoders sharing one file, each encoding a part of the samples: packets are numbered from 0 per
  // writer; only those in [first, end) are kept (the others are encoded, for the encoder's history,
  // and dropped). Call before the first write.
  void keepPackets(int64_t first, int64_t end);
  // Drains both encoders and writes one file: this writer's kept packets, then `tail`'s, lasting
  // `samples` samples. `tail` is spent.
  Result<void> finishWith(AacFileWriter& tail, int64_t samples);
  // The encoder's start-up delay in samples: packet i covers the samples from (i - 1) frames on, each
  // encoder counting from its first sample.
  int delay() const;
  // Samples written so far (per channel).
  int64_t samples() const;

  struct Impl;

 private:
  explicit AacFileWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kt
