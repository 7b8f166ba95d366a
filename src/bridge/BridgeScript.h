#pragma once
// The script injected at document start into the web app's main frame: it defines
// window.TallywickNative (calls on the channel "nt") and window.__ntEmit (bridge events). Its text is
// bridge.js, compiled in.
#include <string>

namespace kt {

const std::string& BRIDGE_JS();

}  // namespace kt
