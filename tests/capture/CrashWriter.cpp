// Records through MeetingRecorder into the recordings folder given as the only argument, then kills
// itself with SIGKILL in the middle of the recording, as a crash or `kill -9` would.
//   kt_crash_writer <recordings folder> [seconds]
//   system audio: `seconds` (3 by default) of 440 Hz stamped from 500.0; microphone: one second less of
//   1000 Hz stamped from 501.0; then a second for the mix made while recording to encode part of it
//   before the kill
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "capture/MeetingRecorder.h"
#include "platform/ManualScheduler.h"
#include "support/FakeAudioCapture.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) return 2;
  const double seconds = argc == 3 ? std::atof(argv[2]) : 3.0;
  kt::ManualScheduler main;
  kt::test::FakeAudioCapture capture;
  kt::MeetingRecorder recorder(main, capture, argv[1]);
  // The start's completion, not isRecording(): the recorder reports recording just before it posts it.
  std::optional<bool> started;
  recorder.start([&](kt::Result<void> r) { started = r.ok(); });
  if (!main.waitUntil([&] { return started.has_value(); }) || !*started) return 1;
  capture.deliver(kt::AudioSource::System, seconds, 0.25f, 440, 500.0);
  capture.deliver(kt::AudioSource::Microphone, seconds - 1.0, 0.25f, 1000, 501.0);
  ::sleep(1);  // time for the mix made while recording to encode part of it before the kill
  ::kill(::getpid(), SIGKILL);
  return 3;
}
