/*
 * Feeds hand-built record streams and window lists to the meeting detection and compares the name
 * it gives, so neither a sound server nor a display is involved. Tables of cases cover the two
 * ways to a name: the program behind the stream, and, for browsers, text from a window title or
 * the stream itself. A separate test takes one accepted stream and changes it field by field to
 * check which streams are considered at all. Page text is also matched on its own, apart from
 * streams.
 */
#include <gtest/gtest.h>

#include <optional>

#include "core/Constants.h"
#include "recording/MeetingStreams.h"

namespace kt {
namespace {

using Name = std::optional<std::string>;
constexpr pid_t OWN = 4242;

// The process id 1000 differs from OWN, so a stream built here passes as another program's unless
// a test changes it.
RecordStreamInfo stream(std::string binary, std::string application, std::string media = "RecordStream") {
  return {.binary = std::move(binary),
          .applicationName = std::move(application),
          .mediaName = std::move(media),
          .processId = 1000};
}

TEST(MeetingStreams, ConferencingClientsByBinaryOrApplicationName) {
  struct Case {
    RecordStreamInfo stream;
    Name expected;
  };
  // An empty string leaves out one of the two clues, so a row shows which clue suffices. In the
  // "electron" row the binary names no conferencing client, and the application name alone has to
  // give "Teams".
  const Case cases[] = {
      {stream("zoom", ""), "Zoom"},
      {stream("zoom.real", ""), "Zoom"},
      {stream("", "ZOOM VoiceEngine"), "Zoom"},
      {stream("ZOOM", ""), "Zoom"},  // binaries compare without case
      {stream("teams", ""), "Teams"},
      {stream("teams-for-linux", "teams-for-linux"), "Teams"},
      {stream("electron", "Microsoft Teams - Preview"), "Teams"},
      {stream("CiscoCollabHost", ""), "Webex"},
      {stream("webex", "Webex"), "Webex"},
      {stream("zoomer", ""), std::nullopt},  // a binary is matched whole
      {stream("parec", "parec"), std::nullopt},
      {stream("", ""), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MeetingStreams::conferencingProgram(c.stream), c.expected)
        << c.stream.binary << " / " << c.stream.applicationName;
    // With an empty window list the name must come from the stream alone, and it has to agree with
    // the direct lookup above.
    EXPECT_EQ(MeetingStreams::meeting({c.stream}, {}, OWN), c.expected) << c.stream.binary;
  }
}

TEST(MeetingStreams, ABrowserCountsOnlyWhenItsPageOrStreamPointsAtAMeeting) {
  struct Case {
    RecordStreamInfo stream;
    std::vector<WindowInfo> windows;
    Name expected;
  };
  // A browser window without a meeting in its title. Placed ahead of the Meet window in a later
  // case, it must be passed over and not end the search.
  const WindowInfo memo{"Firefox-esr", "Online Voice Recorder - Mozilla Firefox"};
  const Case cases[] = {
      // A browser recording alone: a voice memo site, a dictation page.
      {stream("firefox-esr", "Firefox", "AudioStream"), {}, std::nullopt},
      {stream("firefox-esr", "Firefox", "AudioStream"), {memo}, std::nullopt},
      // Its window's title, where the window list shows it.
      {stream("firefox-esr", "Firefox"),
       {memo, {"Firefox-esr", "Meet - abc-defg-hij - Mozilla Firefox"}},
       "Google Meet"},
      {stream("chrome", "Google Chrome"),
       {{"Google-chrome", "Weekly sync | Microsoft Teams - Google Chrome"}},
       "Teams"},
      {stream("chromium", "Chromium"), {{"Chromium", "Zoom Meeting - Chromium"}}, "Zoom"},
      {stream("brave", "Brave"), {{"Brave-browser", "Cisco Webex - Brave"}}, "Webex"},
      // Only browser windows speak for a browser's stream.
      {stream("firefox-esr", "Firefox"), {{"Evince", "Meet - notes.pdf"}}, std::nullopt},
      // The stream's own name, when no window can be seen.
      {stream("chromium", "Chromium", "https://meet.google.com/abc-defg-hij"), {}, "Google Meet"},
      {stream("firefox", "Firefox", "Meet - abc-defg-hij"), {}, "Google Meet"},
      // The frontmost meeting page decides.
      {stream("firefox", "Firefox"),
       {{"firefox", "Teams | Microsoft Teams"}, {"firefox", "Meet - abc-defg-hij"}},
       "Teams"},
      // Something that is no browser with a meeting-like stream name is not taken at its word.
      {stream("parec", "parec", "Meet - abc-defg-hij"), {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MeetingStreams::meeting({c.stream}, c.windows, OWN), c.expected)
        << c.stream.binary << " / " << c.stream.mediaName;
  }
}

// Each rejected copy differs from the accepted Zoom stream in one field, so a failure points at
// the rule that broke.
TEST(MeetingStreams, OnlyOthersLiveMicrophoneStreamsCount) {
  RecordStreamInfo zoom = stream("zoom", "");
  EXPECT_TRUE(MeetingStreams::counts(zoom, OWN));

  RecordStreamInfo monitor = zoom;
  monitor.onMonitor = true;  // recording playback, not a microphone
  RecordStreamInfo corked = zoom;
  corked.corked = true;
  RecordStreamInfo ours = zoom;
  ours.processId = OWN;
  RecordStreamInfo ourName = zoom;
  ourName.applicationName = RECORDER_APP_NAME;
  for (const auto& s : {monitor, corked, ours, ourName}) {
    EXPECT_FALSE(MeetingStreams::counts(s, OWN));
    EXPECT_EQ(MeetingStreams::meeting({s}, {}, OWN), std::nullopt);
  }
  // The first stream that counts and gives a name decides.
  RecordStreamInfo teams = stream("teams", "");
  // Traced in order: `ours` is skipped for its process id, parec counts but gives no name, and
  // `teams` answers before `zoom` is reached.
  EXPECT_EQ(MeetingStreams::meeting({ours, stream("parec", ""), teams, zoom}, {}, OWN), Name("Teams"));
}

TEST(MeetingStreams, PageTitles) {
  struct Case {
    const char* text;
    Name expected;
  };
  // A bare product name is not always enough: "Google Meet" and "Zoom" give nothing, while "Meet -
  // abc-defg-hij" and "Zoom Meeting" do.
  const Case cases[] = {
      {"Meet - abc-defg-hij", "Google Meet"},
      {"https://meet.google.com/abc", "Google Meet"},
      {"Google Meet", std::nullopt},
      {"Chat | Microsoft Teams", "Teams"},
      {"https://teams.live.com/v2/", "Teams"},
      {"Zoom Meeting", "Zoom"},
      {"app.zoom.us/wc/123/join", "Zoom"},
      {"Zoom", std::nullopt},
      {"Cisco Webex", "Webex"},
      {"webex.com/meet/anna", "Webex"},
      {"Voice Memos", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(MeetingStreams::meetingText(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace kt
