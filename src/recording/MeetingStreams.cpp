/*
 * Works out which meeting, if there is one, the microphone record streams belong to. Each stream
 * passes a filter first; a known conferencing client then gives its name at once, while a
 * browser's stream needs a matching window title or its own media name. The two public entry
 * points share this path per stream: one returns at the first name, the other gathers distinct
 * names. Nothing is kept between calls, so a result depends on the arguments alone.
 */
#include "recording/MeetingStreams.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "core/Constants.h"

namespace kt {

namespace {

bool contains(const std::string& s, const char* part) {
  return s.find(part) != std::string::npos;
}

std::string lower(std::string s) {
  // The parameter is unsigned char because std::tolower is undefined for negative values, which
  // the bytes of a non-ASCII name are where char is signed.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

struct Client {
  const char* displayName;
  std::array<const char*, 3> binaries;  // exact, lower case; unused slots are empty
  const char* applicationWord;          // contained in the lower-case application name
};

// Linux clients as they name themselves to the sound server.
constexpr std::array<Client, 3> CLIENTS{{
    {"Zoom", {"zoom", "zoom.real", ""}, "zoom"},
    {"Teams", {"teams", "teams-for-linux", "teams-insiders"}, "teams"},
    {"Webex", {"webex", "ciscocollabhost", ""}, "webex"},
}};

// Parts of the lower-case binary, application or window-class names of browsers ("chrom" covers chrome,
// chromium and google-chrome).
constexpr std::array<const char*, 10> BROWSER_WORDS{"firefox", "librewolf",      "chrom",          "brave",
                                                    "msedge",  "microsoft-edge", "microsoft edge", "vivaldi",
                                                    "opera",   "epiphany"};

}  // namespace

std::optional<std::string> MeetingStreams::meetingText(const std::string& text) {
  // rfind with position 0 can match at the start alone, so this is a prefix test. The checks run
  // in order and the first match wins: "Meet - Webex sync" gives "Google Meet".
  if (text.rfind("Meet - ", 0) == 0 || contains(text, "meet.google.com")) return "Google Meet";
  if (contains(text, "Microsoft Teams") || contains(text, "teams.microsoft.com") ||
      contains(text, "teams.live.com")) {
    return "Teams";
  }
  if (contains(text, "Zoom Meeting") || contains(text, "zoom.us")) return "Zoom";
  if (contains(text, "Webex") || contains(text, "webex.com")) return "Webex";
  return std::nullopt;
}

bool MeetingStreams::isBrowser(const std::string& name) {
  if (name.empty()) return false;
  // Lowering the name first lets "Google-Chrome" match the word "chrom".
  const std::string l = lower(name);
  return std::any_of(BROWSER_WORDS.begin(), BROWSER_WORDS.end(),
                     [&](const char* w) { return contains(l, w); });
}

std::optional<std::string> MeetingStreams::conferencingProgram(const RecordStreamInfo& stream) {
  const std::string binary = lower(stream.binary);
  const std::string application = lower(stream.applicationName);
  for (const auto& client : CLIENTS) {
    // A stream without a binary name skips the lookup, as it would otherwise match an unused slot
    // in the table.
    const bool byBinary = !binary.empty() && std::find(client.binaries.begin(), client.binaries.end(),
                                                       binary) != client.binaries.end();
    if (byBinary || contains(application, client.applicationWord)) return client.displayName;
  }
  return std::nullopt;
}

bool MeetingStreams::counts(const RecordStreamInfo& stream, pid_t ownProcess) {
  if (stream.onMonitor || stream.corked) return false;
  // A process id of 0 is not taken for our own; such a stream is judged by its application name
  // below.
  if (stream.processId != 0 && stream.processId == ownProcess) return false;
  return stream.applicationName != RECORDER_APP_NAME;
}

std::optional<std::string> MeetingStreams::meetingOf(const RecordStreamInfo& stream,
                                                     const std::vector<WindowInfo>& frontToBack,
                                                     pid_t ownProcess) {
  if (!counts(stream, ownProcess)) return std::nullopt;
  // Clients come before browsers because their name needs no window to confirm it.
  if (auto name = conferencingProgram(stream)) return name;
  if (!isBrowser(stream.binary) && !isBrowser(stream.applicationName)) return std::nullopt;
  for (const auto& window : frontToBack) {
    // Other programs' windows are skipped, so a text editor with "Zoom Meeting" in its title
    // cannot name the meeting.
    if (!isBrowser(window.owner)) continue;
    if (auto name = meetingText(window.title)) return name;
  }
  // Reached when no browser window gave a name, which includes an empty window list.
  return meetingText(stream.mediaName);
}

std::optional<std::string> MeetingStreams::meeting(const std::vector<RecordStreamInfo>& streams,
                                                   const std::vector<WindowInfo>& frontToBack,
                                                   pid_t ownProcess) {
  for (const auto& stream : streams) {
    if (auto name = meetingOf(stream, frontToBack, ownProcess)) return name;
  }
  return std::nullopt;
}

std::vector<std::string> MeetingStreams::meetings(const std::vector<RecordStreamInfo>& streams,
                                                  const std::vector<WindowInfo>& frontToBack,
                                                  pid_t ownProcess) {
  std::vector<std::string> names;
  for (const auto& stream : streams) {
    auto name = meetingOf(stream, frontToBack, ownProcess);
    // The linear search keeps stream order: streams giving Zoom, Teams, Zoom yield Zoom, Teams.
    if (name && std::find(names.begin(), names.end(), *name) == names.end()) names.push_back(*name);
  }
  return names;
}

}  // namespace kt
