#pragma once
// Reads a tray icon the way a panel does: the StatusNotifierItem's properties and its exported menu
// (com.canonical.dbusmenu), and clicks menu entries. Calls block: from the process that owns the item,
// call from another thread while the main loop runs.
#include <gio/gio.h>

#include <optional>
#include <string>
#include <vector>

#include "support/BusThread.h"
#include "support/FakeStatusWatcher.h"

namespace kt::test {

struct MenuEntry {
  int id = 0;
  std::string label;
  bool separator = false;
  std::string shortcut;  // e.g. "Control+q"
};

class StatusItemClient {
 public:
  explicit StatusItemClient(StatusItemAddress item);
  ~StatusItemClient();

  // A string property of the item (Title, IconName, IconAccessibleDesc, ...), nullopt when missing.
  std::optional<std::string> text(const std::string& property) const;
  std::vector<MenuEntry> menu() const;
  bool click(int id) const;

 private:
  std::optional<std::string> menuPath() const;
  StatusItemAddress item_;
  GDBusConnection* bus_ = nullptr;
};

}  // namespace kt::test
