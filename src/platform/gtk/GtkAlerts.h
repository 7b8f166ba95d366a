#pragma once
// Alerts on GTK 3: a modal GtkMessageDialog over the app's window, run in its own modal loop.
#include <gtk/gtk.h>

#include <functional>

#include "platform/Alerts.h"

namespace kt {

class GtkAlerts final : public Alerts {
 public:
  // `parent` gives the window the dialogs belong to (may return null).
  explicit GtkAlerts(std::function<GtkWindow*()> parent) : parent_(std::move(parent)) {}
  int choose(const std::string& title, const std::string& message,
             const std::vector<std::string>& buttons) override;

 private:
  std::function<GtkWindow*()> parent_;
};

}  // namespace kt
