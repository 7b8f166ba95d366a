// The end of a recorded meeting noticed on virtual time: meetings seen and gone, silence, and the
// notice's answers. (RecordStreamsTest runs the same with a real sound server's record streams.)
#include <gtest/gtest.h>

#include "platform/ManualScheduler.h"
#include "recording/MeetingEnd.h"

namespace kt {
namespace {

using namespace std::chrono_literals;

struct Rig {
  ManualScheduler main;
  std::vector<std::string> meetings;  // what the windows and streams show now
  uint64_t sounds = 0;
  bool silent = false;  // when false every check finds something heard
  bool paused = false;
  int shown = 0, withdrawn = 0, stops = 0;
  std::function<void(MeetingEndChoice)> answer;
  MeetingEnd end{main, MeetingEnd::Hooks{
                           .meetingsNow = [this] { return meetings; },
                           .soundsHeard = [this] { return silent ? sounds : ++sounds; },
                           .isPaused = [this] { return paused; },
                           .showNotice =
                               [this](std::function<void(MeetingEndChoice)> a) {
                                 ++shown;
                                 answer = std::move(a);
                               },
                           .withdrawNotice = [this] { ++withdrawn; },
                           .stop = [this] { ++stops; },
                       }};
};

TEST(MeetingEnd, AMeetingGoneForAMinuteIsNoticedAndStoppedAfterTheGraceUnlessKept) {
  for (auto choice :
       {MeetingEndChoice::Dismissed, MeetingEndChoice::KeepRecording, MeetingEndChoice::StopNow}) {
    SCOPED_TRACE(int(choice));
    Rig rig;
    rig.meetings = {"Zoom"};
    rig.end.begin(std::nullopt);
    rig.main.advance(10min);
    EXPECT_EQ(rig.shown, 0) << "the meeting goes on";
    rig.meetings.clear();
    rig.main.advance(MeetingEnd::CHECK_INTERVAL);  // the first check that finds it gone
    rig.main.advance(MeetingEnd::GONE_FOR - 1s);
    EXPECT_EQ(rig.shown, 0);
    rig.main.advance(1s);
    ASSERT_EQ(rig.shown, 1);
    EXPECT_EQ(rig.end.noticeShown(), MeetingEnd::Reason::MeetingGone);
    rig.answer(choice);
    rig.main.advance(MeetingEnd::GRACE - 1s);
    EXPECT_EQ(rig.stops, choice == MeetingEndChoice::StopNow ? 1 : 0);
    rig.main.advance(1s);
    EXPECT_EQ(rig.stops, choice == MeetingEndChoice::KeepRecording ? 0 : 1);
    if (choice == MeetingEndChoice::KeepRecording) {
      // Kept: the gone meeting is forgotten; only a meeting seen again and gone again counts.
      rig.main.advance(30min);
      EXPECT_EQ(rig.shown, 1);
      rig.meetings = {"Teams"};
      rig.main.advance(1min);
      rig.meetings.clear();
      rig.main.advance(MeetingEnd::CHECK_INTERVAL + MeetingEnd::GONE_FOR);
      EXPECT_EQ(rig.shown, 2);
    }
    rig.end.end();
    rig.main.advance(1h);
    EXPECT_LE(rig.stops, 1);
  }
}

TEST(MeetingEnd, OnlyARecordingThatKnewAMeetingIsStoppedForItsAbsence) {
  Rig rig;
  // Started by hand, no meeting ever seen.
  rig.end.begin(std::nullopt);
  rig.main.advance(2h);
  EXPECT_EQ(rig.shown, 0);
  rig.end.end();
  // Started from the prompt for a meeting whose window closed meanwhile: it was offered, so it counts.
  rig.end.begin("Google Meet");
  rig.main.advance(MeetingEnd::GONE_FOR);
  EXPECT_EQ(rig.shown, 1);
  // The meeting comes back before the stop: the notice goes, nothing stops.
  rig.meetings = {"Google Meet"};
  rig.main.advance(MeetingEnd::CHECK_INTERVAL);
  EXPECT_EQ(rig.withdrawn, 1);
  EXPECT_EQ(rig.end.noticeShown(), std::nullopt);
  rig.main.advance(MeetingEnd::GRACE);
  EXPECT_EQ(rig.stops, 0);
  // A late answer to the withdrawn notice changes nothing.
  rig.answer(MeetingEndChoice::StopNow);
  EXPECT_EQ(rig.stops, 0);
  // A stop by hand during the grace ends it all.
  rig.meetings.clear();
  rig.main.advance(MeetingEnd::CHECK_INTERVAL + MeetingEnd::GONE_FOR);
  EXPECT_EQ(rig.shown, 2);
  rig.end.end();
  EXPECT_EQ(rig.withdrawn, 2);
  rig.main.advance(MeetingEnd::GRACE);
  EXPECT_EQ(rig.stops, 0);
}

TEST(MeetingEnd, FiveMinutesOfSilenceOnBothSourcesGiveTheSameNoticeAndAPauseDoesNotCount) {
  Rig rig;
  rig.end.begin(std::nullopt);
  rig.silent = true;
  rig.main.advance(4min);
  rig.paused = true;  // a paused recording is silent on purpose
  rig.main.advance(20min);
  EXPECT_EQ(rig.shown, 0);
  rig.paused = false;
  rig.main.advance(MeetingEnd::SILENT_FOR - MeetingEnd::CHECK_INTERVAL);
  EXPECT_EQ(rig.shown, 0);
  rig.main.advance(MeetingEnd::CHECK_INTERVAL);
  ASSERT_EQ(rig.shown, 1);
  EXPECT_EQ(rig.end.noticeShown(), MeetingEnd::Reason::Silence);
  // Someone speaks: the notice goes.
  rig.silent = false;
  rig.main.advance(MeetingEnd::CHECK_INTERVAL);
  EXPECT_EQ(rig.end.noticeShown(), std::nullopt);
  rig.silent = true;
  rig.main.advance(MeetingEnd::SILENT_FOR);
  ASSERT_EQ(rig.shown, 2);
  rig.main.advance(MeetingEnd::GRACE);
  EXPECT_EQ(rig.stops, 1);
}

}  // namespace
}  // namespace kt
