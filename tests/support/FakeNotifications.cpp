#include "support/FakeNotifications.h"

namespace kt::test {

static const char* XML = R"(<node><interface name="org.freedesktop.Notifications">
  <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/><arg type="s" direction="out"/></method>
</interface></node>)";

FakeNotifications::FakeNotifications() {
  static const GDBusInterfaceVTable vtable{onCall, nullptr, nullptr, {}};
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
    g_variant_get_child(params, 0, "&s", &app);
    g_variant_get_child(params, 1, "u", &replaces);
    g_variant_get_child(params, 2, "&s", &icon);
    g_variant_get_child(params, 3, "&s", &summary);
    g_variant_get_child(params, 4, "&s", &body);
    guint32 id = 0;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->notices_.push_back({app, summary, body});
      id = static_cast<guint32>(self->notices_.size());
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  } else if (m == "GetCapabilities") {
    const gchar* caps[] = {"body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
  } else if (m == "GetServerInformation") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "tests", "1", "1.2"));
  } else {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

std::vector<Notice> FakeNotifications::notices() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return notices_;
}

}  // namespace kt::test
