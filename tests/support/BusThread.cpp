/*
 * Runs a GLib main loop on its own thread and lets other threads run work there. The constructor
 * returns once the connection attempt is over, so the connection can be read without a lock
 * afterwards. Serving a name first registers the object on the bus thread, then requests the name
 * from the calling thread.
 */
#include "support/BusThread.h"

#include <future>

namespace kt::test {

GDBusConnection* connectToSessionBus() {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!address) return nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  return c;
}

BusThread::BusThread() {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  std::promise<void> ready;
  thread_ = std::thread([this, &ready] {
    // Must precede any registration: GDBus dispatches an object's method calls to the context that
    // is the thread default where it was registered.
    g_main_context_push_thread_default(context_);
    connection_ = connectToSessionBus();
    ready.set_value();
    // Runs even without a connection, because invoke() and the destructor depend on a live loop.
    g_main_loop_run(loop_);
    if (connection_) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    g_main_context_pop_thread_default(context_);
  });
  ready.get_future().wait();
}

BusThread::~BusThread() {
  // Quitting from inside the loop means the request cannot arrive before the loop has started and
  // be lost.
  invoke([this] { g_main_loop_quit(loop_); });
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void BusThread::invoke(const std::function<void()>& fn) {
  struct Call {
    const std::function<void()>* fn;
    std::promise<void> done;
  } call{&fn, {}};
  auto future = call.done.get_future();
  // Called on the bus thread from within the loop, this runs the function directly, so a nested
  // invoke() does not deadlock. The call record can live on the stack because the caller waits
  // below.
  g_main_context_invoke(
      context_,
      [](gpointer data) -> gboolean {
        auto* c = static_cast<Call*>(data);
        (*c->fn)();
        c->done.set_value();
        return G_SOURCE_REMOVE;
      },
      &call);
  future.wait();
}

bool BusThread::serve(const std::string& name, const std::string& path, const char* xml,
                      const GDBusInterfaceVTable& vtable, void* self) {
  if (!connection_) return false;
  bool registered = false;
  invoke([&] {
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    registered = info && g_dbus_connection_register_object(connection_, path.c_str(), info->interfaces[0],
                                                           &vtable, self, nullptr, nullptr) != 0;
    if (info) g_dbus_node_info_unref(info);
  });
  if (!registered) return false;
  // The name comes last, so a client that sees it appear finds the object already there.
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name.c_str(), 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (!reply) return false;
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  // If another connection holds the name, the bus answers 3 (exists) instead of queueing, and this
  // gives false.
  return result == 1;  // PRIMARY_OWNER
}

}  // namespace kt::test
