#pragma once
// Where bridge events go: the web window's emit() in the app, a recorder in tests, stdout in the
// command-line companion. Called on the main thread.
#include <nlohmann/json.hpp>
#include <string>

namespace kt {

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(const std::string& name, const nlohmann::json& payload) = 0;
};

}  // namespace kt
