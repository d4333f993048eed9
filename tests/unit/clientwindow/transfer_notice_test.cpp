// The notification at the end of a transfer: its text, and its way through a
// session bus to a recording notification service and back on a click.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "clientwindow/transfer_notice.h"

using namespace kestil;
using namespace kestil::clientwindow;

namespace {

client::Task task(std::string status, std::string target, std::string output, std::string finished) {
  client::Task t;
  t.Status = std::move(status);
  t.Target = std::move(target);
  t.OutputPath = std::move(output);
  t.FinishedAt = std::move(finished);
  return t;
}

}  // namespace

TEST(TransferNotice, NamesTheFileAndTheResultOnlyWhenATransferEnds) {
  const std::string at = "2025-03-14T09:30:00+08:00";
  struct Row {
    client::Task task;
    std::string language;
    std::optional<std::string> want;
  };
  // A completed task is named by its output file, or by the last component of a local target when
  // there is no output. A failed web link is shown whole. ESC and newline are stripped while the
  // printable text around them stays. Paused and running tasks get no notice, and neither does a
  // completed task without a finish time.
  const Row rows[] = {
      {task("completed", "https://kestil.example/d/abc", "/home/ana/Downloads/旅行.mp4", at), "zh-CN", "传输完成：旅行.mp4"},
      {task("completed", "/home/ana/a.bin", "", at), "en", "Transfer finished: a.bin"},
      {task("failed", "https://kestil.example/d/abc", "", at), "zh-CN", "传输未完成：https://kestil.example/d/abc"},
      {task("failed", "/home/ana/report.pdf", "", at), "en", "Transfer incomplete: report.pdf"},
      // A name from a server carries no control characters to the desktop.
      {task("completed", "x", "/home/ana/a\x1b[31mb\n.bin", at), "zh-CN", "传输完成：a[31mb.bin"},
      {task("paused", "/home/ana/a.bin", "", at), "zh-CN", std::nullopt},
      {task("running", "/home/ana/a.bin", "", ""), "zh-CN", std::nullopt},
      {task("completed", "/home/ana/a.bin", "", ""), "zh-CN", std::nullopt},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(transferEndNotice(r.task, r.language), r.want) << r.task.Status << " " << r.task.Target;
  }
}

namespace {

// A notification service on a private session bus that records what it is
// asked to show.
struct Recorder {
  std::vector<std::string> shown;  // "app|summary|body|actions"
  GDBusConnection* connection = nullptr;
  bool owned = false;
};

// Declares only Notify, with the eight arguments and one reply of the desktop notification
// interface, which is enough for the client's call to be dispatched here.
const char* kIntrospection =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='u' direction='out'/></method></interface></node>";

void onNotify(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
              GDBusMethodInvocation* invocation, gpointer data) {
  auto* r = static_cast<Recorder*>(data);
  const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
  guint32 replaces = 0;
  gint32 timeout = 0;
  GVariantIter* actions = nullptr;
  GVariant* hints = nullptr;
  // The & forms borrow strings from params without copying, so they are copied into `line` before
  // returning. The actions iterator and the hints variant are owned and freed below.
  g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints, &timeout);
  std::string line = std::string(app) + "|" + summary + "|" + body + "|";
  const gchar* action = nullptr;
  while (g_variant_iter_next(actions, "&s", &action)) line += std::string(action) + ",";
  g_variant_iter_free(actions);
  g_variant_unref(hints);
  r->shown.push_back(line);
  // Answers with id 7, which the test later uses as this notification's id in ActionInvoked
  // signals.
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
}

template <class F>
bool iterateUntil(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) {
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  return done();
}

}  // namespace

TEST(TransferNotice, ReachesTheNotificationServiceAndAClickCallsBack) {
  // g_test_dbus_up starts a private bus and points the session bus address at it, so nothing
  // reaches the user's real session.
  GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
  g_test_dbus_up(bus);
  Recorder r;
  r.connection = g_dbus_connection_new_for_address_sync(
      g_test_dbus_get_bus_address(bus),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_NE(r.connection, nullptr);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  GDBusInterfaceVTable vtable{onNotify, nullptr, nullptr, {}};
  // Registers onNotify at the notifications object path, with the Recorder as user data.
  ASSERT_GT(g_dbus_connection_register_object(r.connection, "/org/freedesktop/Notifications", node->interfaces[0],
                                              &vtable, &r, nullptr, nullptr),
            0u);
  // The name-acquired callback only sets `owned`. The test waits for it so that the notification
  // is not sent before the name has an owner.
  guint owner = g_bus_own_name_on_connection(
      r.connection, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, gpointer data) { static_cast<Recorder*>(data)->owned = true; }, nullptr, &r,
      nullptr);
  ASSERT_TRUE(iterateUntil([&] { return r.owned; }));

  int clicks = 0;
  // Markup characters in the body come back as &lt; &gt; &amp;. The summary is the app name, and
  // the actions are the default action labelled with the app name.
  notifyDesktop("Kestil", "传输完成：a<b>&c.bin", [&] { ++clicks; });
  ASSERT_TRUE(iterateUntil([&] { return !r.shown.empty(); }));
  EXPECT_EQ(r.shown, std::vector<std::string>{"Kestil|Kestil|传输完成：a&lt;b&gt;&amp;c.bin|default,Kestil,"});

  // Another action and another notification's click do nothing; the
  // notification's own default action calls back once.
  auto emit = [&](guint32 id, const char* action) {
    g_dbus_connection_emit_signal(r.connection, nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "ActionInvoked",
                                  g_variant_new("(us)", id, action), nullptr);
  };
  // Id 8 is not this notification's, so it must not count; id 7 with "default" does.
  emit(8, "default");
  emit(7, "default");
  ASSERT_TRUE(iterateUntil([&] { return clicks > 0; }));
  // A second default click must not call back again.
  emit(7, "default");
  // Long enough for a wrong second call to arrive.
  iterateUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(clicks, 1);

  // Torn down in reverse order of setup.
  g_bus_unown_name(owner);
  g_dbus_node_info_unref(node);
  g_object_unref(r.connection);
  g_test_dbus_down(bus);
  g_object_unref(bus);
}
