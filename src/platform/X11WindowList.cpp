/*
 * Lists the viewable windows of an X display, frontmost first, with owner and title. windows()
 * opens a connection for the call, takes the stacking order from the window manager or else from
 * the root's children, and reverses it. Owner and title each come from a chain of fallbacks.
 * Windows can vanish between two requests, so one ErrorTrap spans the whole query.
 */
#include "platform/X11WindowList.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>

#include <algorithm>
#include <fstream>
#include <memory>

namespace kt {

namespace {

using DisplayPtr = std::unique_ptr<Display, decltype(&XCloseDisplay)>;

struct XFreeDeleter {
  void operator()(void* p) const {
    if (p) XFree(p);
  }
};
using XMem = std::unique_ptr<unsigned char, XFreeDeleter>;

// Xlib reports errors through one process-wide handler. While a query runs, errors are counted instead of
// ending the process; the previous handler comes back afterwards.
int errorsSeen = 0;
int countError(Display*, XErrorEvent*) {
  ++errorsSeen;
  return 0;
}

// Both the handler and errorsSeen belong to the whole process, so two traps must not overlap.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* d) : display_(d), previous_(XSetErrorHandler(countError)) { errorsSeen = 0; }
  ~ErrorTrap() {
    // Xlib buffers requests and their errors arrive later; this sync brings in the last ones while
    // countError is still installed.
    XSync(display_, False);
    XSetErrorHandler(previous_);
  }
  // True when a request sent since the last check failed.
  bool failed() {
    XSync(display_, False);
    bool f = errorsSeen > 0;
    errorsSeen = 0;
    return f;
  }

 private:
  Display* display_;
  XErrorHandler previous_;
};

struct Property {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  XMem data;
};

std::optional<Property> readProperty(Display* d, Window w, Atom name, Atom type) {
  Property p;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  // The length is in 32-bit units, so at most 4 MiB is read. On a type mismatch Xlib reports the
  // actual type and no items, so callers must check the count before they read an item.
  if (XGetWindowProperty(d, w, name, 0, 1 << 20, False, type, &p.type, &p.format, &p.count, &after, &data) !=
      Success) {
    return std::nullopt;
  }
  p.data.reset(data);
  if (p.type == None || !p.data) return std::nullopt;
  return p;
}

std::string latin1ToUtf8(const unsigned char* s, size_t n) {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Latin-1 codes equal Unicode code points, so two bytes are enough: 0xE9 (é) becomes 0xC3
      // 0xA9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string textOf(Display* d, const Property& p) {
  if (p.format != 8) return {};
  const auto* bytes = p.data.get();
  if (p.type == XInternAtom(d, "UTF8_STRING", False))
    return std::string(reinterpret_cast<const char*>(bytes), p.count);
  if (p.type == XA_STRING) return latin1ToUtf8(bytes, p.count);
  // COMPOUND_TEXT and other encodings: let Xlib convert.
  XTextProperty tp{const_cast<unsigned char*>(bytes), p.type, p.format, p.count};
  char** list = nullptr;
  int n = 0;
  std::string out;
  // A positive result counts characters that could not be converted, and the text is still usable;
  // errors are negative.
  if (Xutf8TextPropertyToTextList(d, &tp, &list, &n) >= Success && list) {
    if (n > 0 && list[0]) out = list[0];
    XFreeStringList(list);
  }
  return out;
}

std::string titleOf(Display* d, Window w) {
  if (auto p = readProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), AnyPropertyType)) {
    std::string t = textOf(d, *p);
    if (!t.empty()) return t;
  }
  if (auto p = readProperty(d, w, XA_WM_NAME, AnyPropertyType)) return textOf(d, *p);
  return {};
}

std::optional<long> pidOf(Display* d, Window w) {
  if (auto p = readProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL)) {
    // Xlib hands out format 32 items as longs, 8 bytes each on 64-bit Linux, so an array of 32-bit
    // integers would misread them.
    if (p->format == 32 && p->count >= 1) return reinterpret_cast<const long*>(p->data.get())[0];
  }
  int event = 0;
  int error = 0;
  if (!XResQueryExtension(d, &event, &error)) return std::nullopt;
  // When the window carries no usable process id, the X server is asked which process is behind
  // the client that created it.
  XResClientIdSpec spec{w, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* ids = nullptr;
  std::optional<long> pid;
  if (XResQueryClientIds(d, 1, &spec, &count, &ids) == Success) {
    for (long i = 0; i < count && !pid; ++i) {
      pid_t value = XResGetClientPid(&ids[i]);
      if (value > 0) pid = value;
    }
    XResClientIdsDestroy(count, ids);
  }
  return pid;
}

// Linux cuts comm to 15 characters. If the process is gone the open fails and the name stays
// empty.
std::string processName(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// Prefers the class half of WM_CLASS, and falls back to the process name when that is missing or
// empty.
std::string ownerOf(Display* d, Window w) {
  XClassHint hint{};
  if (XGetClassHint(d, w, &hint)) {
    std::string cls = hint.res_class ? hint.res_class : "";
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    if (!cls.empty()) return cls;
  }
  if (auto pid = pidOf(d, w)) return processName(*pid);
  return {};
}

// Bottom to top, as the window manager stacks its clients; the root's children without one.
std::vector<Window> stackingOrder(Display* d) {
  const Window root = DefaultRootWindow(d);
  if (auto p = readProperty(d, root, XInternAtom(d, "_NET_CLIENT_LIST_STACKING", False), XA_WINDOW)) {
    if (p->format == 32) {
      const auto* ids = reinterpret_cast<const unsigned long*>(p->data.get());
      return std::vector<Window>(ids, ids + p->count);
    }
  }
  Window rootOut = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  std::vector<Window> out;
  if (XQueryTree(d, root, &rootOut, &parent, &children, &n) && children) {
    out.assign(children, children + n);
    XFree(children);
  }
  return out;
}

}  // namespace

X11WindowList::X11WindowList(std::optional<std::string> display) : display_(std::move(display)) {}

std::vector<WindowInfo> X11WindowList::windows() {
  DisplayPtr d(XOpenDisplay(display_ ? display_->c_str() : nullptr), &XCloseDisplay);
  if (!d) return {};
  // Declared after d, so it is destroyed first and its last sync still has an open connection.
  ErrorTrap trap(d.get());
  std::vector<Window> order = stackingOrder(d.get());
  std::reverse(order.begin(), order.end());
  std::vector<WindowInfo> out;
  for (Window w : order) {
    XWindowAttributes attrs{};
    // IsViewable needs every ancestor mapped too, so a mapped window inside an unmapped parent is
    // left out.
    if (!XGetWindowAttributes(d.get(), w, &attrs) || trap.failed() || attrs.map_state != IsViewable) continue;
    WindowInfo info{ownerOf(d.get(), w), titleOf(d.get(), w)};
    if (trap.failed()) continue;  // the window went away while it was read
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace kt
