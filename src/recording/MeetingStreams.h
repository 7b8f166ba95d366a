#pragma once
// Meeting detection from the sound server: a conferencing program, or a browser showing a meeting, that
// holds a record stream on a microphone. This finds meetings whose windows cannot be seen (windows of a
// Wayland session are invisible to the X11 window list) and gives the same display names as the window
// rules, so both share one entry per program in the prompted-meetings map.
//
// A stream counts only when it records an input (not a sink's monitor), is not corked, and is not this
// program's own (same process, or this program's application name). Then, per stream in list order:
//   - a known conferencing client by its process binary or application name (case-insensitive):
//       zoom, zoom.real, "ZOOM VoiceEngine"                 -> "Zoom"
//       teams, teams-for-linux, "Microsoft Teams"           -> "Teams"
//       webex, CiscoCollabHost, "Webex"                     -> "Webex"
//   - a browser (firefox, chromium, chrome, brave, edge, ...) only when something points at a meeting:
//     the title of a visible browser window, front to back, then the stream's media name, read with
//     meetingText(). A browser recording with nothing pointing at a meeting (a voice memo site) gives
//     nothing.
// The first stream that gives a name decides.
//
// Threads: pure functions, any thread.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/RecordStreamList.h"
#include "platform/WindowList.h"

namespace kt {

class MeetingStreams {
 public:
  // The display name a browser page's title or stream name gives (case-sensitive, as the window rules):
  //   begins with "Meet - " or contains "meet.google.com"                          -> "Google Meet"
  //   contains "Microsoft Teams", "teams.microsoft.com" or "teams.live.com"       -> "Teams"
  //   contains "Zoom Meeting" or "zoom.us"                                        -> "Zoom"
  //   contains "Webex" or "webex.com"                                              -> "Webex"
  static std::optional<std::string> meetingText(const std::string& text);

  // True for a name (process binary, application name or window owner) that belongs to a web browser.
  static bool isBrowser(const std::string& name);

  // The display name of a known conferencing client by its binary or application name, or none.
  static std::optional<std::string> conferencingProgram(const RecordStreamInfo& stream);

  // Whether `stream` may count as a meeting's microphone stream at all (see above).
  static bool counts(const RecordStreamInfo& stream, pid_t ownProcess);

  // The meeting the streams show, with the visible windows (front to back, possibly none) for a browser's
  // page titles; none when no stream gives one.
  static std::optional<std::string> meeting(const std::vector<RecordStreamInfo>& streams,
                                            const std::vector<WindowInfo>& frontToBack, pid_t ownProcess);
  // Every meeting the streams show, each name once, in stream order.
  static std::vector<std::string> meetings(const std::vector<RecordStreamInfo>& streams,
                                           const std::vector<WindowInfo>& frontToBack, pid_t ownProcess);

 private:
  static std::optional<std::string> meetingOf(const RecordStreamInfo& stream,
                                              const std::vector<WindowInfo>& frontToBack, pid_t ownProcess);
};

}  // namespace kt
