// The setup program's messages: a GTK dialog when a display is available,
// otherwise the terminal.
#pragma once

#include <string>
#include <string_view>

namespace kestil::clientinstall {

enum class MessageStyle { Question, Warning, Information, Error };

inline constexpr const char* kSetupCaption = "Kestil Desktop 安装程序";

// Shows `text` (translated into `language`) with `caption`. For a question or
// warning the answer is whether the user chose Yes; without a display or
// terminal to ask on, the answer is No.
bool showMessage(MessageStyle style, const std::string& text, std::string_view language,
                 std::string_view caption = kSetupCaption);

// Whether a graphical desktop is there to show a window on (an X11 or a
// Wayland display is named).
bool displayAvailable();

}  // namespace kestil::clientinstall
