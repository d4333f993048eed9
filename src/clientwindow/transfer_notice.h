// Telling the user that a transfer ended while the window was in the
// background, through the desktop's notifications.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "client/core/task.h"

namespace kestil::clientwindow {

class WindowState;

// The notification's text for a task record that has just ended (done or
// failed), in the user's language; nothing for any other record.
std::optional<std::string> transferEndNotice(const client::Task& task, std::string_view language);

// Any thread: when `task` ended and the chat window is not the active one,
// the desktop says so; a click on the notification raises the window.
void noticeTransferEnd(WindowState& state, const client::Task& task);

// UI thread. Shows `body` (plain text) under `summary`; `onClick` runs on the
// UI thread when the user clicks the notification. Without a notification
// service nothing happens: the window itself still shows the result.
void notifyDesktop(const std::string& summary, const std::string& body, std::function<void()> onClick);

}  // namespace kestil::clientwindow
