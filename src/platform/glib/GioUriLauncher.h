#pragma once
// UriLauncher on GIO: the default handler registered for the URL's scheme (x-scheme-handler/...).
#include "platform/UriLauncher.h"

namespace kt {

class GioUriLauncher final : public UriLauncher {
 public:
  void open(const std::string& uri) override;
};

}  // namespace kt
