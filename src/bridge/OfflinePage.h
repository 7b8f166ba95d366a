#pragma once
// The page shown in place of the web app when it cannot be loaded: the failure's text (always as text,
// never as markup), the recordings waiting to be saved (the list a failure's notice sends the user to)
// and a "Try again" button that goes back to the web app.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kt {

class OfflinePage {
 public:
  // `waiting`: the recordings as the bridge's "list" describes them ({"id","startedAt","durationMs",
  // "upload": {"stage","error"}}), oldest first; anything else shows no list.
  static std::string html(std::string_view errorDescription, std::string_view webAppUrl,
                          const nlohmann::json& waiting = nlohmann::json::array());
  // One waiting recording as a line: its local start time, its length and why it waits.
  static std::string waitingLine(const nlohmann::json& session);
  // & < > " ' written as character references.
  static std::string escape(std::string_view text);
};

}  // namespace kt
