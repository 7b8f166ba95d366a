/*
 * Checks that ffmpeg error codes turn into readable text, with some text even for an unknown code,
 * and that quietLog() sets libav's process-wide log level to quiet.
 */
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <cerrno>

#include "core/FfmpegText.h"

namespace kt {
namespace {

TEST(FfmpegText, ErrorCodesReadAsFfmpegsTextAndItsLogIsQuiet) {
  EXPECT_EQ(ffmpeg::errorText(AVERROR(EINVAL)), "Invalid argument");
  EXPECT_EQ(ffmpeg::errorText(AVERROR_EOF), "End of file");
  EXPECT_FALSE(ffmpeg::errorText(-123456).empty()) << "an unknown code still reads as some text";
  ffmpeg::quietLog();
  EXPECT_EQ(av_log_get_level(), AV_LOG_QUIET);
}

}  // namespace
}  // namespace kt
