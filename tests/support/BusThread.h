#pragma once
// A private connection to the session bus served by a thread of its own, for fake D-Bus services in
// tests: they answer while the test thread is blocked or busy with its own main loop.
#include <gio/gio.h>

#include <functional>
#include <string>
#include <thread>

namespace kt::test {

// A new connection to the session bus named by the environment now (not the process-wide shared one);
// null when there is none.
GDBusConnection* connectToSessionBus();

class BusThread {
 public:
  BusThread();
  ~BusThread();
  BusThread(const BusThread&) = delete;
  BusThread& operator=(const BusThread&) = delete;

  GDBusConnection* connection() const { return connection_; }
  // Runs `fn` on the bus thread and waits for it.
  void invoke(const std::function<void()>& fn);
  // Registers `xml`'s first interface at `path` (on the bus thread) and owns `name`; false when the name
  // could not be had.
  bool serve(const std::string& name, const std::string& path, const char* xml,
             const GDBusInterfaceVTable& vtable, void* self);

 private:
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
};

}  // namespace kt::test
