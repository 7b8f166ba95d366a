/*
 * Draws a small red bar that stays above other windows, with a label, two level meters and the
 * Pause and Stop buttons. The constructor builds the whole window hidden, show() maps it, and
 * close() destroys it for good. The setters store their values or pass them to the widgets, and
 * setMeters() queues a redraw that drawMeter() carries out from the stored fills. After close()
 * the widget pointers are null, which the methods test before they touch a widget.
 */
#include "platform/gtk/GtkBannerView.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "core/MainThread.h"
#include "platform/glib/GObjectPtr.h"

namespace kt {

namespace {

constexpr double CORNER_RADIUS = 10;
constexpr double METER_RADIUS = 3;
constexpr int METER_HEIGHT = 8;
// The least change of a meter's fill, in points, that is drawn.
constexpr double MIN_VISIBLE_CHANGE = 0.5;
// The bar's red.
constexpr double RED[3] = {1.0, 59 / 255.0, 48 / 255.0};

constexpr const char* CSS = R"css(
.kt-banner-label { color: #ffffff; font-size: 13px; font-weight: 600; font-feature-settings: "tnum"; }
.kt-banner-caption { color: #ffffff; font-size: 9px; font-weight: bold; }
.kt-banner-stop { min-height: 0; min-width: 0; padding: 0 8px; border-radius: 6px; }
)css";

// Position and size of a child in the GtkFixed container, which does no layout of its own:
// changing one width means moving its neighbours by hand.
struct Place {
  int x, y, width, height;
};
// Top-left origin inside the 648 x 40 bar.
constexpr Place LABEL{14, 11, 250, 18};
constexpr Place THEM_CAPTION{268, 8, 32, 12};
constexpr Place THEM_BAR{300, 10, 150, 8};
constexpr Place YOU_CAPTION{268, 22, 32, 12};
constexpr Place YOU_BAR{300, 24, 150, 8};
constexpr Place PAUSE_BUTTON{468, 6, 80, 28};
constexpr Place STOP_BUTTON{556, 6, 80, 28};

void roundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  // The radius is cut to half the shorter side so that the corner arcs cannot overlap. A meter
  // fill 2 wide and 8 high with radius 3 gets radius 1.
  r = std::min({r, w / 2, h / 2});
  if (r <= 0) {
    cairo_rectangle(cr, x, y, w, h);
    return;
  }
  // The new sub-path keeps cairo from drawing a line from an earlier point to the first arc. The
  // arcs run clockwise from the top right, and cairo joins each to the next with a straight edge.
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// The bar's outline as a region, one rectangle per corner row: the shape of the window when there is no
// compositor to blend transparent corners.
cairo_region_t* roundedRegion(int w, int h, double r) {
  cairo_region_t* region = cairo_region_create();
  const int rows = static_cast<int>(r);
  for (int y = 0; y < h; ++y) {
    int inset = 0;
    const int fromEdge = std::min(y, h - 1 - y);
    if (fromEdge < rows) {
      // Takes the circle at the middle of the pixel row. With radius 10, row 0 has dy 9.5 and a
      // half chord of about 3.12, so the inset is 6.88, rounded to 7; row 9 has dy 0.5 and inset
      // 0. The bottom rows mirror the top ones through `fromEdge`.
      const double dy = r - (fromEdge + 0.5);
      inset = static_cast<int>(std::lround(r - std::sqrt(std::max(0.0, r * r - dy * dy))));
    }
    cairo_rectangle_int_t row{inset, y, w - 2 * inset, 1};
    cairo_region_union_rectangle(region, &row);
  }
  return region;
}

GtkWidget* place(GtkWidget* fixed, GtkWidget* child, const Place& p) {
  gtk_widget_set_size_request(child, p.width, p.height);
  gtk_fixed_put(GTK_FIXED(fixed), child, p.x, p.y);
  return child;
}

// A provider added to a widget's style context reaches that widget alone, not its children, so
// each styled widget gets it separately.
void styled(GtkWidget* w, GtkCssProvider* css, const char* cssClass) {
  GtkStyleContext* ctx = gtk_widget_get_style_context(w);
  gtk_style_context_add_provider(ctx, GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  gtk_style_context_add_class(ctx, cssClass);
}

GtkWidget* caption(GtkWidget* fixed, GtkCssProvider* css, const char* text, const Place& p) {
  GtkWidget* l = gtk_label_new(text);
  gtk_label_set_xalign(GTK_LABEL(l), 0);
  styled(l, css, "kt-banner-caption");
  return place(fixed, l, p);
}

// The widest text the label shows while a recording runs (it stops after four hours). When the system font
// is too wide for the label's 250 points at 13, its size steps down until this text fits.
constexpr const char* WIDEST_LABEL = "\u25CF Recording this meeting \u00B7 0:00:00";
constexpr double LABEL_FONT_PX = 13;

// Must run after styled(), since the layout is measured with the font the label has by then. The
// size is rounded down to a quarter pixel: a text 300 wide in 250 gives 13 * 250 / 300 = 10.83,
// hence 10.75.
void fitFont(GtkWidget* label, int width) {
  GObjectPtr<PangoLayout> layout(gtk_widget_create_pango_layout(label, WIDEST_LABEL));
  int w = 0;
  int h = 0;
  pango_layout_get_pixel_size(layout.get(), &w, &h);
  if (w <= width) return;
  const double px = std::floor(LABEL_FONT_PX * width / w * 4) / 4;
  PangoAttrList* attrs = pango_attr_list_new();
  pango_attr_list_insert(attrs, pango_attr_size_new_absolute(static_cast<int>(px * PANGO_SCALE)));
  gtk_label_set_attributes(GTK_LABEL(label), attrs);
  pango_attr_list_unref(attrs);
}

GdkRectangle workArea() {
  // Used as it is when there is no display or no monitor.
  GdkRectangle area{0, 0, 1440, 900};
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return area;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // Some displays name no primary monitor; the first one serves then.
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor) gdk_monitor_get_workarea(monitor, &area);
  return area;
}

}  // namespace

GdkRectangle GtkBannerView::frameIn(const GdkRectangle& area) {
  // Centres the bar horizontally in `area`, below its top edge. In an area 1440 wide starting at
  // 0, a bar of 648 goes to x 720 - 324 = 396.
  return GdkRectangle{area.x + area.width / 2 - WIDTH / 2, area.y + TOP_MARGIN, WIDTH, HEIGHT};
}

GtkBannerView::GtkBannerView() {
  KT_MAIN_THREAD_ONLY();
  // A plain pointer is enough: GTK owns a toplevel until gtk_widget_destroy, which close() calls.
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(window_);
  gtk_window_set_decorated(win, FALSE);
  gtk_window_set_keep_above(win, TRUE);
  // Together with the next line this keeps the bar from taking the keyboard away from the window
  // the user is working in.
  gtk_window_set_accept_focus(win, FALSE);
  gtk_window_set_focus_on_map(win, FALSE);
  gtk_window_stick(win);
  gtk_window_set_skip_taskbar_hint(win, TRUE);
  gtk_window_set_skip_pager_hint(win, TRUE);
  gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
  gtk_window_set_resizable(win, FALSE);
  gtk_widget_set_size_request(window_, WIDTH, HEIGHT);
  const GdkRectangle frame = frameIn(workArea());
  gtk_window_move(win, frame.x, frame.y);

  GdkScreen* screen = gtk_widget_get_screen(window_);
  GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
  // The visual has to be chosen before the window is realized. With a compositor the corners are
  // transparent pixels; without one the window itself is cut to shape.
  if (rgba && gdk_screen_is_composited(screen)) {
    gtk_widget_set_visual(window_, rgba);
  } else {
    cairo_region_t* shape = roundedRegion(WIDTH, HEIGHT, CORNER_RADIUS);
    gtk_widget_shape_combine_region(window_, shape);
    cairo_region_destroy(shape);
  }
  // Stops GTK from painting the theme's background, which is left to drawBackground().
  gtk_widget_set_app_paintable(window_, TRUE);
  gtk_widget_add_events(window_, GDK_BUTTON_PRESS_MASK);
  g_signal_connect(window_, "draw", G_CALLBACK(drawBackground), this);
  g_signal_connect(window_, "button-press-event", G_CALLBACK(pressed), this);

  GObjectPtr<GtkCssProvider> css(gtk_css_provider_new());
  gtk_css_provider_load_from_data(css.get(), CSS, -1, nullptr);

  GtkWidget* fixed = gtk_fixed_new();
  gtk_widget_set_size_request(fixed, WIDTH, HEIGHT);
  gtk_container_add(GTK_CONTAINER(window_), fixed);

  label_ = gtk_label_new("");
  gtk_label_set_xalign(GTK_LABEL(label_), 0);
  gtk_label_set_ellipsize(GTK_LABEL(label_), PANGO_ELLIPSIZE_END);
  styled(label_, css.get(), "kt-banner-label");
  place(fixed, label_, LABEL);
  fitFont(label_, LABEL.width);

  caption(fixed, css.get(), "Them", THEM_CAPTION);
  themBar_ = place(fixed, gtk_drawing_area_new(), THEM_BAR);
  caption(fixed, css.get(), "You", YOU_CAPTION);
  youBar_ = place(fixed, gtk_drawing_area_new(), YOU_BAR);
  for (GtkWidget* bar : {themBar_, youBar_}) g_signal_connect(bar, "draw", G_CALLBACK(drawMeter), this);

  pause_ = gtk_button_new_with_label("Pause");
  styled(pause_, css.get(), "kt-banner-stop");
  gtk_widget_set_can_focus(pause_, FALSE);
  g_signal_connect(pause_, "clicked", G_CALLBACK(pauseClicked), this);
  place(fixed, pause_, PAUSE_BUTTON);

  GtkWidget* stop = gtk_button_new_with_label("Stop");
  styled(stop, css.get(), "kt-banner-stop");
  gtk_widget_set_can_focus(stop, FALSE);
  g_signal_connect(stop, "clicked", G_CALLBACK(clicked), this);
  place(fixed, stop, STOP_BUTTON);

  // Shows the children only; the window itself waits for show().
  gtk_widget_show_all(fixed);
}

GtkBannerView::~GtkBannerView() {
  close();
}

void GtkBannerView::show() {
  KT_MAIN_THREAD_ONLY();
  if (!window_) return;
  gtk_widget_show(window_);
  // The GdkWindow exists only once the widget is realized. Raising it brings a bar that is already
  // shown back to the top.
  if (GdkWindow* w = gtk_widget_get_window(window_)) gdk_window_raise(w);
}

void GtkBannerView::close() {
  KT_MAIN_THREAD_ONLY();
  if (!window_) return;
  // The pointers are cleared before the destroy, so a second or nested close() returns early and
  // later setter calls find no widget. The children go with the window.
  GtkWidget* w = std::exchange(window_, nullptr);
  label_ = themBar_ = youBar_ = pause_ = nullptr;
  gtk_widget_destroy(w);
  // The program's own windows the bar covered are drawn again whole: without a compositor the strip
  // under it could stay unpainted (seen with the web view).
  GList* windows = gtk_window_list_toplevels();
  for (GList* i = windows; i; i = i->next) {
    if (gtk_widget_get_visible(GTK_WIDGET(i->data))) gtk_widget_queue_draw(GTK_WIDGET(i->data));
  }
  // Frees the list alone; the windows in it belong to GTK.
  g_list_free(windows);
}

void GtkBannerView::setLabel(const std::string& text) {
  KT_MAIN_THREAD_ONLY();
  if (label_) gtk_label_set_text(GTK_LABEL(label_), text.c_str());
}

void GtkBannerView::setMeters(double themFill, double youFill, double youOpacity) {
  KT_MAIN_THREAD_ONLY();
  // The fills are kept within the meter's width, even after close(), and drawMeter() reads them
  // from here.
  themFill_ = std::clamp(themFill, 0.0, BANNER_METER_WIDTH);
  youFill_ = std::clamp(youFill, 0.0, BANNER_METER_WIDTH);
  if (!window_) return;
  gtk_widget_set_opacity(youBar_, youOpacity);
  // A meter is drawn again only when its fill would look different: ten redraws a second of a still
  // meter (a quiet stretch of the call) cost the compositor and the X server for nothing.
  auto redraw = [](GtkWidget* bar, double fill, double& drawn) {
    // Compared with the fill last drawn, not the last one set, so small steps add up: after 10.0
    // is drawn, 10.3 is skipped and 10.6 is drawn. The second test catches a meter that becomes
    // empty or stops being empty, such as 0 to 0.3, however small the step.
    if (std::abs(fill - drawn) < MIN_VISIBLE_CHANGE && (fill > 0) == (drawn > 0)) return;
    drawn = fill;
    gtk_widget_queue_draw(bar);
  };
  redraw(themBar_, themFill_, themDrawn_);
  redraw(youBar_, youFill_, youDrawn_);
}

void GtkBannerView::setStopAction(std::function<void()> action) {
  KT_MAIN_THREAD_ONLY();
  stopAction_ = std::move(action);
}

void GtkBannerView::setPauseTitle(const std::string& title) {
  KT_MAIN_THREAD_ONLY();
  if (pause_) gtk_button_set_label(GTK_BUTTON(pause_), title.c_str());
}

void GtkBannerView::setPauseAction(std::function<void()> action) {
  KT_MAIN_THREAD_ONLY();
  pauseAction_ = std::move(action);
}

std::string GtkBannerView::pauseTitle() const {
  return pause_ ? gtk_button_get_label(GTK_BUTTON(pause_)) : "";
}

std::string GtkBannerView::labelText() const {
  return label_ ? gtk_label_get_text(GTK_LABEL(label_)) : "";
}

bool GtkBannerView::labelTruncated() const {
  // Asks the label's own layout, so the answer reflects the width that layout was last given.
  return label_ && pango_layout_is_ellipsized(gtk_label_get_layout(GTK_LABEL(label_)));
}

double GtkBannerView::youOpacity() const {
  return youBar_ ? gtk_widget_get_opacity(youBar_) : 0;
}

gboolean GtkBannerView::drawBackground(GtkWidget* widget, cairo_t* cr, gpointer) {
  cairo_save(cr);
  // SOURCE replaces the pixels, so painting with alpha 0 clears the corners; the default operator
  // would leave what was there. The save and restore keep this operator from the children, which
  // are drawn with the same context.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_paint(cr);
  roundedRect(cr, 0, 0, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget),
              CORNER_RADIUS);
  cairo_set_source_rgb(cr, RED[0], RED[1], RED[2]);
  cairo_fill(cr);
  cairo_restore(cr);
  return FALSE;  // the children draw on top
}

gboolean GtkBannerView::drawMeter(GtkWidget* widget, cairo_t* cr, gpointer self) {
  auto* view = static_cast<GtkBannerView*>(self);
  // Both meters share this handler and are told apart by their widget.
  const double fill = widget == view->themBar_ ? view->themFill_ : view->youFill_;
  roundedRect(cr, 0, 0, BANNER_METER_WIDTH, METER_HEIGHT, METER_RADIUS);
  cairo_set_source_rgba(cr, 0, 0, 0, 0.25);
  cairo_fill(cr);
  // An empty meter shows its dark track alone.
  if (fill > 0) {
    roundedRect(cr, 0, 0, fill, METER_HEIGHT, METER_RADIUS);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_fill(cr);
  }
  return TRUE;
}

gboolean GtkBannerView::pressed(GtkWidget* widget, GdkEventButton* event, gpointer) {
  // Double and triple clicks arrive as further events of other types and do not start another
  // drag.
  if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return FALSE;
  // The window manager takes over the move from here, so it needs the pointer's position on the
  // screen rather than in the window.
  gtk_window_begin_move_drag(GTK_WINDOW(widget), static_cast<int>(event->button),
                             static_cast<int>(event->x_root), static_cast<int>(event->y_root), event->time);
  return TRUE;
}

void GtkBannerView::clicked(GtkButton*, gpointer self) {
  // The action may destroy this view: call a copy and touch nothing afterwards.
  if (auto action = static_cast<GtkBannerView*>(self)->stopAction_) action();
}

void GtkBannerView::pauseClicked(GtkButton*, gpointer self) {
  // Calls a copy, as in clicked(), because the action may replace itself or destroy the view; an
  // unset action does nothing.
  if (auto action = static_cast<GtkBannerView*>(self)->pauseAction_) action();
}

}  // namespace kt
