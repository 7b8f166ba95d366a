/*
 * Drives X11WindowList against a private X server: Client makes, activates, iconifies, raises and
 * destroys windows, and the tests compare the owners, titles and front-to-back order that the list
 * reads back. Under a window manager changes arrive asynchronously, so those tests poll through
 * listUntil before they assert; without one, the XSync that ends a Client call is enough and the
 * list is read once. The display is declared before the client and the list, so it outlives both
 * of them. MeetingDetector takes the list as it comes, which shows that the order of the windows
 * picks the meeting.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "platform/x11/X11WindowList.h"
#include "recording/MeetingDetector.h"
#include "support/PrivateDisplay.h"

// Last: Xlib's macros (None, Bool, True) clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kt {
namespace {

using namespace std::chrono_literals;
using test::PrivateDisplay;

// A field without a value leaves its property off the window altogether, which is not the same as
// an empty string: it pushes the list on to its next source. The tests fill the fields by
// position, so their order matters.
struct Props {
  std::optional<std::string> windowClass;
  std::optional<std::string> netWmName;  // UTF-8
  std::optional<std::string> wmName;     // Latin-1
  std::optional<long> pid;
  bool compoundText = false;  // WM_NAME typed COMPOUND_TEXT instead of STRING
};

// A client of the private display that makes windows the way programs do.
class Client {
 public:
  // Closing the connection makes the X server destroy the windows made through it, so a Client has
  // to live for as long as its windows are needed.
  explicit Client(const std::string& display) : d_(XOpenDisplay(display.c_str()), &XCloseDisplay) {
    if (!d_) throw std::runtime_error("cannot open " + display);
  }

  // The properties are set before the window is mapped, so whoever reacts to the mapping finds
  // them in place. With `map` false the window exists but is not shown.
  Window make(const Props& p, bool map = true) {
    Display* d = d_.get();
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 20, 20, 300, 200, 0, 0, 0);
    if (p.windowClass) {
      // WM_CLASS holds two strings, the instance and then the class. For ZOOM they are "instance"
      // and "zoom", so a reader that took the first one would report the wrong owner and fail the
      // tests.
      std::string name = "instance";
      XClassHint hint{name.data(), const_cast<char*>(p.windowClass->c_str())};
      XSetClassHint(d, w, &hint);
    }
    if (p.netWmName) {
      XChangeProperty(d, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(p.netWmName->data()),
                      static_cast<int>(p.netWmName->size()));
    }
    if (p.wmName) {
      XChangeProperty(d, w, XA_WM_NAME, p.compoundText ? atom("COMPOUND_TEXT") : XA_STRING, 8,
                      PropModeReplace, reinterpret_cast<const unsigned char*>(p.wmName->data()),
                      static_cast<int>(p.wmName->size()));
    }
    if (p.pid) {
      // Xlib takes format 32 data as an array of long, even where long has 64 bits; the address of
      // a 4-byte integer would make it read past the end.
      long v = *p.pid;
      XChangeProperty(d, w, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&v), 1);
    }
    if (map) XMapWindow(d, w);
    XSync(d, False);
    return w;
  }

  // Asks the window manager to activate (raise and focus) `w`, as a pager does.
  void activate(Window w) {
    // The event goes to the root window with both substructure masks, which is how it reaches the
    // window manager. XSync only proves that the X server has taken the event, not that the window
    // manager has acted, so callers must poll for the new order.
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = atom("_NET_ACTIVE_WINDOW");
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d_.get(), DefaultRootWindow(d_.get()), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XSync(d_.get(), False);
  }

  // Iconifying is also a request to the window manager, so its effect may show only after this
  // returns.
  void iconify(Window w) {
    XIconifyWindow(d_.get(), w, DefaultScreen(d_.get()));
    XSync(d_.get(), False);
  }

  // Publishes a client list the way a window manager does, bottom to top.
  void publishStacking(std::vector<Window> bottomToTop) {
    // Replaces the whole property. As with the process id, format 32 items are handed over as
    // longs.
    std::vector<long> ids(bottomToTop.begin(), bottomToTop.end());
    XChangeProperty(d_.get(), DefaultRootWindow(d_.get()), atom("_NET_CLIENT_LIST_STACKING"), XA_WINDOW, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(ids.data()),
                    static_cast<int>(ids.size()));
    XSync(d_.get(), False);
  }

  void destroy(Window w) {
    XDestroyWindow(d_.get(), w);
    XSync(d_.get(), False);
  }

  void raise(Window w) {
    XRaiseWindow(d_.get(), w);
    XSync(d_.get(), False);
  }

 private:
  Atom atom(const char* name) { return XInternAtom(d_.get(), name, False); }
  std::unique_ptr<Display, decltype(&XCloseDisplay)> d_;
};

// Reads the list until it satisfies `ok` (the window manager works asynchronously).
std::vector<WindowInfo> listUntil(X11WindowList& list,
                                  const std::function<bool(const std::vector<WindowInfo>&)>& ok) {
  // Reads at least once, then every 20 ms for up to 5 seconds. When time runs out the last reading
  // is returned all the same, so the caller's assertion shows what was really there.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  std::vector<WindowInfo> got = list.windows();
  while (!ok(got) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    got = list.windows();
  }
  return got;
}

std::vector<std::string> titles(const std::vector<WindowInfo>& windows) {
  std::vector<std::string> out;
  for (const auto& w : windows) out.push_back(w.title);
  return out;
}

// The expected owner for windows traced back to this test's own process. The kernel cuts this name
// to 15 characters, so it is read here and not derived from the program's file name.
std::string selfComm() {
  std::ifstream in("/proc/self/comm");
  std::string s;
  std::getline(in, s);
  return s;
}

// Either window counts as a meeting for the detector, so the one in front settles the answer.
const Props ZOOM{"zoom", "Zoom Meeting ID: 123", std::nullopt, std::nullopt};
const Props TEAMS{"Microsoft Teams", "Call with Anna", std::nullopt, std::nullopt};

TEST(X11WindowList, FrontToBackUnderTheWindowManagerDecidesTheMeeting) {
  PrivateDisplay display;
  Client client(display.name());
  X11WindowList list(display.name());

  Window zoom = client.make(ZOOM);
  client.make(TEAMS);
  auto got = listUntil(list, [](auto& l) { return l.size() == 2; });
  ASSERT_EQ(titles(got), (std::vector<std::string>{"Call with Anna", "Zoom Meeting ID: 123"}));
  EXPECT_EQ(got[0].owner, "Microsoft Teams");
  EXPECT_EQ(MeetingDetector::meetingWindow(got), std::optional<std::string>("Teams"));

  client.activate(zoom);
  // Waiting for two windows would succeed at once with the old order; only the front window's
  // owner shows that the activation has happened.
  got = listUntil(list, [](auto& l) { return !l.empty() && l[0].owner == "zoom"; });
  ASSERT_EQ(titles(got), (std::vector<std::string>{"Zoom Meeting ID: 123", "Call with Anna"}));
  EXPECT_EQ(MeetingDetector::meetingWindow(got), std::optional<std::string>("Zoom"));

  client.iconify(zoom);  // a minimised window is not on screen
  got = listUntil(list, [](auto& l) { return l.size() == 1; });
  EXPECT_EQ(titles(got), std::vector<std::string>{"Call with Anna"});
}

TEST(X11WindowList, OwnerAndTitleComeFromTheirFallbacks) {
  PrivateDisplay display;
  Client client(display.name());
  X11WindowList list(display.name());
  struct Case {
    Props props;
    WindowInfo expected;
  };
  // The byte e9 in the Latin-1 titles must come back as the two UTF-8 bytes c3 a9. A window with
  // no properties still has an owner, since its connection belongs to this process; only its title
  // is empty.
  const Case cases[] = {
      // _NET_WM_NAME wins over WM_NAME; UTF-8 kept.
      {{"zoom", "Zoom Meeting \xc2\xb7 \xc3\xbc", "ignored", std::nullopt},
       {"zoom", "Zoom Meeting \xc2\xb7 \xc3\xbc"}},
      // WM_NAME alone, Latin-1 turned into UTF-8.
      {{"Microsoft Teams", std::nullopt, "Caf\xe9 call", std::nullopt},
       {"Microsoft Teams", "Caf\xc3\xa9 call"}},
      // Compound text: plain Latin-1 is read, other character sets (escape sequences) are not.
      {{"Webex", std::nullopt, "Caf\xe9 meeting", std::nullopt, true}, {"Webex", "Caf\xc3\xa9 meeting"}},
      {{"Webex", std::nullopt, "\x1b$(B other", std::nullopt, true}, {"Webex", ""}},
      // No class: the process named by _NET_WM_PID.
      {{std::nullopt, "by pid", std::nullopt, display.serverPid()}, {"Xvfb", "by pid"}},
      // No class, no _NET_WM_PID: the client's process from the X-Resource extension.
      {{std::nullopt, "by client", std::nullopt, std::nullopt}, {selfComm(), "by client"}},
      // Nothing at all: both empty.
      {{std::nullopt, std::nullopt, std::nullopt, std::nullopt}, {selfComm(), ""}},
  };
  std::vector<WindowInfo> expected;
  for (const auto& c : cases) {
    client.make(c.props);
    expected.push_back(c.expected);
  }
  // The windows share one display and their stacking order is not the subject here, so both sides
  // are sorted by owner, then title, before they are compared.
  auto byContent = [](const WindowInfo& a, const WindowInfo& b) {
    return std::tie(a.owner, a.title) < std::tie(b.owner, b.title);
  };
  auto got = listUntil(list, [&](auto& l) { return l.size() == expected.size(); });
  std::sort(got.begin(), got.end(), byContent);
  std::sort(expected.begin(), expected.end(), byContent);
  EXPECT_EQ(got, expected);
}

TEST(X11WindowList, WithoutAWindowManagerTheRootsChildrenInStackingOrder) {
  PrivateDisplay display(PrivateDisplay::WindowManager::Absent);
  Client client(display.name());
  X11WindowList list(display.name());

  Window zoom = client.make(ZOOM);
  client.make(TEAMS);
  client.make({"zoom", "Zoom Meeting hidden", std::nullopt, std::nullopt}, /*map=*/false);
  // No polling: nothing stands between the client and the server here, so the stacking is final
  // once XSync returns. The unmapped window must not appear.
  EXPECT_EQ(titles(list.windows()), (std::vector<std::string>{"Call with Anna", "Zoom Meeting ID: 123"}));
  client.raise(zoom);
  EXPECT_EQ(titles(list.windows()), (std::vector<std::string>{"Zoom Meeting ID: 123", "Call with Anna"}));
}

TEST(X11WindowList, AWindowThatIsGoneIsLeftOutWithoutAnError) {
  PrivateDisplay display(PrivateDisplay::WindowManager::Absent);
  Client client(display.name());
  X11WindowList list(display.name());

  Window zoom = client.make(ZOOM);
  Window gone = client.make({"zoom", "Zoom Meeting gone", std::nullopt, std::nullopt});
  Window teams = client.make(TEAMS);
  client.destroy(gone);
  // The list names a window that no longer exists: Xlib's default handler would end the process.
  client.publishStacking({teams, gone, zoom});
  // On the display itself the Teams window is on top, as it was made last, while the published
  // list puts Zoom on top. Zoom coming first therefore proves that the published list was used and
  // not the root's children.
  EXPECT_EQ(titles(list.windows()), (std::vector<std::string>{"Zoom Meeting ID: 123", "Call with Anna"}));
}

TEST(X11WindowList, NoX11SessionGivesAnEmptyList) {
  // This changes the whole process, so the variable stays unset for tests that run later in it.
  unsetenv("DISPLAY");
  EXPECT_TRUE(X11WindowList().windows().empty());
  EXPECT_TRUE(X11WindowList(std::string("/nonexistent/socket:0")).windows().empty());
  EXPECT_EQ(MeetingDetector::meetingWindow(X11WindowList().windows()), std::nullopt);
}

}  // namespace
}  // namespace kt
