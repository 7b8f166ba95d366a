#pragma once
// The real desktop shell in a test process: GTK under the test display, a WebKitGTK window with the web
// app served by a loopback HTTP server, the controller, and scripted bridge commands. The default
// browser is a stub registered for http, https and mailto (and a test scheme) in a private
// XDG_DATA_HOME/XDG_CONFIG_HOME, which writes every URL it is given to a file.
#include <gtk/gtk.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/AppDelegate.h"
#include "platform/curl/CurlHttpClient.h"
#include "platform/glib/GlibScheduler.h"
#include "platform/gtk/GtkDesktop.h"
#include "support/TempDir.h"
#include "support/TestHttpServer.h"

namespace kt::test {

// Process-wide: XDG folders with the stub browser. Make it before anything reads the XDG folders (GTK's
// initialisation does).
class GuiEnvironment {
 public:
  static GuiEnvironment& get();
  // URLs the stub browser was started with, in order.
  std::vector<std::string> launched() const;
  bool waitLaunched(const std::string& url,
                    std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;
  const std::filesystem::path& root() const { return dir_.path(); }

 private:
  GuiEnvironment();
  TempDir dir_;
};

// Shows `window` and asks the window manager to focus it, with a real time stamp.
void presentNow(GtkWindow* window);

// Bridge commands with canned answers; records every call.
class TestCommands : public BridgeHandler {
 public:
  void handle(const std::string& method, const nlohmann::json& args, Callback<nlohmann::json> reply) override;
  std::vector<std::pair<std::string, nlohmann::json>> calls;
  bool consentAnswer = true;
  int count(const std::string& method) const;
};

// Serves pages by path from a map; anything else is a 404.
class PageServer {
 public:
  PageServer();
  void set(const std::string& path, const std::string& html);
  // Makes every request fail (connection closed without an answer) while true.
  void setBroken(bool broken);
  std::string url(const std::string& path) const { return server_.base() + path; }
  uint16_t port() const { return server_.port(); }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> pages_;
  bool broken_ = false;
  TestHttpServer server_;
};

class ShellHarness {
 public:
  explicit ShellHarness(const std::string& webAppUrl, std::filesystem::path dataDir = {});
  ~ShellHarness();

  void launch();
  // Runs `body` as an async function in the page; its string result, or nullopt.
  std::optional<std::string> js(const std::string& body,
                                std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // Waits until the page's location.href equals `url` and the document has loaded.
  bool waitForPage(const std::string& url, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits until `body` (an async function body) returns the text "true".
  bool waitForTrue(const std::string& body, std::chrono::milliseconds timeout = std::chrono::seconds(20));

  TempDir tmp;
  GlibScheduler main;
  CurlHttpClient http;
  std::unique_ptr<TallywickAPI> api;
  GtkDesktop desktop{GtkDesktop::Options{"org.kestrio.TallywickTest", false}};
  TestCommands commands;
  std::unique_ptr<AppDelegate> app;
  int quits = 0;
};

}  // namespace kt::test
