/*
 * Checks the loudness series that OwnerLevels derives from the source files, using signals whose
 * decibel values can be worked out by hand. dbSeries is tested on single files first; compute is
 * then tested on a folder holding both sources, for alignment, common length and the JSON text.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "AudioFiles.h"
#include "capture/OwnerLevels.h"
#include "core/Files.h"
#include "support/TempDir.h"

namespace kt {
namespace {

namespace fs = std::filesystem;

TEST(OwnerLevels, OneDecibelValuePerHalfSecond) {
  test::TempDir tmp;
  // 0.5 s silence, 0.5 s of a sine with RMS 0.1, 0.5 s full-scale square wave, 0.2 s of RMS 0.1 (short
  // piece).
  auto gen = [](double t, int) -> float {
    // A sine of RMS 0.1 gives 20 * log10(0.1) = -20 dB. The square wave is always at +1 or -1, so
    // its RMS is 1 and its level 0 dB. Silence has no finite level and comes out as -100.
    if (t < 0.5) return 0;
    if (t < 1.0 || t >= 1.5) return float(0.1 * std::sqrt(2.0) * std::sin(2 * M_PI * 1000 * t));
    return std::fmod(t * 200, 1.0) < 0.5 ? 1.0f : -1.0f;
  };
  for (int channels : {1, 2}) {
    fs::path file = tmp / ("s" + std::to_string(channels) + ".caf");
    test::writeSource(file, 1.7, 48000, channels, gen);
    EXPECT_EQ(OwnerLevels::dbSeries(file), (std::vector<float>{-100.0f, -20.0f, 0.0f, -20.0f})) << channels;
    // The second argument skips the first 1.0 s: the values for silence and the first sine are
    // gone.
    EXPECT_EQ(OwnerLevels::dbSeries(file, 1.0), (std::vector<float>{0.0f, -20.0f})) << channels;
  }
  // Integer samples are read on the same scale.
  test::writeSource(tmp / "i16.caf", 1.0, 16000, 1, gen, SampleFormat::Int16);
  EXPECT_EQ(OwnerLevels::dbSeries(tmp / "i16.caf"), (std::vector<float>{-100.0f, -20.0f}));
  // A missing file and an unreadable one both give an empty series.
  EXPECT_TRUE(OwnerLevels::dbSeries(tmp / "missing.caf").empty());
  test::writeFile(tmp / "junk.caf", "junk");
  EXPECT_TRUE(OwnerLevels::dbSeries(tmp / "junk.caf").empty());
}

TEST(OwnerLevels, AlignsBothSeriesAndCutsThemToOneLength) {
  const struct {
    const char* name;
    double sysSeconds, micSeconds;
    std::optional<double> sysStart, micStart;
    size_t length;      // 0: no result
    size_t micPadding;  // leading -100 values of "mic"
    size_t sysPadding;
  } cases[] = {
      {"9.9 s gives 20 values", 9.9, 9.9, 0.0, 0.0, 20, 0, 0},
      {"9.4 s gives none", 9.4, 9.4, 0.0, 0.0, 0, 0, 0},
      {"mic 1.2 s later: 2 values", 12, 12, 5.0, 6.2, 24, 2, 0},
      {"mic 1.25 s later: 3 values", 12, 12, 5.0, 6.25, 24, 3, 0},
      {"system 1.25 s later", 12, 12, 6.25, 5.0, 24, 0, 3},
      {"0.2 s: none", 12, 12, 5.0, 5.2, 24, 0, 0},
      {"one start only: no padding", 12, 11, std::nullopt, 9.0, 22, 0, 0},
      {"60 s and 59 s", 60, 59, 0.0, 0.0, 118, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    test::writeSource(tmp / "system.caf", c.sysSeconds, 48000, 2, test::tone(440, 0.5f));
    test::writeSource(tmp / "mic.caf", c.micSeconds, 48000, 1, test::tone(1000, 0.05f));
    // Padding is the offset in half-second steps, rounded: 1.2 s is 2.4 steps and gives 2, 1.25 s
    // is 2.5 and gives 3. The padded series is then cut: 3 + 24 values become 24. Nineteen values,
    // from 9.4 s, are too few for a result; twenty are enough.
    auto r = OwnerLevels::compute(tmp.path(), c.sysStart, c.micStart);
    if (c.length == 0) {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->is_object());
    EXPECT_EQ(r->size(), 3u);
    EXPECT_EQ((*r)["step"], 0.5);
    ASSERT_EQ((*r)["sys"].size(), c.length);
    ASSERT_EQ((*r)["mic"].size(), c.length);
    for (auto [key, pad, db] :
         {std::tuple{"mic", c.micPadding, -29.0}, std::tuple{"sys", c.sysPadding, -9.0}}) {
      const auto& series = (*r)[key];
      for (size_t i = 0; i < pad; ++i) EXPECT_EQ(series[i], -100.0) << key << i;
      // The first value after the padding must already be the tone, so padding that is too long
      // fails too. Amplitude 0.05 has an RMS of 0.0354, about -29 dB; 0.5 gives about -9 dB.
      EXPECT_NEAR(series[pad].get<double>(), db, 0.1) << key;
    }
  }
}

TEST(OwnerLevels, WritesOneDecimalNumbers) {
  test::TempDir tmp;
  test::writeSource(tmp / "system.caf", 10, 48000, 2,
                    test::tone(440, 0.0955f));  // -23.4 dB, not a float exactly
  test::writeSource(tmp / "mic.caf", 10, 48000, 1, {[](double, int) { return 0.0f; }});
  auto r = OwnerLevels::compute(tmp.path(), std::nullopt, std::nullopt);
  ASSERT_TRUE(r);
  std::string text = r->dump();
  // The float nearest to -23.4, widened to double, would print as -23.399999618530273, so the text
  // is checked rather than the number.
  EXPECT_NE(text.find("\"sys\":[-23.4,-23.4,"), std::string::npos) << text.substr(0, 120);
  EXPECT_NE(text.find("\"mic\":[-100.0,-100.0,"), std::string::npos) << text.substr(0, 120);
  // A missing source gives no result.
  fs::remove(tmp / "mic.caf");
  EXPECT_FALSE(OwnerLevels::compute(tmp.path(), 0.0, 0.0));
}

}  // namespace
}  // namespace kt
