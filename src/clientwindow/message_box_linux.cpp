#include <gtk/gtk.h>

#include <iostream>

#include "clientwindow/window.h"

namespace kestil::clientwindow {

void ShowError(const std::string& message) {
  // Also on standard error, where a log or a terminal keeps it.
  std::cerr << "Kestil: " << message << "\n";
  if (!gtk_init_check(nullptr, nullptr)) return;
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Kestil");
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // Let the toolkit take the dialog off the screen before the process ends.
  while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace kestil::clientwindow
