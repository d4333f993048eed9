// A small X client for the window tests, each command in a process of its own:
//   clipboard TEXT   owns the clipboard with TEXT as "text/uri-list" until killed
//   screenshot FILE  writes the whole screen as PNG
//   close WINDOW     asks the window to close, as a window manager's close button does
#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string clipboardText;

void provide(GtkClipboard*, GtkSelectionData* data, guint info, gpointer) {
  if (info == 1) {
    gtk_selection_data_set(data, gdk_atom_intern_static_string("text/uri-list"), 8,
                           reinterpret_cast<const guchar*>(clipboardText.data()), static_cast<gint>(clipboardText.size()));
  } else {
    gtk_selection_data_set_text(data, clipboardText.c_str(), -1);
  }
  std::printf("served\n");
  std::fflush(stdout);
}

int ownClipboard(const char* text) {
  clipboardText = text;
  GtkTargetEntry targets[] = {{const_cast<gchar*>("text/uri-list"), 0, 1},
                              {const_cast<gchar*>("UTF8_STRING"), 0, 2}};
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!gtk_clipboard_set_with_data(clipboard, targets, 2, provide, nullptr, nullptr)) return 1;
  std::printf("owned\n");
  std::fflush(stdout);
  gtk_main();
  return 0;
}

int screenshot(const char* file) {
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  if (!shot) return 1;
  bool ok = gdk_pixbuf_save(shot, file, "png", nullptr, nullptr);
  g_object_unref(shot);
  return ok ? 0 : 1;
}

int closeWindow(const char* id) {
  Display* display = gdk_x11_get_default_xdisplay();
  Window window = std::strtoul(id, nullptr, 0);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  if (!XSendEvent(display, window, False, NoEventMask, &ev)) return 1;
  XSync(display, False);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || !gtk_init_check(nullptr, nullptr)) return 2;
  std::string command = argv[1];
  if (command == "clipboard") return ownClipboard(argv[2]);
  if (command == "screenshot") return screenshot(argv[2]);
  if (command == "close") return closeWindow(argv[2]);
  return 2;
}
