#pragma once
// The native side of a bridge call: a command name and its arguments object in, a reply out.
//
// Threads: handle() is called on the main thread; `reply` runs on the main thread, exactly once, possibly
// later (a command may wait for a dialog or a recording start). A reply value of null means "no value".
// A failed Result carries the error whose description the page receives as the rejection message.
#include <nlohmann/json.hpp>
#include <string>

#include "core/Result.h"

namespace kt {

class BridgeHandler {
 public:
  virtual ~BridgeHandler() = default;
  virtual void handle(const std::string& method, const nlohmann::json& args,
                      Callback<nlohmann::json> reply) = 0;
};

}  // namespace kt
