#include "tools/Commands.h"

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "backend/FilingPipeline.h"
#include "backend/RecordingStore.h"
#include "backend/TallywickAPI.h"
#include "capture/MeetingRecorder.h"
#include "capture/Mixdown.h"
#include "capture/OwnerLevels.h"
#include "capture/SourceStarts.h"
#include "core/Constants.h"
#include "platform/SerialQueue.h"
#include "platform/curl/CurlHttpClient.h"
#include "platform/glib/GlibScheduler.h"

namespace kt::tool {

using nlohmann::json;

static int usage(std::ostream& err) {
  err << USAGE << "\n";
  return 2;
}

static int list(std::ostream& out) {
  RecordingStore store(RECORDINGS_DIR());
  json sessions = json::array();
  for (auto& f : store.pending()) sessions.push_back(store.sessionInfo(f));
  out << json{{"sessions", sessions}}.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
  return 0;
}

// `tallywick remove <id>`: deletes the recording folder, unless a recorder is capturing into it.
static int remove(const std::string& id, std::ostream& out) {
  RecordingStore store(RECORDINGS_DIR());
  if (auto folder = store.folder(json(id)); folder && !FolderLock::isLocked(*folder)) {
    std::error_code ec;
    std::filesystem::remove_all(*folder, ec);
  }
  out << json{{"removed", true}}.dump() << "\n";
  return 0;
}

// A recording named by its id (looked up under the recordings folder) or by a path containing "/";
// nullopt when no such folder exists.
static std::optional<std::filesystem::path> recordingFolder(const std::string& idOrFolder) {
  std::optional<std::filesystem::path> folder;
  if (idOrFolder.find('/') != std::string::npos) {
    folder = std::filesystem::path(idOrFolder);
  } else {
    folder = RecordingStore(RECORDINGS_DIR()).folder(json(idOrFolder));
  }
  std::error_code ec;
  if (folder && !std::filesystem::is_directory(*folder, ec)) return std::nullopt;
  return folder;
}

static constexpr const char* IN_PROGRESS = "This recording is still in progress.\n";

struct AudioArgs {
  std::string target;
  bool micOnly = false;
  std::optional<double> sysStart, micStart;
};

// <id-or-folder> [--mic-only] [--sys-start S] [--mic-start S]; nullopt on a malformed line.
static std::optional<AudioArgs> audioArgs(const std::vector<std::string>& args, bool allowMicOnly) {
  AudioArgs a;
  auto seconds = [](const std::string& text) -> std::optional<double> {
    size_t used = 0;
    double v = 0;
    try {
      v = std::stod(text, &used);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    if (used != text.size() || !std::isfinite(v)) return std::nullopt;
    return v;
  };
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--mic-only" && allowMicOnly) {
      a.micOnly = true;
    } else if ((arg == "--sys-start" || arg == "--mic-start") && i + 1 < args.size()) {
      auto v = seconds(args[++i]);
      if (!v) return std::nullopt;
      (arg == "--sys-start" ? a.sysStart : a.micStart) = v;
    } else if (arg.rfind("--", 0) != 0 && a.target.empty()) {
      a.target = arg;
    } else {
      return std::nullopt;
    }
  }
  if (a.target.empty()) return std::nullopt;
  return a;
}

// Writes meeting.m4a; prints its length in whole seconds.
static int mix(const AudioArgs& a, std::ostream& out, std::ostream& err) {
  auto folder = recordingFolder(a.target);
  if (!folder) {
    err << "No recording " << a.target << ".\n";
    return 1;
  }
  // Refused while the recorder or another mixdown holds the folder.
  auto r = MeetingRecorder::mix(*folder, a.sysStart, a.micStart,
                                a.micOnly ? MixSources::MicOnly : MixSources::Both);
  if (!r) {
    err << r.error().description << "\n";
    return 1;
  }
  out << std::llround(*r) << "\n";
  return 0;
}

// Prints the loudness series as JSON; nothing (exit 1) when there is none. Without start times the
// stamps kept in the folder are used.
static int levels(const AudioArgs& a, std::ostream& out, std::ostream& err) {
  auto folder = recordingFolder(a.target);
  if (!folder) return 1;
  // Half-written sources would give a series that ends early.
  if (FolderLock::isLocked(*folder)) {
    err << IN_PROGRESS;
    return 1;
  }
  std::optional<double> sysStart = a.sysStart, micStart = a.micStart;
  if (!sysStart && !micStart) {
    SourceStarts kept = SourceStarts::read(*folder);
    sysStart = kept.system;
    micStart = kept.mic;
  }
  auto result = OwnerLevels::compute(*folder, sysStart, micStart);
  if (!result) return 1;
  out << result->dump() << "\n";
  return 0;
}

// Prints each "upload" event as one JSON line.
namespace {
struct PrintEvents : EventSink {
  explicit PrintEvents(std::ostream& out) : out(out) {}
  void emit(const std::string& name, const json& payload) override {
    if (name != "upload") return;
    out << payload.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
    out.flush();
    last = payload["upload"].value("stage", "");
  }
  std::ostream& out;
  std::string last;
};
}  // namespace

// `tallywick file <id-or-folder>`: the app's filing pipeline for one recording, with the stored session.
static int file(const std::string& target, std::ostream& out, std::ostream& err) {
  auto folder = recordingFolder(target);
  if (!folder) {
    err << "No recording " << target << ".\n";
    return 1;
  }
  if (FolderLock::isLocked(*folder)) {
    err << "That recording is still running.\n";
    return 1;
  }
  GlibScheduler main;  // this thread is the main thread; its loop is runUntil below
  SerialQueue mixing("mixdown");
  CurlHttpClient http;
  TallywickAPI api({.osBase = OS_BASE(),
                    .sessionFile = SESSION_FILE(),
                    .version = APP_VERSION(),
                    .computerName = COMPUTER_NAME()},
                   http, main);
  PrintEvents events(out);
  RecordingStore store(folder->parent_path(), &events);
  FilingPipeline filing(main, store, api,
                        {.mix = [&main, &mixing](const std::filesystem::path& f, Callback<void> done) {
                          // The program's own way: a left-behind recording gets its levels too.
                          mixing.post([f, finish = resumeOn<void>(main, std::move(done))] {
                            finish(MeetingRecorder::prepareForFiling(f));
                          });
                        }});
  filing.send(*folder);
  main.runUntil([&] { return filing.filing().empty(); }, std::chrono::hours(2));
  // A transfer still running ends here, before the objects its answer would reach are gone.
  http.close();
  return events.last == "saved" || events.last == "no_speech" ? 0 : 1;
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) return usage(err);
  const std::string& cmd = args[0];
  if (cmd == "list") {
    if (args.size() != 1) return usage(err);
    return list(out);
  }
  if (cmd == "remove") {
    if (args.size() != 2) return usage(err);
    return remove(args[1], out);
  }
  if (cmd == "file") {
    if (args.size() != 2) return usage(err);
    return file(args[1], out, err);
  }
  if (cmd == "mix" || cmd == "levels") {
    auto a = audioArgs(args, cmd == "mix");
    if (!a) return usage(err);
    return cmd == "mix" ? mix(*a, out, err) : levels(*a, out, err);
  }
  return usage(err);
}

}  // namespace kt::tool
