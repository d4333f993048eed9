// GTK 3 windows with a WebKitGTK view. Host functions reach the page through a
// script message handler that answers each call with a reply, and a bridge
// script that turns every bound name into a function returning that promise.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <map>

#include "base/files.h"
#include "base/process.h"
#include "clientwindow/webview.h"

namespace kestil::clientwindow {
namespace {

// Name of the script message handler; the bridge script reaches it as
// window.webkit.messageHandlers.<name>, and Create registers it and listens on the signal detail
// with the same name, so all three must agree.
constexpr const char* kHandler = "kestil";
constexpr const char* kIconName = "kestil-desktop";

// The icon setup or the package put into the icon theme; a window started
// from the build folder takes the copy the build put beside it, and without
// either it goes without one.
void setAppIcon(GtkWindow* window) {
  // An icon found in the current icon theme is used by name, both as the default for later windows
  // and for this one.
  if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), kIconName)) {
    gtk_window_set_default_icon_name(kIconName);
    gtk_window_set_icon_name(window, kIconName);
    return;
  }
  // If the path of the running executable cannot be found, the window keeps no icon.
  auto self = base::selfExecutable();
  if (!self) return;
  std::string beside = base::joinPath(base::dirName(*self), std::string(kIconName) + ".svg");
  // The SVG beside the executable is rendered at 128 x 128; a load failure is ignored (no GError
  // is asked for) and leaves the window without an icon.
  if (GdkPixbuf* icon = gdk_pixbuf_new_from_file_at_size(beside.c_str(), 128, 128, nullptr)) {
    gtk_window_set_default_icon(icon);
    gtk_window_set_icon(window, icon);
    // GTK keeps its own references to the pixbuf, so the one from loading is dropped here.
    g_object_unref(icon);
  }
}

// Answers are sent as JSON text and parsed in the page; an empty text is "no
// result". A rejection carries the error's text as a plain string, like every
// other rejection the page handles.
std::string bridgeScript(const std::vector<std::string>& names) {
  // The names go into the script as a JSON array literal, e.g. ["greet","save"], and each becomes
  // a global function of that name, replacing any global the page already had under it.
  std::string list = base::dumpCompact(base::OrderedJson(names));
  return "(function(){const h=window.webkit.messageHandlers." + std::string(kHandler) +
         ";const names=" + list +
         ";for(const n of names){window[n]=function(...args){"
         "return h.postMessage(JSON.stringify({name:n,args:args})).then("
         "function(r){return typeof r==='string'&&r!==''?JSON.parse(r):undefined;},"
         "function(e){throw (e&&typeof e==='object'&&'message' in e)?String(e.message):String(e);});};}})();";
}

// Holds one reference to a WebKit reply for as long as any copy of a Reply callback lives, so a
// binding may answer after onMessage has returned; copying is deleted so the ref and unref stay
// paired, and sharing goes through shared_ptr.
struct ReplyHandle {
  WebKitScriptMessageReply* reply;
  explicit ReplyHandle(WebKitScriptMessageReply* r) : reply(webkit_script_message_reply_ref(r)) {}
  ~ReplyHandle() { webkit_script_message_reply_unref(reply); }
  ReplyHandle(const ReplyHandle&) = delete;
  ReplyHandle& operator=(const ReplyHandle&) = delete;
};

// A failed result rejects the page's promise with the error text; success becomes a JSON string,
// with null sent as "" so the bridge resolves to undefined, e.g. {"a":1} is sent as the text
// {"a":1} and parsed back into an object in the page.
void sendReply(const std::shared_ptr<ReplyHandle>& handle, JSCContext* context, const BindingResult& result) {
  if (!result) {
    webkit_script_message_reply_return_error_message(handle->reply, result.error().message().c_str());
    return;
  }
  std::string text = result->is_null() ? std::string() : base::dumpCompact(*result);
  // The string is created in the context the message came from; our reference is dropped once it
  // has been handed to the reply.
  JSCValue* value = jsc_value_new_string(context, text.c_str());
  webkit_script_message_reply_return_value(handle->reply, value);
  g_object_unref(value);
}

}  // namespace

// State shared by the WebView methods and the GTK and WebKit signal callbacks, which receive a raw
// Impl pointer as user data; the destructor disconnects the content manager's handlers so none can
// reach a freed Impl.
struct WebView::Impl {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  // bindings is what onMessage looks up; names keeps the order of binding for the bridge script.
  std::map<std::string, AsyncBinding> bindings;
  std::vector<std::string> names;
  std::function<void()> onClosed;
  std::function<bool()> onCloseRequest;
  // Set by destroy() just before the window is destroyed, so onDestroy can tell a close the owner
  // asked for from any other and skip onClosed.
  bool destroying = false;
  // Monitor scale factor taken in Create; sizes from the caller are divided by it to get GTK's
  // logical units.
  int scale = 1;

  // Clearing both pointers turns every later WebView method into a no-op through its null check;
  // onClosed runs only when the window went away without destroy() being called.
  static void onDestroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->window = nullptr;
    self->view = nullptr;
    if (!self->destroying && self->onClosed) self->onClosed();
  }

  // The window manager's close button: the owner may keep the window.
  static gboolean onDeleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Returning TRUE stops the close; with no callback, or one that returns true, FALSE lets GTK
    // destroy the window, which then reaches onDestroy and onClosed.
    return self->onCloseRequest && !self->onCloseRequest() ? TRUE : FALSE;
  }

  static gboolean onMessage(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                            gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // The reply is referenced here because a binding may keep its Reply and answer later.
    auto handle = std::make_shared<ReplyHandle>(reply);
    // The JS context gets its own reference, shared by every copy of answer and released with the
    // last one, so sendReply can still build a value after this handler returns.
    JSCContext* context = static_cast<JSCContext*>(g_object_ref(jsc_value_get_context(message)));
    std::shared_ptr<JSCContext> ctx(context, [](JSCContext* c) { g_object_unref(c); });
    Reply answer = [handle, ctx](BindingResult r) { sendReply(handle, ctx.get(), r); };

    // The message is the JSON text the bridge posted; a null string is parsed as "" and fails,
    // which ends in "invalid call".
    char* raw = jsc_value_to_string(message);
    auto call = base::parseJson(raw ? raw : "");
    g_free(raw);
    // Every rejected call is still answered, so the page's promise settles with an error instead
    // of staying pending.
    if (!call || !call->is_object() || !(*call)["name"].is_string()) {
      answer(base::fail("invalid call"));
      return TRUE;
    }
    auto it = self->bindings.find((*call)["name"].get<std::string>());
    if (it == self->bindings.end()) {
      answer(base::fail("unknown function"));
      return TRUE;
    }
    // A missing or non-array "args" is passed on as an empty array.
    base::Json args = (*call)["args"].is_array() ? (*call)["args"] : base::Json::array();
    // The binding now owns the answer and is the one that must call it; TRUE tells WebKit the
    // message is handled and will be replied to.
    it->second(args, std::move(answer));
    return TRUE;
  }

  // Only the page given to setHtml is ever shown: links and forms never
  // navigate the view, and nothing opens a second one.
  static gboolean onPolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    // Response decisions are left to WebKit's default; only an about:blank navigation is let
    // through, and every other navigation and new-window decision is ignored.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri && std::string_view(uri) == "about:blank") return FALSE;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
};

WebView::WebView(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The window goes first, then the handlers that carry this Impl are disconnected, then the
// reference to the content manager that Create kept is released.
WebView::~WebView() {
  destroy();
  if (impl_->content) {
    g_signal_handlers_disconnect_by_data(impl_->content, impl_.get());
    g_object_unref(impl_->content);
  }
}

base::Result<std::unique_ptr<WebView>> WebView::Create(const WindowOptions& options) {
  auto impl = std::make_unique<Impl>();
  impl->onClosed = options.onClosed;
  impl->onCloseRequest = options.onCloseRequest;
  int scale = 1, workW = 0, workH = 0;
  // The return value is not checked: without a display or monitor, scale keeps its starting value
  // of 1.
  primaryWorkArea(scale, workW, workH);
  impl->scale = scale;

  // The data folder is created before WebKit is pointed at it; a failure ends Create with that
  // error.
  if (auto st = base::makeDirs(options.dataDir); !st) return std::unexpected(st.error());
  // Website data lives in dataDir, and the cache lives in its "cache" subfolder.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", options.dataDir.c_str(), "base-cache-directory",
      base::joinPath(options.dataDir, "cache").c_str(), nullptr);
  // The context takes its own reference to the data manager, so ours is dropped right after.
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  impl->content = webkit_user_content_manager_new();
  g_object_ref(impl->content);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            impl->content, nullptr));
  g_object_unref(context);
  g_object_unref(impl->content);  // the view holds it now; our own reference stays
  if (!view) return base::fail("web view");
  impl->view = WEBKIT_WEB_VIEW(view);
  WebKitSettings* settings = webkit_web_view_get_settings(impl->view);
  // Developer tools are off, and scripts cannot open windows on their own.
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Returning TRUE from context-menu suppresses the page's right-click menu.
  g_signal_connect(view, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                        WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  g_signal_connect(view, "decide-policy", G_CALLBACK(Impl::onPolicy), nullptr);
  // The handler is registered with reply support, and the "::kestil" detail limits onMessage to
  // messages posted to this one handler.
  webkit_user_content_manager_register_script_message_handler_with_reply(impl->content, kHandler, nullptr);
  g_signal_connect(impl->content, (std::string("script-message-with-reply-received::") + kHandler).c_str(),
                   G_CALLBACK(Impl::onMessage), impl.get());

  impl->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(impl->window), options.title.c_str());
  // Caller sizes are in device pixels, e.g. a width of 1600 at scale 2 gives a default width of
  // 800.
  gtk_window_set_default_size(GTK_WINDOW(impl->window), options.width / scale, options.height / scale);
  gtk_window_set_position(GTK_WINDOW(impl->window), GTK_WIN_POS_CENTER);
  setAppIcon(GTK_WINDOW(impl->window));
  gtk_container_add(GTK_CONTAINER(impl->window), view);
  g_signal_connect(impl->window, "destroy", G_CALLBACK(Impl::onDestroy), impl.get());
  g_signal_connect(impl->window, "delete-event", G_CALLBACK(Impl::onDeleteEvent), impl.get());
  // Maximizing before the window is shown takes effect when show() maps it.
  if (options.maximized) gtk_window_maximize(GTK_WINDOW(impl->window));
  gtk_widget_grab_focus(view);
  return std::unique_ptr<WebView>(new WebView(std::move(impl)));
}

// Same unit rule as in Create, e.g. 800 x 600 at scale 2 sets a minimum of 400 x 300; nothing
// happens once the window is gone.
void WebView::setMinimumSize(int width, int height) {
  if (!impl_->window) return;
  GdkGeometry hints{};
  hints.min_width = width / impl_->scale;
  hints.min_height = height / impl_->scale;
  gtk_window_set_geometry_hints(GTK_WINDOW(impl_->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
}

base::Status WebView::bind(const std::string& name, Binding fn) {
  // A synchronous binding is run as an async one that replies at once with its return value.
  return bindAsync(name, [fn = std::move(fn)](const base::Json& args, Reply reply) { reply(fn(args)); });
}

base::Status WebView::bindAsync(const std::string& name, AsyncBinding fn) {
  // Fails once the window is closed and refuses a name that is already bound; a name bound after
  // setHtml is in the map, but the page only gets its function from the next setHtml.
  if (!impl_->view) return base::fail("窗口已关闭");
  if (!impl_->bindings.emplace(name, std::move(fn)).second) return base::fail("重复绑定：" + name);
  impl_->names.push_back(name);
  return {};
}

void WebView::setHtml(const std::string& html) {
  if (!impl_->view) return;
  // The script is injected into the top frame at document start, so the bound functions exist
  // before any script in the page runs.
  WebKitUserScript* script =
      webkit_user_script_new(bridgeScript(impl_->names).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  // The previous bridge is removed first, so repeated setHtml calls never stack several copies.
  webkit_user_content_manager_remove_all_scripts(impl_->content);
  webkit_user_content_manager_add_script(impl_->content, script);
  webkit_user_script_unref(script);
  webkit_web_view_load_html(impl_->view, html.c_str(), nullptr);
}

void WebView::eval(const std::string& script) {
  if (!impl_->view) return;
  // Fire and forget: no callback is given, so results and script errors are not reported back.
  webkit_web_view_evaluate_javascript(impl_->view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

void WebView::show() {
  if (impl_->window) gtk_widget_show_all(impl_->window);
}

void WebView::setTitle(const std::string& title) {
  if (impl_->window) gtk_window_set_title(GTK_WINDOW(impl_->window), title.c_str());
}

bool WebView::isActive() const { return impl_->window && gtk_window_is_active(GTK_WINDOW(impl_->window)); }

void WebView::present() {
  if (!impl_->window) return;
  // The window is deiconified first so that a minimized window comes back before it is presented.
  gtk_window_deiconify(GTK_WINDOW(impl_->window));
  gtk_window_present(GTK_WINDOW(impl_->window));
}

void WebView::focus() {
  if (impl_->view) gtk_widget_grab_focus(GTK_WIDGET(impl_->view));
}

// This is the GtkWindow widget, or nullptr after the window has closed.
void* WebView::nativeWindow() const { return impl_->window; }

void WebView::destroy() {
  if (!impl_->window) return;
  // The flag must be set before the call: the destroy signal runs onDestroy during
  // gtk_widget_destroy, and onDestroy reads it.
  impl_->destroying = true;
  gtk_widget_destroy(impl_->window);
  impl_->window = nullptr;
  impl_->view = nullptr;
}

// No argc or argv are passed; the result is false when no display can be opened.
bool initUI() { return gtk_init_check(nullptr, nullptr); }

void dispatch(std::function<void()> fn) {
  // The function moves to the heap and is owned by the idle source; it runs once in the GTK main
  // loop, and the destroy notify deletes it when the source is removed.
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void runLoop() { gtk_main(); }

void quitLoopOnTermination() {
  // Each signal becomes a GLib source, so quitLoop runs inside the main loop and not in a signal
  // handler; G_SOURCE_CONTINUE keeps it armed for a later signal.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        sig,
        [](gpointer) -> gboolean {
          quitLoop();
          return G_SOURCE_CONTINUE;
        },
        nullptr);
  }
}
void quitLoop() { gtk_main_quit(); }

// Results are in device pixels: the work area times the scale, e.g. 1920 x 1040 at scale 2 gives
// 3840 x 2080; the first monitor stands in when none is primary, and on an early false the outputs
// are left untouched.
bool primaryWorkArea(int& scale, int& width, int& height) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return false;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return false;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  width = area.width * scale;
  height = area.height * scale;
  return width > 0 && height > 0;
}

}  // namespace kestil::clientwindow

namespace kestil::clientwindow {

std::string webViewRuntimeVersion() {
  guint major = webkit_get_major_version();
  // A major version of 0 yields an empty string.
  if (major == 0) return {};
  return std::to_string(major) + "." + std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
}

}  // namespace kestil::clientwindow
