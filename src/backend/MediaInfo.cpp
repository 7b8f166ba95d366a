#include "backend/MediaInfo.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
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
  // Only the MPEG-4 family's demuxer reads the file, and only as a local file: probing with every demuxer
  // would hand files from the network (uploads) to parsers that are never needed here, and playlist
  // formats could make the library open other files or URLs.
  static const AVInputFormat* mp4 = av_find_input_format("mp4");
  if (!mp4) return std::nullopt;
  AVFormatContext* raw = avformat_alloc_context();
  if (!raw) return std::nullopt;
  raw->protocol_whitelist = av_strdup("file");
  raw->format_whitelist = av_strdup("mov,mp4,m4a,3gp,3g2,mj2");
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  int opened = avformat_open_input(&raw, ("file:" + file.string()).c_str(), mp4, &options);
  av_dict_free(&options);
  if (opened < 0) return std::nullopt;  // raw was freed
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
