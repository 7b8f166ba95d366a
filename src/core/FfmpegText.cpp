/*
 * Silences FFmpeg's process-wide log behind a once flag and turns its error codes into strings
 * through a zeroed stack buffer.
 */
#include "core/FfmpegText.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <mutex>

namespace kt::ffmpeg {

void quietLog() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

std::string errorText(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

}  // namespace kt::ffmpeg
