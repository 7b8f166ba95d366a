#pragma once
// One source's mono samples taken from its own rate to the mix's: the one resampler behind the mixdown
// and the mix made while recording, so that both make the same samples of the same input. The output is
// aligned with the input (its first sample stands for the input's first instant); flush() hands out the
// rest of the filter's delay line at the end.
//
// Threads: one object on one thread at a time.
#include <memory>
#include <vector>

#include "core/Result.h"

struct SwrContext;

namespace kt {

class MonoResampler {
 public:
  // Fails with "Could not prepare the audio file." when the resampler cannot be set up.
  static Result<std::unique_ptr<MonoResampler>> create(int inRate, int outRate);
  ~MonoResampler();
  MonoResampler(const MonoResampler&) = delete;
  MonoResampler& operator=(const MonoResampler&) = delete;

  // Appends to `out` what `n` more input samples make (at the start, a little less: the delay line fills).
  void push(const float* in, size_t n, std::vector<float>& out);
  // Appends the samples still held back; the object takes no input afterwards.
  void flush(std::vector<float>& out);

 private:
  MonoResampler() = default;
  void convert(const float* in, size_t n, std::vector<float>& out);
  struct Free {
    void operator()(SwrContext* s) const;
  };
  std::unique_ptr<SwrContext, Free> swr_;
};

}  // namespace kt
