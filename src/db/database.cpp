#include "db/database.hpp"

#include <sqlite3.h>

namespace ordvena::db {

std::unique_ptr<SQLite::Database> open_connection(const std::string& path, bool foreign_keys) {
  auto conn = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  conn->exec("PRAGMA busy_timeout=20000");
  conn->exec(foreign_keys ? "PRAGMA foreign_keys=ON" : "PRAGMA foreign_keys=OFF");
  return conn;
}

// ---- Session ----

Session::Session(Database& owner, std::unique_ptr<SQLite::Database> conn, TxMode mode)
    : owner_(&owner), conn_(std::move(conn)), mode_(mode) {}

Session::Session(Session&& other) noexcept
    : owner_(other.owner_), conn_(std::move(other.conn_)), mode_(other.mode_), in_tx_(other.in_tx_) {
  other.in_tx_ = false;
}

Session::~Session() {
  if (!conn_) return;
  rollback();
  owner_->release(std::move(conn_));
}

SQLite::Database& Session::db() {
  if (!in_tx_) {
    conn_->exec(mode_ == TxMode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN");
    in_tx_ = true;
  }
  return *conn_;
}

void Session::commit() {
  if (!in_tx_) return;
  try {
    conn_->exec("COMMIT");
  } catch (...) {
    // SQLite keeps the transaction open after a failed COMMIT (busy, deferred constraint): end it so
    // the connection goes back to the pool clean, then report the failure.
    rollback();
    in_tx_ = false;
    throw;
  }
  in_tx_ = false;
}

void Session::rollback() noexcept {
  if (!conn_) return;
  if (!sqlite3_get_autocommit(conn_->getHandle())) {
    sqlite3_exec(conn_->getHandle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
  in_tx_ = false;
}

// ---- Database ----

Database::Database(std::string path, std::size_t max_idle) : path_(std::move(path)), max_idle_(max_idle) {}

Database::~Database() = default;

Session Database::open_session(TxMode mode) { return Session(*this, acquire(), mode); }

std::unique_ptr<SQLite::Database> Database::acquire() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      return conn;
    }
  }
  return open_connection(path_, true);
}

void Database::release(std::unique_ptr<SQLite::Database> conn) noexcept {
  // A connection still inside a transaction (a failed rollback) is closed rather than reused.
  if (!conn || !sqlite3_get_autocommit(conn->getHandle())) return;
  std::lock_guard lock(mutex_);
  if (idle_.size() < max_idle_) idle_.push_back(std::move(conn));
}

bool ping(Database& db) noexcept {
  try {
    Session s = db.open_session();
    // Reading the schema touches the file itself: a bare "SELECT 1" answers even for a file that is no
    // database at all.
    SQLite::Statement q(s.db(), "SELECT 1 FROM (SELECT count(*) FROM sqlite_master)");
    bool ok = q.executeStep() && q.getColumn(0).getInt() == 1;
    s.rollback();
    return ok;
  } catch (...) {
    return false;
  }
}

}  // namespace ordvena::db
