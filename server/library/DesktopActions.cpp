/*
 * Checks the recorder's JSON field by field and hands it to the library, or to the speech keys, as
 * typed values. run() picks a handler by "action", and each handler validates its fields before
 * its one call into those services, so a body refused here has changed nothing. The id that
 * live_start answers is what live_push and live_end must send back, and finish may name it too.
 * Errors from the services are passed on as they are. No state is kept between calls beyond the
 * two references, which must outlive this object.
 */
#include "server/library/DesktopActions.h"

#include <algorithm>

#include "server/http/HttpError.h"

namespace kt::server {

using nlohmann::json;

namespace {

// A member that must be a string when present; nullopt when absent or null.
Result<std::optional<std::string>> optionalString(const json& body, const char* name) {
  // The type is tested before get(), which would throw on a mismatch. An empty string counts as
  // present; callers that need content use requiredString.
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return httpError(400, std::string("\"") + name + "\" must be a string.");
  return std::optional<std::string>(it->get<std::string>());
}

// The loudness series of a recording: {"step": 0.1, "sys": [-23.4, ...], "mic": [...]}.
bool isLevels(const json& levels) {
  if (!levels.is_object()) return false;
  // Member names are free, and a member is either one number or a flat array of numbers. {"step":
  // 0.1, "mic": []} passes, while {"mic": [1, null]} and nested arrays fail.
  for (const auto& [name, value] : levels.items()) {
    if (value.is_number()) continue;
    if (!value.is_array()) return false;
    for (const auto& v : value) {
      if (!v.is_number()) return false;
    }
  }
  return true;
}

Result<std::string> requiredString(const json& body, const char* name) {
  auto s = optionalString(body, name);
  if (!s) return s.error();
  // The first * opens the Result, the second the optional inside it. Absent, null and empty all
  // get the same answer.
  if (!*s || (*s)->empty()) return httpError(400, std::string("\"") + name + "\" is required.");
  return **s;
}

}  // namespace

DesktopActions::DesktopActions(Library& library, SpeechKeys& keys) : library_(library), keys_(keys) {}

Result<json> DesktopActions::run(const Accounts::Account& account, const json& body) {
  auto action = optionalString(body, "action");
  if (!action) return action.error();
  if (!*action) return httpError(400, "\"action\" is required.");
  const std::string& name = **action;
  if (name == "finish") return finish(account, body);
  if (name == "live_token") return liveToken(account);
  if (name == "live_start") return liveStart(account, body);
  if (name == "live_push") return livePush(account, body, false);
  // Ending is a push with the end flag set, so last lines can arrive in the same request that
  // closes the live note.
  if (name == "live_end") return livePush(account, body, true);
  if (name == "replace_lines") return replaceLines(account, body);
  return httpError(400, "Unknown action.");
}

Result<json> DesktopActions::finish(const Accounts::Account& account, const json& body) {
  Library::Finish request;
  auto path = requiredString(body, "path");
  if (!path) return path.error();
  request.path = *path;

  auto duration = body.find("duration_sec");
  if (duration == body.end() || !duration->is_number_integer()) {
    return httpError(400, "\"duration_sec\" must be a whole number of seconds.");
  }
  // The parser stores numbers from 0 up as unsigned and negative ones as signed, so each is
  // compared in its own type. 3000000000 is above INT32_MAX and fails, -1 fails in the signed
  // branch, and 0 passes. Read as signed at once, a huge unsigned value could turn negative.
  if (duration->is_number_unsigned() ? duration->get<uint64_t>() > INT32_MAX : duration->get<int64_t>() < 0) {
    return httpError(400, "\"duration_sec\" is out of range.");
  }
  request.durationSec = duration->get<int64_t>();

  auto computer = optionalString(body, "computer");
  if (!computer) return computer.error();
  request.computer = computer->value_or("");

  if (auto levels = body.find("levels"); levels != body.end() && !levels->is_null()) {
    if (!isLevels(*levels)) {
      return httpError(400, "\"levels\" must be an object of numbers and arrays of numbers.");
    }
    request.levels = *levels;
  }
  auto liveId = optionalString(body, "live_id");
  if (!liveId) return liveId.error();
  request.liveId = *liveId;

  if (auto started = body.find("started_at"); started != body.end() && !started->is_null()) {
    // The unsigned test must come before the signed read, which would turn 18446744073709551615
    // into -1. Zero is refused as well; a recorder that does not know the time leaves the member
    // out or sends null.
    if (!started->is_number_integer() ||
        (started->is_number_unsigned() && started->get<uint64_t>() > INT64_MAX) ||
        started->get<int64_t>() <= 0) {
      return httpError(400, "\"started_at\" must be a time in milliseconds since 1970.");
    }
    request.startedAtMs = started->get<int64_t>();
  }
  auto meeting = optionalString(body, "meeting");
  if (!meeting) return meeting.error();
  if (*meeting) {
    const std::string& name = **meeting;
    // The limit counts bytes, not characters. Without the cast, a platform with signed char would
    // see the UTF-8 bytes of "é" as negative, hence below 0x20, and refuse the name.
    if (name.size() > Library::MAX_MEETING_NAME_BYTES ||
        std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
      return httpError(400, "\"meeting\" is the name of a meeting app: one short line.");
    }
    request.meeting = name;
  }

  auto filed = library_.finish(account.id, request);
  if (!filed) return filed.error();
  // A recording that is too short is a normal answer, not an error. It must be handled before the
  // next line, which opens noteId without a check.
  if (filed->tooShort) return json{{"skipped", "too_short"}};
  return json{{"note_id", *filed->noteId}, {"title", filed->title}};
}

Result<json> DesktopActions::liveToken(const Accounts::Account& account) {
  auto key = keys_.issue(account.id);
  if (!key) return key.error();
  return json{{"key", *key}};
}

Result<json> DesktopActions::liveStart(const Accounts::Account& account, const json& body) {
  auto computer = optionalString(body, "computer");
  if (!computer) return computer.error();
  auto id = library_.startLive(account.id, computer->value_or(""));
  if (!id) return id.error();
  return json{{"live_id", *id}};
}

// All or nothing: the first bad line refuses the whole batch. The order of the lines is kept, and
// an empty array gives an empty result.
Result<std::vector<Library::Line>> DesktopActions::parseLines(const json& lines) {
  std::vector<Library::Line> parsed;
  parsed.reserve(lines.size());
  for (const auto& line : lines) {
    if (!line.is_object()) return httpError(400, "Each line must be an object.");
    auto who = requiredString(line, "who");
    if (!who) return who.error();
    auto text = optionalString(line, "text");
    if (!text) return text.error();
    // Text must be present but may be empty, whereas "who" may not.
    if (!*text) return httpError(400, "\"text\" is required.");
    std::optional<std::string> speaker;
    if (auto s = line.find("speaker"); s != line.end() && !s->is_null()) {
      if (s->is_string()) {
        speaker = s->get<std::string>();
      } else if (s->is_number_integer()) {
        // A speaker given as a whole number is stored as its digits, so 2 and "2" come out the
        // same.
        speaker = std::to_string(s->get<int64_t>());
      } else {
        return httpError(400, "\"speaker\" must be text.");
      }
    }
    std::optional<int64_t> atMs;
    if (auto at = line.find("at_ms"); at != line.end() && !at->is_null()) {
      // Up to 604800000 passes. A negative number fails before the cast that would make it a large
      // unsigned one, and a fraction such as 1.5 fails because it is not an integer.
      bool inRange = at->is_number_unsigned() ? at->get<uint64_t>() <= MAX_AT_MS
                                              : at->is_number_integer() && at->get<int64_t>() >= 0 &&
                                                    static_cast<uint64_t>(at->get<int64_t>()) <= MAX_AT_MS;
      if (!inRange) {
        return httpError(400, "\"at_ms\" must be a whole number of milliseconds from 0.");
      }
      atMs = at->get<int64_t>();
    }
    parsed.push_back(Library::Line{*who, **text, speaker, atMs});
  }
  return parsed;
}

Result<json> DesktopActions::replaceLines(const Accounts::Account& account, const json& body) {
  auto note = body.find("note_id");
  // An unsigned number beyond the signed range reads as negative here, so the same test refuses
  // it.
  if (note == body.end() || !note->is_number_integer() || note->get<int64_t>() <= 0) {
    return httpError(400, "\"note_id\" must be a note's number.");
  }
  auto lines = body.find("lines");
  if (lines == body.end() || !lines->is_array()) return httpError(400, "\"lines\" must be an array.");
  auto parsed = parseLines(*lines);
  if (!parsed) return parsed.error();
  auto replaced = library_.replaceLines(account.id, note->get<int64_t>(), *parsed);
  if (!replaced) return replaced.error();
  return json{{"ok", true}};
}

Result<json> DesktopActions::livePush(const Accounts::Account& account, const json& body, bool end) {
  auto liveId = requiredString(body, "live_id");
  if (!liveId) return liveId.error();
  auto lines = body.find("lines");
  if (lines == body.end() || !lines->is_array()) return httpError(400, "\"lines\" must be an array.");
  // Each push is written in one transaction that holds the database: keep it short.
  if (lines->size() > MAX_PUSH_LINES) {
    return httpError(413, "Too many lines in one push (at most " + std::to_string(MAX_PUSH_LINES) + ").");
  }
  // Parsed only after the count was checked, so an oversized push is refused without reading its
  // lines. An empty array is accepted, which lets live_end close without new lines.
  auto parsed = parseLines(*lines);
  if (!parsed) return parsed.error();
  if (auto partial = body.find("partial");
      partial != body.end() && !partial->is_null() && !partial->is_object()) {
    // Only the kind of "partial" is checked; pushLive receives the finished lines alone.
    return httpError(400, "\"partial\" must be an object or null.");
  }
  auto pushed = library_.pushLive(account.id, *liveId, *parsed, end);
  if (!pushed) return pushed.error();
  return json{{"ok", true}};
}

}  // namespace kt::server
