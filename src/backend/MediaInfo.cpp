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

std::optional<int64_t> mediaDurationMs(const std::filesystem::path& file, MediaCheck check) {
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
  // No decoder but AAC's may ever be opened for the file.
  raw->codec_whitelist = av_strdup("aac");
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  int opened = avformat_open_input(&raw, ("file:" + file.string()).c_str(), mp4, &options);
  av_dict_free(&options);
  if (opened < 0) return std::nullopt;  // raw was freed
  std::unique_ptr<AVFormatContext, InputCloser> ctx(raw);
  // The header names each track's codec and length, so nothing is decoded: every track must be AAC audio,
  // and the length is the audio track's own (a container may be longer than its sound).
  AVStream* audio = nullptr;
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    AVStream* s = ctx->streams[i];
    if (s->codecpar->codec_type != AVMEDIA_TYPE_AUDIO || s->codecpar->codec_id != AV_CODEC_ID_AAC) {
      return std::nullopt;
    }
    if (!audio) audio = s;
  }
  if (!audio || audio->duration == AV_NOPTS_VALUE || audio->duration < 0 || audio->time_base.den <= 0) {
    return std::nullopt;
  }
  if (check == MediaCheck::SamplesThere) {
    // The demuxer reads the sample tables into the stream's index at open; nothing is read past them.
    const int samples = avformat_index_get_entries_count(audio);
    const int64_t size = ctx->pb ? avio_size(ctx->pb) : -1;
    if (samples <= 0 || size < 0) return std::nullopt;
    for (int i = 0; i < samples; ++i) {
      const AVIndexEntry* e = avformat_index_get_entry(audio, i);
      if (!e || e->pos < 0 || e->pos + e->size > size) return std::nullopt;
    }
  }
  return av_rescale_rnd(audio->duration, int64_t(audio->time_base.num) * 1000, audio->time_base.den,
                        AV_ROUND_DOWN);
}

}  // namespace kt
