/*
 * Converts mono float samples between two rates through a libswresample context that the object
 * owns. push() and flush() both go through convert(), which enlarges the caller's vector, lets the
 * library write into the new tail and trims it to what was made.
 */
#include "capture/MonoResampler.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

namespace kt {

void MonoResampler::Free::operator()(SwrContext* s) const {
  swr_free(&s);
}

Result<std::unique_ptr<MonoResampler>> MonoResampler::create(int inRate, int outRate) {
  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  SwrContext* raw = nullptr;
  // The rates are tested first, so `raw` can still be null at the cleanup; swr_free accepts that.
  if (inRate <= 0 || outRate <= 0 ||
      swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_FLT, outRate, &mono, AV_SAMPLE_FMT_FLT, inRate, 0,
                          nullptr) < 0 ||
      swr_init(raw) < 0) {
    swr_free(&raw);
    return recorderError("Could not prepare the audio file.");
  }
  std::unique_ptr<MonoResampler> r(new MonoResampler());
  r->swr_.reset(raw);
  return r;
}

MonoResampler::~MonoResampler() = default;

void MonoResampler::push(const float* in, size_t n, std::vector<float>& out) {
  // convert() takes a null `in` as the order to flush, and an empty buffer may well have a null
  // pointer, so an empty push stops here.
  if (n > 0) convert(in, n, out);
}

void MonoResampler::flush(std::vector<float>& out) {
  convert(nullptr, 0, out);
}

void MonoResampler::convert(const float* in, size_t n, std::vector<float>& out) {
  const int room = swr_get_out_samples(swr_.get(), int(n)) + 16;
  if (room <= 0) return;
  const size_t at = out.size();
  out.resize(at + size_t(room));
  auto* dst = reinterpret_cast<uint8_t*>(out.data() + at);
  const auto* src = reinterpret_cast<const uint8_t*>(in);
  const int made = in ? swr_convert(swr_.get(), &dst, room, &src, int(n))
                      : swr_convert(swr_.get(), &dst, room, nullptr, 0);
  // A negative result is an error code: it counts as zero, leaving `out` at its former length.
  out.resize(at + size_t(std::max(made, 0)));
}

}  // namespace kt
