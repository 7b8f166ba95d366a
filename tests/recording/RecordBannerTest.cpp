/*
 * Drives the recording banner through its real GTK view on a private X display and checks its
 * label, meters, placement, drawing and buttons. Two kinds of time run side by side: the banner's
 * own timers move only when a test advances the manual scheduler, while mapping, painting and
 * pointer input need real time and are awaited by pumping. Tests of text and meter values ask the
 * view directly; the others read window properties and screen pixels, or press buttons with
 * xdotool. The banner owns the view, so the fixture's plain view pointer is valid only while the
 * banner lives.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/ManualScheduler.h"
#include "platform/gtk/GtkBannerView.h"
#include "recording/RecordBanner.h"
#include "support/GlibWait.h"
#include "support/PrivateGtkTest.h"

// Last: Xlib's macros (None, Bool, True) clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace kt {
namespace {

using namespace std::chrono_literals;
using test::pumpFor;
using test::pumpUntil;

// Channels run from 0 to 255; -1 in all three marks a pixel that could not be read, which neither
// isWhite nor isRed accepts.
struct Rgb {
  int r, g, b;
};

class RecordBannerTest : public test::PrivateGtkTest {
 protected:
  void SetUp() override {
    auto v = std::make_unique<GtkBannerView>();
    // The pointer has to be taken before the move hands the view to the banner.
    view = v.get();
    banner = std::make_unique<RecordBanner>(main, std::move(v));
  }

  Window xid() const { return gdk_x11_window_get_xid(gtk_widget_get_window(view->window())); }
  Display* xdisplay() const { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

  // Shows the banner and waits until the window manager has put it on screen.
  void showNow(Clock::time_point since) {
    banner->show(since);
    ASSERT_TRUE(pumpUntil([&] {
      XWindowAttributes a{};
      return gtk_widget_get_mapped(view->window()) && XGetWindowAttributes(xdisplay(), xid(), &a) &&
             a.map_state == IsViewable;
    }));
  }

  // X reports IsViewable only when the window and all its ancestors are mapped, so a window inside
  // a hidden window manager frame counts as not on screen.
  bool viewable(GdkWindow* w) const {
    XWindowAttributes a{};
    return XGetWindowAttributes(xdisplay(), gdk_x11_window_get_xid(w), &a) && a.map_state == IsViewable;
  }

  // The banner's top-left corner on the screen.
  std::pair<int, int> origin() const {
    int x = 0, y = 0;
    Window child = 0;
    // Translating the window's own 0,0 to the root gives screen coordinates even if the window
    // manager has put the banner inside a frame; the x and y of the window attributes would be
    // relative to that frame.
    XTranslateCoordinates(xdisplay(), xid(), DefaultRootWindow(xdisplay()), 0, 0, &x, &y, &child);
    return {x, y};
  }

  // Reads a window property as text: atoms by their names, other items as unsigned decimal
  // numbers. At most 64 32-bit units are fetched, and a property that is not set gives an empty
  // list.
  std::vector<std::string> atomList(const char* property) const {
    Display* d = xdisplay();
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<std::string> out;
    if (XGetWindowProperty(d, xid(), XInternAtom(d, property, False), 0, 64, False, AnyPropertyType, &type,
                           &format, &n, &after, &data) == Success &&
        data) {
      for (unsigned long i = 0; i < n; ++i) {
        if (type == XA_ATOM) {
          char* name = XGetAtomName(d, reinterpret_cast<Atom*>(data)[i]);
          out.emplace_back(name);
          XFree(name);
        } else {
          // Xlib hands 32-bit items over as longs.
          out.push_back(std::to_string(static_cast<uint32_t>(reinterpret_cast<unsigned long*>(data)[i])));
        }
      }
      XFree(data);
    }
    return out;
  }

  // Screen pixels, `area` relative to the banner's top-left corner.
  using Pixbuf = std::unique_ptr<GdkPixbuf, decltype(&g_object_unref)>;
  // Reads from the root window, so the result is what the screen shows there, including the
  // desktop around the banner. Negative offsets reach outside its edges. The pointer is null when
  // the pixels cannot be fetched.
  Pixbuf grab(int x, int y, int w, int h) const {
    auto [ox, oy] = origin();
    return Pixbuf(gdk_pixbuf_get_from_window(gdk_get_default_root_window(), ox + x, oy + y, w, h),
                  &g_object_unref);
  }
  Rgb pixel(int x, int y) const {
    Pixbuf p = grab(x, y, 1, 1);
    if (!p) return {-1, -1, -1};
    const guchar* px = gdk_pixbuf_get_pixels(p.get());
    return {px[0], px[1], px[2]};
  }

  static bool isWhite(Rgb c) { return c.r > 235 && c.g > 235 && c.b > 235; }
  static bool isRed(Rgb c) { return c.r > 240 && c.g < 75 && c.b < 65; }

  // Declared before the banner and therefore destroyed after it, since the banner holds timers on
  // this scheduler.
  ManualScheduler main;
  GtkBannerView* view = nullptr;
  std::unique_ptr<RecordBanner> banner;
};

TEST_F(RecordBannerTest, LabelCountsWholeSecondsOncePerSecond) {
  banner->show(main.now());
  EXPECT_EQ(view->labelText(), "\u25CF Recording this meeting \u00B7 0:00");
  main.advance(999ms);
  EXPECT_EQ(view->labelText(), "\u25CF Recording this meeting \u00B7 0:00") << "no tick before one second";
  struct Case {
    int seconds;
    const char* shown;
  };
  const Case cases[] = {{1, "0:01"},     {59, "0:59"},      {60, "1:00"},      {245, "4:05"},
                        {3599, "59:59"}, {3600, "1:00:00"}, {3723, "1:02:03"}, {3725, "1:02:05"}};
  // The clock already stands 999 ms past the show, so this gets back to the moment the banner
  // started counting from.
  const auto since = main.now() - 999ms;
  for (const auto& c : cases) {
    // Advances to an absolute point, not by a fixed step: 1 ms for the first case, then 58 s to
    // reach 0:59. The cases must therefore stay in ascending order.
    main.advance(since + std::chrono::seconds(c.seconds) - main.now());
    EXPECT_EQ(view->labelText(), std::string("\u25CF Recording this meeting \u00B7 ") + c.shown) << c.seconds;
  }
}

TEST_F(RecordBannerTest, ShowAgainRestartsTheClockFromItsDate) {
  const auto t0 = main.now();
  // 35999 s plus the second that follows makes 36000 s, the first value with a two-digit hour.
  banner->show(t0 - 35999s);  // the recording began before the banner came up
  main.advance(1s);
  EXPECT_EQ(view->labelText(), "\u25CF Recording this meeting \u00B7 10:00:00");
  // The clock is at t0 + 1 s here; one second later it is 12 s past the new date, hence 0:12.
  banner->show(t0 - 10s);
  main.advance(1s);
  EXPECT_EQ(view->labelText(), "\u25CF Recording this meeting \u00B7 0:12");
  main.advance(500ms);
  banner->show(main.now() + 5s);  // a date ahead of the clock counts as no time at all
  // One timer for the label and one for the meters: showing again replaces the running ones and
  // does not add to them.
  EXPECT_EQ(main.pendingTimers(), 2u);
  main.advance(999ms);
  EXPECT_EQ(view->labelText(), "\u25CF Recording this meeting \u00B7 0:12");
  // The label's second is counted from the latest show, so the old text stays until now. The date
  // is still 4 s ahead, which reads 0:00; after 6 s more it lies 2 s back, giving 0:02.
  main.advance(1ms);
  EXPECT_EQ(view->labelText(), "\u25CF Recording this meeting \u00B7 0:00");
  main.advance(6s);
  EXPECT_EQ(view->labelText(), "\u25CF Recording this meeting \u00B7 0:02");
}

TEST_F(RecordBannerTest, MetersRiseAtOnceAndFallFifteenPercentPerTick) {
  struct Step {
    std::optional<BannerLevels> levels;  // none: no levels function
    int ticks;
    double them, you, youOpacity;
  };
  // The value after ten falling ticks from 75, about 14.77: one tick in the third step and nine in
  // the fourth.
  const double fallen = 75 * std::pow(0.85, 10);
  // The steps build on each other, as a meter falls from where the last step left it. A full track
  // is 150, so level 0.5 gives 75 and 0.2 gives 30. In the last step 3.0 is held at 150, and NAN
  // counts as silence, so "You" falls from 60 to 51.
  const Step steps[] = {
      {std::nullopt, 5, 0, 0, 1},
      {BannerLevels{0.5f, 0.5f, false}, 1, 75, 75, 1},
      {BannerLevels{0, 0, false}, 1, 63.75, 63.75, 1},
      {BannerLevels{0, 0, false}, 9, fallen, fallen, 1},
      // No microphone: the "You" meter empties and fades whatever the level says.
      {BannerLevels{0.2f, 0.9f, true}, 1, 30, 0, 0.35},
      {BannerLevels{0.2f, 0.9f, true}, 3, 30, 0, 0.35},
      // The microphone is back: opaque, following its level.
      {BannerLevels{0.2f, 0.4f, false}, 1, 30, 60, 1},
      // Out-of-range levels stay inside the track.
      {BannerLevels{3.0f, NAN, false}, 1, 150, 60 * 0.85, 1},
  };
  banner->show(main.now());
  for (size_t i = 0; i < std::size(steps); ++i) {
    const auto& s = steps[i];
    if (s.levels) {
      // Copied into the function because the banner calls it again on later ticks, after this loop
      // pass has ended.
      BannerLevels lv = *s.levels;
      banner->levels = [lv] { return lv; };
    }
    main.advance(RecordBanner::METER_INTERVAL * s.ticks);
    EXPECT_NEAR(view->themFill(), s.them, 1e-4) << "step " << i;
    EXPECT_NEAR(view->youFill(), s.you, 1e-4) << "step " << i;
    EXPECT_NEAR(view->youOpacity(), s.youOpacity, 1.0 / 255) << "step " << i;  // GTK keeps 8 bits
  }
}

TEST_F(RecordBannerTest, SitsAboveAllWindowsOnEveryWorkspaceWithoutTakingFocus) {
  // An ordinary window gets the focus first, so that a banner taking it would be noticed.
  GtkWidget* front = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(front), 400, 300);
  gtk_widget_show(front);
  gtk_window_present(GTK_WINDOW(front));
  ASSERT_TRUE(pumpUntil([&] { return gtk_window_is_active(GTK_WINDOW(front)); }));

  showNow(main.now());
  // Leaves the window manager time for a late change of focus, which a check straight after
  // mapping would miss.
  pumpFor(300ms);
  EXPECT_TRUE(gtk_window_is_active(GTK_WINDOW(front))) << "the banner took the focus";
  EXPECT_FALSE(gtk_window_is_active(GTK_WINDOW(view->window())));

  auto state = atomList("_NET_WM_STATE");
  for (const char* s : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"}) {
    EXPECT_NE(std::find(state.begin(), state.end(), s), state.end()) << s;
  }
  // 4294967295 is 0xFFFFFFFF, the value the window manager specification reserves for a window on
  // all desktops.
  EXPECT_EQ(atomList("_NET_WM_DESKTOP"), std::vector<std::string>{"4294967295"});  // all workspaces
  EXPECT_EQ(atomList("_NET_WM_WINDOW_TYPE"), std::vector<std::string>{"_NET_WM_WINDOW_TYPE_NOTIFICATION"});

  // Centred across the 1280 x 1024 screen, its top edge 56 below the top.
  EXPECT_EQ(origin(), std::make_pair(1280 / 2 - 324, 56));
  XWindowAttributes a{};
  XGetWindowAttributes(xdisplay(), xid(), &a);
  EXPECT_EQ(std::make_pair(a.width, a.height), std::make_pair(648, 40));

  // On another workspace the banner is still on screen, the other window is not.
  test::runOn(display->name(), {"xdotool", "set_desktop", "2"});
  // Either sign will do, since window managers differ in how they hide a window on another
  // workspace.
  EXPECT_TRUE(
      pumpUntil([&] { return !gtk_widget_is_visible(front) || !viewable(gtk_widget_get_window(front)); }));
  EXPECT_TRUE(viewable(gtk_widget_get_window(view->window())));
  test::runOn(display->name(), {"xdotool", "set_desktop", "0"});
  gtk_widget_destroy(front);
}

TEST_F(RecordBannerTest, DrawsTheRedBarWithItsMetersAndLabel) {
  BannerLevels lv{0.5f, 0.2f, false};
  // Captured by reference, so that changing `lv` further down reaches the banner at its next meter
  // tick.
  banner->levels = [&lv] { return lv; };
  showNow(main.now() - 3723s);
  main.advance(1s);  // ten meter ticks at constant levels and one label tick
  // Advancing the scheduler only updates the view; the painting happens in the GTK loop, so the
  // first pixel is awaited before the others are read.
  ASSERT_TRUE(pumpUntil([&] { return isWhite(pixel(300 + 70, 14)); })) << "the Them meter was not drawn";

  // Inside the bar: red; the corners are cut round.
  EXPECT_TRUE(isRed(pixel(2, 20)));
  // Between the end of the meters at 300 + 150 and the Pause button, where only the bar's
  // background shows.
  EXPECT_TRUE(isRed(pixel(458, 20)));
  EXPECT_FALSE(isRed(pixel(0, 0)));
  EXPECT_FALSE(isRed(pixel(647, 39)));
  // Them: 75 of 150 white, the rest the darker track. You: 30 of 150.
  EXPECT_TRUE(isWhite(pixel(300 + 73, 14)));
  // Offset 100 lies beyond the 75 filled, so the bare track shows; 73 above is just inside the
  // fill. For "You" the fill ends at 30, between the offsets 28 and 60.
  Rgb track = pixel(300 + 100, 14);
  EXPECT_TRUE(track.r > 150 && track.r < 215 && track.g < 70) << track.r << "," << track.g << "," << track.b;
  EXPECT_TRUE(isWhite(pixel(300 + 28, 28)));
  Rgb youTrack = pixel(300 + 60, 28);
  EXPECT_LT(youTrack.r, 215);
  // The label is white text on red: some of its pixels are white.
  Pixbuf text = grab(14, 11, 250, 18);
  int white = 0;
  const guchar* px = gdk_pixbuf_get_pixels(text.get());
  // Rows may be padded, so each one is found by the stride and not by 250 * 3 bytes.
  const int stride = gdk_pixbuf_get_rowstride(text.get());
  for (int y = 0; y < 18; ++y) {
    for (int x = 0; x < 250; ++x)
      white += isWhite({px[y * stride + x * 3], px[y * stride + x * 3 + 1], px[y * stride + x * 3 + 2]});
  }
  EXPECT_GT(white, 50);
  EXPECT_EQ(view->labelText(), "\u25CF Recording this meeting \u00B7 1:02:04");
  EXPECT_FALSE(view->labelTruncated());
  // At a button's middle the bar's plain red must be covered by something.
  EXPECT_FALSE(isRed(pixel(508, 20))) << "no Pause button";
  EXPECT_FALSE(isRed(pixel(596, 20))) << "no Stop button";

  // A screenshot of the banner over the desktop, kept for review.
  std::filesystem::create_directories(KT_TEST_OUTPUT_DIR);
  // The banner's 648 x 40 with a margin of 20 on each side.
  Pixbuf shot = grab(-20, -20, 688, 80);
  ASSERT_TRUE(shot);
  EXPECT_TRUE(gdk_pixbuf_save(shot.get(), KT_TEST_OUTPUT_DIR "/banner.png", "png", nullptr, nullptr));

  // Without a microphone the "You" track fades to 35 %.
  lv.micMissing = true;
  main.advance(100ms);
  // At 35 % opacity the red bar shines through the darker track: its red value, below 215 before,
  // rises towards the bar's own, which is above 240.
  ASSERT_TRUE(pumpUntil([&] { return pixel(300 + 60, 28).r > 225; })) << "the You track did not fade";
  // Offset 5 was inside the white fill of 30 before; a missing microphone empties the meter
  // although the level is still 0.2.
  EXPECT_FALSE(isWhite(pixel(300 + 5, 28)));
  Pixbuf faded = grab(-20, -20, 688, 80);
  EXPECT_TRUE(gdk_pixbuf_save(faded.get(), KT_TEST_OUTPUT_DIR "/banner-no-mic.png", "png", nullptr, nullptr));
}

TEST_F(RecordBannerTest, StopPressedWithThePointerCallsOnStopWhichMayDestroyTheBanner) {
  int stops = 0;
  // The banner is destroyed while its own callback is still running, so the code that calls onStop
  // must not touch the banner or its view afterwards. From here on the test does not use `view`
  // either.
  banner->onStop = [&] {
    ++stops;
    banner.reset();  // what the recording control does: close and drop the banner
  };
  showNow(main.now());
  auto [x, y] = origin();
  test::runOn(display->name(),
              {"xdotool", "mousemove", std::to_string(x + 596), std::to_string(y + 20), "click", "1"});
  ASSERT_TRUE(pumpUntil([&] { return stops > 0; }));
  // Keeps handling events after the banner has gone, so that a second call or a late event for the
  // destroyed window would show up.
  pumpFor(100ms);
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(main.pendingTimers(), 0u);
}

// The Pause button toggles through onPause; while paused the label reads "Paused" and the elapsed time
// stands still, and after the resume it goes on from there.
TEST_F(RecordBannerTest, PausePressedWithThePointerStopsTheClockUntilResumed) {
  int presses = 0;
  // The press only reports to onPause; the pause itself takes effect through setPaused, which this
  // callback calls.
  banner->onPause = [&] {
    ++presses;
    banner->setPaused(!banner->paused());
  };
  showNow(main.now() - 65s);
  main.advance(1s);
  EXPECT_EQ(view->labelText(), "\u25CF Recording this meeting \u00B7 1:06");
  EXPECT_EQ(view->pauseTitle(), "Pause");
  auto [x, y] = origin();
  test::runOn(display->name(),
              {"xdotool", "mousemove", std::to_string(x + 508), std::to_string(y + 20), "click", "1"});
  ASSERT_TRUE(pumpUntil([&] { return presses > 0; }));
  EXPECT_EQ(view->pauseTitle(), "Resume");
  EXPECT_EQ(view->labelText(), "Paused \u00B7 1:06");
  // Ten minutes pass on the scheduler but are left out of the elapsed time: 66 s before the pause
  // and 4 s after the resume give 1:10.
  main.advance(10min);
  EXPECT_EQ(view->labelText(), "Paused \u00B7 1:06");
  test::runOn(display->name(),
              {"xdotool", "mousemove", std::to_string(x + 508), std::to_string(y + 20), "click", "1"});
  ASSERT_TRUE(pumpUntil([&] { return presses > 1; }));
  EXPECT_EQ(view->pauseTitle(), "Pause");
  main.advance(4s);
  EXPECT_EQ(view->labelText(), "\u25CF Recording this meeting \u00B7 1:10");
  EXPECT_FALSE(view->labelTruncated());
}

TEST_F(RecordBannerTest, DraggingTheBackgroundMovesIt) {
  showNow(main.now());
  auto [x, y] = origin();
  const std::string d = display->name();
  // 460 is on the bare bar between the meters and the Pause button, so the press lands on no
  // control.
  test::runOn(d, {"xdotool", "mousemove", std::to_string(x + 460), std::to_string(y + 20), "mousedown", "1"});
  pumpFor(200ms);  // the press starts the window manager's move
  // Four moves of 25 across and 50 down add up to the 100 and 200 expected below. They are spread
  // out so that the window manager can follow the pointer.
  for (int step = 1; step <= 4; ++step) {
    test::runOn(
        d, {"xdotool", "mousemove", std::to_string(x + 460 + 25 * step), std::to_string(y + 20 + 50 * step)});
    pumpFor(50ms);
  }
  test::runOn(d, {"xdotool", "mouseup", "1"});
  // The window manager moves the window in its own time, so the final position is awaited.
  EXPECT_TRUE(pumpUntil([&] { return origin() == std::make_pair(x + 100, y + 200); }))
      << "at " << origin().first << "," << origin().second;
}

TEST_F(RecordBannerTest, ClosedBannerIsGoneForGood) {
  showNow(main.now());
  EXPECT_EQ(main.pendingTimers(), 2u);
  banner->close();
  EXPECT_EQ(view->window(), nullptr);
  EXPECT_EQ(main.pendingTimers(), 0u);
  // A show after the close must bring back neither the window nor the timers, and closing a second
  // time must do no harm.
  banner->show(main.now());
  EXPECT_EQ(view->window(), nullptr);
  EXPECT_EQ(main.pendingTimers(), 0u);
  banner->close();
}

TEST_F(RecordBannerTest, DroppingAShownBannerStopsItsTimers) {
  int polls = 0;
  banner->levels = [&] {
    ++polls;
    return BannerLevels{};
  };
  showNow(main.now());
  banner.reset();
  // Long enough for many meter ticks and five label ticks. Since showNow does not advance the
  // scheduler, no poll has happened before the drop either, and the count must still be 0.
  main.advance(5s);
  EXPECT_EQ(polls, 0);
  EXPECT_EQ(main.pendingTimers(), 0u);
}

}  // namespace
}  // namespace kt
