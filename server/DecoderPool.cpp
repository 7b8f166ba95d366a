/*
 * Lends out loaded decoders and keeps up to `keepIdle_` returned ones for reuse. `acquire` takes
 * an idle one or loads a new one on the calling thread, and `warm` fills the pool from a
 * background thread. Loading happens outside `mutex_`, so a slow load does not hold up other
 * callers.
 */
#include "server/DecoderPool.h"

#include <algorithm>

namespace kt::server {

DecoderPool::DecoderPool(std::filesystem::path modelDir, size_t keepIdle)
    : modelDir_(std::move(modelDir)), keepIdle_(keepIdle) {}

DecoderPool::~DecoderPool() {
  if (warmer_.joinable()) warmer_.join();
}

Result<std::unique_ptr<Decoder>> DecoderPool::acquire() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      auto d = std::move(idle_.back());
      idle_.pop_back();
      return d;
    }
  }
  return Decoder::load(modelDir_);
}

void DecoderPool::release(std::unique_ptr<Decoder> decoder) {
  if (!decoder) return;
  decoder->endUtterance();
  std::lock_guard lock(mutex_);
  // A decoder beyond the limit is not kept.
  if (idle_.size() < keepIdle_) idle_.push_back(std::move(decoder));
}

void DecoderPool::warm(size_t count) {
  std::lock_guard lock(mutex_);
  count = std::min(count, keepIdle_);
  if (warming_ || idle_.size() >= count) return;
  // Joining under the lock cannot deadlock, because clearing `warming_` is the thread's last use
  // of the mutex.
  if (warmer_.joinable()) warmer_.join();  // the previous warm-up has finished (warming_ is false)
  warming_ = true;
  warmer_ = std::thread([this, count] {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (idle_.size() >= count) break;
      }
      auto d = Decoder::load(modelDir_);
      if (!d) break;
      release(std::move(*d));
    }
    std::lock_guard lock(mutex_);
    warming_ = false;
  });
}

size_t DecoderPool::idle() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

}  // namespace kt::server
