/*
 * Stores PCM buffers in a CAF file, opens sound files for reading and repairs a CAF data size that
 * fell behind the file. write() gathers buffers as interleaved frames in pending_; flush() hands
 * them to libsndfile and updates the header, at regular intervals of audio and on destruction.
 * frames_ counts what has reached libsndfile, pending_ what has not. repairCafDataSize() works on
 * the raw bytes of a file, apart from any writer.
 */
#include "capture/CafWriter.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "core/Files.h"

namespace kt {

namespace fs = std::filesystem;

void CafWriter::Closer::operator()(SNDFILE* f) const {
  sf_close(f);
}

// libsndfile was told not to close the descriptor, so it is closed here, after sf_close has
// finished with it.
void SndfileCloser::operator()(SNDFILE* f) const {
  sf_close(f);
  if (fd >= 0) ::close(fd);
}

// Returns null for a file that cannot be opened or read and for one outside the limits below; info
// is meaningful only with a non-null result.
SndfilePtr openSource(const fs::path& file, SF_INFO& info) {
  info = SF_INFO{};
  const int fd = files::openRegular(file, O_RDONLY);
  if (fd < 0) return nullptr;
  // The descriptor stays ours (closed with the file), whether libsndfile takes the file or not.
  SndfilePtr f(sf_open_fd(fd, SFM_READ, &info, SF_FALSE), SndfileCloser{fd});
  // A unique_ptr holding null does not run its deleter, so the descriptor is closed by hand.
  if (!f) {
    ::close(fd);
    return nullptr;
  }
  if (info.channels <= 0 || info.channels > MAX_SOURCE_CHANNELS || info.samplerate <= 0 ||
      info.samplerate > MAX_SOURCE_RATE || info.frames < 0)
    return nullptr;
  return f;
}

// Int24 is packed, without a padding byte: a stereo frame takes 6 bytes.
size_t bytesPerSample(SampleFormat format) {
  switch (format) {
    case SampleFormat::Float32:
    case SampleFormat::Int32:
      return 4;
    case SampleFormat::Int16:
      return 2;
    case SampleFormat::Int24:
      return 3;
  }
  return 0;
}

static int subtype(SampleFormat format) {
  switch (format) {
    case SampleFormat::Float32:
      return SF_FORMAT_FLOAT;
    case SampleFormat::Int16:
      return SF_FORMAT_PCM_16;
    case SampleFormat::Int32:
      return SF_FORMAT_PCM_32;
    case SampleFormat::Int24:
      return SF_FORMAT_PCM_24;
  }
  return 0;
}

Result<std::unique_ptr<CafWriter>> CafWriter::create(const fs::path& file, const PcmFormat& format) {
  if (format.channels == 0 || format.sampleRate < 1)
    return recorderError("Cannot write " + file.filename().string() + ": no channels or no sample rate.");
  SF_INFO info{};
  // CAF writing through SF_INFO takes a whole rate, so a measured 44099.6 becomes 44100.
  info.samplerate = int(format.sampleRate + 0.5);
  info.channels = int(format.channels);
  // Little-endian, as delivered: the samples are stored without conversion.
  info.format = SF_FORMAT_CAF | subtype(format.sample) | SF_ENDIAN_LITTLE;
  SNDFILE* f = sf_open(file.c_str(), SFM_WRITE, &info);
  if (!f)
    return platformError("libsndfile", sf_error(nullptr),
                         file.filename().string() + ": " + sf_strerror(nullptr));
  return std::unique_ptr<CafWriter>(new CafWriter(f, format));
}

CafWriter::CafWriter(SNDFILE* file, const PcmFormat& format) : file_(file), format_(format) {
  // At least 1, because write() divides by it.
  flushEvery_ = std::max<int64_t>(1, int64_t(format.sampleRate * HEADER_INTERVAL_SECONDS));
  frameBytes_ = format.channels * bytesPerSample(format.sample);
}

CafWriter::~CafWriter() {
  (void)flush();  // nobody is left to tell of a failure; the file keeps what was written
}

// Counts in frames. libsndfile has no call for packed 24-bit samples, so those go out as raw
// bytes, already in the file's little-endian order, and the byte count is turned back into frames:
// 600 bytes of stereo are 100 frames. After a short write, frames_ still grows by what was
// written.
Result<void> CafWriter::writeInterleaved(const void* data, size_t frames) {
  sf_count_t done = 0;
  switch (format_.sample) {
    case SampleFormat::Float32:
      done = sf_writef_float(file_.get(), static_cast<const float*>(data), sf_count_t(frames));
      break;
    case SampleFormat::Int16:
      done = sf_writef_short(file_.get(), static_cast<const short*>(data), sf_count_t(frames));
      break;
    case SampleFormat::Int32:
      done = sf_writef_int(file_.get(), static_cast<const int*>(data), sf_count_t(frames));
      break;
    case SampleFormat::Int24: {
      sf_count_t bytes = sf_count_t(frames * format_.channels * 3);
      done = sf_write_raw(file_.get(), data, bytes) / sf_count_t(format_.channels * 3);
      break;
    }
  }
  frames_ += done;
  if (done != sf_count_t(frames))
    return platformError("libsndfile", sf_error(file_.get()), sf_strerror(file_.get()));
  return {};
}

Result<void> CafWriter::flush() {
  // The first flush goes on even without samples, so that the header is written at least once.
  if (pending_.empty() && flushed_) return {};
  const size_t frames = pending_.size() / frameBytes_;
  Result<void> written = frames > 0 ? writeInterleaved(pending_.data(), frames) : Result<void>{};
  // Cleared even when the write failed, so the same samples are not sent twice.
  pending_.clear();
  // Brings the sizes in the header up to the data so far, so the file can be read up to this point
  // if the program ends abruptly.
  sf_command(file_.get(), SFC_UPDATE_HEADER_NOW, nullptr, 0);
  flushed_ = true;
  return written;
}

// Appends the buffer as interleaved frames. For planar input, sample i of channel ch lands at byte
// (i * c + ch) * width: in 16-bit stereo, sample 3 of channel 1 goes to byte 14. One channel has
// the same layout either way and is copied whole.
void CafWriter::gather(const PcmBuffer& buffer) {
  const size_t c = format_.channels;
  const size_t width = bytesPerSample(format_.sample);
  const size_t at = pending_.size();
  pending_.resize(at + buffer.frames * frameBytes_);
  uint8_t* out = pending_.data() + at;
  if (format_.interleaved || c == 1) {
    std::memcpy(out, buffer.blocks[0], buffer.frames * frameBytes_);
    return;
  }
  for (size_t ch = 0; ch < c; ++ch) {
    auto* src = static_cast<const uint8_t*>(buffer.blocks[ch]);
    uint8_t* dst = out + ch * width;
    for (size_t i = 0; i < buffer.frames; ++i) std::memcpy(dst + i * c * width, src + i * width, width);
  }
}

Result<void> CafWriter::write(const PcmBuffer& buffer) {
  // The file has a single format from start to end, so a buffer in another one is refused before
  // anything is gathered.
  if (buffer.format != format_) return recorderError("The sound format changed during the recording.");
  if (buffer.frames == 0) return {};
  const size_t c = format_.channels;
  if (buffer.blocks.size() < ((format_.interleaved || c == 1) ? 1 : c))
    return recorderError("A buffer without samples.");
  gather(buffer);
  // Out at every whole interval of audio since the start, and after the first buffer.
  const int64_t gathered = frames_ + int64_t(pending_.size() / frameBytes_);
  // Comparing quotients ties the flushes to fixed points in the audio. With an interval of 48000,
  // going from 47000 written to 48500 gathered crosses a point (0 to 1) and flushes; the next
  // flush comes once 96000 are gathered.
  if (!flushed_ || gathered / flushEvery_ > frames_ / flushEvery_) return flush();
  return {};
}

namespace {

// CAF stores its header numbers high byte first, even when the samples are little-endian: bytes 1
// and 2 give 258.
uint64_t bigEndian(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// A short read counts as failure. pread takes its own offset, so the descriptor's position plays
// no part.
bool readAt(int fd, void* buf, size_t n, off_t at) {
  return ::pread(fd, buf, n, at) == ssize_t(n);
}

}  // namespace

// Walks the chunks to the audio data and makes its stored size match the file's length. Returns
// true only when a new size was written; false covers both failure and a file that needs no
// change.
bool repairCafDataSize(const fs::path& file) {
  int fd = files::openRegular(file, O_RDWR);
  if (fd < 0) return false;
  struct Fd {
    int fd;
    ~Fd() { ::close(fd); }
  } guard{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  const int64_t length = st.st_size;
  std::array<uint8_t, 8> head{};
  if (!readAt(fd, head.data(), head.size(), 0) || std::memcmp(head.data(), "caff", 4) != 0) return false;
  // The first chunk follows the 8-byte file header; each chunk starts with a 4-byte type and an
  // 8-byte size.
  int64_t pos = 8;
  uint64_t frameBytes = 0;
  while (pos + 12 <= length) {
    std::array<uint8_t, 12> chunk{};
    if (!readAt(fd, chunk.data(), chunk.size(), pos)) return false;
    const int64_t size = int64_t(bigEndian(chunk.data() + 4, 8));
    const int64_t body = pos + 12;
    if (std::memcmp(chunk.data(), "desc", 4) == 0 && size >= 32) {
      std::array<uint8_t, 32> desc{};
      if (!readAt(fd, desc.data(), desc.size(), body)) return false;
      // In the description, offset 16 follows the 8-byte rate, the 4-byte format name and the
      // 4-byte flags.
      frameBytes = bigEndian(desc.data() + 16, 4);  // bytes per packet; one frame per packet for lpcm
    }
    if (std::memcmp(chunk.data(), "data", 4) == 0) {
      // Without a frame size, whole frames cannot be counted, and the division below would be by
      // zero.
      if (frameBytes == 0) return false;
      // A chunk that ends before the file does is complete unless what follows is not a chunk header:
      // then the header fell behind the data written after it.
      if (size >= 4 && body + size < length) {
        std::array<uint8_t, 12> next{};
        if (body + size + 12 <= length && readAt(fd, next.data(), next.size(), body + size)) {
          bool printable = true;
          for (int i = 0; i < 4; ++i) printable = printable && next[i] >= 0x20 && next[i] < 0x7f;
          int64_t nextSize = int64_t(bigEndian(next.data() + 4, 8));
          // A readable type and a size that fits in the file mark a real chunk, so the stored data
          // size is right and stays.
          if (printable && nextSize >= 0 && body + size + 12 + nextSize <= length) return false;
        }
      }
      // The data chunk starts with a four-byte edit count.
      const int64_t audio = std::max<int64_t>(0, length - body - 4);
      // Only whole frames count. With 5900 bytes of audio and 8-byte frames, 737 frames make 5896
      // bytes, so the size is 5900 with the edit count, and the last 4 bytes are left out.
      const int64_t want = 4 + audio / int64_t(frameBytes) * int64_t(frameBytes);
      if (want == size) return false;
      std::array<uint8_t, 8> out{};
      for (int i = 0; i < 8; ++i) out[i] = uint8_t(uint64_t(want) >> (56 - 8 * i));
      // Only the 8 size bytes after the chunk's type are overwritten; the audio is not touched.
      return ::pwrite(fd, out.data(), out.size(), pos + 4) == ssize_t(out.size());
    }
    // A negative size would move the walk backwards. With it ruled out, each step advances by at
    // least 12 bytes and the loop ends.
    if (size < 0) return false;
    pos = body + size;
  }
  return false;
}

}  // namespace kt
