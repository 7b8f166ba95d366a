#pragma once
// An EventSink that keeps every event it is sent, for tests to read back.
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "core/EventSink.h"

namespace kt::test {

class EventLog final : public EventSink {
 public:
  void emit(const std::string& name, const nlohmann::json& payload) override {
    all.emplace_back(name, payload);
  }
  // The names in order (only those equal to `only` when given); an "upload" event reads "upload:<stage>".
  std::vector<std::string> names(const std::string& only = "") const;
  // The payloads of the events named `name`, in order.
  std::vector<nlohmann::json> payloads(const std::string& name) const;

  std::vector<std::pair<std::string, nlohmann::json>> all;
};

}  // namespace kt::test
