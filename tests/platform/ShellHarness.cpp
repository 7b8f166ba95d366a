/*
 * Builds the surroundings a shell test runs in: private XDG folders with a stub browser, scripted
 * bridge commands, a page server and an assembled AppDelegate. Waiting is done by pumping the main
 * loop, because the page's results arrive through it. js() starts a script and pumps until its
 * result comes, and waitForPage() and waitForTrue() ask again and again through js(). The page
 * server's handler and its setters share the page map and the broken flag under one mutex.
 */
#include "platform/ShellHarness.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/GlibWait.h"

namespace kt::test {

namespace fs = std::filesystem;
using nlohmann::json;

GuiEnvironment& GuiEnvironment::get() {
  // Made once per process, so the list of launched URLs is shared by the tests and only grows. A
  // test that waits for a URL needs one that no earlier step has opened.
  static GuiEnvironment env;
  return env;
}

GuiEnvironment::GuiEnvironment() {
  fs::path data = dir_ / "data", config = dir_ / "config", apps = data / "applications";
  fs::create_directories(apps);
  fs::create_directories(config);
  fs::path stub = dir_ / "stub-browser";
  // Appends each argument as a line of its own, which is the form launched() reads back.
  writeFile(stub, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" +
                      (dir_ / "launched.txt").string() + "'; done\n");
  fs::permissions(stub, fs::perms::owner_all);
  const char* schemes[] = {"http", "https", "mailto", "kt-test"};
  std::string mime, defaults = "[Default Applications]\n";
  for (const char* s : schemes) {
    mime += std::string("x-scheme-handler/") + s + ";";
    defaults += std::string("x-scheme-handler/") + s + "=kt-stub-browser.desktop\n";
  }
  // Text files and folders go to the stub too, so that opening one cannot start a real program on
  // the machine running the tests.
  mime += "text/plain;inode/directory;";
  defaults += "text/plain=kt-stub-browser.desktop\ninode/directory=kt-stub-browser.desktop\n";
  writeFile(apps / "kt-stub-browser.desktop",
            "[Desktop Entry]\nType=Application\nName=Stub browser\nExec=" + stub.string() +
                " %u\nMimeType=" + mime + "\nNoDisplay=true\n");
  // The default applications are looked up in the config folder and in the data folder's
  // applications directory, so both get the same list.
  writeFile(config / "mimeapps.list", defaults);
  writeFile(apps / "mimeapps.list", defaults);
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
}

void presentNow(GtkWindow* window) {
  // Showing the window realises it. Before that it has no GdkWindow to ask for the server time.
  gtk_widget_show(GTK_WIDGET(window));
  gtk_window_present_with_time(window, gdk_x11_get_server_time(gtk_widget_get_window(GTK_WIDGET(window))));
}

std::vector<std::string> GuiEnvironment::launched() const {
  std::vector<std::string> out;
  // Before the first launch there is no file; the stream then yields no lines and the list is
  // empty.
  std::ifstream in(dir_ / "launched.txt");
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool GuiEnvironment::waitLaunched(const std::string& url, std::chrono::milliseconds timeout) const {
  return pumpUntil(
      [&] {
        auto l = launched();
        return std::find(l.begin(), l.end(), url) != l.end();
      },
      timeout);
}

void TestCommands::handle(const std::string& method, const json& args, Callback<json> reply) {
  // Recorded before the method is looked at, so calls that end as unknown are counted as well.
  calls.emplace_back(method, args);
  if (method == "echo") return reply(args);
  if (method == "nothing") return reply(json(nullptr));
  if (method == "start") return reply(recorderError("Sign in first."));
  if (method == "status") return reply(json{{"recording", false}});
  // Leaves out the sessions on purpose, so that a test can see what the page makes of a reply
  // without them.
  if (method == "list") return reply(json::object());
  if (method == "configure") return reply(json{{"ok", true}});
  if (method == "remove") return reply(json{{"removed", true}});
  if (method == "consent") return reply(json(consentAnswer));
  reply(recorderError("Unknown request."));
}

int TestCommands::count(const std::string& method) const {
  int n = 0;
  for (const auto& c : calls) n += c.first == method;
  return n;
}

PageServer::PageServer()
    : server_([this](const RecordedRequest& r) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (broken_) return Reply{200, "", "text/html", {}, true};
        // Drops the query: "/a?x=1" is served from "/a". Without a question mark, find() gives
        // npos and the whole target is kept.
        std::string path = r.target.substr(0, r.target.find('?'));
        auto it = pages_.find(path);
        if (it == pages_.end()) return Reply{404, "not here", "text/plain"};
        return Reply{200, it->second, "text/html; charset=utf-8"};
      }) {}

void PageServer::set(const std::string& path, const std::string& html) {
  std::lock_guard<std::mutex> lock(mutex_);
  pages_[path] = html;
}

void PageServer::setBroken(bool broken) {
  std::lock_guard<std::mutex> lock(mutex_);
  broken_ = broken;
}

ShellHarness::ShellHarness(const std::string& webAppUrl, fs::path dataDir) {
  GuiEnvironment::get();
  // A caller that passes its own folder can keep the app's data beyond this harness, whose tmp
  // goes with it.
  if (dataDir.empty()) dataDir = tmp / "app";
  api = std::make_unique<TallywickAPI>(TallywickAPI::Config{.osBase = "http://127.0.0.1:1",
                                                            .sessionFile = dataDir / "session.json",
                                                            .version = "1",
                                                            .computerName = "Box"},
                                       http, main);
  app = std::make_unique<AppDelegate>(main, *api, desktop,
                                      AppDelegate::Config{.webAppUrl = webAppUrl,
                                                          .osBase = "http://127.0.0.1:1",
                                                          .reviewAddress = "review@kestrio.local",
                                                          .recordingsDir = dataDir / "recordings",
                                                          .webDataDir = dataDir / "web-data",
                                                          .webCacheDir = dataDir / "web-cache"});
  app->setHandler(commands);
  desktop.setQuitHandler([this] { ++quits; });
}

ShellHarness::~ShellHarness() {
  // The app holds references to main, api, desktop and commands, so it goes first. The pumping
  // then lets work left over from its teardown run while those still exist.
  app.reset();
  pumpFor(std::chrono::milliseconds(50));
}

void ShellHarness::launch() {
  app->applicationDidFinishLaunching();
}

std::optional<std::string> ShellHarness::js(const std::string& body, std::chrono::milliseconds timeout) {
  // The outer optional says whether an answer has come, the inner one is the answer, which may
  // itself be nullopt. It is shared with the callback because that may still arrive after a
  // time-out has ended this call.
  auto result = std::make_shared<std::optional<std::optional<std::string>>>();
  app->web->callAsyncFunction(body, [result](std::optional<std::string> r) { *result = std::move(r); });
  if (!pumpUntil([&] { return result->has_value(); }, timeout)) return std::nullopt;
  return **result;
}

bool ShellHarness::waitForPage(const std::string& url, std::chrono::milliseconds timeout) {
  return waitForTrue(
      "return String(location.href === " + json(url).dump() + " && document.readyState === 'complete');",
      timeout);
}

bool ShellHarness::waitForTrue(const std::string& body, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // A script can be lost when the page navigates away, so each try gets at most 5 s and is then
    // repeated. The deadline is looked at only between tries, so the wait can overrun it by one
    // try.
    if (js(body, std::chrono::seconds(5)) == std::optional<std::string>("true")) return true;
    pumpFor(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace kt::test
