#include "client/core/config_store.h"

#include "base/files.h"
#include "client/files/file_ops.h"

namespace kestil::client {

std::shared_ptr<ConfigStore> ConfigStore::open(Config loaded) {
  return std::shared_ptr<ConfigStore>(new ConfigStore(std::move(loaded), false));
}

std::shared_ptr<ConfigStore> ConfigStore::detached(Config copy) {
  return std::shared_ptr<ConfigStore>(new ConfigStore(std::move(copy), true));
}

Config ConfigStore::snapshot() const {
  std::lock_guard lock(mu_);
  return config_;
}

std::string ConfigStore::server() const {
  return read([](const Config& c) { return c.Server; });
}

std::string ConfigStore::language() const {
  return read([](const Config& c) { return c.Language; });
}

std::string ConfigStore::dir() const {
  return read([](const Config& c) { return c.Dir; });
}

Profile ConfigStore::profile() const {
  return read([](const Config& c) { return c.profile(); });
}

void ConfigStore::updateUnsaved(const Change& change) {
  std::lock_guard lock(mu_);
  change(config_);
  if (!detached_) pending_.push_back(change);
}

base::Status ConfigStore::update(const Change& change, OnFailure onFailure) {
  std::lock_guard saving(saveMu_);
  Config before;
  std::vector<Change> changes;
  {
    std::lock_guard lock(mu_);
    if (onFailure == OnFailure::Revert) before = config_;
    change(config_);
    if (detached_) return {};
    pending_.push_back(change);
    changes = pending_;
  }
  base::Status saved = save(changes);
  std::lock_guard lock(mu_);
  if (saved) {
    // Only this thread saves (saveMu_), so the first entries are the ones written.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(changes.size()));
  } else if (onFailure == OnFailure::Revert) {
    config_ = std::move(before);
    pending_.pop_back();
  }
  return saved;
}

base::Status ConfigStore::save(const std::vector<Change>& changes) const {
  const std::string dir = this->dir();
  const std::string path = base::joinPath(dir, "config.json");
  auto lock = waitLockTask(path);
  if (!lock) return std::unexpected(lock.error());
  // What another program saved meanwhile is the base; a file that cannot be
  // read as a configuration is replaced by what this program holds, as a
  // plain save would have done.
  auto onDisk = readConfigFile(dir);
  Config base = onDisk ? std::move(*onDisk) : snapshot();
  for (const Change& c : changes) c(base);
  return SaveJSON(path, base.toJson());
}

}  // namespace kestil::client
