// A small queue of texts between threads: the launch links a running window
// has accepted and not yet shown, and the answers the page gives to prompts.
// Producers never wait; the consumer waits until its context ends.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"

namespace kestil::clientwindow {

class TextQueue {
 public:
  explicit TextQueue(size_t capacity) : capacity_(capacity) {}

  // False when the queue is full; never waits.
  bool tryPush(std::string target) {
    {
      std::lock_guard lock(mu_);
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(target));
    }
    cv_.notify_one();
    return true;
  }

  std::optional<std::string> tryPop() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    std::string out = std::move(items_.front());
    items_.pop_front();
    return out;
  }

  // The next text, or nullopt once the context has ended.
  std::optional<std::string> pop(const base::Context& ctx) {
    auto wake = ctx.onCancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || ctx.done(); });
    if (ctx.done()) return std::nullopt;
    std::string out = std::move(items_.front());
    items_.pop_front();
    return out;
  }

 private:
  size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> items_;
};

}  // namespace kestil::clientwindow
