#pragma once
// The one place FFmpeg's own output and error codes are turned into this program's terms: its log is kept
// quiet (a damaged file must not fill the terminal; failures are reported through Result), and an error
// code becomes its text. Its own small library (kt_core_ffmpeg), so that only the parts that use FFmpeg
// link it.
#include <string>

namespace kt::ffmpeg {

// Sets FFmpeg's log level to quiet, once per process. Any thread; called before the first FFmpeg call.
void quietLog();

// FFmpeg's text for an error code (a negative AVERROR value), e.g. "Invalid argument". Any thread.
std::string errorText(int code);

}  // namespace kt::ffmpeg
