#include "server/speech/DecoderPool.h"

#include <algorithm>

namespace kt::server {

DecoderPool::DecoderPool(std::filesystem::path modelDir, size_t keepIdle)
    : modelDir_(std::move(modelDir)), keepIdle_(keepIdle) {}

DecoderPool::~DecoderPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  if (warmer_.joinable()) warmer_.join();
}

Result<std::unique_ptr<Decoder>> DecoderPool::acquire() {
  {
    std::unique_lock lock(mutex_);
    // A warm-up under way delivers sooner than a load of our own competing with it.
    ready_.wait(lock, [&] { return !idle_.empty() || !warming_; });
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
  {
    std::lock_guard lock(mutex_);
    if (idle_.size() < keepIdle_) idle_.push_back(std::move(decoder));
  }
  ready_.notify_all();
}

void DecoderPool::warm(size_t count) {
  std::lock_guard lock(mutex_);
  count = std::min(count, keepIdle_);
  if (warming_ || idle_.size() >= count) return;
  if (warmer_.joinable()) warmer_.join();  // the previous warm-up has finished (warming_ is false)
  warming_ = true;
  // A fixed number of loads: decoders taken meanwhile count as delivered.
  size_t loads = count - idle_.size();
  warmer_ = std::thread([this, loads] {
    for (size_t i = 0; i < loads; ++i) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) break;
      }
      auto d = Decoder::load(modelDir_);
      if (!d) break;
      release(std::move(*d));
    }
    {
      std::lock_guard lock(mutex_);
      warming_ = false;
    }
    ready_.notify_all();
  });
}

size_t DecoderPool::idle() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

}  // namespace kt::server
