#include "app/NoticeCommand.h"

#include "core/Constants.h"

namespace kt {

std::vector<std::string> NoticeCommand::argv(const std::string& text) {
  // notify-send reads C-style escapes (\n, \t, \\) in the body: doubling each backslash makes it show
  // the text as it is.
  std::string body;
  for (char c : text) {
    if (c == '"') {
      body += '\'';
    } else if (c == '\\') {
      body += "\\\\";
    } else {
      body += c;
    }
  }
  return {"notify-send", std::string("--app-name=") + RECORDER_APP_NAME, "--", RECORDER_APP_NAME, body};
}

}  // namespace kt
