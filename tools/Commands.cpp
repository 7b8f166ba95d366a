#include "tools/Commands.h"

#include <nlohmann/json.hpp>

#include "app/Constants.h"
#include "backend/RecordingStore.h"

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
  return usage(err);
}

}  // namespace kt::tool
