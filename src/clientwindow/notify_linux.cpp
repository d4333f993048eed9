// Desktop notifications through the freedesktop notification service over
// D-Bus (org.freedesktop.Notifications). The window is a plain GTK window,
// not a registered application, so the service is called directly rather
// than through GNotification.
#include <gio/gio.h>

#include <cstdint>
#include <map>
#include <memory>

#include "clientwindow/transfer_notice.h"

namespace kestil::clientwindow {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kObject = "/org/freedesktop/Notifications";

// UI thread only: the session bus, and what a click on each shown
// notification does until the service closes it.
struct Notifier {
  GDBusConnection* bus = nullptr;
  std::map<uint32_t, std::function<void()>> clicks;
};

Notifier& notifier() {
  static Notifier n;
  return n;
}

void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant* params,
              gpointer) {
  auto& n = notifier();
  guint32 id = 0;
  if (g_strcmp0(signal, "ActionInvoked") == 0 && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
    const gchar* action = nullptr;
    g_variant_get(params, "(u&s)", &id, &action);
    auto it = n.clicks.find(id);
    if (it == n.clicks.end()) return;
    auto click = std::move(it->second);
    n.clicks.erase(it);
    if (g_strcmp0(action, "default") == 0 && click) click();
  } else if (g_strcmp0(signal, "NotificationClosed") == 0 && g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
    guint32 reason = 0;
    g_variant_get(params, "(uu)", &id, &reason);
    n.clicks.erase(id);
  }
}

GDBusConnection* sessionBus() {
  auto& n = notifier();
  if (n.bus) return n.bus;
  // A connection of its own: the notifier keeps it for the life of the
  // process, and nothing else depends on its lifetime.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!address) return nullptr;
  n.bus = g_dbus_connection_new_for_address_sync(
      address,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  if (!n.bus) return nullptr;
  g_dbus_connection_signal_subscribe(n.bus, kService, kService, nullptr, kObject, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                     onSignal, nullptr, nullptr);
  return n.bus;
}

struct NotifyCall {
  std::function<void()> onClick;
};

void onShown(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<NotifyCall> call(static_cast<NotifyCall*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (!reply) {
    if (error) g_error_free(error);
    return;
  }
  guint32 id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  notifier().clicks[id] = std::move(call->onClick);
}

}  // namespace

void notifyDesktop(const std::string& summary, const std::string& body, std::function<void()> onClick) {
  GDBusConnection* bus = sessionBus();
  if (!bus) return;
  // Services may read the body as markup; a file name is text.
  gchar* escaped = g_markup_escape_text(body.c_str(), -1);
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&actions, "s", "default");
  g_variant_builder_add(&actions, "s", summary.c_str());
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("kestil-desktop"));
  g_dbus_connection_call(bus, kService, kObject, kService, "Notify",
                         g_variant_new("(susssasa{sv}i)", "Kestil", 0u, "kestil-desktop", summary.c_str(), escaped,
                                       &actions, &hints, -1),
                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, onShown,
                         new NotifyCall{std::move(onClick)});
  g_free(escaped);
}

}  // namespace kestil::clientwindow
