#pragma once
// Which navigations stay in the web view and which go to the desktop's default application.
//
// - A URL on the web app's host (any scheme or port) and about:, blob: and data: URLs stay in the view.
// - Web links elsewhere are decided when the main frame's response arrives (embedded frames keep their
//   own content) and then go to the default browser; mailto: goes to the mail program at once.
// - Only http, https and mailto URLs are ever handed to another program; any other scheme (file:,
//   custom handlers, ...) and a missing URL are cancelled.
// - A request for a new window never opens one in the application: its URL goes to the default
//   application when it is http, https or mailto, and is dropped otherwise.
#include <string>

#include "core/WebOrigin.h"
#include "platform/WebView.h"

namespace kt {

class NavigationPolicy {
 public:
  explicit NavigationPolicy(const std::string& webAppUrl);

  NavigationDecision decide(const std::string& url, NavigationStage stage) const;
  NavigationDecision newWindow(const std::string& url) const;

  // http, https and mailto: the only schemes handed to the default application.
  static bool launchable(const std::string& scheme);

 private:
  std::string webAppHost_;
};

}  // namespace kt
