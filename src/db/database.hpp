#pragma once
// Database access: a small pool of SQLite connections and sessions (connection + transaction).
//
// Every connection runs exactly "PRAGMA busy_timeout=20000" and then "PRAGMA foreign_keys=ON" when it
// is opened (ON DELETE CASCADE / SET NULL depend on the second); migration connections use
// foreign_keys=OFF (see open_connection). Nothing else is configured (journal mode stays the default).
//
// Sessions are blocking and belong to one thread at a time. From the event loop use the awaitable form,
// which runs the whole unit of work on the worker pool:
//
//   auto id = co_await db.session(pool, [&](db::Session& s) {
//     auto& c = s.db();                      // opens the transaction on first use
//     SQLite::Statement q(c, "INSERT ...");  // bind, exec
//     s.commit();                            // throws if the commit fails: the caller answers an error
//     return id;
//   });
//
// Code already on a worker thread uses db.run(fn) (same semantics, blocking) or open_session().
// A session that is left without commit() rolls back. After commit() the session may be used again:
// the next s.db() opens a new transaction (re-fetch s.db() rather than keeping statements across
// commits).
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/async.hpp"

namespace ordvena::db {

inline constexpr int SQLITE_BUSY_TIMEOUT_MS = 20000;

// Opens one configured connection (creating the file if missing). foreign_keys=false is for the
// migration run only.
[[nodiscard]] std::unique_ptr<SQLite::Database> open_connection(const std::string& path, bool foreign_keys = true);

// DEFERRED takes the write lock at the first write; IMMEDIATE at BEGIN (use it for read-then-write
// units that must not fail with "database is locked" half-way through).
enum class TxMode { Deferred, Immediate };

class Database;

class Session {
public:
  Session(Session&& other) noexcept;
  Session& operator=(Session&&) = delete;
  Session(const Session&) = delete;
  ~Session();

  // The connection, inside an open transaction (begun here when none is open).
  [[nodiscard]] SQLite::Database& db();
  // Commits the open transaction (no-op without one). On failure (deferred foreign-key violation,
  // database locked beyond the busy time-out ...) the transaction is rolled back and the error thrown.
  void commit();
  // Rolls back the open transaction, if any. Never throws.
  void rollback() noexcept;
  [[nodiscard]] bool in_transaction() const noexcept { return in_tx_; }

  // Shorthands on db().
  int exec(const std::string& sql) { return db().exec(sql); }
  [[nodiscard]] SQLite::Statement statement(const std::string& sql) { return SQLite::Statement(db(), sql); }

private:
  friend class Database;
  Session(Database& owner, std::unique_ptr<SQLite::Database> conn, TxMode mode);

  Database* owner_;
  std::unique_ptr<SQLite::Database> conn_;
  TxMode mode_;
  bool in_tx_ = false;
};

class Database {
public:
  // `max_idle` connections are kept open for reuse; more are opened on demand and closed on return.
  explicit Database(std::string path, std::size_t max_idle = 4);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  [[nodiscard]] const std::string& path() const noexcept { return path_; }

  // Blocking: a session on a pooled connection (transaction begins lazily on first db()).
  [[nodiscard]] Session open_session(TxMode mode = TxMode::Deferred);

  // Blocking: open a session, call fn(session), roll back whatever fn did not commit.
  template <class F>
  auto run(F&& fn, TxMode mode = TxMode::Deferred) -> std::invoke_result_t<F&, Session&> {
    Session s = open_session(mode);
    if constexpr (std::is_void_v<std::invoke_result_t<F&, Session&>>) {
      fn(s);
    } else {
      return fn(s);
    }
  }

  // Awaitable: run(fn) on the worker pool; resumes on the caller's executor; exceptions propagate.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&, Session&>> session(boost::asio::thread_pool& pool, F fn,
                                                                     TxMode mode = TxMode::Deferred) {
    co_return co_await offload(pool, [this, f = std::move(fn), mode]() mutable { return run(f, mode); });
  }

private:
  friend class Session;
  std::unique_ptr<SQLite::Database> acquire();
  void release(std::unique_ptr<SQLite::Database> conn) noexcept;

  std::string path_;
  std::size_t max_idle_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<SQLite::Database>> idle_;
};

// Health probe: SELECT 1 in a session that is rolled back. False (never a throw) when it fails.
[[nodiscard]] bool ping(Database& db) noexcept;

}  // namespace ordvena::db
