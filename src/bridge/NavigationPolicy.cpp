/*
 * URLs are matched against the web app's origin first, then judged by scheme and by what caused
 * the navigation. decide() and newWindow() both cancel a URL that does not parse.
 */
#include "bridge/NavigationPolicy.h"

namespace kt {

NavigationPolicy::NavigationPolicy(const std::string& webAppUrl) : webApp_(WebOrigin::parse(webAppUrl)) {}

bool NavigationPolicy::launchable(const std::string& scheme) {
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

NavigationDecision NavigationPolicy::decide(const std::string& url, NavigationStage stage) const {
  auto o = WebOrigin::parse(url);
  if (!o) return NavigationDecision::Cancel;
  // When the app's own URL did not parse, webApp_ is empty: no URL then counts as the app's own,
  // and links are judged by scheme and stage alone.
  if (webApp_ && o->sameOrigin(*webApp_)) return NavigationDecision::Allow;
  const std::string& scheme = o->scheme();
  if (scheme == "about" || scheme == "blob" || scheme == "data") return NavigationDecision::Allow;
  if (stage == NavigationStage::UnpromptedAction) return NavigationDecision::Cancel;
  return launchable(scheme) ? NavigationDecision::OpenExternally : NavigationDecision::Cancel;
}

NavigationDecision NavigationPolicy::newWindow(const std::string& url) const {
  auto o = WebOrigin::parse(url);
  return o && launchable(o->scheme()) ? NavigationDecision::OpenExternally : NavigationDecision::Cancel;
}

}  // namespace kt
