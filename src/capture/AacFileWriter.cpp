#include "capture/AacFileWriter.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
}

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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
struct FileClose {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileClose>;

constexpr uint32_t PACKETS_PER_CHUNK = 64;

Error saveError(const std::string& why) {
  return recorderError("Could not save the audio: " + why);
}
Error saveError(int err) {
  return saveError(ffmpeg::errorText(err));
}

// Big-endian box building.
class Box {
 public:
  explicit Box(const char* type) {
    u32(0);
    bytes_.append(type, 4);
  }
  Box& u8(uint8_t v) {
    bytes_.push_back(char(v));
    return *this;
  }
  Box& u16(uint16_t v) { return u8(uint8_t(v >> 8)).u8(uint8_t(v)); }
  Box& u24(uint32_t v) { return u8(uint8_t(v >> 16)).u16(uint16_t(v)); }
  Box& u32(uint32_t v) { return u16(uint16_t(v >> 16)).u16(uint16_t(v)); }
  Box& u64(uint64_t v) { return u32(uint32_t(v >> 32)).u32(uint32_t(v)); }
  Box& fullHeader(uint8_t version, uint32_t flags) { return u8(version).u24(flags); }
  Box& zeros(size_t n) {
    bytes_.append(n, '\0');
    return *this;
  }
  Box& raw(const void* p, size_t n) {
    bytes_.append(static_cast<const char*>(p), n);
    return *this;
  }
  Box& child(const Box& b) {
    bytes_ += b.done();
    return *this;
  }
  // Appends `b` as the last child, whose own last `trailing` bytes are written later by the caller.
  Box& lastChild(const Box& b, uint64_t trailing) {
    bytes_ += b.done(trailing);
    return *this;
  }
  Box& matrix() {  // identity
    return u32(0x00010000).u32(0).u32(0).u32(0).u32(0x00010000).u32(0).u32(0).u32(0).u32(0x40000000);
  }
  // The box with its size; `trailing` bytes of content still to come after these.
  std::string done(uint64_t trailing = 0) const {
    std::string out = bytes_;
    const uint32_t size = uint32_t(out.size() + trailing);
    for (int i = 0; i < 4; ++i) out[size_t(i)] = char(size >> (24 - 8 * i));
    return out;
  }

 private:
  std::string bytes_;
};

// An MPEG-4 descriptor with its length in the four-byte form.
std::string descriptor(uint8_t tag, const std::string& body) {
  std::string out(1, char(tag));
  const uint32_t n = uint32_t(body.size());
  out += char(0x80 | ((n >> 21) & 0x7f));
  out += char(0x80 | ((n >> 14) & 0x7f));
  out += char(0x80 | ((n >> 7) & 0x7f));
  out += char(n & 0x7f);
  return out + body;
}

std::string bigEndian(uint64_t v, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out += char(v >> (8 * i));
  return out;
}

}  // namespace

struct AacFileWriter::Impl {
  fs::path file, dataFile;
  std::unique_ptr<AVCodecContext, CodecFree> codec;
  std::unique_ptr<AVFrame, FrameFree> frame;
  std::unique_ptr<AVPacket, PacketFree> packet;
  File data;
  std::vector<uint16_t> sizes;  // one per packet (an AAC packet holds at most 768 bytes per channel)
  uint64_t dataBytes = 0;
  uint32_t maxPacket = 0;
  int64_t samples = 0;
  int64_t seen = 0, keepFirst = 0, keepEnd = INT64_MAX;  // packets, see keepPackets()
  bool finished = false;
  Impl* tail = nullptr;  // a second encoder's packets, after these

  ~Impl() {
    data.reset();
    std::error_code ec;
    if (!dataFile.empty()) fs::remove(dataFile, ec);
  }

  Result<void> drain() {
    for (;;) {
      int r = avcodec_receive_packet(codec.get(), packet.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return {};
      if (r < 0) return saveError(r);
      const size_t n = size_t(packet->size);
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

  std::string sampleEntry() const {
    const AVCodecContext* c = codec.get();
    std::string config(reinterpret_cast<const char*>(c->extradata), size_t(c->extradata_size));
    const uint64_t seconds = std::max<uint64_t>(1, uint64_t(samples) / uint64_t(c->sample_rate));
    const uint32_t avgBitrate = uint32_t(dataBytes * 8 / seconds);
    std::string decoderConfig = std::string("\x40\x15", 2) + bigEndian(maxPacket, 3) +
                                bigEndian(std::max<uint64_t>(uint64_t(c->bit_rate), avgBitrate), 4) +
                                bigEndian(avgBitrate, 4) + descriptor(0x05, config);
    std::string es = bigEndian(1, 2) + std::string(1, '\0') + descriptor(0x04, decoderConfig) +
                     descriptor(0x06, std::string(1, '\x02'));
    Box esds("esds");
    esds.fullHeader(0, 0);
    const std::string esDescriptor = descriptor(0x03, es);
    esds.raw(esDescriptor.data(), esDescriptor.size());
    Box mp4a("mp4a");
    mp4a.zeros(6).u16(1);       // reserved, data reference 1
    mp4a.u16(0).u16(0).u32(0);  // version, revision, vendor
    mp4a.u16(uint16_t(c->ch_layout.nb_channels)).u16(16).u16(0).u16(0);
    mp4a.u32(uint32_t(c->sample_rate) << 16);
    mp4a.child(esds);
    return mp4a.done();
  }

  uint32_t chunkCount() const { return uint32_t((sizes.size() + PACKETS_PER_CHUNK - 1) / PACKETS_PER_CHUNK); }
  // The sample size and chunk offset tables close the index; they are streamed, not built.
  uint64_t tableBytes(bool wide) const {
    return 20 + 4 * uint64_t(sizes.size()) + 16 + (wide ? 8 : 4) * uint64_t(chunkCount());
  }

  // The index (moov) up to its two closing tables, which writeTables() then writes.
  std::string indexHead(bool wide) const {
    const uint32_t rate = uint32_t(codec->sample_rate);
    const uint32_t count = uint32_t(sizes.size());
    const uint32_t mediaDuration = count * uint32_t(codec->frame_size);
    const uint32_t duration = uint32_t(samples);  // movie and track time scale: the sample rate
    const uint32_t priming = uint32_t(codec->initial_padding);

    Box mvhd("mvhd");
    mvhd.fullHeader(0, 0).u32(0).u32(0).u32(rate).u32(duration).u32(0x00010000).u16(0x0100).zeros(10);
    mvhd.matrix().zeros(24).u32(2);
    Box tkhd("tkhd");
    tkhd.fullHeader(0, 3).u32(0).u32(0).u32(1).u32(0).u32(duration).zeros(8).u16(0).u16(1).u16(0x0100).u16(0);
    tkhd.matrix().u32(0).u32(0);
    Box elst("elst");
    elst.fullHeader(0, 0).u32(1).u32(duration).u32(priming).u32(0x00010000);
    Box edts("edts");
    edts.child(elst);
    Box mdhd("mdhd");
    mdhd.fullHeader(0, 0).u32(0).u32(0).u32(rate).u32(mediaDuration).u16(0x55c4).u16(0);  // "und"
    Box hdlr("hdlr");
    hdlr.fullHeader(0, 0).u32(0).raw("soun", 4).zeros(12).raw("SoundHandler", 13);
    Box smhd("smhd");
    smhd.fullHeader(0, 0).u16(0).u16(0);
    Box url("url ");
    url.fullHeader(0, 1);
    Box dref("dref");
    dref.fullHeader(0, 0).u32(1).child(url);
    Box dinf("dinf");
    dinf.child(dref);

    const std::string entry = sampleEntry();
    Box stsd("stsd");
    stsd.fullHeader(0, 0).u32(1).raw(entry.data(), entry.size());
    Box stts("stts");
    stts.fullHeader(0, 0).u32(1).u32(count).u32(uint32_t(codec->frame_size));
    const uint32_t chunks = chunkCount();
    const uint32_t last = count - (chunks ? (chunks - 1) * PACKETS_PER_CHUNK : 0);
    Box stsc("stsc");
    stsc.fullHeader(0, 0).u32(last == PACKETS_PER_CHUNK || chunks <= 1 ? 1 : 2);
    stsc.u32(1).u32(chunks <= 1 ? last : PACKETS_PER_CHUNK).u32(1);
    if (chunks > 1 && last != PACKETS_PER_CHUNK) stsc.u32(chunks).u32(last).u32(1);

    const uint64_t tables = tableBytes(wide);
    Box stbl("stbl");
    stbl.child(stsd).child(stts).child(stsc);
    Box minf("minf");
    minf.child(smhd).child(dinf).lastChild(stbl, tables);
    Box mdia("mdia");
    mdia.child(mdhd).child(hdlr).lastChild(minf, tables);
    Box trak("trak");
    trak.child(tkhd).child(edts).lastChild(mdia, tables);
    Box moov("moov");
    moov.child(mvhd).lastChild(trak, tables);
    return moov.done(tables);
  }

  // stsz and stco (co64 when `wide`) for data starting at `dataOffset`.
  bool writeTables(FILE* out, bool wide, uint64_t dataOffset) const {
    const uint32_t count = uint32_t(sizes.size());
    std::string head = bigEndian(20 + 4 * uint64_t(count), 4) + "stsz" + bigEndian(0, 4) + bigEndian(0, 4) +
                       bigEndian(count, 4);
    bool ok = std::fwrite(head.data(), 1, head.size(), out) == head.size();
    for (uint32_t i = 0; ok && i < count; ++i)
      ok = std::fwrite(bigEndian(sizes[i], 4).data(), 1, 4, out) == 4;
    const uint32_t chunks = chunkCount();
    head = bigEndian(16 + (wide ? 8 : 4) * uint64_t(chunks), 4) + (wide ? "co64" : "stco") + bigEndian(0, 4) +
           bigEndian(chunks, 4);
    ok = ok && std::fwrite(head.data(), 1, head.size(), out) == head.size();
    uint64_t at = dataOffset;
    for (uint32_t i = 0; ok && i < count; ++i) {
      if (i % PACKETS_PER_CHUNK == 0) {
        const std::string entry = bigEndian(at, wide ? 8 : 4);
        ok = std::fwrite(entry.data(), 1, entry.size(), out) == entry.size();
      }
      at += sizes[i];
    }
    return ok;
  }

  // The file from the drained packets; the packet files go.
  Result<void> complete() {
    // Durations are stored in 32 bits at the sample rate: a day at 48 kHz.
    Result<void> done = uint64_t(sizes.size()) * uint64_t(codec->frame_size) > UINT32_MAX
                            ? Result<void>(saveError("the recording is too long for one file"))
                            : assemble();
    std::error_code ec;
    for (Impl* part = this; part; part = part->tail) {
      fs::remove(part->dataFile, ec);
      part->dataFile.clear();
    }
    return done;
  }

  Result<void> assemble() {
    Box ftyp("ftyp");
    ftyp.raw("M4A ", 4).u32(0x200).raw("M4A isomiso2mp41", 16);
    const std::string head = ftyp.done();
    const bool wide = dataBytes + 16 + head.size() + tableBytes(true) + (1 << 16) > UINT32_MAX;
    const uint64_t mdatHeader = wide ? 16 : 8;
    const std::string index = indexHead(wide);
    const uint64_t dataOffset = head.size() + index.size() + tableBytes(wide) + mdatHeader;

    File out(std::fopen(file.c_str(), "wb"));
    if (!out) return saveError(files::errnoText(errno));
    std::string mdat =
        wide ? bigEndian(1, 4) + "mdat" + bigEndian(dataBytes + 16, 8) : bigEndian(dataBytes + 8, 4) + "mdat";
    bool ok = std::fwrite(head.data(), 1, head.size(), out.get()) == head.size() &&
              std::fwrite(index.data(), 1, index.size(), out.get()) == index.size() &&
              writeTables(out.get(), wide, dataOffset) &&
              std::fwrite(mdat.data(), 1, mdat.size(), out.get()) == mdat.size();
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
        if (n == 0) break;
        ok = std::fwrite(buf.data(), 1, n, out.get()) == n;
        copied += n;
      }
      ok = ok && !std::ferror(in.get());
      if (!ok && !err) err = errno;
    }
    ok = ok && copied == dataBytes;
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
  c->sample_fmt = AV_SAMPLE_FMT_FLTP;
  c->sample_rate = s.sampleRate;
  av_channel_layout_default(&c->ch_layout, s.channels);
  c->bit_rate = s.bitRate;
  c->time_base = AVRational{1, s.sampleRate};
  c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;  // the AudioSpecificConfig goes in the index
  if (avcodec_open2(c, aac, nullptr) < 0 || c->extradata_size <= 0 || c->frame_size <= 0) return prepare;
  impl->frame.reset(av_frame_alloc());
  impl->packet.reset(av_packet_alloc());
  if (!impl->frame || !impl->packet) return prepare;
  impl->frame->format = c->sample_fmt;
  impl->frame->nb_samples = c->frame_size;
  impl->frame->sample_rate = c->sample_rate;
  if (av_channel_layout_copy(&impl->frame->ch_layout, &c->ch_layout) < 0) return prepare;
  if (av_frame_get_buffer(impl->frame.get(), 0) < 0) return prepare;
  impl->dataFile = fs::path(file.string() + ".data");
  impl->data.reset(std::fopen(impl->dataFile.c_str(), "wb"));
  if (!impl->data) {
    impl->dataFile.clear();
    return prepare;
  }
  return std::unique_ptr<AacFileWriter>(new AacFileWriter(std::move(impl)));
}

namespace {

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
  int r = av_frame_make_writable(m.frame.get());
  if (r < 0) return saveError(r);
  for (int ch = 0; ch < m.codec->ch_layout.nb_channels; ++ch)
    std::memcpy(m.frame->data[ch], planes[ch], sizeof(float) * size_t(frames));
  m.frame->nb_samples = frames;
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
  m.samples = samples;
  m.tail = &t;
  auto done = m.complete();
  m.tail = nullptr;
  return done;
}

Result<void> AacFileWriter::finish() {
  Impl& m = *impl_;
  if (m.finished) return {};
  if (auto d = drainAll(m); !d) return d;
  return m.complete();
}

}  // namespace kt
