#pragma once
// Modal dialogs. Each call blocks the main thread in a modal loop until the user answers; other main-loop
// work (timers, the page, network completions) keeps running meanwhile.
//
// Threads: main thread.
#include <string>
#include <vector>

namespace kt {

class Alerts {
 public:
  virtual ~Alerts() = default;
  // `title` as the message text, `message` (may be empty) as the secondary text, `buttons` in order, the
  // first being the default. Returns the index of the button that ended the dialog, -1 for any other
  // ending (closed, Escape).
  virtual int choose(const std::string& title, const std::string& message,
                     const std::vector<std::string>& buttons) = 0;
};

}  // namespace kt
