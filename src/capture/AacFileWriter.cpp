/*
 * Encodes planar float audio to AAC and assembles the .m4a file at the end. create() opens the
 * encoder and the side file; write() sends one frame and drain() moves the resulting packets to
 * the side file, noting their sizes. finish() or finishWith() flushes the encoder, closes the side
 * file and calls complete(), which builds the index from the sizes and copies the packets after
 * it. The state lives in Impl, whose finished flag is set once and stops further writes.
 */
#include "capture/AacFileWriter.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "capture/Mp4Index.h"
#include "core/FfmpegText.h"
#include "core/Files.h"

namespace kt {

namespace fs = std::filesystem;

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
// The result of fclose is lost here. Where a failed close matters, the code releases the pointer
// and closes the file itself.
struct FileClose {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileClose>;

Error saveError(const std::string& why) {
  return recorderError("Could not save the audio: " + why);
}
Error saveError(int err) {
  return saveError(ffmpeg::errorText(err));
}

}  // namespace

// Holds the encoder, the side file and the running totals the index is made from. Sizes, dataBytes
// and maxPacket cover kept packets only, and must match the side file's content byte for byte.
struct AacFileWriter::Impl {
  fs::path file, dataFile;
  std::unique_ptr<AVCodecContext, CodecFree> codec;
  std::unique_ptr<AVFrame, FrameFree> frame;
  std::unique_ptr<AVPacket, PacketFree> packet;
  File data;
  std::vector<uint16_t> sizes;  // one per packet (an AAC packet holds at most 768 bytes per channel)
  uint64_t dataBytes = 0;
  uint32_t maxPacket = 0;
  // Counts what write() took, and so gives the next frame's timestamp; finishWith() replaces it
  // with the length of the joined file.
  int64_t samples = 0;
  int64_t seen = 0, keepFirst = 0, keepEnd = INT64_MAX;  // packets, see keepPackets()
  bool finished = false;
  // Borrowed from the caller's other writer, and set only while finishWith() runs complete().
  Impl* tail = nullptr;  // a second encoder's packets, after these

  // The file is closed before it is removed. An empty dataFile means there is nothing to remove:
  // it was not opened, or complete() has already dealt with it.
  ~Impl() {
    data.reset();
    std::error_code ec;
    if (!dataFile.empty()) fs::remove(dataFile, ec);
  }

  // One frame in may give no packet or several, so this reads until the encoder wants more input
  // (EAGAIN) or has been flushed to its end (EOF). Both count as success.
  Result<void> drain() {
    for (;;) {
      int r = avcodec_receive_packet(codec.get(), packet.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return {};
      if (r < 0) return saveError(r);
      const size_t n = size_t(packet->size);
      // Dropped packets are counted too, so the numbers follow the encoder's output: with
      // keepPackets(2, 5), packets 2, 3 and 4 reach the file.
      const int64_t index = seen++;
      if (index < keepFirst || index >= keepEnd) {
        av_packet_unref(packet.get());
        continue;
      }
      const bool ok = std::fwrite(packet->data, 1, n, data.get()) == n;
      av_packet_unref(packet.get());
      if (!ok) return saveError(files::errnoText(errno));
      if (n > UINT16_MAX) return saveError("an encoded packet is too large");
      sizes.push_back(uint16_t(n));
      dataBytes += n;
      maxPacket = std::max(maxPacket, uint32_t(n));
    }
  }

  // Describes the stream for the index. The sizes are pointed to, not copied, so the result is
  // valid only while this object lives and its list stays unchanged.
  mp4::AudioTrack track() const {
    const AVCodecContext* c = codec.get();
    return {
        .sampleRate = uint32_t(c->sample_rate),
        .channels = uint16_t(c->ch_layout.nb_channels),
        .frameSize = uint32_t(c->frame_size),
        .priming = uint32_t(c->initial_padding),
        .samples = uint64_t(samples),
        .bitRate = c->bit_rate,
        .decoderConfig = std::string(reinterpret_cast<const char*>(c->extradata), size_t(c->extradata_size)),
        .sizes = &sizes,
        .dataBytes = dataBytes,
        .maxPacket = maxPacket};
  }

  // The file from the drained packets; the packet files go.
  Result<void> complete() {
    // Durations are stored in 32 bits at the sample rate: a day at 48 kHz.
    const mp4::AudioTrack t = track();
    Result<void> done =
        mp4::fits(t) ? assemble(t) : Result<void>(saveError("the recording is too long for one file"));
    std::error_code ec;
    // The packet files go whether or not assembly succeeded, the tail's included. Clearing each
    // path tells the destructor that nothing is left to remove.
    for (Impl* part = this; part; part = part->tail) {
      fs::remove(part->dataFile, ec);
      part->dataFile.clear();
    }
    return done;
  }

  // Writes the index, the data header and then the packet bytes, in that order. The index comes
  // first and is made from the sizes alone, before any packet is copied.
  Result<void> assemble(const mp4::AudioTrack& t) {
    const mp4::Index index = mp4::buildIndex(t);
    File out(std::fopen(file.c_str(), "wb"));
    if (!out) return saveError(files::errnoText(errno));
    const std::string mdat = mp4::dataHeader(t, index);
    bool ok = std::fwrite(index.head.data(), 1, index.head.size(), out.get()) == index.head.size() &&
              mp4::writeTables(out.get(), t, index) &&
              std::fwrite(mdat.data(), 1, mdat.size(), out.get()) == mdat.size();
    // A fixed 64 KiB buffer keeps memory use the same for any length of recording.
    std::vector<char> buf(1 << 16);
    uint64_t copied = 0;
    int err = 0;
    for (const Impl* part = this; ok && part; part = part->tail) {
      File in(std::fopen(part->dataFile.c_str(), "rb"));
      if (!in) {
        err = errno;
        ok = false;
        break;
      }
      while (ok) {
        size_t n = std::fread(buf.data(), 1, buf.size(), in.get());
        // fread returns 0 both at the end and on an error; the ferror check after the loop tells
        // them apart.
        if (n == 0) break;
        ok = std::fwrite(buf.data(), 1, n, out.get()) == n;
        copied += n;
      }
      ok = ok && !std::ferror(in.get());
      if (!ok && !err) err = errno;
    }
    // The index was computed from dataBytes, so a side file of another length would leave it
    // pointing at the wrong bytes.
    ok = ok && copied == dataBytes;
    // fclose comes first in the condition so that the file is closed in every case. Its result
    // counts because buffered bytes may only reach the disk there.
    if (std::fclose(out.release()) != 0 || !ok) return saveError(files::errnoText(ok ? errno : err));
    return {};
  }
};

Result<std::unique_ptr<AacFileWriter>> AacFileWriter::create(const fs::path& file, const AacSettings& s) {
  ffmpeg::quietLog();
  const Error prepare = recorderError("Could not prepare the audio file.");
  // The sample entry holds the rate in 16 bits.
  if (s.sampleRate <= 0 || s.sampleRate > 65535 || s.channels <= 0) return prepare;
  auto impl = std::make_unique<Impl>();
  impl->file = file;
  const AVCodec* aac = avcodec_find_encoder_by_name("aac");
  if (!aac) return prepare;
  impl->codec.reset(avcodec_alloc_context3(aac));
  if (!impl->codec) return prepare;
  AVCodecContext* c = impl->codec.get();
  // FFmpeg's native AAC encoder takes planar float, which lets write() copy each plane without
  // conversion.
  c->sample_fmt = AV_SAMPLE_FMT_FLTP;
  c->sample_rate = s.sampleRate;
  av_channel_layout_default(&c->ch_layout, s.channels);
  c->bit_rate = s.bitRate;
  c->time_base = AVRational{1, s.sampleRate};
  c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;  // the AudioSpecificConfig goes in the index
  // The encoder's fast scale-factor search. The mix is encoded beside the call through the whole meeting,
  // and this search takes a quarter of the CPU of the default one (91 s of synthetic speech, one channel
  // at 32 kHz and 64 kbit/s: 0.39 s instead of 1.50 s) with a decoded waveform nearer the source (40 dB
  // from it instead of 21 dB). On a lone tone it spends less than the bit rate; on speech all of it.
  AVDictionary* options = nullptr;
  av_dict_set(&options, "aac_coder", "fast", 0);
  const int opened = avcodec_open2(c, aac, &options);
  // avcodec_open2 leaves options it did not use in the dictionary, so it is freed after success
  // and failure alike.
  av_dict_free(&options);
  // track() needs the decoder configuration from extradata, and write() needs a fixed frame size.
  if (opened < 0 || c->extradata_size <= 0 || c->frame_size <= 0) return prepare;
  impl->frame.reset(av_frame_alloc());
  impl->packet.reset(av_packet_alloc());
  if (!impl->frame || !impl->packet) return prepare;
  impl->frame->format = c->sample_fmt;
  impl->frame->nb_samples = c->frame_size;
  impl->frame->sample_rate = c->sample_rate;
  if (av_channel_layout_copy(&impl->frame->ch_layout, &c->ch_layout) < 0) return prepare;
  // The buffer holds exactly one full frame per channel, which is why write() refuses a longer
  // one.
  if (av_frame_get_buffer(impl->frame.get(), 0) < 0) return prepare;
  impl->dataFile = fs::path(file.string() + ".data");
  impl->data.reset(std::fopen(impl->dataFile.c_str(), "wb"));
  if (!impl->data) {
    // The side file was not opened, so the destructor must not remove whatever has that name.
    impl->dataFile.clear();
    return prepare;
  }
  return std::unique_ptr<AacFileWriter>(new AacFileWriter(std::move(impl)));
}

namespace {

// Ends the encoder's stream: a null frame makes it give out the packets it still holds. The side
// file is then closed with its result checked, because complete() reads it back by name.
Result<void> drainAll(AacFileWriter::Impl& m) {
  m.finished = true;
  int r = avcodec_send_frame(m.codec.get(), nullptr);
  if (r < 0) return saveError(r);
  if (auto d = m.drain(); !d) return d;
  if (std::fclose(m.data.release()) != 0) return saveError(files::errnoText(errno));
  return {};
}

}  // namespace

AacFileWriter::AacFileWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined here, where Impl is a complete type, as unique_ptr needs to delete it.
AacFileWriter::~AacFileWriter() = default;

int AacFileWriter::frameSize() const {
  return impl_->codec->frame_size;
}

int64_t AacFileWriter::samples() const {
  return impl_->samples;
}

Result<void> AacFileWriter::write(const float* const* planes, int frames) {
  Impl& m = *impl_;
  if (m.finished) return saveError("the file is already complete");
  if (frames <= 0) return {};
  if (frames > m.codec->frame_size) return saveError("frame too long");
  // The encoder may still hold a reference to the last frame's buffer; this gives the frame a new
  // one in that case, so the copy below cannot change samples still in use.
  int r = av_frame_make_writable(m.frame.get());
  if (r < 0) return saveError(r);
  for (int ch = 0; ch < m.codec->ch_layout.nb_channels; ++ch)
    std::memcpy(m.frame->data[ch], planes[ch], sizeof(float) * size_t(frames));
  m.frame->nb_samples = frames;
  // The time base is one sample, so the timestamp is the number of samples before this frame: 0,
  // 1024, 2048 for frames of 1024.
  m.frame->pts = m.samples;
  m.samples += frames;
  r = avcodec_send_frame(m.codec.get(), m.frame.get());
  if (r < 0) return saveError(r);
  return m.drain();
}

void AacFileWriter::keepPackets(int64_t first, int64_t end) {
  impl_->keepFirst = first;
  impl_->keepEnd = end;
}

int AacFileWriter::delay() const {
  return impl_->codec->initial_padding;
}

// Both writers are checked before either is drained, so a refusal changes neither. The index takes
// rate, channels and decoder configuration from this writer alone, so both must have been created
// with the same settings.
Result<void> AacFileWriter::finishWith(AacFileWriter& tail, int64_t samples) {
  Impl& m = *impl_;
  Impl& t = *tail.impl_;
  if (m.finished || t.finished) return saveError("the file is already complete");
  if (auto d = drainAll(m); !d) return d;
  if (auto d = drainAll(t); !d) return d;
  // The tail's packets follow these: one index, one run of data.
  m.sizes.insert(m.sizes.end(), t.sizes.begin(), t.sizes.end());
  m.dataBytes += t.dataBytes;
  m.maxPacket = std::max(m.maxPacket, t.maxPacket);
  // The caller gives the length because the two encoders may have been fed overlapping samples, so
  // their own counts need not add up to it.
  m.samples = samples;
  m.tail = &t;
  auto done = m.complete();
  // The tail belongs to the caller and may go away before this writer does.
  m.tail = nullptr;
  return done;
}

Result<void> AacFileWriter::finish() {
  Impl& m = *impl_;
  // Also reached after finishWith(): the file is left as it is.
  if (m.finished) return {};
  if (auto d = drainAll(m); !d) return d;
  return m.complete();
}

}  // namespace kt
