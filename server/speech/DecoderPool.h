#pragma once
// Loaded decoders kept for reuse: a speech connection takes one per channel and gives them back when it
// ends, so only the first connections pay for loading the model.
//
// Threads: every method may be called from any thread. acquire() blocks while it loads a decoder.
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "server/speech/Decoder.h"

namespace kt::server {

class DecoderPool {
 public:
  DecoderPool(std::filesystem::path modelDir, size_t keepIdle);
  ~DecoderPool();
  DecoderPool(const DecoderPool&) = delete;
  DecoderPool& operator=(const DecoderPool&) = delete;

  // An idle decoder, or a newly loaded one (after waiting for a warm-up that is under way).
  Result<std::unique_ptr<Decoder>> acquire();
  void release(std::unique_ptr<Decoder> decoder);
  // Loads decoders in the background so that `count` (at most keepIdle) are ready; returns at once.
  void warm(size_t count);

  size_t idle() const;

 private:
  std::filesystem::path modelDir_;
  size_t keepIdle_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<std::unique_ptr<Decoder>> idle_;
  std::thread warmer_;
  bool warming_ = false;
  bool stopping_ = false;  // the destructor waits for one load at most
};

}  // namespace kt::server
