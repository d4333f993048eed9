// The records' database: one SQLite file in write-ahead-log mode holding rows
// of (kind, key, JSON text). A change costs the rows it touches, not a rewrite
// of everything, and a committed change is in the log before the call returns.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kestil::devserver {

class Store {
 public:
  struct Row {
    std::string kind;
    std::string key;
    std::string value;
  };
  struct Change {
    std::string kind;
    std::string key;
    std::optional<std::string> value;  // nullopt: the row goes away
  };

  // Opens the database, creating it and its table when missing.
  static base::Result<std::unique_ptr<Store>> open(const std::filesystem::path& file);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  base::Result<std::vector<Row>> rows() const;
  // Applies every change in one transaction: all of them or none.
  base::Status write(const std::vector<Change>& changes);

 private:
  Store() = default;
  base::Error failure(const char* what) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* put_ = nullptr;
  sqlite3_stmt* drop_ = nullptr;
};

}  // namespace kestil::devserver
