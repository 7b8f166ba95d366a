#pragma once
// Which navigations stay in the web view and which go to the desktop's default application.
//
// - A URL of the web app's origin (scheme, host and port) and about:, blob: and data: URLs stay in the
//   view. Another port of the same host is another program, perhaps another user's: not in the view.
// - Web links elsewhere, and mailto:, go to the default application at once, when the user's navigation
//   is about to start: nothing is requested from the other host here, so a host that does not answer or
//   does not resolve never reaches the view. The same answer at the main frame's response catches a
//   redirect that leaves the web app's origin.
// - A navigation leaving the origin that no user gesture started (an embedded frame's own load, such as
//   an iframe to an https: or mailto: address, or a script's) is cancelled: no program is started
//   without the user.
// - Only http, https and mailto URLs are ever handed to another program; any other scheme (file:,
//   custom handlers, ...) and a missing URL are cancelled.
// - A request for a new window never opens one in the application: its URL goes to the default
//   application when it is http, https or mailto, and is dropped otherwise.
#include <optional>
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
  std::optional<WebOrigin> webApp_;
};

}  // namespace kt
