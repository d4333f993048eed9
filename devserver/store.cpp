#include "devserver/store.h"

#include <sqlite3.h>

namespace kestil::devserver {

namespace {

// Resets a statement whatever way the step went, so it is ready for the next use.
struct Stepper {
  sqlite3_stmt* st;
  ~Stepper() {
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
  }
};

void bindText(sqlite3_stmt* st, int index, const std::string& text) {
  sqlite3_bind_text(st, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

}  // namespace

base::Error Store::failure(const char* what) const {
  return base::Error(std::string("state.db: ") + what + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory"));
}

base::Result<std::unique_ptr<Store>> Store::open(const std::filesystem::path& file) {
  std::unique_ptr<Store> s(new Store);
  if (sqlite3_open_v2(file.c_str(), &s->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                      nullptr) != SQLITE_OK)
    return base::fail(s->failure("cannot open"));
  // WAL with synchronous=NORMAL: a commit is written to the log before it
  // returns, so it outlives the process being killed; only a power cut may
  // drop the last commits, and never leaves the database torn.
  const char* setup =
      "PRAGMA journal_mode=WAL;"
      "PRAGMA synchronous=NORMAL;"
      "CREATE TABLE IF NOT EXISTS records(kind TEXT NOT NULL, key TEXT NOT NULL, value TEXT NOT NULL,"
      " PRIMARY KEY(kind, key)) WITHOUT ROWID;";
  if (sqlite3_exec(s->db_, setup, nullptr, nullptr, nullptr) != SQLITE_OK) return base::fail(s->failure("setup"));
  if (sqlite3_prepare_v3(s->db_, "INSERT OR REPLACE INTO records(kind, key, value) VALUES(?1, ?2, ?3)", -1,
                         SQLITE_PREPARE_PERSISTENT, &s->put_, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v3(s->db_, "DELETE FROM records WHERE kind = ?1 AND key = ?2", -1, SQLITE_PREPARE_PERSISTENT,
                         &s->drop_, nullptr) != SQLITE_OK)
    return base::fail(s->failure("prepare"));
  return s;
}

Store::~Store() {
  sqlite3_finalize(put_);
  sqlite3_finalize(drop_);
  // The last connection to close folds the log back into the database file.
  sqlite3_close(db_);
}

base::Result<std::vector<Store::Row>> Store::rows() const {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT kind, key, value FROM records", -1, &raw, nullptr) != SQLITE_OK)
    return base::fail(failure("read"));
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> st(raw, sqlite3_finalize);
  std::vector<Row> out;
  int rc;
  auto column = [&](int i) {
    auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), i));
    return std::string(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(st.get(), i)));
  };
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) out.push_back({column(0), column(1), column(2)});
  if (rc != SQLITE_DONE) return base::fail(failure("read"));
  return out;
}

base::Status Store::write(const std::vector<Change>& changes) {
  if (changes.empty()) return {};
  if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
    return base::fail(failure("begin"));
  for (const Change& c : changes) {
    sqlite3_stmt* st = c.value ? put_ : drop_;
    Stepper reset{st};
    bindText(st, 1, c.kind);
    bindText(st, 2, c.key);
    if (c.value) bindText(st, 3, *c.value);
    if (sqlite3_step(st) != SQLITE_DONE) {
      base::Error e = failure("write");
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      return base::fail(std::move(e));
    }
  }
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    base::Error e = failure("commit");
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return base::fail(std::move(e));
  }
  return {};
}

}  // namespace kestil::devserver
