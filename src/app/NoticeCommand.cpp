#include "app/NoticeCommand.h"

#include <algorithm>

#include "app/Constants.h"

namespace kt {

std::vector<std::string> NoticeCommand::argv(const std::string& text) {
  std::string body = text;
  std::replace(body.begin(), body.end(), '"', '\'');
  return {"notify-send", std::string("--app-name=") + RECORDER_APP_NAME, "--", RECORDER_APP_NAME, body};
}

}  // namespace kt
