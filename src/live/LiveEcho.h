#pragma once
// The microphone channel of the live stream with the call audio's echo taken out, before it goes to the
// speech service: without a headset the far end's voice reaches the microphone and would be recognised
// a second time, as the user's.
//
// Works on the stream's 4-byte frames (LiveAudio): channel 0, the call audio, is the reference and goes
// on unchanged; channel 1, the microphone, goes through the canceller 10 ms at a time, told the echo's
// delay as EchoDelay follows it (less a little: an echo that comes later than the canceller was told is
// still cancelled, one that comes earlier is not). While no echo is heard (a headset; the user's own voice
// coming back in the call audio, which trails the microphone) the microphone goes on as it came: the
// canceller would still shave a little off it. Only the live stream is changed: the recorded files and
// the mix keep the microphone as it was captured.
//
// Frames come out in order and in step (frame k of the output is frame k of the input, its microphone
// sample cancelled); a block and the canceller's latency are held back (under 20 ms) until the next call,
// or until flush().
//
// Not thread-safe: the transcriber uses it only on its serial queue.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "live/EchoDelay.h"
#include "platform/EchoCanceller.h"

namespace kt {

class LiveEcho {
 public:
  // Reported to the canceller this much below the delay found.
  static constexpr int DELAY_MARGIN_MS = 10;

  explicit LiveEcho(std::unique_ptr<EchoCanceller> canceller);

  // Takes stream frames in, gives back the frames ready, their microphone samples cancelled.
  std::string process(const std::string& frames);
  // Everything held back (the end of the stream).
  std::string flush();

  // The echo delay as followed so far, in milliseconds; none before one was found.
  std::optional<double> delayMs() const { return delay_.delayMs(); }

 private:
  void runBlock();
  std::string emit(size_t frames);

  std::unique_ptr<EchoCanceller> canceller_;
  EchoDelay delay_;
  // Frames not yet put through the canceller (fewer than a block after each call).
  std::vector<int16_t> inRef_, inMic_;
  // The samples of blocks put through, waiting to go out together: the reference, the microphone as it
  // came, whether the block is to go out cancelled, and the cancelled microphone samples that line up with
  // them (the canceller's first latency samples left out).
  std::vector<int16_t> outRef_, rawMic_;
  std::vector<bool> cancel_;
  std::vector<int16_t> outMic_;
  size_t latencyLeft_;
};

}  // namespace kt
