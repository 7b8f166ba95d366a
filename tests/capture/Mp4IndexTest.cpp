#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "capture/Mp4Index.h"

namespace kt {
namespace {

uint64_t readBig(const std::string& s, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | uint8_t(s.at(at + size_t(i)));
  return v;
}

// The boxes of a file (or of a box's content), by path ("moov/trak/..."): offset of the content and its
// size. Containers are walked into; every size must fit its parent exactly.
struct Boxes {
  std::map<std::string, std::pair<size_t, size_t>> at;

  void walk(const std::string& bytes, size_t begin, size_t end, const std::string& prefix) {
    static const std::set<std::string> containers{"moov", "trak", "edts", "mdia", "minf", "dinf", "stbl"};
    size_t pos = begin;
    while (pos < end) {
      ASSERT_LE(pos + 8, end) << prefix;
      uint64_t size = readBig(bytes, pos, 4);
      const std::string type = bytes.substr(pos + 4, 4);
      size_t header = 8;
      if (size == 1) {
        size = readBig(bytes, pos + 8, 8);
        header = 16;
      }
      ASSERT_GE(size, header) << prefix << type;
      // mdat's content is not in `bytes` (the test writes no packets): it must be the last box.
      const size_t stop = type == "mdat" ? end : pos + size_t(size);
      ASSERT_LE(stop, end) << prefix << type << " overruns its parent";
      at[prefix + type] = {pos + header, size_t(size) - header};
      if (containers.count(type)) walk(bytes, pos + header, stop, prefix + type + "/");
      pos = stop;
    }
    ASSERT_EQ(pos, end) << prefix;
  }
};

std::string writeAll(const mp4::AudioTrack& t, const mp4::Index& index) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* f = open_memstream(&buf, &len);
  EXPECT_TRUE(std::fwrite(index.head.data(), 1, index.head.size(), f) == index.head.size());
  EXPECT_TRUE(mp4::writeTables(f, t, index));
  const std::string mdat = mp4::dataHeader(t, index);
  EXPECT_TRUE(std::fwrite(mdat.data(), 1, mdat.size(), f) == mdat.size());
  std::fclose(f);
  std::string out(buf, len);
  std::free(buf);
  return out;
}

// The index agrees with the packets around the chunk boundaries: one stsc run or two, one offset per
// chunk, each pointing at its chunk's first packet, and the data starting where the index says.
TEST(Mp4Index, TablesMatchThePackets) {
  struct Case {
    size_t packets;
    uint32_t stscEntries;
  } cases[] = {{1, 1}, {63, 1}, {64, 1}, {65, 2}, {128, 1}, {130, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.packets);
    std::vector<uint16_t> sizes;
    uint64_t bytes = 0;
    for (size_t i = 0; i < c.packets; ++i) {
      sizes.push_back(uint16_t(100 + i % 50));
      bytes += sizes.back();
    }
    mp4::AudioTrack t{.sampleRate = 48000,
                      .channels = 1,
                      .frameSize = 1024,
                      .priming = 1024,
                      .samples = uint64_t(c.packets) * 1024 - 500,
                      .bitRate = 64000,
                      .decoderConfig = std::string("\x11\x90", 2),
                      .sizes = &sizes,
                      .dataBytes = bytes,
                      .maxPacket = 149};
    ASSERT_TRUE(mp4::fits(t));
    const mp4::Index index = mp4::buildIndex(t);
    EXPECT_FALSE(index.wide);
    const std::string file = writeAll(t, index);
    EXPECT_EQ(file.size(), index.dataOffset) << "the data starts right after the index";

    Boxes b;
    b.walk(file, 0, file.size(), "");
    if (HasFatalFailure()) return;
    const std::string stbl = "moov/trak/mdia/minf/stbl/";
    for (const char* name : {"ftyp", "moov", "mdat", "moov/trak/edts/elst", "moov/trak/mdia/mdhd"})
      EXPECT_TRUE(b.at.count(name)) << name;

    auto [stsz, stszLen] = b.at.at(stbl + "stsz");
    ASSERT_EQ(readBig(file, stsz + 8, 4), c.packets);
    for (size_t i = 0; i < c.packets; ++i) ASSERT_EQ(readBig(file, stsz + 12 + 4 * i, 4), sizes[i]);

    auto [stsc, stscLen] = b.at.at(stbl + "stsc");
    EXPECT_EQ(readBig(file, stsc + 4, 4), c.stscEntries);
    auto [stco, stcoLen] = b.at.at(stbl + "stco");
    const size_t chunks = (c.packets + 63) / 64;
    ASSERT_EQ(readBig(file, stco + 4, 4), chunks);
    uint64_t offset = index.dataOffset;
    for (size_t chunk = 0; chunk < chunks; ++chunk) {
      EXPECT_EQ(readBig(file, stco + 8 + 4 * chunk, 4), offset) << "chunk " << chunk;
      for (size_t i = chunk * 64; i < std::min(c.packets, chunk * 64 + 64); ++i) offset += sizes[i];
    }
    // Each chunk's packet count from stsc adds up to every packet.
    uint64_t counted = 0;
    const uint32_t entries = uint32_t(readBig(file, stsc + 4, 4));
    for (uint32_t e = 0; e < entries; ++e) {
      const uint64_t first = readBig(file, stsc + 8 + 12 * e, 4);
      const uint64_t per = readBig(file, stsc + 12 + 12 * e, 4);
      const uint64_t next = e + 1 < entries ? readBig(file, stsc + 8 + 12 * (e + 1), 4) : chunks + 1;
      counted += (next - first) * per;
    }
    EXPECT_EQ(counted, c.packets);

    auto [elst, elstLen] = b.at.at("moov/trak/edts/elst");
    EXPECT_EQ(readBig(file, elst + 8, 4), t.samples) << "the edit list keeps the track's length";
    EXPECT_EQ(readBig(file, elst + 12, 4), t.priming) << "and skips the encoder's priming";
    auto [mdat, mdatLen] = b.at.at("mdat");
    EXPECT_EQ(mdatLen, bytes) << "mdat's size covers the packets that follow it";
  }
}

// Data that could pass 4 GiB gets 64-bit chunk offsets and a 64-bit mdat size; a track longer than 32-bit
// durations allow does not fit one file.
TEST(Mp4Index, LargeAndOverlongTracks) {
  std::vector<uint16_t> sizes(70, 700);
  mp4::AudioTrack t{.sampleRate = 48000,
                    .frameSize = 1024,
                    .samples = 70 * 1024,
                    .bitRate = 64000,
                    .decoderConfig = std::string("\x11\x90", 2),
                    .sizes = &sizes,
                    .dataBytes = 5'000'000'000ull,
                    .maxPacket = 700};
  const mp4::Index index = mp4::buildIndex(t);
  ASSERT_TRUE(index.wide);
  const std::string file = writeAll(t, index);
  Boxes b;
  b.walk(file, 0, file.size(), "");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(b.at.count("moov/trak/mdia/minf/stbl/co64"));
  auto [co64, len] = b.at.at("moov/trak/mdia/minf/stbl/co64");
  EXPECT_EQ(readBig(file, co64 + 4, 4), 2u);
  EXPECT_EQ(readBig(file, co64 + 8, 8), index.dataOffset);
  EXPECT_EQ(readBig(file, co64 + 16, 8), index.dataOffset + 64 * 700);
  EXPECT_EQ(b.at.at("mdat").second, t.dataBytes);

  std::vector<uint16_t> many(4'200'000, 10);  // 4.2 M packets of 1024 samples: past 2^32 samples
  t.sizes = &many;
  t.samples = uint64_t(many.size()) * 1024;
  EXPECT_FALSE(mp4::fits(t));
}

}  // namespace
}  // namespace kt
