/*
 * Reads back the recorded events in the order they were emitted, as copies out of `all`.
 */
#include "support/EventLog.h"

namespace kt::test {

std::vector<std::string> EventLog::names(const std::string& only) const {
  std::vector<std::string> out;
  for (const auto& [name, payload] : all) {
    // The filter compares the raw name, so uploads are selected with "upload", without a stage.
    if (!only.empty() && name != only) continue;
    out.push_back(name == "upload" ? "upload:" + payload["upload"].value("stage", std::string()) : name);
  }
  return out;
}

std::vector<nlohmann::json> EventLog::payloads(const std::string& name) const {
  std::vector<nlohmann::json> out;
  for (const auto& [n, payload] : all) {
    if (n == name) out.push_back(payload);
  }
  return out;
}

}  // namespace kt::test
