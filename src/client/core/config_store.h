// The configuration as several threads and several programs share it.
//
// Readers get consistent snapshots; every edit happens under one lock. A save
// never writes what this program happened to load: it re-reads config.json
// under the file's lock, applies only the changes made here since the last
// save, and writes the result once. So a console transfer that started before
// a sign-in in the window does not erase the new key when it finishes.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "client/core/config.h"

namespace kestil::client {

class ConfigStore {
 public:
  // A change to apply, to the configuration here and to the one on disk.
  // Changes name the server they concern explicitly (never "the current one"
  // of whatever configuration they are applied to) and capture by value: a
  // change whose save failed is applied again with the next save.
  using Change = std::function<void(Config&)>;
  enum class OnFailure { Keep, Revert };

  // Saves to config.json in the configuration's Dir.
  static std::shared_ptr<ConfigStore> open(Config loaded);
  // A private copy: changes stay in memory and saving does nothing. Used by
  // engines that send one operation's requests with adjusted settings.
  static std::shared_ptr<ConfigStore> detached(Config copy);

  Config snapshot() const;
  // Calls `f` with the configuration under the lock; `f` must not call out.
  template <typename F>
  auto read(F&& f) const {
    std::lock_guard lock(mu_);
    return f(static_cast<const Config&>(config_));
  }
  std::string server() const;
  std::string language() const;
  std::string dir() const;
  // The current server's profile as currentProfile() would give it.
  Profile profile() const;

  // Applies `change` here and saves. A failed save keeps the change here and
  // tries it again with the next save, unless told to revert.
  base::Status update(const Change& change, OnFailure onFailure = OnFailure::Keep);
  // In memory only; written with the next save (the console's "--server").
  void updateUnsaved(const Change& change);

 private:
  ConfigStore(Config c, bool detached) : config_(std::move(c)), detached_(detached) {}
  base::Status save(const std::vector<Change>& changes) const;

  mutable std::mutex mu_;  // guards config_ and pending_
  std::mutex saveMu_;      // one save at a time in this process
  Config config_;
  std::vector<Change> pending_;
  const bool detached_;
};

}  // namespace kestil::client
