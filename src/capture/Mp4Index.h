#pragma once
// The parts of an MPEG-4 audio file (.m4a) around its data, for one AAC track: the file type box, the index
// (moov, with its sample tables) and the data box's header. Bytes only: the encoder and the files are
// AacFileWriter's.
//
// Layout written by AacFileWriter: ftyp, moov, mdat (the index at the front). Packets are grouped
// PACKETS_PER_CHUNK to a chunk. Offsets are 32-bit (stco) unless the file could pass 4 GiB, then 64-bit
// (co64, and mdat with a 64-bit size). Time scale: the sample rate; the encoder's priming samples are cut
// by an edit list so that the track lasts exactly `samples`.
//
// Threads: none of its own; pure functions.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kt::mp4 {

constexpr uint32_t PACKETS_PER_CHUNK = 64;

struct AudioTrack {
  uint32_t sampleRate = 0;  // at most 65535 (the sample entry holds 16 bits)
  uint16_t channels = 1;
  uint32_t frameSize = 1024;                     // samples per packet
  uint32_t priming = 0;                          // the encoder's start-up delay, in samples
  uint64_t samples = 0;                          // the track's length after the edit list
  int64_t bitRate = 0;                           // the encoder's nominal bit rate
  std::string decoderConfig;                     // the AudioSpecificConfig
  const std::vector<uint16_t>* sizes = nullptr;  // one per packet, in order
  uint64_t dataBytes = 0;                        // the sum of `sizes`
  uint32_t maxPacket = 0;                        // the largest of `sizes`
};

struct Index {
  std::string head;         // ftyp and moov up to its two closing tables (writeTables)
  bool wide = false;        // 64-bit offsets
  uint64_t dataOffset = 0;  // where the first packet lands in the file
};

// Durations are stored in 32 bits at the sample rate: false when the track is too long for one file.
bool fits(const AudioTrack& track);
Index buildIndex(const AudioTrack& track);
// The sample size table (stsz) and the chunk offsets (stco or co64) that close the index.
bool writeTables(std::FILE* out, const AudioTrack& track, const Index& index);
// The data box's header; the packets follow it, in order.
std::string dataHeader(const AudioTrack& track, const Index& index);

}  // namespace kt::mp4
