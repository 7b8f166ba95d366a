#pragma once
// The record streams that programs hold open on the sound server (PulseAudio's source outputs), for
// meeting detection where window titles cannot be seen.
//
// Contract for implementations:
// - recordStreams() returns the streams recording now, each with the properties its client set; a
//   property the client did not set is the empty string (processId: 0).
// - onMonitor is true for a stream that records a sink's monitor (playback), false for one on a real or
//   virtual input (a microphone).
// - corked is true for a stream its client has paused.
// - When the list cannot be had (no sound server, it does not answer in time) the result is empty;
//   nothing is reported.
//
// Threads: called on the main thread; blocks for the few round trips the query takes, bounded by a
// timeout of the implementation's.
#include <sys/types.h>

#include <string>
#include <vector>

namespace kt {

struct RecordStreamInfo {
  std::string binary;           // application.process.binary, e.g. "zoom", "firefox-esr"
  std::string applicationName;  // application.name, e.g. "ZOOM VoiceEngine", "Firefox"
  std::string mediaName;        // media.name: what the client calls the stream
  pid_t processId = 0;          // application.process.id
  bool onMonitor = false;
  bool corked = false;

  bool operator==(const RecordStreamInfo&) const = default;
};

class RecordStreamList {
 public:
  virtual ~RecordStreamList() = default;
  virtual std::vector<RecordStreamInfo> recordStreams() = 0;
};

}  // namespace kt
