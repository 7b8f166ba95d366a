/*
 * Checks how a meeting is recognised from window titles or record streams, and when the user is
 * offered a recording. The rule tests call the static matchers; the others drive a detector with
 * fake lists, a prompt that holds its question and a clock moved by hand. A check looks at the
 * sign-in and recording state first, then at the windows, then at the streams if it has them. A
 * match notes the time under the meeting's name and opens a question, whose answer arrives later
 * through a stored callback. The hooks and the tests share the fixture's flags, so a started
 * recording silences later checks until the flag is cleared.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>

#include "platform/ManualScheduler.h"
#include "recording/MeetingDetector.h"

namespace kt {
namespace {

using namespace std::chrono_literals;
using Name = std::optional<std::string>;

// Matching is case-sensitive, and a window that fails one rule goes on to the next. Google Meet
// depends on the title alone, so it matches even with an empty owner; the other rules need a
// fitting owner as well.
TEST(MeetingRules, EachWindowByTheFirstRuleThatMatches) {
  struct Case {
    std::string owner, title;
    Name expected;
  };
  const Case cases[] = {
      {"zoom.us", "Zoom Meeting ID: 123", "Zoom"},
      {"zoom", "Zoom Meeting", "Zoom"},  // the Linux client's window class
      {"zoom.us", "Zoom", std::nullopt},
      {"zoom.us", "zoom meeting", std::nullopt},
      {"Zoom", "Zoom Meeting", std::nullopt},
      {"Firefox", "Zoom Meeting", std::nullopt},
      {"Microsoft Teams", "Call with Anna", "Teams"},
      {"Microsoft Teams", "Weekly Meeting | Microsoft Teams", "Teams"},
      {"Microsoft Teams", "Chat", std::nullopt},
      {"Microsoft Teams", "Meet - abc-defg-hij", "Google Meet"},  // rule 2 fails, rule 3 on the same window
      {"teams", "Call with Anna", std::nullopt},
      {"Firefox", "Meet - abc-defg-hij", "Google Meet"},
      {"", "https://meet.google.com/abc-defg-hij - Chromium", "Google Meet"},
      {"Firefox", "meet - abc", std::nullopt},
      {"Firefox", "Google Meet", std::nullopt},
      {"Webex", "Personal Room Meeting", "Webex"},
      {"Cisco Webex Meetings", "Meeting", "Webex"},
      {"webex", "Personal Room Meeting", std::nullopt},
      {"Webex", "Personal Room", std::nullopt},
      {"Webex Teams", "Team Meeting", "Teams"},  // rule 2 before rule 4
      {"zoom", "Zoom Meeting - Call", "Zoom"},   // rule 1 before rule 2
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MeetingDetector::meetingName({c.owner, c.title}), c.expected) << c.owner << " / " << c.title;
  }
}

// The list runs from front to back. Windows that match no rule are passed over, so Firefox in
// front doesn't hide the meeting behind it.
TEST(MeetingRules, FrontmostMatchingWindowDecides) {
  const WindowInfo zoom{"zoom", "Zoom Meeting"};
  const WindowInfo teams{"Microsoft Teams", "Call with Anna"};
  const WindowInfo other{"Firefox", "Inbox"};
  EXPECT_EQ(MeetingDetector::meetingWindow({other, zoom, teams}), Name("Zoom"));
  EXPECT_EQ(MeetingDetector::meetingWindow({other, teams, zoom}), Name("Teams"));
  EXPECT_EQ(MeetingDetector::meetingWindow({other}), std::nullopt);
  EXPECT_EQ(MeetingDetector::meetingWindow({}), std::nullopt);
}

// Counts its reads, so that a test can prove a check stopped before looking at the windows.
class Windows final : public WindowList {
 public:
  std::vector<WindowInfo> windows() override {
    ++reads;
    return list;
  }
  std::vector<WindowInfo> list;
  int reads = 0;
};

// Holds the questions asked; the test answers them.
class Questions final : public MeetingPrompt {
 public:
  void ask(const std::string& name, std::function<void(PromptAnswer)> answered) override {
    // Only stores the question. A second one before an answer would replace the pending callback,
    // while the list of names keeps both.
    asked.push_back(name);
    pending = std::move(answered);
  }
  void answer(PromptAnswer a) {
    // Taken out and cleared before the call, so that a question asked from within the callback
    // isn't wiped afterwards, and a second answer finds nothing to call.
    auto cb = std::move(pending);
    pending = nullptr;
    ASSERT_TRUE(cb) << "no question open";
    cb(a);
  }
  std::vector<std::string> asked;
  std::function<void(PromptAnswer)> pending;
};

class MeetingCheck : public ::testing::Test {
 protected:
  MeetingDetector::Hooks hooks() {
    // These read the fixture's fields at the time of the call, so a test can change the flags
    // between two checks.
    return {[this] { return signedIn; }, [this] { return recording; },
            [this] {
              // Sets the flag as well as counting, so that later checks see a recording in
              // progress.
              ++starts;
              recording = true;
            },
            [this] { ++windowShown; }};
  }

  ManualScheduler main;
  Windows windows;
  Questions questions;
  bool signedIn = true;
  bool recording = false;
  int starts = 0;
  int windowShown = 0;
  // Declared last because it is built from the members above; it is also destroyed before them.
  MeetingDetector detector{windows, questions, main, hooks()};
};

TEST_F(MeetingCheck, OfferedAgainOnlyAfterThirtyMinutesWhateverTheAnswer) {
  for (PromptAnswer answer : {PromptAnswer::Record, PromptAnswer::NotNow}) {
    SCOPED_TRACE(answer == PromptAnswer::Record ? "Record" : "Not now");
    windows.list = {{"zoom.us", "Zoom Meeting ID: 123"}};
    questions.asked.clear();
    const auto t0 = main.now();
    detector.checkForMeeting();
    ASSERT_EQ(questions.asked, std::vector<std::string>{"Zoom"});
    EXPECT_EQ(detector.promptedMeetings().at("Zoom"), t0);  // noted before the answer
    questions.answer(answer);
    // Left set after Record, it would silence the checks below, and the 30-minute limit would go
    // untested.
    recording = false;  // a recording the answer started has ended again

    main.advance(1799s);
    detector.checkForMeeting();
    EXPECT_EQ(questions.asked.size(), 1u) << "offered again within 30 minutes";
    // 1799 + 1 = 1800 seconds, exactly 30 minutes after the first question, and that is already
    // enough for a new offer.
    main.advance(1s);
    detector.checkForMeeting();
    EXPECT_EQ(questions.asked.size(), 2u) << "not offered again at 30 minutes";
    questions.answer(PromptAnswer::NotNow);
    // The second question renewed the Zoom entry. This lets it run out, so that the next answer
    // starts with a fresh offer.
    main.advance(1800s);
  }
}

TEST_F(MeetingCheck, RecordStartsARecordingAndShowsTheWindowNotNowDoesNothing) {
  windows.list = {{"zoom", "Zoom Meeting"}};
  detector.checkForMeeting();
  questions.answer(PromptAnswer::NotNow);
  EXPECT_EQ(starts, 0);
  EXPECT_EQ(windowShown, 0);

  // A different program is needed here: the clock hasn't moved, so Zoom is still within its 30
  // minutes.
  windows.list = {{"Webex", "Personal Room Meeting"}};
  detector.checkForMeeting();
  ASSERT_EQ(questions.asked.back(), "Webex");
  questions.answer(PromptAnswer::Record);
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(windowShown, 1);
}

TEST_F(MeetingCheck, RecordKeepsARecordingThatBeganWhileTheQuestionWasOpen) {
  windows.list = {{"zoom", "Zoom Meeting"}};
  detector.checkForMeeting();
  recording = true;  // started from the menu meanwhile
  // The recording state is looked at again when the answer arrives, so no second recording starts,
  // but the window is still shown.
  questions.answer(PromptAnswer::Record);
  EXPECT_EQ(starts, 0);
  EXPECT_TRUE(recording);
  EXPECT_EQ(windowShown, 1);
}

TEST_F(MeetingCheck, EachProgramHasItsOwnEntryAndTheFrontmostMatchDecides) {
  const WindowInfo zoom{"zoom.us", "Zoom Meeting ID: 123"};
  const WindowInfo teams{"Microsoft Teams", "Call with Anna"};
  windows.list = {zoom};
  detector.checkForMeeting();
  questions.answer(PromptAnswer::NotNow);

  main.advance(15s);
  windows.list = {zoom, teams};  // Zoom in front: within its 30 minutes, Teams behind it is not looked at
  detector.checkForMeeting();
  EXPECT_EQ(questions.asked.size(), 1u);

  main.advance(15s);
  // Thirty seconds after the Zoom question, Teams in front is asked about at once, because its own
  // name has no entry yet.
  windows.list = {teams, zoom};
  detector.checkForMeeting();
  EXPECT_EQ(questions.asked, (std::vector<std::string>{"Zoom", "Teams"}));
  EXPECT_EQ(detector.promptedMeetings().size(), 2u);
}

TEST_F(MeetingCheck, SignedOutOrRecordingNeverOffersNorNotes) {
  struct Case {
    bool signedIn, recording;
  };
  windows.list = {{"zoom", "Zoom Meeting"}};
  // These are the three combinations that must stay silent; only signed in and not recording may
  // lead to an offer.
  for (Case c : {Case{false, false}, Case{true, true}, Case{false, true}}) {
    signedIn = c.signedIn;
    recording = c.recording;
    detector.checkForMeeting();
    main.advance(15s);
  }
  EXPECT_TRUE(questions.asked.empty());
  EXPECT_TRUE(detector.promptedMeetings().empty());
  // The state is checked before the window list is even read.
  EXPECT_EQ(windows.reads, 0);
}

TEST_F(MeetingCheck, NoWindowsOrNoMatchOffersNothing) {
  // The second list has a Zoom owner with an empty title, which shows that a running program alone
  // is no meeting.
  for (auto list :
       {std::vector<WindowInfo>{}, std::vector<WindowInfo>{{"zoom.us", ""}, {"Firefox", "Inbox"}}}) {
    windows.list = list;
    detector.checkForMeeting();
  }
  EXPECT_TRUE(questions.asked.empty());
  EXPECT_TRUE(detector.promptedMeetings().empty());
}

TEST_F(MeetingCheck, ChecksWhileTheQuestionIsOpenDoNothing) {
  windows.list = {{"zoom", "Zoom Meeting"}};
  detector.checkForMeeting();
  ASSERT_TRUE(detector.asking());
  main.advance(15s);
  windows.list = {{"Microsoft Teams", "Call with Anna"}};
  detector.checkForMeeting();
  EXPECT_EQ(questions.asked.size(), 1u);
  // Had Teams been noted while the Zoom question was open, the check after the answer would skip
  // it for 30 minutes without ever having asked.
  EXPECT_EQ(detector.promptedMeetings().count("Teams"), 0u);

  questions.answer(PromptAnswer::NotNow);
  EXPECT_FALSE(detector.asking());
  detector.checkForMeeting();
  EXPECT_EQ(questions.asked.back(), "Teams");
}

// As with the windows, the read count shows whether a check got as far as the streams.
class Streams final : public RecordStreamList {
 public:
  std::vector<RecordStreamInfo> recordStreams() override {
    ++reads;
    return list;
  }
  std::vector<RecordStreamInfo> list;
  int reads = 0;
};

// Where no window shows a meeting, the sound server's record streams may; same prompt, same entries.
class StreamMeetingCheck : public MeetingCheck {
 protected:
  Streams streams;
  // A second detector with entries of its own, beside the inherited one. It uses the same flags
  // and counters through the hooks, and must follow the stream list it refers to.
  MeetingDetector withStreams{windows, streams, questions, main, hooks()};
};

TEST_F(StreamMeetingCheck, AClientOnTheMicrophoneIsOfferedUnderTheSameRules) {
  streams.list = {{.binary = "zoom", .processId = 1234}};
  withStreams.checkForMeeting();
  ASSERT_EQ(questions.asked, std::vector<std::string>{"Zoom"});
  questions.answer(PromptAnswer::Record);
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(windowShown, 1);

  recording = false;
  main.advance(1799s);
  withStreams.checkForMeeting();
  EXPECT_EQ(questions.asked.size(), 1u) << "offered again within 30 minutes";
  // A Zoom window found later shares the entry.
  windows.list = {{"zoom", "Zoom Meeting"}};
  withStreams.checkForMeeting();
  EXPECT_EQ(questions.asked.size(), 1u);
  // 1800 seconds after the stream was offered, the same name may be offered again, this time found
  // through the window.
  main.advance(1s);
  withStreams.checkForMeeting();
  EXPECT_EQ(questions.asked.size(), 2u);
}

TEST_F(StreamMeetingCheck, AMeetingWindowDecidesBeforeTheStreams) {
  windows.list = {{"Microsoft Teams", "Call with Anna"}};
  streams.list = {{.binary = "zoom", .processId = 1234}};
  withStreams.checkForMeeting();
  EXPECT_EQ(questions.asked, std::vector<std::string>{"Teams"});
  // A matching window ends the search, so the streams aren't read at all.
  EXPECT_EQ(streams.reads, 0);
  questions.answer(PromptAnswer::NotNow);

  // Within Teams' 30 minutes the frontmost window still decides: the Zoom stream is not offered.
  main.advance(15s);
  withStreams.checkForMeeting();
  EXPECT_EQ(questions.asked.size(), 1u);
}

TEST_F(StreamMeetingCheck, SignedOutRecordingOrOwnStreamsOfferNothing) {
  // The binary name would match, as the tests above show, so only the process id keeps this stream
  // from being offered.
  streams.list = {{.binary = "zoom", .processId = getpid()}};  // this program's own record stream
  withStreams.checkForMeeting();
  EXPECT_TRUE(questions.asked.empty());

  streams.list = {{.binary = "zoom", .processId = 1234}};
  for (auto [in, rec] : {std::pair{false, false}, std::pair{true, true}}) {
    signedIn = in;
    recording = rec;
    withStreams.checkForMeeting();
  }
  EXPECT_TRUE(questions.asked.empty());
  EXPECT_TRUE(withStreams.promptedMeetings().empty());
  // The one read comes from the first check; the signed-out and recording checks stop before
  // reading the streams.
  EXPECT_EQ(streams.reads, 1);
}

// The prompt outlives the detector and still holds its callback, so the late answer really calls
// it. The callback must notice that the detector is gone and start nothing.
TEST(MeetingCheckLifetime, AnAnswerAfterTheDetectorIsGoneDoesNothing) {
  ManualScheduler main;
  Windows windows;
  windows.list = {{"zoom", "Zoom Meeting"}};
  Questions questions;
  int starts = 0;
  {
    MeetingDetector detector(windows, questions, main,
                             {[] { return true; }, [] { return false; }, [&] { ++starts; }, [] {}});
    detector.checkForMeeting();
  }
  questions.answer(PromptAnswer::Record);
  EXPECT_EQ(starts, 0);
}

}  // namespace
}  // namespace kt
