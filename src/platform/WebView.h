#pragma once
// The embedded browser that hosts the web app: one web view with a persistent data store, the bridge
// script at document start in the main frame, the bridge channel "nt" with replies, navigation and
// new-window hooks, script dialogs, load results, script evaluation, HTML loading and snapshots.
//
// Threads: everything here is called on the main thread, and every WebViewDelegate callback and every
// completion arrives on the main thread. Completions may run after the call returned (the page runs in
// another process); they never run after the WebView is destroyed.
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace kt {

// Where a bridge message came from, as the web process saw it when the page called the channel.
struct FrameFacts {
  bool mainFrame = false;
  std::string uri;  // the sending frame's document URL
};

// The answer to one bridge message: a value (null = no value) or an error message.
struct BridgeReply {
  nlohmann::json value;
  std::optional<std::string> error;
};

enum class NavigationStage {
  Action,  // a navigation the user started (a click, a key) is about to start, in any frame
  // A navigation no user gesture started is about to start: an embedded frame's own load (the engine does
  // not tell which frame a navigation is for), a script's or a redirect's.
  UnpromptedAction,
  MainFrameResponse,  // the main frame's document answered, after any redirect
};

enum class NavigationDecision {
  Allow,           // load it in the view
  OpenExternally,  // cancel it here and hand the URL to the desktop's default application
  Cancel,          // cancel it, nothing else
};

class WebViewDelegate {
 public:
  virtual ~WebViewDelegate() = default;
  // A call on the channel "nt". `reply` must run exactly once, on the main thread, possibly later.
  virtual void bridgeMessage(const FrameFacts& frame, const std::string& body,
                             std::function<void(const BridgeReply&)> reply) = 0;
  virtual NavigationDecision decideNavigation(const std::string& url, NavigationStage stage) = 0;
  // The page asked for a new window (target=_blank link, window.open). No window is ever created.
  virtual void newWindowRequested(const std::string& url) = 0;
  // The page's alert() and confirm(); both block until answered.
  virtual void scriptAlert(const std::string& message) = 0;
  virtual bool scriptConfirm(const std::string& message) = 0;
  // The main frame's document started to arrive.
  virtual void loadCommitted() = 0;
  // A main-frame navigation finished.
  virtual void loadFinished() = 0;
  // A main-frame navigation failed; `description` is the engine's text for the failure. Not called for
  // loads cancelled by a navigation decision or replaced by a newer navigation.
  virtual void loadFailed(const std::string& description) = 0;
};

struct WebViewSettings {
  std::filesystem::path dataDir;   // persistent store: cookies, local storage, ...
  std::filesystem::path cacheDir;  // HTTP cache
  std::string userScript;          // injected at document start, main frame only
};

class WebView {
 public:
  virtual ~WebView() = default;
  virtual void load(const std::string& url) = 0;
  // Loads an HTML string with no base URL (the document's URL is about:blank).
  virtual void loadHtml(const std::string& html) = 0;
  virtual void stopLoading() = 0;
  // Runs a statement in the main frame's page world; the result and any error are ignored.
  virtual void evaluate(const std::string& script) = 0;
  // Runs `body` as the body of an async function in the main frame's page world and passes on its
  // result when that is a string; nullopt for any other result, a throw or a rejection.
  virtual void callAsyncFunction(const std::string& body,
                                 std::function<void(std::optional<std::string>)> done) = 0;
  // PNG bytes of the visible area; nullopt when no snapshot could be taken.
  virtual void snapshotPng(std::function<void(std::optional<std::string>)> done) = 0;
  // Silences everything the page plays.
  virtual void setMuted(bool muted) = 0;
};

}  // namespace kt
