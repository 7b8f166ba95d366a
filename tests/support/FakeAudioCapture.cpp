/*
 * Generates sine buffers and hands them to the listener from one worker thread fed by a task
 * queue. deliver() and end() queue their work through onThread() and block until it has run, so
 * the test sees its effects on return. mutex_ guards the queue and the start state; it is released
 * before the listener is called, so a listener may call stop() or running() without deadlock.
 */
#include "support/FakeAudioCapture.h"

#include <time.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace kt::test {

FakeAudioCapture::FakeAudioCapture(Options options) : options_(std::move(options)) {
  thread_ = std::thread([this] {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return quit_ || !tasks_.empty(); });
      // Quitting takes effect only with an empty queue, so tasks queued before the destructor
      // still run.
      if (tasks_.empty()) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      // Unlocked while the task runs, because the task takes mutex_ itself to read the listener.
      lock.unlock();
      task();
      lock.lock();
    }
  });
}

FakeAudioCapture::~FakeAudioCapture() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

// Must not be called on the capture thread: it would wait for a task that only that thread can
// run.
void FakeAudioCapture::onThread(const std::function<void()>& task) {
  std::mutex doneMutex;
  std::condition_variable doneCv;
  bool done = false;
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back([&] {
      task();
      std::lock_guard l(doneMutex);
      done = true;
      // Notified under the lock, so the waiter cannot return and destroy doneCv while it is still
      // in use here.
      doneCv.notify_all();
    });
  }
  wake_.notify_all();
  std::unique_lock l(doneMutex);
  doneCv.wait(l, [&] { return done; });
}

Result<AudioCapture::Started> FakeAudioCapture::start(Listener& listener) {
  std::lock_guard lock(mutex_);
  if (options_.startError) return *options_.startError;
  listener_ = &listener;
  running_ = true;
  ++starts_;
  return Started{!options_.micPresent};
}

// Keeps listener_, so the listener must outlive any later deliver() or end().
void FakeAudioCapture::stop() {
  std::lock_guard lock(mutex_);
  running_ = false;
}

bool FakeAudioCapture::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

int FakeAudioCapture::startCount() const {
  std::lock_guard lock(mutex_);
  return starts_;
}

void FakeAudioCapture::deliver(AudioSource source, double seconds, float amplitude, double frequency,
                               std::optional<double> startTime) {
  onThread([&] {
    Listener* listener = nullptr;
    {
      std::lock_guard lock(mutex_);
      listener = listener_;
    }
    if (!listener || (source == AudioSource::Microphone && !options_.micPresent)) return;
    const int s = static_cast<int>(source);
    const uint32_t channels = source == AudioSource::System ? 2 : options_.micChannels;
    if (startTime) next_[s] = *startTime;
    if (next_[s] < 0) {
      timespec ts{};
      clock_gettime(CLOCK_MONOTONIC, &ts);
      next_[s] = double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
    }
    // 48000 / 100 = 480 frames. A call for 0.025 s has 1200 frames, sent as 480, 480 and 240.
    const size_t perBuffer = size_t(RATE / 100);
    size_t left = size_t(std::llround(seconds * RATE));
    std::vector<float> samples;
    while (left > 0) {
      size_t frames = std::min(left, perBuffer);
      samples.resize(frames * channels);
      for (size_t i = 0; i < frames; ++i) {
        // phase_ counts the source's frames across calls, so a tone of unchanged frequency
        // continues without a jump between buffers.
        float v =
            amplitude * float(std::sin(2 * std::numbers::pi * frequency * double(phase_[s] + i) / RATE));
        for (uint32_t c = 0; c < channels; ++c) samples[i * channels + c] = v;
      }
      // The buffer points into `samples`, which the next round overwrites, so its data holds only
      // during captured().
      const void* block = samples.data();
      CaptureBuffer buf;
      buf.source = source;
      buf.pcm.format = PcmFormat{RATE, channels, SampleFormat::Float32, true};
      buf.pcm.blocks = std::span<const void* const>(&block, 1);
      buf.pcm.frames = frames;
      buf.time = next_[s];
      listener->captured(buf);
      next_[s] += double(frames) / RATE;
      phase_[s] += frames;
      left -= frames;
    }
  });
}

void FakeAudioCapture::end(const Error& error) {
  onThread([&] {
    Listener* listener = nullptr;
    {
      std::lock_guard lock(mutex_);
      listener = listener_;
    }
    if (listener) listener->ended(error);
  });
}

}  // namespace kt::test
