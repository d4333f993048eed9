// The task-history window: the same page in history mode, listing stored
// tasks and the live state of every task this process has seen.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "client/core/task.h"

namespace kestil::clientwindow {

class WebView;

class HistoryWindow {
 public:
  // `run` runs a line as the chat window's request ("resume ID",
  // "cancel ID"), so the chat shows what it says.
  HistoryWindow(std::string configDir, std::function<std::string()> language,
                std::function<void(const base::Error&)> onError,
                std::function<base::Status(std::string line)> run = {});
  ~HistoryWindow();
  HistoryWindow(const HistoryWindow&) = delete;
  HistoryWindow& operator=(const HistoryWindow&) = delete;

  // Shows the window, creating it when needed. On the UI thread.
  base::Status open();
  // Remembers a task's new state and shows it when the window is open. Any thread.
  void publish(const client::Task& task);
  // Stored tasks (a stored "running" one belongs to a process that did not
  // finish it: "interrupted") overlaid with the live ones.
  base::Result<std::vector<client::Task>> snapshot();
  // How many tasks this process is running now, as their last states said.
  size_t running();
  // Says the open window again in the current language. On the UI thread.
  void relabel();
  // No window opens any more; an open one is destroyed. On the UI thread.
  void close();

 private:
  void create();
  void dropView(uint64_t generation);

  std::mutex mu_;
  std::unique_ptr<WebView> view_;
  uint64_t generation_ = 0;  // which window a dispatched function was meant for
  bool opening_ = false;
  bool closed_ = false;
  std::string dir_;
  std::function<std::string()> language_;
  std::function<void(const base::Error&)> onError_;
  std::function<base::Status(std::string line)> run_;
  std::map<std::string, client::Task> live_;
  // Functions dispatched onto the loop check it, so none runs after the
  // window is gone.
  std::shared_ptr<char> life_ = std::make_shared<char>();
};

}  // namespace kestil::clientwindow
