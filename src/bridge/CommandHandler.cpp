#include "bridge/CommandHandler.h"

#include "core/MainThread.h"

namespace kt {

namespace fs = std::filesystem;
using nlohmann::json;

CommandHandler::CommandHandler(Controller& controller, RecordingStore& store, TallywickAPI& api,
                               FilingPipeline& filing)
    : controller_(controller), store_(store), api_(api), filing_(filing) {}

// An argument of the page's object, or null.
static json arg(const json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? json(nullptr) : *it;
}

static int64_t toMs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

int64_t CommandHandler::startedAtMs() const {
  return toMs(controller_.recorderStartedAt().value_or(std::chrono::system_clock::now()));
}

bool CommandHandler::isRunningFolder(const fs::path& folder) const {
  // The recorder holds the folder's lock from its creation until its stop has mixed it and measured the
  // levels; isRecording() turns false as soon as the stop begins, so it alone is not enough.
  if (FolderLock::isLocked(folder)) return true;
  if (!controller_.isRecording()) return false;
  auto running = controller_.recorderFolder();
  if (!running) return false;
  std::error_code ec;
  return *running == folder || fs::equivalent(*running, folder, ec);
}

void CommandHandler::handle(const std::string& method, const json& args, Callback<json> reply) {
  KT_MAIN_THREAD_ONLY();
  if (method == "configure") return reply(configure(args));
  if (method == "consent") {
    controller_.askConsent(CONSENT_TITLE, CONSENT_TEXT, [reply](bool accepted) { reply(json(accepted)); });
    return;
  }
  if (method == "start") {
    controller_.startRecording([this, reply](std::optional<std::string> message) {
      if (message) return reply(recorderError(*message));
      auto folder = controller_.recorderFolder();
      reply(json{{"id", folder ? folder->filename().string() : std::string()}, {"startedAt", startedAtMs()}});
    });
    return;
  }
  if (method == "stop") {
    controller_.stopRecording();
    return reply(json{{"ok", true}});
  }
  if (method == "pause") return reply(pause(true));
  if (method == "resume") return reply(pause(false));
  if (method == "status") return reply(status());
  if (method == "list") return reply(list());
  if (method == "remove") return reply(remove(args));
  if (method == "retry") return reply(retry(args));
  if (method == "reveal") return reply(reveal(args));
  reply(recorderError("Unknown request."));
}

json CommandHandler::configure(const json& args) {
  // The page's custom words go with the next recording's speech connection.
  if (json words = arg(args, "customWords"); words.is_array()) {
    std::vector<std::string> list;
    for (const auto& w : words) {
      if (w.is_string()) list.push_back(w.get<std::string>());
    }
    api_.setCustomWords(list);
  }
  json token = arg(args, "token");
  const auto before = api_.session();
  if (!token.is_string() || token.get_ref<const std::string&>().empty()) {
    api_.save(std::nullopt);
    controller_.forgetLastTranscript(std::nullopt);
    controller_.refresh();
    return json{{"ok", true}};
  }
  const json email = arg(args, "email");
  Session now{email.is_string() ? email.get<std::string>() : "", token.get<std::string>()};
  // Another account: the last one's transcript is not for its eyes. Without an address on both sides,
  // another token counts as another account.
  const bool sameAccount =
      before && (!before->email.empty() && !now.email.empty() ? before->email == now.email
                                                              : before->token == now.token);
  if (before && !sameAccount) controller_.forgetLastTranscript(std::nullopt);
  api_.save(now);
  controller_.refresh();
  for (const auto& folder : store_.pending()) {
    if (store_.stage(folder) == "saved") continue;
    if (filing_.isFiling(folder.filename().string())) continue;
    // A recording still running or still being stopped is pending too; filing it now would upload half
    // a meeting or mix it a second time. Its stop files it once done.
    if (isRunningFolder(folder)) continue;
    filing_.send(folder);
  }
  return json{{"ok", true}};
}

json CommandHandler::status() const {
  if (!controller_.isRecording()) return json{{"recording", false}};
  json out{{"recording", true}, {"startedAt", startedAtMs()}, {"paused", controller_.isRecordingPaused()}};
  if (auto recorded = controller_.recordedTime()) out["recordedMs"] = recorded->count();
  return out;
}

Result<json> CommandHandler::pause(bool paused) {
  if (!controller_.isRecording() || !controller_.setRecordingPaused(paused))
    return recorderError(NOT_RECORDING);
  return json{{"paused", controller_.isRecordingPaused()}};
}

json CommandHandler::list() const {
  json sessions = json::array();
  for (const auto& folder : store_.pending()) sessions.push_back(store_.sessionInfo(folder));
  return json{{"sessions", sessions}};
}

// The folder an "id" (a recording) or a "note" (a note of the Library filed from this computer) names.
std::optional<fs::path> CommandHandler::namedFolder(const json& args) const {
  auto folder = store_.folder(arg(args, "id"));
  const json note = arg(args, "note");
  if (!folder && note.is_string()) folder = store_.folderOfNote(note.get<std::string>());
  if (!folder && note.is_number_integer()) folder = store_.folderOfNote(std::to_string(note.get<int64_t>()));
  return folder;
}

json CommandHandler::remove(const json& args) {
  // A note the user deleted in the page goes from this computer too: its recording folder, audio and
  // transcript included.
  if (auto folder = namedFolder(args)) {
    if (auto liveId = RecordingStore::readLiveId(*folder)) controller_.forgetLastTranscript(liveId);
    // A recording whose stop is still mixing goes once the stop ends: it must not be filed after all. One
    // being filed goes once its filing ends.
    if (!controller_.removeWhenStopped(*folder) && !filing_.removeWhenDone(*folder) &&
        !isRunningFolder(*folder)) {
      std::error_code ec;
      fs::remove_all(*folder, ec);
    }
  }
  return json{{"removed", true}};
}

json CommandHandler::retry(const json& args) {
  if (auto folder = store_.folder(arg(args, "id"))) {
    if (!isRunningFolder(*folder)) filing_.send(*folder);
  }
  return json{{"ok", true}};
}

json CommandHandler::reveal(const json& args) {
  // A note of the Library: the recording on this computer that was filed as it.
  auto folder = namedFolder(args);
  if (folder) controller_.reveal(*folder / recfiles::MEETING);
  return json{{"ok", true}};
}

}  // namespace kt
