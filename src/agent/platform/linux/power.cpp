// Keep-awake: a login1 "sleep" inhibitor held while the setting is on.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <thread>

#include "platform.h"

namespace tovi {

namespace {

// Holds a login1 "sleep" inhibitor while true; without a system bus nothing happens.
class SleepInhibitor {
 public:
  void set(bool on) {
    if (!on) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
      return;
    }
    if (fd_ >= 0) return;
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
    if (!bus) {
      g_clear_error(&err);
      return;
    }
    GUnixFDList* fds = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
        "Inhibit",
        g_variant_new("(ssss)", "sleep", "Tovi Remote", "A paired phone may connect", "block"),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &fds, nullptr, &err);
    if (reply && fds) {
      gint32 index = -1;
      g_variant_get(reply, "(h)", &index);
      fd_ = g_unix_fd_list_get(fds, index, nullptr);
    }
    if (reply) g_variant_unref(reply);
    if (fds) g_object_unref(fds);
    g_clear_error(&err);
    g_object_unref(bus);
  }

 private:
  int fd_ = -1;
};

}  // namespace

void keepAwake(AwakeQueue& q) {
  std::thread([&q] {
    SleepInhibitor inhibitor;
    for (;;) inhibitor.set(q.take());
  }).detach();
}

}  // namespace tovi
