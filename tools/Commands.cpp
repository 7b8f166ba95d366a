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

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) return usage(err);
  const std::string& cmd = args[0];
  if (cmd == "list") {
    if (args.size() != 1) return usage(err);
    return list(out);
  }
  return usage(err);
}

}  // namespace kt::tool
