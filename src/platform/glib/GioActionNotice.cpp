/*
 * Shows one notice with action buttons and calls back at most once, with the key that was picked
 * or with an empty key when the notice is closed. Requests go out without blocking: show() sends
 * one, notified() records the number the service gave, and onSignal() matches later signals
 * against that number. They meet in State, whose `shown` counter tells a reply to the current
 * request from a late one. Without a session bus, show() and withdraw() only reset that state.
 */
#include "platform/glib/GioActionNotice.h"

#include <utility>

#include "core/Constants.h"
#include "core/MainThread.h"

namespace kt {

namespace {

constexpr const char* SERVICE = "org.freedesktop.Notifications";
constexpr const char* PATH = "/org/freedesktop/Notifications";

}  // namespace

// What the replies and signals need; they hold it weakly or through the object's lifetime.
struct GioActionNotice::State {
  guint32 id = 0;      // the notice up now, once the service has numbered it
  uint64_t shown = 0;  // counts show() and withdraw(): a reply to an older show() is stale
  std::function<void(const std::string&)> chosen;

  // Signals about other programs' notices may arrive here too, so only the number held in `id`
  // counts, and 0 stands for no notice. `id` is cleared before the call: a NotificationClosed that
  // follows an ActionInvoked for the same notice then finds no match, and the callback is not run
  // twice.
  void answer(guint32 notice, const std::string& key) {
    if (notice == 0 || notice != id) return;
    id = 0;
    // The answer may show a new notice: it goes out of `chosen` first.
    if (auto call = std::exchange(chosen, nullptr)) call(key);
  }
};

namespace {

// Travels with one Notify request and is freed by notified(). `shown` is the counter's value when
// the request was sent.
struct NotifyCall {
  std::weak_ptr<GioActionNotice::State> state;
  uint64_t shown;
};

void notified(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<NotifyCall> call(static_cast<NotifyCall*>(data));
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  if (!reply) return;
  guint32 id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  // A show() raises the counter by two, once in withdraw() and once itself. From 0, a first show()
  // sends 2; a second one before the reply makes it 4, so the reply carrying 2 is stale and its
  // notice is closed.
  auto state = call->state.lock();
  if (!state || state->shown != call->shown) {
    // Withdrawn (or replaced) before the service answered: it goes now.
    g_dbus_connection_call(G_DBUS_CONNECTION(source), SERVICE, PATH, SERVICE, "CloseNotification",
                           g_variant_new("(u)", id), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr,
                           nullptr);
    return;
  }
  state->id = id;
}

void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
              GVariant* params, gpointer data) {
  // Held weakly: a signal may still be dispatched while the notice goes away.
  auto state = static_cast<std::weak_ptr<GioActionNotice::State>*>(data)->lock();
  if (!state) return;
  const std::string name = signal;
  if (name == "ActionInvoked" && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
    guint32 id = 0;
    const gchar* key = nullptr;
    g_variant_get(params, "(u&s)", &id, &key);
    state->answer(id, key ? key : "");
  } else if (name == "NotificationClosed" && g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
    guint32 id = 0, reason = 0;
    g_variant_get(params, "(uu)", &id, &reason);
    state->answer(id, "");
  }
}

}  // namespace

GioActionNotice::GioActionNotice()
    : bus_(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)), state_(std::make_shared<State>()) {
  if (!bus_) return;
  // Each subscription owns a heap copy of the weak pointer, which GDBus frees through the last
  // callback.
  auto subscribe = [&](const char* signal) {
    return g_dbus_connection_signal_subscribe(
        bus_.get(), nullptr, SERVICE, signal, PATH, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onSignal,
        new std::weak_ptr<State>(state_),
        [](gpointer data) { delete static_cast<std::weak_ptr<State>*>(data); });
  };
  actionSignal_ = subscribe("ActionInvoked");
  closedSignal_ = subscribe("NotificationClosed");
}

GioActionNotice::~GioActionNotice() {
  withdraw();
  if (!bus_) return;
  g_dbus_connection_signal_unsubscribe(bus_.get(), actionSignal_);
  g_dbus_connection_signal_unsubscribe(bus_.get(), closedSignal_);
}

void GioActionNotice::show(const std::string& body, const std::vector<NoticeAction>& actions,
                           std::function<void(const std::string& key)> chosen) {
  KT_MAIN_THREAD_ONLY();
  withdraw();
  if (!bus_) return;
  state_->chosen = std::move(chosen);
  const uint64_t shown = ++state_->shown;
  // g_variant_new consumes both builders, so neither is cleared here. Keys and labels alternate in
  // one flat list.
  GVariantBuilder keys;
  g_variant_builder_init(&keys, G_VARIANT_TYPE("as"));
  for (const auto& a : actions) {
    g_variant_builder_add(&keys, "s", a.key.c_str());
    g_variant_builder_add(&keys, "s", a.label.c_str());
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(2));  // critical: stays until answered
  g_variant_builder_add(&hints, "{sv}", "resident", g_variant_new_boolean(TRUE));
  // Timeout 0: the notice does not expire.
  g_dbus_connection_call(bus_.get(), SERVICE, PATH, SERVICE, "Notify",
                         g_variant_new("(susssasa{sv}i)", RECORDER_APP_NAME, 0u, "", RECORDER_APP_NAME,
                                       body.c_str(), &keys, &hints, 0),
                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, notified,
                         new NotifyCall{state_, shown});
}

void GioActionNotice::withdraw() {
  KT_MAIN_THREAD_ONLY();
  ++state_->shown;
  state_->chosen = nullptr;
  // Zeroed before the request goes out, so the closing signal it causes is not taken for an
  // answer.
  const guint32 id = std::exchange(state_->id, 0);
  if (!bus_ || id == 0) return;
  g_dbus_connection_call(bus_.get(), SERVICE, PATH, SERVICE, "CloseNotification", g_variant_new("(u)", id),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

}  // namespace kt
