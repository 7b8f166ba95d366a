/*
 * Answers notification calls on the bus thread and keeps each notice in a list that the test reads
 * from its own thread. The constructor registers onCall() as the handler; Notify appends a notice
 * and CloseNotification marks one closed, both under mutex_, and notices() copies the list under
 * the same lock. Signals go the other way: invokeAction() and closedByUser() emit them on the bus
 * thread and wait for that. An id is the notice's index plus one, so entries must not be removed
 * or reordered.
 */
#include "support/FakeNotifications.h"

namespace kt::test {

// GDBus checks incoming arguments against these signatures before it calls the handler, so
// onCall() reads them without checking types.
static const char* XML = R"(<node><interface name="org.freedesktop.Notifications">
  <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/><arg type="s" direction="out"/></method>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
</interface></node>)";

FakeNotifications::FakeNotifications() {
  static const GDBusInterfaceVTable vtable{onCall, nullptr, nullptr, {}};
  // bus_ is declared after mutex_ and notices_, so both exist before a call can arrive, and bus_
  // is destroyed before them.
  ok_ = bus_.serve("org.freedesktop.Notifications", "/org/freedesktop/Notifications", XML, vtable, this);
}

void FakeNotifications::onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                               gpointer data) {
  auto* self = static_cast<FakeNotifications*>(data);
  std::string m = method;
  if (m == "Notify") {
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    // "&s" borrows the string from `params` without copying; the text outlives the call only
    // because Notice stores std::string copies.
    g_variant_get_child(params, 0, "&s", &app);
    g_variant_get_child(params, 1, "u", &replaces);
    g_variant_get_child(params, 2, "&s", &icon);
    g_variant_get_child(params, 3, "&s", &summary);
    g_variant_get_child(params, 4, "&s", &body);
    std::vector<std::string> actions;
    // This returns a reference of our own, hence the unref below. The labels are copied before it
    // is dropped.
    GVariant* list = g_variant_get_child_value(params, 5);
    for (gsize i = 0; i < g_variant_n_children(list); ++i) {
      const gchar* a = nullptr;
      g_variant_get_child(list, i, "&s", &a);
      actions.push_back(a);
    }
    g_variant_unref(list);
    guint32 id = 0;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      // Ids start at 1, since zero is not a valid notification id: the notice at index 0 gets 1.
      id = static_cast<guint32>(self->notices_.size() + 1);
      self->notices_.push_back({app, summary, body, std::move(actions), id, false});
    }
    // Answered after the notice is stored, so a caller that has its reply will find the notice in
    // notices().
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  } else if (m == "CloseNotification") {
    guint32 id = 0;
    g_variant_get_child(params, 0, "u", &id);
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      // An id that was not handed out, zero included, changes nothing and still gets the normal
      // empty reply.
      if (id >= 1 && id <= self->notices_.size()) self->notices_[id - 1].closed = true;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (m == "GetCapabilities") {
    const gchar* caps[] = {"body", "actions", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
  } else if (m == "GetServerInformation") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "tests", "1", "1.2"));
  } else {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

void FakeNotifications::invokeAction(uint32_t id, const std::string& key) {
  bus_.invoke([&] {
    g_dbus_connection_emit_signal(bus_.connection(), nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "ActionInvoked",
                                  g_variant_new("(us)", id, key.c_str()), nullptr);
    // Pressing a button also closes the notice, and the action goes first so that a client hears
    // the key before it drops the id. Reason 2 is "dismissed by the user" in the notification
    // specification.
    g_dbus_connection_emit_signal(bus_.connection(), nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "NotificationClosed",
                                  g_variant_new("(uu)", id, 2u), nullptr);
  });
}

// Only sends the signal: `closed` in the record stays as it was, because that flag tells of
// CloseNotification calls.
void FakeNotifications::closedByUser(uint32_t id) {
  bus_.invoke([&] {
    g_dbus_connection_emit_signal(bus_.connection(), nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "NotificationClosed",
                                  g_variant_new("(uu)", id, 2u), nullptr);
  });
}

std::vector<Notice> FakeNotifications::notices() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return notices_;
}

}  // namespace kt::test
