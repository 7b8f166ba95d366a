#include "backend/MediaInfo.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <memory>

#include "core/FfmpegText.h"

namespace kt {

namespace {
struct InputCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
}  // namespace

std::optional<int64_t> mediaDurationMs(const std::filesystem::path& file) {
  ffmpeg::quietLog();
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, file.c_str(), nullptr, nullptr) < 0) return std::nullopt;
  std::unique_ptr<AVFormatContext, InputCloser> ctx(raw);
  if (avformat_find_stream_info(ctx.get(), nullptr) < 0) return std::nullopt;
  int idx = av_find_best_stream(ctx.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (idx >= 0) {
    AVStream* s = ctx->streams[idx];
    if (s->duration != AV_NOPTS_VALUE && s->duration >= 0 && s->time_base.den > 0) {
      return av_rescale_rnd(s->duration, int64_t(s->time_base.num) * 1000, s->time_base.den, AV_ROUND_DOWN);
    }
  }
  if (ctx->duration != AV_NOPTS_VALUE && ctx->duration >= 0) return ctx->duration / (AV_TIME_BASE / 1000);
  return std::nullopt;
}

}  // namespace kt
