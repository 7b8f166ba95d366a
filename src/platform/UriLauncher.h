#pragma once
// Hands a URL to the desktop's default application for it (the browser for web links, the mail program
// for mailto:). Never through a shell. Returns at once; a failure is dropped.
//
// Threads: main thread.
#include <string>

namespace kt {

class UriLauncher {
 public:
  virtual ~UriLauncher() = default;
  virtual void open(const std::string& uri) = 0;
};

}  // namespace kt
