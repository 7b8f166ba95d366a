#pragma once
// WebView on WebKitGTK: its own web context with a persistent website data store (cookies in SQLite),
// the bridge channel "nt" provided by the web process extension (see WebExtension.cpp), the bridge script
// as a document-start user script in the main frame, and the engine's signals turned into
// WebViewDelegate calls.
//
// Threads: main thread only. Pending completions are cancelled when the view is destroyed.
#include <gtk/gtk.h>

#include <filesystem>
#include <optional>

#include "platform/WebView.h"
#include "platform/glib/GObjectPtr.h"

namespace kt {

class WebKitView final : public WebView {
 public:
  WebKitView(const WebViewSettings& settings, WebViewDelegate& delegate);
  ~WebKitView() override;
  WebKitView(const WebKitView&) = delete;
  WebKitView& operator=(const WebKitView&) = delete;

  void load(const std::string& url) override;
  void loadHtml(const std::string& html) override;
  void stopLoading() override;
  void evaluate(const std::string& script) override;
  void callAsyncFunction(const std::string& body,
                         std::function<void(std::optional<std::string>)> done) override;
  void snapshotPng(std::function<void(std::optional<std::string>)> done) override;
  void setMuted(bool muted) override;

  GtkWidget* widget() const { return view_.get(); }

  // The folder holding the web process extension: beside an installed program
  // (<prefix>/bin/x -> <prefix>/<libdir>/kestrio-tallywick/web-extensions), else the build tree's, else
  // the configured install location. Nullopt when none holds it.
  static std::optional<std::filesystem::path> extensionDirectory(const std::filesystem::path& executable);

 private:
  struct Signals;
  WebViewDelegate& delegate_;
  GObjectPtr<GCancellable> cancellable_;
  GObjectPtr<GtkWidget> view_;  // destroyed and released first
  bool failed_ = false;         // the current main-frame load failed; its FINISHED is not a finish
};

}  // namespace kt
