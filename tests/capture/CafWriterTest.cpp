/*
 * Checks that CafWriter stores samples bit for bit, keeps its file readable while still writing,
 * and that repairCafDataSize() mends a size the header has wrong. Files are read back through
 * libsndfile, so the checks do not lean on the writer's own idea of the format. Raw bytes are
 * compared where exactness matters, and durations where only the data size does.
 */
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "AudioFiles.h"
#include "capture/CafWriter.h"
#include "support/TempDir.h"

namespace kt {
namespace {

namespace fs = std::filesystem;

// Raw little-endian bytes of the first frames of a file as libsndfile reads them back.
std::vector<uint8_t> rawBack(const fs::path& file, size_t bytes) {
  SF_INFO info{};
  SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
  EXPECT_NE(f, nullptr);
  std::vector<uint8_t> out(bytes);
  if (!f) return out;
  // Reads without conversion to float, which could hide a changed bit. The result shrinks to what
  // was read, so a short file compares unequal.
  sf_count_t got = sf_read_raw(f, out.data(), sf_count_t(bytes));
  sf_close(f);
  out.resize(size_t(std::max<sf_count_t>(got, 0)));
  return out;
}

TEST(CafWriter, StoresTheDeliveredSamplesUnchanged) {
  test::TempDir tmp;
  const struct {
    SampleFormat format;
    bool interleaved;
    uint32_t channels;
    int sfSubtype;
  } cases[] = {
      {SampleFormat::Float32, true, 2, SF_FORMAT_FLOAT}, {SampleFormat::Float32, false, 2, SF_FORMAT_FLOAT},
      {SampleFormat::Int16, true, 1, SF_FORMAT_PCM_16},  {SampleFormat::Int16, false, 3, SF_FORMAT_PCM_16},
      {SampleFormat::Int32, true, 2, SF_FORMAT_PCM_32},  {SampleFormat::Int24, true, 2, SF_FORMAT_PCM_24}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.format) * 10 + int(c.interleaved));
    const size_t width = bytesPerSample(c.format), frames = 700;
    // Interleaved reference bytes: a pattern that differs per byte, frame and channel.
    std::vector<uint8_t> interleaved(frames * c.channels * width);
    // The pattern repeats only every 251 bytes, a prime, so it does not line up with samples or
    // frames, and a swapped channel or a shifted byte shows.
    for (size_t i = 0; i < interleaved.size(); ++i) interleaved[i] = uint8_t((i * 37 + 11) % 251);
    if (c.format == SampleFormat::Float32)  // keep the floats finite and ordinary
      for (size_t i = 0; i < frames * c.channels; ++i)
        reinterpret_cast<float*>(interleaved.data())[i] = std::sin(float(i)) * 0.9f;
    std::vector<uint8_t> planar(interleaved.size());
    // Moves each sample from f * channels + ch to ch * frames + f: with 3 channels and 700 frames,
    // channel 1 of frame 2 goes from sample 7 to sample 702.
    for (size_t f = 0; f < frames; ++f)
      for (size_t ch = 0; ch < c.channels; ++ch)
        std::memcpy(&planar[(ch * frames + f) * width], &interleaved[(f * c.channels + ch) * width], width);
    std::vector<const void*> blocks;
    if (c.interleaved)
      blocks.push_back(interleaved.data());
    else
      for (size_t ch = 0; ch < c.channels; ++ch) blocks.push_back(&planar[ch * frames * width]);
    PcmFormat format{44100, c.channels, c.format, c.interleaved};
    fs::path file = tmp / "x.caf";
    {
      auto w = CafWriter::create(file, format);
      ASSERT_TRUE(w.ok()) << w.error().description;
      // Two writes of part of the buffer each, to cross a write boundary.
      for (size_t half : {size_t(0), frames / 2}) {
        std::vector<const void*> part;
        for (size_t b = 0; b < blocks.size(); ++b)
          part.push_back(static_cast<const uint8_t*>(blocks[b]) +
                         half * width * (c.interleaved ? c.channels : 1));
        ASSERT_TRUE((*w)->write(PcmBuffer{format, part, frames / 2}).ok());
      }
      // A buffer of another format is refused.
      PcmFormat other = format;
      other.sampleRate = 48000;
      // The refusal must also leave the file alone: the frame count below is still 700. The writer
      // is closed at the end of this block, before the file is read.
      EXPECT_FALSE((*w)->write(PcmBuffer{other, blocks, frames}).ok());
    }
    SF_INFO info{};
    SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    sf_close(f);
    EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_CAF);
    EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, c.sfSubtype);
    EXPECT_EQ(info.samplerate, 44100);
    EXPECT_EQ(info.channels, int(c.channels));
    EXPECT_EQ(info.frames, sf_count_t(frames));
    // Planar input is compared with the interleaved bytes as well, since the file holds
    // interleaved frames either way.
    EXPECT_EQ(rawBack(file, interleaved.size()), interleaved);
  }
}

TEST(CafWriter, KeepsTheDataSizeCurrentWhileOpen) {
  test::TempDir tmp;
  fs::path file = tmp / "live.caf";
  PcmFormat format{48000, 2, SampleFormat::Float32, true};
  auto w = CafWriter::create(file, format);
  ASSERT_TRUE(w.ok());
  std::vector<float> samples(480 * 2, 0.5f);
  const void* block = samples.data();
  // 150 writes of 480 frames make 72000 frames, 1.5 s at 48 kHz.
  for (int i = 0; i < 150; ++i) ASSERT_TRUE((*w)->write(PcmBuffer{format, {&block, 1}, 480}).ok());  // 1.5 s
  // Read by another reader while the writer is still open (as after a kill): within one header interval.
  auto back = test::readSound(file);
  ASSERT_TRUE(back);
  // The size in the header may lag behind the audio by one interval at most, and must not claim
  // more than was written.
  EXPECT_GE(back->seconds(), 1.5 - CafWriter::HEADER_INTERVAL_SECONDS);
  EXPECT_LE(back->seconds(), 1.5);
}

TEST(CafWriter, RepairsADataSizeLeftBehindFromTheFileLength) {
  test::TempDir tmp;
  // A stereo float frame is 8 bytes, so 12000 frames add 0.25 s. In the last case 4800 frames add
  // 0.1 s, and the 5 bytes left over are less than a frame and must not count.
  const struct {
    const char* name;
    size_t extraBytes;  // appended after a complete file of 1 s of stereo float
    bool changed;
    double seconds;
  } cases[] = {{"complete file", 0, false, 1.0},
               {"header behind by 0.25 s", 12000 * 8, true, 1.25},
               {"partial last frame", 4800 * 8 + 5, true, 1.1}};
  for (const auto& c : cases) {
    fs::path file = tmp / "r.caf";
    test::writeSource(file, 1.0, 48000, 2, test::tone(440, 0.5f));
    {
      // Appending behind the closed writer's back lets the file grow while the header keeps the
      // old size, as if the last header update had never come.
      std::ofstream out(file, std::ios::binary | std::ios::app);
      std::vector<char> pad(c.extraBytes, 0);
      out.write(pad.data(), std::streamsize(pad.size()));
    }
    // The return value tells whether the file was changed, so a header that is already right must
    // give false.
    EXPECT_EQ(repairCafDataSize(file), c.changed) << c.name;
    auto back = test::readSound(file);
    ASSERT_TRUE(back) << c.name;
    EXPECT_DOUBLE_EQ(back->seconds(), c.seconds) << c.name;
    EXPECT_FALSE(repairCafDataSize(file)) << c.name << ": a second repair changes nothing";
  }
  // Not a CAF, or no file: left alone.
  test::writeFile(tmp / "junk.caf", std::string(100, 'x'));
  EXPECT_FALSE(repairCafDataSize(tmp / "junk.caf"));
  EXPECT_EQ(test::readFile(tmp / "junk.caf"), std::string(100, 'x'));
  EXPECT_FALSE(repairCafDataSize(tmp / "missing.caf"));
}

}  // namespace
}  // namespace kt
