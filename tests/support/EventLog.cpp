#include "support/EventLog.h"

namespace kt::test {

std::vector<std::string> EventLog::names(const std::string& only) const {
  std::vector<std::string> out;
  for (const auto& [name, payload] : all) {
    if (!only.empty() && name != only) continue;
    out.push_back(name == "upload" ? "upload:" + payload["upload"].value("stage", std::string()) : name);
  }
  return out;
}

}  // namespace kt::test
