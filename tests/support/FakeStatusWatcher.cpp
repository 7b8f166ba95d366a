/*
 * Records the address of each tray item that registers and answers property reads, both through
 * bus callbacks, while the test takes a copy of the list with items(). mutex_ guards the list
 * between the threads. onCall() turns the one string an item sends into a service and a path, and
 * onGet() joins them again.
 */
#include "support/FakeStatusWatcher.h"

namespace kt::test {

static const char* XML = R"(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>)";

FakeStatusWatcher::FakeStatusWatcher() {
  static const GDBusInterfaceVTable vtable{onCall, onGet, nullptr, {}};
  ok_ = bus_.serve("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", XML, vtable, this);
}

void FakeStatusWatcher::onCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                               const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                               gpointer data) {
  auto* self = static_cast<FakeStatusWatcher*>(data);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* arg = nullptr;
    g_variant_get(params, "(&s)", &arg);
    // A leading slash means an object path, so the service is the caller's unique name: "/tray/1"
    // from ":1.42" gives {":1.42", "/tray/1"}. Anything else is taken as a bus name at the default
    // path: ":1.42" gives {":1.42", "/StatusNotifierItem"}.
    StatusItemAddress a =
        arg[0] == '/' ? StatusItemAddress{sender, arg} : StatusItemAddress{arg, "/StatusNotifierItem"};
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->items_.push_back(a);
  }
  // RegisterStatusNotifierHost comes straight here: it is accepted but not recorded.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* FakeStatusWatcher::onGet(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* property, GError**, gpointer data) {
  auto* self = static_cast<FakeStatusWatcher*>(data);
  if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  // Only RegisteredStatusNotifierItems is left, as GDBus refuses properties that the XML does not
  // declare. An entry reads like ":1.42/StatusNotifierItem".
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  std::lock_guard<std::mutex> lock(self->mutex_);
  for (const auto& i : self->items_) g_variant_builder_add(&b, "s", (i.service + i.path).c_str());
  return g_variant_builder_end(&b);
}

std::vector<StatusItemAddress> FakeStatusWatcher::items() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return items_;
}

}  // namespace kt::test
