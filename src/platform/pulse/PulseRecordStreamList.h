#pragma once
// RecordStreamList over the PulseAudio client API's introspection (source outputs and sources), which
// PulseAudio and PipeWire's pulse server both answer.
//
// Each call connects, reads the two lists and disconnects, so a sound server that restarts between calls
// is simply found again. A call gives up after `timeout` and then answers an empty list.
//
// Threads: recordStreams() runs on the caller's thread with a private pa_mainloop; it keeps no state
// between calls, so any one thread at a time may call it.
#include <chrono>
#include <string>

#include "platform/RecordStreamList.h"

namespace kt {

class PulseRecordStreamList final : public RecordStreamList {
 public:
  // `server` as in PULSE_SERVER; empty: the user's default server.
  explicit PulseRecordStreamList(std::string server = {},
                                 std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));

  std::vector<RecordStreamInfo> recordStreams() override;

 private:
  std::string server_;
  std::chrono::milliseconds timeout_;
};

}  // namespace kt
