#pragma once
// The status icon in the desktop's tray (StatusNotifierItem) with its menu. The menu is replaced as a
// whole by each show(); nothing is updated in place.
//
// Threads: main thread only; the delegate is called on the main thread.
#include <string>
#include <vector>

namespace kt {

enum class TrayAction { ToggleRecording, TogglePause, ShowWindow, Quit };

struct TrayEntry {
  bool separator = false;
  std::string title;
  TrayAction action = TrayAction::ShowWindow;
  std::string accelerator;  // shown beside the title, e.g. "<Control>q"; empty for none
  bool operator==(const TrayEntry&) const = default;
};

enum class TrayIcon { Idle, Recording };

struct TrayMenu {
  std::vector<TrayEntry> entries;
  TrayIcon icon = TrayIcon::Idle;
  bool operator==(const TrayMenu&) const = default;
};

class TrayDelegate {
 public:
  virtual ~TrayDelegate() = default;
  virtual void trayActivated(TrayAction action) = 0;
};

class Tray {
 public:
  virtual ~Tray() = default;
  virtual void show(const TrayMenu& menu) = 0;
  // Whether a tray (a StatusNotifierItem host) shows the icon now; without one the icon and its menu are
  // nowhere to be seen.
  virtual bool hostPresent() const { return true; }
};

}  // namespace kt
