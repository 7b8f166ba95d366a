#pragma once
// The recording banner as a GTK 3 window: undecorated, kept above all windows, on every workspace, out of
// the task bar and pager, a notification-type window that accepts no focus (also not when it is mapped), and
// that moves with the pointer when its background is dragged. Without a compositor the rounded corners come
// from a window shape; with one, from a transparent visual.
//
// Layout (x, y, width, height; origin top left of the 648 x 40 bar):
//   label 14,11,250,18 · "Them" caption 268,8,32,12 · "Them" track 300,10,150,8
//   "You" caption 268,22,32,12 · "You" track 300,24,150,8 · Pause button 468,6,80,28 ·
//   Stop button 556,6,80,28
// The bar's top edge lies 56 below the top of the primary monitor's work area, centred across it (the
// 1440 x 900 area at the origin when there is no monitor).
//
// Threads: main thread only; needs GTK initialised.
#include <gtk/gtk.h>

#include <string>

#include "platform/BannerView.h"

namespace kt {

class GtkBannerView final : public BannerView {
 public:
  static constexpr int WIDTH = 648;
  static constexpr int HEIGHT = 40;
  static constexpr int TOP_MARGIN = 56;

  GtkBannerView();
  ~GtkBannerView() override;
  GtkBannerView(const GtkBannerView&) = delete;
  GtkBannerView& operator=(const GtkBannerView&) = delete;

  void show() override;
  void close() override;
  void setLabel(const std::string& text) override;
  void setMeters(double themFill, double youFill, double youOpacity) override;
  void setStopAction(std::function<void()> action) override;
  void setPauseTitle(const std::string& title) override;
  void setPauseAction(std::function<void()> action) override;

  // What the banner shows, for tests and screenshots. window() is null once closed.
  GtkWidget* window() const { return window_; }
  std::string labelText() const;
  std::string pauseTitle() const;
  double themFill() const { return themFill_; }
  double youFill() const { return youFill_; }
  double youOpacity() const;
  bool labelTruncated() const;

  // Where the bar goes in a work area (top-left origin).
  static GdkRectangle frameIn(const GdkRectangle& area);

 private:
  static gboolean drawMeter(GtkWidget* widget, cairo_t* cr, gpointer self);
  static gboolean drawBackground(GtkWidget* widget, cairo_t* cr, gpointer self);
  static gboolean pressed(GtkWidget* widget, GdkEventButton* event, gpointer self);
  static void clicked(GtkButton* button, gpointer self);
  static void pauseClicked(GtkButton* button, gpointer self);

  GtkWidget* window_ = nullptr;
  GtkWidget* label_ = nullptr;
  GtkWidget* themBar_ = nullptr;
  GtkWidget* youBar_ = nullptr;
  GtkWidget* pause_ = nullptr;
  double themFill_ = 0;
  double youFill_ = 0;
  double themDrawn_ = -1;  // the fills the meters were last asked to draw; -1: not yet
  double youDrawn_ = -1;
  std::function<void()> stopAction_;
  std::function<void()> pauseAction_;
};

}  // namespace kt
