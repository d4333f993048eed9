/*
 * Shows the setup program's messages either as a GTK 3 dialog or on the terminal. showMessage
 * translates the text and caption, then asks Gtk::get, which loads GTK at most once per process.
 * When that load succeeded it uses showGtk; otherwise questions and warnings go to askTerminal,
 * and other styles are printed to stderr. Only a Yes answer, from the dialog or the terminal,
 * yields true.
 */
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "base/utf8.h"
#include "client/text/language.h"
#include "clientinstall/dialogs.h"

namespace kestil::clientinstall {

namespace {

// The few GTK 3 calls a modal message needs, looked up at run time so the
// setup program also runs (silently, or in a terminal) where GTK is absent.
struct Gtk {
  using InitCheck = int (*)(int*, char***);
  using DialogNew = void* (*)(void*, int, int, int, const char*, ...);
  using SetTitle = void (*)(void*, const char*);
  using SetDefault = void (*)(void*, int);
  using Run = int (*)(void*);
  using Destroy = void (*)(void*);
  using Pending = int (*)();
  using Iterate = int (*)();
  DialogNew dialogNew = nullptr;
  SetTitle setTitle = nullptr;
  SetDefault setDefault = nullptr;
  Run run = nullptr;
  Destroy destroy = nullptr;
  Pending pending = nullptr;
  Iterate iterate = nullptr;
  // Set only when all seven pointers and gtk_init_check were found and GTK initialised, so callers
  // test it before calling any pointer.
  bool ready = false;

  static Gtk& get() {
    // A function-local static, so load runs once on first use and every later message reuses its
    // result, a failed load included.
    static Gtk gtk = load();
    return gtk;
  }

  static Gtk load() {
    Gtk g;
    if (!displayAvailable()) return g;
    void* lib = ::dlopen("libgtk-3.so.0", RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
    if (lib == nullptr) return g;
    auto init = reinterpret_cast<InitCheck>(::dlsym(lib, "gtk_init_check"));
    g.dialogNew = reinterpret_cast<DialogNew>(::dlsym(lib, "gtk_message_dialog_new"));
    g.setTitle = reinterpret_cast<SetTitle>(::dlsym(lib, "gtk_window_set_title"));
    g.setDefault = reinterpret_cast<SetDefault>(::dlsym(lib, "gtk_dialog_set_default_response"));
    g.run = reinterpret_cast<Run>(::dlsym(lib, "gtk_dialog_run"));
    g.destroy = reinterpret_cast<Destroy>(::dlsym(lib, "gtk_widget_destroy"));
    g.pending = reinterpret_cast<Pending>(::dlsym(lib, "gtk_events_pending"));
    g.iterate = reinterpret_cast<Iterate>(::dlsym(lib, "gtk_main_iteration"));
    bool complete = init && g.dialogNew && g.setTitle && g.setDefault && g.run && g.destroy && g.pending && g.iterate;
    // init is called only after every lookup succeeded, and it gets no command-line arguments.
    g.ready = complete && init(nullptr, nullptr) != 0;
    return g;
  }
};

}  // namespace

bool displayAvailable() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

namespace {

// GtkMessageType, GtkButtonsType and GtkResponseType values.
constexpr int kInfo = 0, kWarning = 1, kQuestion = 2, kError = 3;
constexpr int kButtonsOk = 1, kButtonsYesNo = 4;
constexpr int kResponseYes = -8, kResponseNo = -9;

bool asks(MessageStyle style) { return style == MessageStyle::Question || style == MessageStyle::Warning; }

bool showGtk(Gtk& gtk, MessageStyle style, const std::string& text, const std::string& caption) {
  int type = style == MessageStyle::Question  ? kQuestion
             : style == MessageStyle::Warning ? kWarning
             : style == MessageStyle::Error   ? kError
                                              : kInfo;
  // The text goes through "%s" so that a '%' in a translated message is not read as a format
  // directive.
  void* dialog = gtk.dialogNew(nullptr, 0, type, asks(style) ? kButtonsYesNo : kButtonsOk, "%s", text.c_str());
  if (dialog == nullptr) return false;
  gtk.setTitle(dialog, caption.c_str());
  // A warning's default response is No, so pressing Enter declines it.
  if (style == MessageStyle::Warning) gtk.setDefault(dialog, kResponseNo);
  int answer = gtk.run(dialog);
  gtk.destroy(dialog);
  while (gtk.pending()) gtk.iterate();
  // No, a closed window and an OK all count as false.
  return answer == kResponseYes;
}

bool askTerminal(const std::string& text, std::string_view language) {
  // With no interactive stdin and stderr, the question is still shown but taken as answered No.
  if (::isatty(STDIN_FILENO) == 0 || ::isatty(STDERR_FILENO) == 0) {
    std::cerr << text << "\n";
    return false;
  }
  std::cerr << text << (client::NormalizeLanguage(language) == "en" ? " [y/N] " : " [y/N]（是/否）") << std::flush;
  std::string line;
  if (!std::getline(std::cin, line)) return false;
  // " Yes\n" becomes "yes" and is accepted; "是" is compared unchanged.
  std::string answer = base::toLowerASCII(base::trimSpace(line));
  return answer == "y" || answer == "yes" || answer == "是";
}

}  // namespace

bool showMessage(MessageStyle style, const std::string& text, std::string_view language, std::string_view caption) {
  std::string translated = client::Translate(text, language);
  Gtk& gtk = Gtk::get();
  if (gtk.ready) return showGtk(gtk, style, translated, client::Translate(caption, language));
  // Only questions and warnings prompt; information and errors are printed and return false.
  if (asks(style)) return askTerminal(translated, language);
  std::cerr << translated << "\n";
  return false;
}

}  // namespace kestil::clientinstall
