/*
 * Splits two-channel stream frames into reference and microphone samples, runs them through the
 * canceller a whole block at a time and packs the results back into frames. Of the queues behind
 * the canceller, three grow by a full block at once, while the cancelled samples lag by the
 * canceller's latency, so their count limits what process can release. flush pushes that tail out
 * with silence at the end of the stream.
 */
#include "live/LiveEcho.h"

#include <algorithm>
#include <cmath>

#include "live/LiveAudio.h"

namespace kt {

namespace {

constexpr size_t BLOCK = EchoCanceller::BLOCK_FRAMES;
static_assert(EchoCanceller::RATE == LiveAudio::STREAM_RATE && EchoDelay::RATE == LiveAudio::STREAM_RATE);

int16_t sampleAt(const std::string& frames, size_t at) {
  // Each byte goes through uint8_t because a negative char would sign-extend over the high byte:
  // 0x80 0x01 must give 0x0180.
  return static_cast<int16_t>(uint16_t(uint8_t(frames[at])) | uint16_t(uint8_t(frames[at + 1]) << 8));
}

void putSample(char* at, int16_t v) {
  auto u = static_cast<uint16_t>(v);
  at[0] = static_cast<char>(u & 0xff);
  at[1] = static_cast<char>(u >> 8);
}

}  // namespace

// latencyLeft_ reads the member canceller_, which is declared first and so already holds the moved
// pointer; it must not be null.
LiveEcho::LiveEcho(std::unique_ptr<EchoCanceller> canceller)
    : canceller_(std::move(canceller)), latencyLeft_(canceller_->latencyFrames()) {}

std::string LiveEcho::process(const std::string& frames) {
  const size_t n = frames.size() / LiveAudio::BYTES_PER_FRAME;
  for (size_t i = 0; i < n; ++i) {
    inRef_.push_back(sampleAt(frames, i * LiveAudio::BYTES_PER_FRAME));
    inMic_.push_back(sampleAt(frames, i * LiveAudio::BYTES_PER_FRAME + 2));
    if (inRef_.size() == BLOCK) runBlock();
  }
  return emit(std::min(outRef_.size(), outMic_.size()));
}

std::string LiveEcho::flush() {
  // The frames still held are real; silence behind them pushes their cancelled samples out.
  const size_t real = outRef_.size() + inRef_.size();
  while (outMic_.size() < real) {
    inRef_.resize(BLOCK, 0);
    inMic_.resize(BLOCK, 0);
    runBlock();
  }
  std::string out = emit(real);
  // What remains stems from the silent padding and must not go out as audio.
  outRef_.clear();
  rawMic_.clear();
  cancel_.clear();
  outMic_.clear();
  inRef_.clear();
  inMic_.clear();
  return out;
}

void LiveEcho::runBlock() {
  float ref[BLOCK], mic[BLOCK], out[BLOCK];
  for (size_t i = 0; i < BLOCK; ++i) {
    ref[i] = float(inRef_[i]) / 32767.0f;
    mic[i] = float(inMic_[i]) / 32767.0f;
  }
  delay_.add(ref, mic, BLOCK);
  const std::optional<double> found = delay_.delayMs();
  // A delay found at 42.4 ms is told as 32, one of 6 ms as 0, the same as none found.
  const int told = found ? std::max(0, int(std::lround(*found)) - DELAY_MARGIN_MS) : 0;
  canceller_->process(ref, mic, out, std::min(told, EchoCanceller::MAX_DELAY_MS));
  outRef_.insert(outRef_.end(), inRef_.begin(), inRef_.end());
  rawMic_.insert(rawMic_.end(), inMic_.begin(), inMic_.end());
  cancel_.insert(cancel_.end(), BLOCK, found.has_value());
  // A latency of one and a half blocks drops the whole first output and half of the second, so
  // outMic_[i] lines up with outRef_[i].
  const size_t skip = std::min(latencyLeft_, BLOCK);
  latencyLeft_ -= skip;
  for (size_t i = skip; i < BLOCK; ++i) outMic_.push_back(LiveAudio::toSample(out[i]));
  inRef_.clear();
  inMic_.clear();
}

std::string LiveEcho::emit(size_t frames) {
  std::string bytes(frames * LiveAudio::BYTES_PER_FRAME, '\0');
  for (size_t i = 0; i < frames; ++i) {
    putSample(&bytes[i * LiveAudio::BYTES_PER_FRAME], outRef_[i]);
    putSample(&bytes[i * LiveAudio::BYTES_PER_FRAME + 2], cancel_[i] ? outMic_[i] : rawMic_[i]);
  }
  outRef_.erase(outRef_.begin(), outRef_.begin() + ptrdiff_t(frames));
  rawMic_.erase(rawMic_.begin(), rawMic_.begin() + ptrdiff_t(frames));
  cancel_.erase(cancel_.begin(), cancel_.begin() + ptrdiff_t(frames));
  outMic_.erase(outMic_.begin(), outMic_.begin() + ptrdiff_t(frames));
  return bytes;
}

}  // namespace kt
