// GIO's network monitor and logind's PrepareForSleep on the system bus, both
// delivered on the GTK main loop.
#include <gio/gio.h>

#include "clientwindow/native.h"

namespace kestil::clientwindow {
namespace {

class GioNetworkWatch : public NetworkWatch {
 public:
  explicit GioNetworkWatch(std::function<void()> onBack) : onBack_(std::move(onBack)) {}
  GioNetworkWatch(const GioNetworkWatch&) = delete;
  GioNetworkWatch& operator=(const GioNetworkWatch&) = delete;

  ~GioNetworkWatch() override {
    if (monitor_ != nullptr && changed_ != 0) g_signal_handler_disconnect(monitor_, changed_);
    if (bus_ != nullptr) {
      if (sleep_ != 0) g_dbus_connection_signal_unsubscribe(bus_, sleep_);
      g_object_unref(bus_);
    }
  }

  // True when at least one source is there.
  bool start() {
    // The default monitor belongs to GIO; we only hold our handler on it.
    monitor_ = g_network_monitor_get_default();
    if (monitor_ != nullptr) {
      available_ = g_network_monitor_get_network_available(monitor_);
      changed_ = g_signal_connect(monitor_, "network-changed", G_CALLBACK(&GioNetworkWatch::networkChanged), this);
    }
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (error != nullptr) g_error_free(error);
    if (bus_ != nullptr) {
      sleep_ = g_dbus_connection_signal_subscribe(bus_, "org.freedesktop.login1", "org.freedesktop.login1.Manager",
                                                  "PrepareForSleep", "/org/freedesktop/login1", nullptr,
                                                  G_DBUS_SIGNAL_FLAGS_NONE, &GioNetworkWatch::prepareForSleep, this,
                                                  nullptr);
    }
    return changed_ != 0 || sleep_ != 0;
  }

 private:
  static void networkChanged(GNetworkMonitor*, gboolean available, gpointer self) {
    auto* w = static_cast<GioNetworkWatch*>(self);
    // Only the way back counts: a change between two working networks is
    // left to the transfer's own errors.
    const bool back = available && !w->available_;
    w->available_ = available;
    if (back) w->onBack_();
  }

  static void prepareForSleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                              GVariant* parameters, gpointer self) {
    gboolean sleeping = TRUE;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    g_variant_get(parameters, "(b)", &sleeping);
    if (!sleeping) static_cast<GioNetworkWatch*>(self)->onBack_();
  }

  std::function<void()> onBack_;
  GNetworkMonitor* monitor_ = nullptr;
  gulong changed_ = 0;
  bool available_ = true;
  GDBusConnection* bus_ = nullptr;
  guint sleep_ = 0;
};

}  // namespace

std::unique_ptr<NetworkWatch> watchNetwork(std::function<void()> onBack) {
  auto watch = std::make_unique<GioNetworkWatch>(std::move(onBack));
  if (!watch->start()) return nullptr;
  return watch;
}

}  // namespace kestil::clientwindow
