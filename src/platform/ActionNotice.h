#pragma once
// A desktop notice that offers a choice: the title "Kestrio Tallywick", a body and a few action buttons,
// shown until the user answers or it is withdrawn. At most one is up at a time: a new show() replaces
// the notice that is up, whose answer then never comes.
//
// Contract for implementations:
// - `chosen` is called at most once, on the main thread: with the key of the action the user pressed,
//   or with "" when the notice was closed without a choice.
// - withdraw() takes the notice off the screen; its answer never comes.
// - Without a notification service nothing is shown and no answer comes; nothing is reported.
//
// Threads: main thread only.
#include <functional>
#include <string>
#include <vector>

namespace kt {

struct NoticeAction {
  std::string key;    // what `chosen` gets
  std::string label;  // what the button says
};

class ActionNotice {
 public:
  virtual ~ActionNotice() = default;
  virtual void show(const std::string& body, const std::vector<NoticeAction>& actions,
                    std::function<void(const std::string& key)> chosen) = 0;
  virtual void withdraw() = 0;
};

}  // namespace kt
