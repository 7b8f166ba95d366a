/*
 * Takes one snapshot of the viewable windows of an X display, front to back, each with a title and
 * an owner name. windows() opens a connection, looks up the atoms, gets the order from
 * stackingOrder() and then works in two passes: the first sends the requests for each window and
 * keeps their cookies in Pending, the second collects the replies in the same order and decodes
 * them. Windows whose class comes out empty are put aside and looked up by process at the end.
 * Between calls only the display name is kept.
 */
#include "platform/x11/X11WindowList.h"

#include <xcb/res.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <utility>

namespace kt {

namespace {

// XCB hands out replies as malloc'ed blocks that the caller must release with free(), not delete.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// Runs on the early return after a failed connect too, since XCB wants xcb_disconnect() even for a
// connection in the error state.
struct Disconnect {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;

// The values index both ATOM_NAMES and the atoms array in windows(), so a new entry must take the
// same place in the enum and in ATOM_NAMES, before ATOM_COUNT.
enum AtomName { CLIENT_LIST_STACKING, NET_WM_NAME, NET_WM_PID, UTF8_STRING, COMPOUND_TEXT, ATOM_COUNT };
constexpr const char* ATOM_NAMES[ATOM_COUNT] = {"_NET_CLIENT_LIST_STACKING", "_NET_WM_NAME", "_NET_WM_PID",
                                                "UTF8_STRING", "COMPOUND_TEXT"};
// Counted in 32-bit units, as the protocol does: 65536 of them are 256 KiB, and a longer property
// is cut off there.
constexpr uint32_t MAX_PROPERTY_LONGS = 1 << 16;

xcb_get_property_cookie_t askProperty(xcb_connection_t* c, xcb_window_t w, xcb_atom_t name, xcb_atom_t type) {
  return xcb_get_property(c, 0, w, name, type, 0, MAX_PROPERTY_LONGS);
}

// A property that is not set comes back as a valid reply of type None. It becomes null here, so
// that callers need one test for both absence and an X error.
Reply<xcb_get_property_reply_t> propertyReply(xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
  Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(c, cookie, nullptr));
  if (r && r->type == XCB_ATOM_NONE) r.reset();
  return r;
}

// Latin-1 codes equal the Unicode code points, so a byte from 0x80 up becomes exactly two UTF-8
// bytes: 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
std::string latin1ToUtf8(const char* s, size_t n) {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Decodes by the type the reply carries, not the one asked for, since the titles are requested
// with any type. An unreadable title gives an empty string, which makes windows() try WM_NAME
// next.
std::string textOf(const xcb_get_property_reply_t* p, const xcb_atom_t* atoms) {
  if (!p || p->format != 8) return {};
  const char* bytes = static_cast<const char*>(xcb_get_property_value(p));
  const auto n = static_cast<size_t>(xcb_get_property_value_length(p));
  if (p->type == atoms[UTF8_STRING]) return std::string(bytes, n);
  // Compound text without escape sequences is Latin-1; with them (other character sets) it is not read.
  if (p->type == XCB_ATOM_STRING || (p->type == atoms[COMPOUND_TEXT] && !std::memchr(bytes, 0x1b, n))) {
    return latin1ToUtf8(bytes, n);
  }
  return {};
}

// WM_CLASS holds "instance\0class\0".
std::string classOf(const xcb_get_property_reply_t* p) {
  if (!p || p->format != 8) return {};
  const char* bytes = static_cast<const char*>(xcb_get_property_value(p));
  const auto n = static_cast<size_t>(xcb_get_property_value_length(p));
  const char* end = static_cast<const char*>(std::memchr(bytes, '\0', n));
  if (!end) return {};
  const char* cls = end + 1;
  // For "xterm\0XTerm\0" n is 12 and cls starts at offset 6, which leaves 6 bytes to scan. The
  // bound keeps the read inside the reply when the final NUL is missing.
  return std::string(cls, strnlen(cls, n - static_cast<size_t>(cls - bytes)));
}

std::optional<uint32_t> cardinalOf(const xcb_get_property_reply_t* p) {
  if (!p || p->format != 32 || xcb_get_property_value_length(p) < 4) return std::nullopt;
  return *static_cast<const uint32_t*>(xcb_get_property_value(p));
}

std::string processName(uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// The PID of the client that made `w`, from the X-Resource extension.
std::optional<uint32_t> clientPid(xcb_connection_t* c, xcb_window_t w) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_res_id);
  if (!ext || !ext->present) return std::nullopt;
  xcb_res_client_id_spec_t spec{w, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
  Reply<xcb_res_query_client_ids_reply_t> r(
      xcb_res_query_client_ids_reply(c, xcb_res_query_client_ids(c, 1, &spec), nullptr));
  if (!r) return std::nullopt;
  for (auto it = xcb_res_query_client_ids_ids_iterator(r.get()); it.rem; xcb_res_client_id_value_next(&it)) {
    if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) &&
        xcb_res_client_id_value_value_length(it.data) >= 1) {
      return *xcb_res_client_id_value_value(it.data);
    }
  }
  return std::nullopt;
}

// Bottom to top, as the window manager stacks its clients; the root's children without one.
std::vector<xcb_window_t> stackingOrder(xcb_connection_t* c, xcb_window_t root, const xcb_atom_t* atoms) {
  // Both requests go out before either reply is awaited, so falling back to the root's children
  // costs no further round trip.
  auto stacking = askProperty(c, root, atoms[CLIENT_LIST_STACKING], XCB_ATOM_WINDOW);
  auto tree = xcb_query_tree(c, root);
  auto list = propertyReply(c, stacking);
  Reply<xcb_query_tree_reply_t> children(xcb_query_tree_reply(c, tree, nullptr));
  if (list && list->format == 32) {
    const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(list.get()));
    // The length is in bytes and each id takes 4. A list that is present but empty gives an empty
    // result, without the fallback.
    return std::vector<xcb_window_t>(ids, ids + xcb_get_property_value_length(list.get()) / 4);
  }
  if (!children) return {};
  const xcb_window_t* ids = xcb_query_tree_children(children.get());
  return std::vector<xcb_window_t>(ids, ids + xcb_query_tree_children_length(children.get()));
}

struct Pending {
  xcb_window_t window;
  xcb_get_window_attributes_cookie_t attributes;
  xcb_get_property_cookie_t netName, name, windowClass, pid;
};

}  // namespace

X11WindowList::X11WindowList(std::optional<std::string> display) : display_(std::move(display)) {}

std::vector<WindowInfo> X11WindowList::windows() {
  int screenNumber = 0;
  Connection c(xcb_connect(display_ ? display_->c_str() : nullptr, &screenNumber));
  if (xcb_connection_has_error(c.get())) return {};
  auto screens = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
  for (int i = 0; i < screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
  if (!screens.rem) return {};
  const xcb_window_t root = screens.data->root;

  xcb_intern_atom_cookie_t atomCookies[ATOM_COUNT];
  for (int i = 0; i < ATOM_COUNT; ++i) {
    atomCookies[i] =
        xcb_intern_atom(c.get(), 0, static_cast<uint16_t>(std::strlen(ATOM_NAMES[i])), ATOM_NAMES[i]);
  }
  xcb_atom_t atoms[ATOM_COUNT] = {};
  for (int i = 0; i < ATOM_COUNT; ++i) {
    Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c.get(), atomCookies[i], nullptr));
    atoms[i] = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
  }

  std::vector<xcb_window_t> order = stackingOrder(c.get(), root, atoms);
  // Both sources run bottom to top; from here on the frontmost window comes first, and `out` keeps
  // that order.
  std::reverse(order.begin(), order.end());
  std::vector<Pending> pending;
  pending.reserve(order.size());
  for (xcb_window_t w : order) {
    pending.push_back({w, xcb_get_window_attributes(c.get(), w),
                       askProperty(c.get(), w, atoms[NET_WM_NAME], XCB_GET_PROPERTY_TYPE_ANY),
                       askProperty(c.get(), w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY),
                       askProperty(c.get(), w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING),
                       askProperty(c.get(), w, atoms[NET_WM_PID], XCB_ATOM_CARDINAL)});
  }

  std::vector<WindowInfo> out;
  struct Ownerless {
    // An index rather than a pointer, because `out` may reallocate as more windows are added.
    size_t index;  // in `out`
    xcb_window_t window;
    std::optional<uint32_t> pid;
  };
  std::vector<Ownerless> ownerless;
  for (const Pending& p : pending) {
    // Every reply is collected, so that none is left queued; an error reply is null.
    Reply<xcb_get_window_attributes_reply_t> attrs(
        xcb_get_window_attributes_reply(c.get(), p.attributes, nullptr));
    auto netName = propertyReply(c.get(), p.netName);
    auto name = propertyReply(c.get(), p.name);
    auto windowClass = propertyReply(c.get(), p.windowClass);
    auto pid = propertyReply(c.get(), p.pid);
    if (!attrs || attrs->map_state != XCB_MAP_STATE_VIEWABLE) continue;
    std::string title = textOf(netName.get(), atoms);
    if (title.empty()) title = textOf(name.get(), atoms);
    out.push_back({classOf(windowClass.get()), std::move(title)});
    // The PID is copied out now, as its reply is freed at the end of this iteration.
    if (out.back().owner.empty()) ownerless.push_back({out.size() - 1, p.window, cardinalOf(pid.get())});
  }
  // Rare: windows without a class. Their owner is the process behind them.
  for (auto& o : ownerless) {
    // Unlike the batched requests above, each lookup here waits for its own reply. With no PID, or
    // no readable comm file, the owner stays empty.
    if (!o.pid) o.pid = clientPid(c.get(), o.window);
    if (o.pid) out[o.index].owner = processName(*o.pid);
  }
  return out;
}

}  // namespace kt
