#pragma once
// The command line of a desktop notice: notify-send with the app name and title "Kestrio Tallywick" and
// the text as body, double quotes turned into single quotes (nothing else is changed in what the user
// sees). The "--" keeps a text that starts with "-" from being read as an option.
#include <string>
#include <vector>

namespace kt {

class NoticeCommand {
 public:
  static std::vector<std::string> argv(const std::string& text);
};

}  // namespace kt
