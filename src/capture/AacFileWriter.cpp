#include "capture/AacFileWriter.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <cstring>

namespace kt {

namespace {

struct CodecFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct OutputFree {
  void operator()(AVFormatContext* c) const {
    if (c->pb) avio_closep(&c->pb);
    avformat_free_context(c);
  }
};

std::string avText(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

Error saveError(int err) { return recorderError("Could not save the audio: " + avText(err)); }

}  // namespace

struct AacFileWriter::Impl {
  std::unique_ptr<AVFormatContext, OutputFree> out;
  std::unique_ptr<AVCodecContext, CodecFree> codec;
  std::unique_ptr<AVFrame, FrameFree> frame;
  std::unique_ptr<AVPacket, PacketFree> packet;
  AVStream* stream = nullptr;
  int64_t pts = 0;
  bool headerWritten = false;
  bool finished = false;

  Result<void> drain() {
    for (;;) {
      int r = avcodec_receive_packet(codec.get(), packet.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return {};
      if (r < 0) return saveError(r);
      av_packet_rescale_ts(packet.get(), codec->time_base, stream->time_base);
      packet->stream_index = stream->index;
      r = av_write_frame(out.get(), packet.get());
      av_packet_unref(packet.get());
      if (r < 0) return saveError(r);
    }
  }
};

Result<std::unique_ptr<AacFileWriter>> AacFileWriter::create(const std::filesystem::path& file,
                                                             const AacSettings& s) {
  static const bool quiet = [] {
    av_log_set_level(AV_LOG_QUIET);
    return true;
  }();
  (void)quiet;
  const Error prepare = recorderError("Could not prepare the audio file.");
  auto impl = std::make_unique<Impl>();
  AVFormatContext* raw = nullptr;
  if (avformat_alloc_output_context2(&raw, nullptr, "ipod", file.c_str()) < 0 || !raw) return prepare;
  impl->out.reset(raw);
  const AVCodec* aac = avcodec_find_encoder_by_name("aac");
  if (!aac) return prepare;
  impl->codec.reset(avcodec_alloc_context3(aac));
  if (!impl->codec) return prepare;
  AVCodecContext* c = impl->codec.get();
  c->sample_fmt = AV_SAMPLE_FMT_FLTP;
  c->sample_rate = s.sampleRate;
  av_channel_layout_default(&c->ch_layout, s.channels);
  c->bit_rate = s.bitRate;
  c->time_base = AVRational{1, s.sampleRate};
  if (impl->out->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (avcodec_open2(c, aac, nullptr) < 0) return prepare;
  impl->stream = avformat_new_stream(impl->out.get(), nullptr);
  if (!impl->stream || avcodec_parameters_from_context(impl->stream->codecpar, c) < 0) return prepare;
  impl->stream->time_base = c->time_base;
  impl->frame.reset(av_frame_alloc());
  impl->packet.reset(av_packet_alloc());
  if (!impl->frame || !impl->packet) return prepare;
  impl->frame->format = c->sample_fmt;
  impl->frame->nb_samples = c->frame_size;
  impl->frame->sample_rate = c->sample_rate;
  if (av_channel_layout_copy(&impl->frame->ch_layout, &c->ch_layout) < 0) return prepare;
  if (av_frame_get_buffer(impl->frame.get(), 0) < 0) return prepare;
  if (avio_open(&impl->out->pb, file.c_str(), AVIO_FLAG_WRITE) < 0) return prepare;
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "movflags", "+faststart", 0);
  int r = avformat_write_header(impl->out.get(), &opts);
  av_dict_free(&opts);
  if (r < 0) return prepare;
  impl->headerWritten = true;
  return std::unique_ptr<AacFileWriter>(new AacFileWriter(std::move(impl)));
}

AacFileWriter::AacFileWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AacFileWriter::~AacFileWriter() = default;

int AacFileWriter::frameSize() const { return impl_->codec->frame_size; }

Result<void> AacFileWriter::write(const float* const* planes, int frames) {
  Impl& m = *impl_;
  if (frames <= 0) return {};
  if (frames > m.codec->frame_size) return recorderError("Could not save the audio: frame too long.");
  int r = av_frame_make_writable(m.frame.get());
  if (r < 0) return saveError(r);
  for (int ch = 0; ch < m.codec->ch_layout.nb_channels; ++ch)
    std::memcpy(m.frame->data[ch], planes[ch], sizeof(float) * size_t(frames));
  m.frame->nb_samples = frames;
  m.frame->pts = m.pts;
  m.pts += frames;
  r = avcodec_send_frame(m.codec.get(), m.frame.get());
  if (r < 0) return saveError(r);
  return m.drain();
}

Result<void> AacFileWriter::finish() {
  Impl& m = *impl_;
  if (m.finished) return {};
  m.finished = true;
  int r = avcodec_send_frame(m.codec.get(), nullptr);
  if (r < 0) return saveError(r);
  if (auto d = m.drain(); !d) return d;
  r = av_write_trailer(m.out.get());
  if (r < 0) return saveError(r);
  r = avio_closep(&m.out->pb);
  if (r < 0) return saveError(r);
  return {};
}

}  // namespace kt
