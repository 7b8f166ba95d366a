// The sound server's record streams as the meeting check sees them, on a private PulseAudio, with parec
// clients that carry the properties real conferencing programs and browsers set.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <thread>

#include "platform/ManualScheduler.h"
#include "platform/pulse/PulseAudioCapture.h"
#include "platform/pulse/PulseRecordStreamList.h"
#include "recording/MeetingEnd.h"
#include "recording/MeetingStreams.h"
#include "support/SilentListener.h"
#include "support/TestSoundServer.h"

namespace kt {
namespace {

using namespace std::chrono_literals;
using Name = std::optional<std::string>;

// The sound server of a test: a private PulseAudio, or with KT_TEST_AMBIENT_PULSE set the one PULSE_SERVER
// names (tests/e2e/with-pipewire starts PipeWire's), which must offer "virtual_mic" and "speakers".
class SoundServer {
 public:
  SoundServer() {
    const char* given = std::getenv("PULSE_SERVER");
    if (std::getenv("KT_TEST_AMBIENT_PULSE")) {
      address_ = given ? given : "";
    } else {
      own_.emplace();
      address_ = own_->ready() ? own_->address() : "";
    }
  }
  bool ready() const { return !address_.empty(); }
  const std::string& address() const { return address_; }
  pid_t spawn(std::vector<std::string> argv) const {
    if (own_) return own_->spawn(argv);
    argv.insert(argv.begin(), {"env", "PULSE_SERVER=" + address_});
    pid_t pid = ::fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_RDWR);  // parec writes the audio it records to its output
      ::dup2(null, 1);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    return pid;
  }

 private:
  std::optional<test::TestSoundServer> own_;
  std::string address_;
};

// A recording client posing as another program; ended with the test.
class Client {
 public:
  Client(const SoundServer& server, std::vector<std::string> argv) : pid_(server.spawn(argv)) {}
  ~Client() {
    ::kill(pid_, SIGTERM);
    test::waitFor(pid_);
  }

 private:
  pid_t pid_;
};

// The streams once `count` of them come from `binary`. Clients connect in the background, and a new stream
// may show before all its properties are set (seen on PipeWire): the list is read again a moment later.
std::vector<RecordStreamInfo> streamsWith(RecordStreamList& list, const std::string& binary, long count = 1) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    auto streams = list.recordStreams();
    if (std::count_if(streams.begin(), streams.end(), [&](auto& s) { return s.binary == binary; }) >= count) {
      std::this_thread::sleep_for(300ms);
      return list.recordStreams();
    }
    if (std::chrono::steady_clock::now() > deadline) return streams;
    std::this_thread::sleep_for(50ms);
  }
}

Name meeting(const std::vector<RecordStreamInfo>& streams) {
  return MeetingStreams::meeting(streams, {}, getpid());
}

class RecordStreams : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.ready()); }

  SoundServer server;
  PulseRecordStreamList list{server.address()};
};

TEST_F(RecordStreams, ListsClientsWithTheirPropertiesAndWhetherTheyRecordAMonitor) {
  // The test server's own readers (plain parec, whose binary is pacat; one on the microphone and one on
  // a monitor) count for nothing.
  auto idle = streamsWith(list, "pacat", 2);
  EXPECT_EQ(meeting(idle), std::nullopt);
  bool micReader = false, monitorReader = false;
  for (const auto& s : idle) {
    if (s.binary != "pacat") continue;  // PipeWire lists its remapping's own stream too
    EXPECT_GT(s.processId, 0);
    (s.onMonitor ? monitorReader : micReader) = true;
  }
  EXPECT_TRUE(micReader);
  EXPECT_TRUE(monitorReader);

  Client zoom(server, {"parec", "-d", "virtual_mic", "--property=application.process.binary=zoom",
                       "--property=application.name=ZOOM VoiceEngine"});
  auto streams = streamsWith(list, "zoom");
  auto it = std::find_if(streams.begin(), streams.end(), [](auto& s) { return s.binary == "zoom"; });
  ASSERT_NE(it, streams.end());
  EXPECT_EQ(it->applicationName, "ZOOM VoiceEngine");
  EXPECT_FALSE(it->onMonitor);
  EXPECT_FALSE(it->corked);
  EXPECT_EQ(meeting(streams), Name("Zoom"));
}

TEST_F(RecordStreams, ClientsPosingAsMeetingsOrNot) {
  struct Case {
    std::vector<std::string> argv;
    std::string binary;
    Name expected;
  };
  const Case cases[] = {
      {{"parec", "-d", "virtual_mic", "--property=application.process.binary=teams-for-linux"},
       "teams-for-linux",
       "Teams"},
      // A conferencing program recording playback (a monitor) holds no microphone.
      {{"parec", "-d", "speakers.monitor", "--property=application.process.binary=zoom"},
       "zoom",
       std::nullopt},
      // A browser: only a stream name that points at a meeting counts, no voice memo site.
      {{"parec", "-d", "virtual_mic", "--property=application.process.binary=chromium",
        "--stream-name=https://meet.google.com/abc-defg-hij"},
       "chromium",
       "Google Meet"},
      {{"parec", "-d", "virtual_mic", "--property=application.process.binary=firefox-esr",
        "--stream-name=AudioStream"},
       "firefox-esr",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.binary);
    Client client(server, c.argv);
    auto streams = streamsWith(list, c.binary);
    ASSERT_TRUE(std::any_of(streams.begin(), streams.end(), [&](auto& s) { return s.binary == c.binary; }));
    EXPECT_EQ(meeting(streams), c.expected);
  }
}

// The end of a meeting noticed from the sound server: a client under a call program's name records
// while a recording runs (its timers on virtual time), then closes its stream. A minute after the
// stream is gone the notice comes, and the grace time later the stop, unless "Keep recording" was chosen.
TEST_F(RecordStreams, AMeetingWhoseStreamEndedIsNoticedAfterAMinuteAndStoppedUnlessKept) {
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept" : "not kept");
    ManualScheduler main;
    int shown = 0, stops = 0;
    uint64_t sounds = 0;
    std::function<void(MeetingEndChoice)> answer;
    MeetingEnd end(
        main, {.meetingsNow = [&] { return MeetingStreams::meetings(list.recordStreams(), {}, getpid()); },
               .soundsHeard = [&] { return ++sounds; },  // never silent
               .isPaused = [] { return false; },
               .showNotice =
                   [&](std::function<void(MeetingEndChoice)> a) {
                     ++shown;
                     answer = std::move(a);
                   },
               .withdrawNotice = [] {},
               .stop =
                   [&] {
                     ++stops;
                     end.end();  // as the recording control does when it stops
                   }});
    auto zoomStreams = [&] {
      auto streams = list.recordStreams();
      return std::count_if(streams.begin(), streams.end(), [](auto& s) { return s.binary == "zoom"; });
    };
    {
      Client zoom(server, {"parec", "-d", "virtual_mic", "--property=application.process.binary=zoom",
                           "--property=application.name=ZOOM VoiceEngine"});
      streamsWith(list, "zoom");
      ASSERT_EQ(MeetingStreams::meetings(list.recordStreams(), {}, getpid()),
                std::vector<std::string>{"Zoom"});
      end.begin(std::nullopt);  // started by hand: the stream makes it a meeting's recording
      main.advance(2min);
      EXPECT_EQ(shown, 0) << "the call goes on";
    }
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (zoomStreams() > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
    ASSERT_EQ(zoomStreams(), 0);
    // The first check that finds it gone is the next one; a minute from then the notice.
    main.advance(MeetingEnd::CHECK_INTERVAL + MeetingEnd::GONE_FOR - 1s);
    EXPECT_EQ(shown, 0);
    main.advance(1s);
    ASSERT_EQ(shown, 1);
    if (keep) answer(MeetingEndChoice::KeepRecording);
    main.advance(MeetingEnd::GRACE - 1s);
    EXPECT_EQ(stops, 0);
    main.advance(1s);
    EXPECT_EQ(stops, keep ? 0 : 1);
    main.advance(30min);
    EXPECT_EQ(shown, 1) << "nothing more to notice";
    end.end();
  }
}

class NullListener final : public AudioCapture::Listener {
 public:
  void captured(const CaptureBuffer&) override {}
  void ended(const Error&) override {}
};

TEST_F(RecordStreams, ThisProgramsOwnRecordingNeverCounts) {
  // Our own capture's streams, even under a conferencing program's name, are not a meeting.
  ::setenv("PULSE_PROP", "application.process.binary=zoom", 1);
  PulseAudioCapture capture(server.address());
  NullListener listener;
  auto started = capture.start(listener);
  ::unsetenv("PULSE_PROP");
  ASSERT_TRUE(started.ok()) << started.error().description;
  auto streams = streamsWith(list, "zoom");
  ASSERT_GE(std::count_if(streams.begin(), streams.end(),
                          [](auto& s) { return s.binary == "zoom" && s.processId == getpid(); }),
            1);
  EXPECT_EQ(meeting(streams), std::nullopt);
  capture.stop();
}

TEST(RecordStreamsUnreachable, NoServerOrOneThatStallsGivesNoStreamsInTime) {
  PulseRecordStreamList none("unix:/nonexistent/native");
  EXPECT_TRUE(none.recordStreams().empty());

  test::SilentListener silent;
  PulseRecordStreamList stalled("tcp:127.0.0.1:" + std::to_string(silent.port()), 300ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(stalled.recordStreams().empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

}  // namespace
}  // namespace kt
