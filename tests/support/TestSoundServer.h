#pragma once
// A private headless PulseAudio for one test, so that tests that play and record never hear each other
// and may change or kill the server freely. Layouts:
//   Full    - null sink "speakers" (48 kHz float stereo, default), null sink "mic_feed" and the source
//             "virtual_mic" fed by it (default source), with a silent 10 ms player kept on each sink and a
//             10 ms reader on each source (an idle null sink starts new streams late).
//   MicHearsRight - "speakers" as above; the default source "virtual_mic" is the right channel of what
//             "speakers" plays, so one stereo file gives both sources with a known offset between them.
//   NoMic   - only "speakers": the default source is its monitor.
//   NoSink  - no sink and no source at all.
// Server::PipeWire runs PipeWire with its pulse server and WirePlumber instead (scripts/lib/services.sh,
// on a session bus of its own), with the sinks and source of Full; it takes Layout::Full only.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace kt::test {

class TestSoundServer {
 public:
  enum class Layout { Full, MicHearsRight, NoMic, NoSink };
  enum class Server { PulseAudio, PipeWire };
  explicit TestSoundServer(Layout layout = Layout::Full, Server server = Server::PulseAudio);
  ~TestSoundServer();
  TestSoundServer(const TestSoundServer&) = delete;
  TestSoundServer& operator=(const TestSoundServer&) = delete;

  bool ready() const { return ready_; }
  // The server address for PULSE_SERVER / pa_context_connect: "unix:<socket>".
  const std::string& address() const { return address_; }
  // Ends the server at once (SIGKILL), as a crash would.
  void kill();
  // Starts a program with this server as PULSE_SERVER; returns its pid.
  pid_t spawn(const std::vector<std::string>& argv) const;
  // Runs a program with this server as PULSE_SERVER and waits; its exit status (-1 when it died).
  int run(const std::vector<std::string>& argv) const;
  // The same; what it wrote to its standard output, without the trailing newline, when it exited with 0.
  std::optional<std::string> output(const std::vector<std::string>& argv) const;

 private:
  TempDir dir_;
  std::string address_;
  pid_t daemon_ = -1;
  bool group_ = false;  // daemon_ leads a process group of its own (PipeWire), ended as a whole
  std::vector<pid_t> helpers_;
  bool ready_ = false;
};

// Waits for a child started with spawn(); its exit status (-1 when it died).
int waitFor(pid_t pid);

}  // namespace kt::test
