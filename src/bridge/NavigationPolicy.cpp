#include "bridge/NavigationPolicy.h"

namespace kt {

NavigationPolicy::NavigationPolicy(const std::string& webAppUrl) {
  if (auto o = WebOrigin::parse(webAppUrl)) webAppHost_ = o->host();
}

bool NavigationPolicy::launchable(const std::string& scheme) {
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

NavigationDecision NavigationPolicy::decide(const std::string& url) const {
  auto o = WebOrigin::parse(url);
  if (!o) return NavigationDecision::Cancel;
  if (!o->host().empty() && o->host() == webAppHost_) return NavigationDecision::Allow;
  const std::string& scheme = o->scheme();
  if (scheme == "about" || scheme == "blob" || scheme == "data") return NavigationDecision::Allow;
  return launchable(scheme) ? NavigationDecision::OpenExternally : NavigationDecision::Cancel;
}

NavigationDecision NavigationPolicy::newWindow(const std::string& url) const {
  auto o = WebOrigin::parse(url);
  return o && launchable(o->scheme()) ? NavigationDecision::OpenExternally : NavigationDecision::Cancel;
}

}  // namespace kt
