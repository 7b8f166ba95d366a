/*
 * Builds, as big-endian bytes, everything in an .m4a file around its packets, and streams the two
 * tables that grow with the recording. A caller checks fits(), then has buildIndex() settle the
 * offset width, the head bytes and the first packet's position. The file is then index.head,
 * writeTables(), dataHeader() and the packets, all from the same AudioTrack and Index. The order
 * and the shared inputs matter: box sizes in the head already count the tables, and the chunk
 * offsets already count the data header.
 */
#include "capture/Mp4Index.h"

#include <algorithm>

namespace kt::mp4 {

namespace {

// Big-endian box building.
class Box {
 public:
  explicit Box(const char* type) {
    // Holds the place of the size, which done() fills in once the content is known.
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
    // Only the child's stored size counts `trailing`; this box's own bytes do not grow by it, so
    // the same count must be passed again at each enclosing level.
    bytes_ += b.done(trailing);
    return *this;
  }
  Box& matrix() {  // identity
    return u32(0x00010000).u32(0).u32(0).u32(0).u32(0x00010000).u32(0).u32(0).u32(0).u32(0x40000000);
  }
  // The box with its size; `trailing` bytes of content still to come after these.
  std::string done(uint64_t trailing = 0) const {
    // The size goes into a copy, so the box itself keeps its zero placeholder.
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
  // Seven bits per byte, with the top bit set while more length bytes follow: 200 becomes 80 80 81
  // 48 in hex. Bodies must stay below 2^28 bytes.
  const uint32_t n = uint32_t(body.size());
  out += char(0x80 | ((n >> 21) & 0x7f));
  out += char(0x80 | ((n >> 14) & 0x7f));
  out += char(0x80 | ((n >> 7) & 0x7f));
  out += char(n & 0x7f);
  return out + body;
}

std::string bigEndian(uint64_t v, int bytes) {
  // Keeps the low `bytes` bytes and drops higher ones without notice; 300 in 4 bytes is 00 00 01
  // 2c.
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out += char(v >> (8 * i));
  return out;
}

uint32_t packetCount(const AudioTrack& t) {
  return uint32_t(t.sizes ? t.sizes->size() : 0);
}

uint32_t chunkCount(const AudioTrack& t) {
  // Rounds up, so 130 packets make 3 chunks and 0 packets make none.
  return (packetCount(t) + PACKETS_PER_CHUNK - 1) / PACKETS_PER_CHUNK;
}

// The sample size and chunk offset tables close the index; they are streamed, not built.
uint64_t tableBytes(const AudioTrack& t, bool wide) {
  // Must match writeTables() byte for byte. With 130 packets and 32-bit offsets: 20 + 520 + 16 +
  // 12 = 568.
  return 20 + 4 * uint64_t(packetCount(t)) + 16 + (wide ? 8 : 4) * uint64_t(chunkCount(t));
}

std::string fileType() {
  Box ftyp("ftyp");
  ftyp.raw("M4A ", 4).u32(0x200).raw("M4A isomiso2mp41", 16);
  return ftyp.done();
}

std::string sampleEntry(const AudioTrack& t) {
  // Whole seconds, at least 1, so a track shorter than a second does not divide by zero below. The
  // sample rate itself must not be zero.
  const uint64_t seconds = std::max<uint64_t>(1, t.samples / t.sampleRate);
  const uint32_t avgBitrate = uint32_t(t.dataBytes * 8 / seconds);
  std::string decoderConfig = std::string("\x40\x15", 2) + bigEndian(t.maxPacket, 3) +
                              bigEndian(std::max<uint64_t>(uint64_t(t.bitRate), avgBitrate), 4) +
                              bigEndian(avgBitrate, 4) + descriptor(0x05, t.decoderConfig);
  std::string es = bigEndian(1, 2) + std::string(1, '\0') + descriptor(0x04, decoderConfig) +
                   descriptor(0x06, std::string(1, '\x02'));
  Box esds("esds");
  esds.fullHeader(0, 0);
  const std::string esDescriptor = descriptor(0x03, es);
  esds.raw(esDescriptor.data(), esDescriptor.size());
  Box mp4a("mp4a");
  mp4a.zeros(6).u16(1);       // reserved, data reference 1
  mp4a.u16(0).u16(0).u32(0);  // version, revision, vendor
  mp4a.u16(t.channels).u16(16).u16(0).u16(0);
  // 16.16 fixed point: the rate sits in the upper half.
  mp4a.u32(t.sampleRate << 16);
  mp4a.child(esds);
  return mp4a.done();
}

// The index (moov) up to its two closing tables.
std::string indexHead(const AudioTrack& t, bool wide) {
  const uint32_t rate = t.sampleRate;
  const uint32_t count = packetCount(t);
  // Counts whole packets, so it includes the priming and the padding of the last packet, unlike
  // `duration`. The 32-bit product relies on fits() having passed.
  const uint32_t mediaDuration = count * t.frameSize;
  const uint32_t duration = uint32_t(t.samples);  // movie and track time scale: the sample rate

  Box mvhd("mvhd");
  mvhd.fullHeader(0, 0).u32(0).u32(0).u32(rate).u32(duration).u32(0x00010000).u16(0x0100).zeros(10);
  mvhd.matrix().zeros(24).u32(2);
  Box tkhd("tkhd");
  tkhd.fullHeader(0, 3).u32(0).u32(0).u32(1).u32(0).u32(duration).zeros(8).u16(0).u16(1).u16(0x0100).u16(0);
  tkhd.matrix().u32(0).u32(0);
  Box elst("elst");
  // One edit: play `duration` samples starting `priming` samples into the media.
  elst.fullHeader(0, 0).u32(1).u32(duration).u32(t.priming).u32(0x00010000);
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

  const std::string entry = sampleEntry(t);
  Box stsd("stsd");
  stsd.fullHeader(0, 0).u32(1).raw(entry.data(), entry.size());
  Box stts("stts");
  stts.fullHeader(0, 0).u32(1).u32(count).u32(t.frameSize);
  const uint32_t chunks = chunkCount(t);
  // 130 packets give 3 chunks with 2 packets in the last; 128 give 2 full chunks, so `last` is 64.
  const uint32_t last = count - (chunks ? (chunks - 1) * PACKETS_PER_CHUNK : 0);
  Box stsc("stsc");
  // An entry holds from its first chunk until the next entry's, so a second one is needed only for
  // a short last chunk: 130 packets give (1, 64) and (3, 2).
  stsc.fullHeader(0, 0).u32(last == PACKETS_PER_CHUNK || chunks <= 1 ? 1 : 2);
  stsc.u32(1).u32(chunks <= 1 ? last : PACKETS_PER_CHUNK).u32(1);
  if (chunks > 1 && last != PACKETS_PER_CHUNK) stsc.u32(chunks).u32(last).u32(1);

  // The tables belong inside stbl, so stbl and each box around it must be the last child and count
  // these bytes in its size. Adding a box after any of them would put it ahead of the tables.
  const uint64_t tables = tableBytes(t, wide);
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

}  // namespace

bool fits(const AudioTrack& track) {
  // Multiplied in 64 bits, since a 32-bit product could wrap and pass the test.
  return uint64_t(packetCount(track)) * uint64_t(track.frameSize) <= UINT32_MAX &&
         track.samples <= UINT32_MAX;
}

Index buildIndex(const AudioTrack& track) {
  Index index;
  const std::string ftyp = fileType();
  // Decided before the head exists, so it assumes the larger tables and leaves 64 KiB for the rest
  // of the index. A file slightly under 4 GiB may therefore get 64-bit offsets.
  index.wide = track.dataBytes + 16 + ftyp.size() + tableBytes(track, true) + (1 << 16) > UINT32_MAX;
  index.head = ftyp + indexHead(track, index.wide);
  const uint64_t mdatHeader = index.wide ? 16 : 8;
  index.dataOffset = index.head.size() + tableBytes(track, index.wide) + mdatHeader;
  return index;
}

bool writeTables(std::FILE* out, const AudioTrack& track, const Index& index) {
  const uint32_t count = packetCount(track);
  // A zero common size tells readers that one size per packet follows.
  std::string head = bigEndian(20 + 4 * uint64_t(count), 4) + "stsz" + bigEndian(0, 4) + bigEndian(0, 4) +
                     bigEndian(count, 4);
  bool ok = std::fwrite(head.data(), 1, head.size(), out) == head.size();
  for (uint32_t i = 0; ok && i < count; ++i)
    ok = std::fwrite(bigEndian((*track.sizes)[i], 4).data(), 1, 4, out) == 4;
  const uint32_t chunks = chunkCount(track);
  head = bigEndian(16 + (index.wide ? 8 : 4) * uint64_t(chunks), 4) + (index.wide ? "co64" : "stco") +
         bigEndian(0, 4) + bigEndian(chunks, 4);
  ok = ok && std::fwrite(head.data(), 1, head.size(), out) == head.size();
  // Walks the packet sizes again, noting the position whenever a new chunk starts: the first entry
  // is dataOffset, the second is that plus the first 64 sizes.
  uint64_t at = index.dataOffset;
  for (uint32_t i = 0; ok && i < count; ++i) {
    if (i % PACKETS_PER_CHUNK == 0) {
      const std::string entry = bigEndian(at, index.wide ? 8 : 4);
      ok = std::fwrite(entry.data(), 1, entry.size(), out) == entry.size();
    }
    at += (*track.sizes)[i];
  }
  return ok;
}

std::string dataHeader(const AudioTrack& track, const Index& index) {
  // A 32-bit size of 1 means the real size follows the type in 64 bits. Both sizes include the
  // header itself, 16 or 8 bytes, as buildIndex() assumed for dataOffset.
  return index.wide ? bigEndian(1, 4) + "mdat" + bigEndian(track.dataBytes + 16, 8)
                    : bigEndian(track.dataBytes + 8, 4) + "mdat";
}

}  // namespace kt::mp4
