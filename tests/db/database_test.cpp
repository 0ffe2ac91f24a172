// Connections, sessions, the settings store and the table rules that every connection must enforce.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <date/tz.h>

#include <thread>
#include <tuple>

#include "db/ids.hpp"
#include "db/models.hpp"
#include "db/rows.hpp"
#include "db/schema.hpp"
#include "db/settings_store.hpp"
#include "db_fixture.hpp"

namespace ordvena::db {
namespace {

using test::scalar;

// Exercises the database layer against a real migrated file: connection settings, foreign key
// actions, partial unique indexes, commit and rollback, settings, stored texts and row readers.
// GoogleTest builds a new fixture object for each test, so each one starts with its own file, and
// fixed ids such as 'j1' or account number 1 can be reused between tests. The helpers insert
// through the caller's session and do not commit, so the rows last only if that session commits.
// Most tests work inside one session and let it roll back; those about visibility between
// connections commit and read again elsewhere.
class DatabaseTest : public ::testing::Test {
protected:
  test::DbFixture fx;

  // The slug is derived from the name and the id is returned so that callers can splice it into
  // later SQL. Columns not named here take their schema defaults.
  std::string add_scope(Session& s, const std::string& name) {
    std::string id = new_uuid();
    SQLite::Statement q(s.db(), "INSERT INTO filing_scopes (id, name, slug) VALUES (?, ?, ?)");
    q.bind(1, id);
    q.bind(2, name);
    q.bind(3, generate_slug(name));
    q.exec();
    return id;
  }
  // The hash is a parameter because live documents may not share one: two calls in the same test
  // need different hashes unless one of the rows is DELETED. File names and path are constant, as
  // no unique rule covers them.
  std::string add_document(Session& s, const std::string& hash, const std::string& status = "ACTIVE") {
    std::string id = new_uuid();
    SQLite::Statement q(s.db(),
                        "INSERT INTO documents (id, original_filename, stored_filename, file_path, file_type, "
                        "file_size_bytes, file_hash, status) VALUES (?, 'a.pdf', 'a.pdf', '/x/a.pdf', 'pdf', 1, ?, ?)");
    q.bind(1, id);
    q.bind(2, hash);
    q.bind(3, status);
    q.exec();
    return id;
  }
};

TEST_F(DatabaseTest, EveryPooledConnectionHasTheConfiguredPragmas) {
  Session a = fx.db().open_session();
  Session b = fx.db().open_session();  // a second connection while the first is out
  // Both settings belong to a connection and are not stored in the database file, so checking one
  // connection would prove nothing about the next one the pool opens. The timeout is in
  // milliseconds: 20000 means waiting up to 20 seconds for a lock.
  for (Session* s : {&a, &b}) {
    EXPECT_EQ(scalar(s->db(), "PRAGMA busy_timeout"), "20000");
    EXPECT_EQ(scalar(s->db(), "PRAGMA foreign_keys"), "1");
  }
  // Passing false yields a connection with the same lock timeout but without foreign key
  // enforcement. Table rebuilds need that: with enforcement on, dropping a parent table first
  // deletes its rows implicitly and would set off cascades in the child tables.
  auto mig = open_connection(fx.path(), false);
  EXPECT_EQ(scalar(*mig, "PRAGMA foreign_keys"), "0");
  EXPECT_EQ(scalar(*mig, "PRAGMA busy_timeout"), "20000");
}

// Three stages: one session commits the linked rows, two sessions on pool threads delete the
// parents, and a last session looks at what is left. The actions under test fire only where
// foreign keys are enforced, so this shows that connections used on worker threads have them
// switched on too.
TEST_F(DatabaseTest, CascadesAndSetNullOnWorkerThreadConnections) {
  std::string doc, scope;
  fx.db().run([&](Session& s) {
    doc = add_document(s, "h1");
    scope = add_scope(s, "Wohnung");
    s.exec("INSERT INTO tags (name) VALUES ('strom')");
    // Tag 1 is the row inserted just above: the first row of an empty table gets id 1. The mail
    // account below is referred to as 1 for the same reason.
    s.exec("INSERT INTO document_tags (document_id, tag_id) VALUES ('" + doc + "', 1)");
    s.exec("INSERT INTO notifications (id, type, title, message, document_id) VALUES ('n1', 'SYSTEM', 't', 'm', '" + doc + "')");
    s.exec("INSERT INTO audit_log (document_id, action) VALUES ('" + doc + "', 'CREATED')");
    s.exec("INSERT INTO chat_messages (id, role, content, filing_scope_id) VALUES ('c1', 'USER', 'x', '" + scope + "')");
    s.exec("INSERT INTO email_accounts (name, imap_host, username, encrypted_password, filing_scope_id) "
           "VALUES ('m', 'h', 'u', 'tok', '" + scope + "')");
    s.exec("INSERT INTO processing_jobs (id, original_filename, stored_filename, file_path, file_type, file_size_bytes, "
           "source, email_account_id, document_id) VALUES ('j1', 'a', 'a', 'p', 'pdf', 1, 'EMAIL', 1, '" + doc + "')");
    s.exec("INSERT INTO processed_emails (email_account_id, message_id, status, processing_job_id) VALUES (1, '<m1>', 'RELEVANT', 'j1')");
    s.exec("INSERT INTO split_batches (id, origin, job_source, original_filename, file_path, file_hash, email_account_id) "
           "VALUES ('b1', 'AUTO', 'EMAIL', 'a', 'p', 'h', 1)");
    s.exec("INSERT INTO reanalysis_runs (id, model, created_at) VALUES ('r1', 'm', '2026-01-01 00:00:00.000000')");
    s.exec("INSERT INTO reanalysis_run_items (run_id, document_id, position) VALUES ('r1', '" + doc + "', 0)");
    s.exec("INSERT INTO reanalysis_proposals (id, document_id, model, analysis, run_id, created_at) "
           "VALUES ('p1', '" + doc + "', 'm', '{}', 'r1', '2026-01-01 00:00:00.000000')");
    // Without this commit the rows would roll back at the end of the session, and the deletions on
    // the other connections would find nothing to delete.
    s.commit();
  });
  // Deletions on a worker-pool thread: each uses its own pooled connection.
  boost::asio::thread_pool pool(2);
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        // The run and the job go first, in a transaction of their own. The run takes its items
        // with it but leaves the proposal, so the proposal is still there for the document's
        // deletion to remove in the second session.
        co_await fx.db().session(pool, [&](Session& s) {
          s.exec("DELETE FROM reanalysis_runs WHERE id = 'r1'");
          s.exec("DELETE FROM processing_jobs WHERE id = 'j1'");
          s.commit();
        });
        // This session starts after the first has been awaited, so it works on the committed
        // result of those deletions.
        co_await fx.db().session(pool, [&](Session& s) {
          s.exec("DELETE FROM email_accounts");
          s.exec("DELETE FROM chat_messages WHERE 0");
          s.exec("DELETE FROM documents WHERE id = '" + doc + "'");
          s.commit();
        });
      },
      boost::asio::use_future);
  // The coroutine advances only while this thread runs the context. Calling get() on the future
  // first would block forever, because no other thread drives io.
  io.run();
  // An exception thrown inside either session surfaces here, so a failed deletion ends the test
  // instead of showing up as puzzling counts below.
  fut.get();
  pool.join();
  fx.db().run([&](Session& s) {
    auto& c = s.db();
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM document_tags"), "0");
    // scalar() gives "<null>" for a NULL value but an empty string when there is no row. This
    // therefore proves two things: the notification survived, and its link to the document was
    // cleared.
    EXPECT_EQ(scalar(c, "SELECT document_id FROM notifications"), "<null>");
    EXPECT_EQ(scalar(c, "SELECT document_id FROM audit_log"), "<null>");
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM reanalysis_run_items"), "0");   // run deleted: items go
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM reanalysis_proposals"), "0");   // document deleted: proposal goes
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM processed_emails"), "0");       // account deleted
    EXPECT_EQ(scalar(c, "SELECT email_account_id FROM split_batches"), "1");  // no foreign key: keeps the number
    // Deleting the document removed the row that linked it to the tag, not the tag itself.
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM tags"), "1");
  });
}

// Everything happens in one uncommitted session. Foreign key actions run as part of the DELETE
// statement, so their effects can be read back at once in the same transaction.
TEST_F(DatabaseTest, ProposalOutlivesRunAndJobDeletionClearsMailLink) {
  fx.db().run([&](Session& s) {
    std::string doc = add_document(s, "h2");
    s.exec("INSERT INTO email_accounts (name, imap_host, username, encrypted_password) VALUES ('m', 'h', 'u', 'tok')");
    s.exec("INSERT INTO processing_jobs (id, original_filename, stored_filename, file_path, file_type, file_size_bytes, "
           "source, email_account_id) VALUES ('j1', 'a', 'a', 'p', 'pdf', 1, 'EMAIL', 1)");
    s.exec("INSERT INTO processed_emails (email_account_id, message_id, status, processing_job_id) VALUES (1, '<m1>', 'RELEVANT', 'j1')");
    s.exec("INSERT INTO reanalysis_runs (id, model, created_at) VALUES ('r1', 'm', '2026-01-01 00:00:00.000000')");
    s.exec("INSERT INTO reanalysis_proposals (id, document_id, model, analysis, run_id, created_at) "
           "VALUES ('p1', '" + doc + "', 'm', '{}', 'r1', '2026-01-01 00:00:00.000000')");
    // The run is deleted while its document still exists, which separates the two links of a
    // proposal: losing the run must keep it, while losing the document removes it, as the cascade
    // test shows.
    s.exec("DELETE FROM reanalysis_runs");
    s.exec("DELETE FROM processing_jobs");
    EXPECT_EQ(scalar(s.db(), "SELECT COUNT(*) FROM reanalysis_proposals"), "1");
    // The mail row stays as the record that the message was handled; only its pointer to the job
    // becomes NULL.
    EXPECT_EQ(scalar(s.db(), "SELECT processing_job_id FROM processed_emails"), "<null>");
    // Deleting the account now: its job link is gone already, its mails go with it.
    s.exec("INSERT INTO processing_jobs (id, original_filename, stored_filename, file_path, file_type, file_size_bytes, "
           "source, email_account_id) VALUES ('j2', 'a', 'a', 'p', 'pdf', 1, 'EMAIL', 1)");
    s.exec("DELETE FROM email_accounts");
    EXPECT_EQ(scalar(s.db(), "SELECT email_account_id FROM processing_jobs WHERE id = 'j2'"), "<null>");
    // The INSERT for j2 does not name split_mode, so this reads the column default.
    EXPECT_EQ(scalar(s.db(), "SELECT split_mode FROM processing_jobs WHERE id = 'j2'"), "AUTO");
  });
}

// The same parent has two kinds of children. A document blocks the deletion of its scope, while
// chat messages and mail accounts merely lose the reference, so the deletion has to succeed once
// no document points to the scope.
TEST_F(DatabaseTest, ScopeReferencedByDocumentCannotBeDeletedButChatAndMailLoseIt) {
  fx.db().run([&](Session& s) {
    std::string scope = add_scope(s, "Wohnung");
    s.exec("INSERT INTO chat_messages (id, role, content, filing_scope_id) VALUES ('c1', 'ASSISTANT', 'x', '" + scope + "')");
    s.exec("INSERT INTO email_accounts (name, imap_host, username, encrypted_password, filing_scope_id) "
           "VALUES ('m', 'h', 'u', 'tok', '" + scope + "')");
    std::string doc = add_document(s, "h3");
    s.exec("UPDATE documents SET filing_scope_id = '" + scope + "' WHERE id = '" + doc + "'");
    // The violation is raised by the statement itself, not at commit. SQLite undoes just that
    // statement and keeps the transaction open, which is why the session can go on with the next
    // lines.
    EXPECT_THROW(s.exec("DELETE FROM filing_scopes WHERE id = '" + scope + "'"), SQLite::Exception);
    // No WHERE is needed because this test has a single document. With its reference gone, the
    // same DELETE goes through.
    s.exec("UPDATE documents SET filing_scope_id = NULL");
    s.exec("DELETE FROM filing_scopes WHERE id = '" + scope + "'");
    EXPECT_EQ(scalar(s.db(), "SELECT filing_scope_id FROM chat_messages"), "<null>");
    EXPECT_EQ(scalar(s.db(), "SELECT filing_scope_id FROM email_accounts"), "<null>");
  });
}

TEST_F(DatabaseTest, PartialUniqueIndexes) {
  fx.db().run([&](Session& s) {
    // One live document per file content; a deleted copy does not block.
    add_document(s, "same", "DELETED");
    // The hash is free here because the earlier row is DELETED and lies outside the partial index.
    // From now on this row occupies it.
    std::string live = add_document(s, "same", "ACTIVE");
    // ARCHIVED counts as live, so it collides with the ACTIVE row. Once that row is marked DELETED
    // below, the identical insert succeeds.
    EXPECT_THROW(add_document(s, "same", "ARCHIVED"), SQLite::Exception);
    s.exec("UPDATE documents SET status = 'DELETED' WHERE id = '" + live + "'");
    add_document(s, "same", "ARCHIVED");

    // Split parts: once among live documents, once among queued part jobs.
    s.exec("INSERT INTO split_batches (id, origin, job_source, original_filename, file_path, file_hash) "
           "VALUES ('b1', 'AUTO', 'UPLOAD', 'a', 'p', 'h')");
    std::string p1 = add_document(s, "p1");
    s.exec("UPDATE documents SET split_batch_id = 'b1', split_part_index = 1 WHERE id = '" + p1 + "'");
    // This document gets a hash of its own, so that the exception below can come only from the
    // rule on batch and part index and not from the rule on file content.
    std::string p2 = add_document(s, "p2");
    EXPECT_THROW(s.exec("UPDATE documents SET split_batch_id = 'b1', split_part_index = 1 WHERE id = '" + p2 + "'"),
                 SQLite::Exception);
    const std::string job = "INSERT INTO processing_jobs (id, original_filename, stored_filename, file_path, file_type, "
                            "file_size_bytes, source, split_batch_id, split_part_index, split_role) VALUES ";
    s.exec(job + "('j1', 'a', 'a', 'p', 'pdf', 1, 'SPLIT_REQUEST', 'b1', 1, 'PART')");
    // j2 differs from j1 in nothing but its id, so the repeated pair of batch b1 and part 1 is
    // what is refused.
    EXPECT_THROW(s.exec(job + "('j2', 'a', 'a', 'p', 'pdf', 1, 'SPLIT_REQUEST', 'b1', 1, 'PART')"), SQLite::Exception);
    // Same batch and same part number again, but with the role SOURCE. The index covers part jobs,
    // so the source job of a batch does not compete with its parts.
    s.exec(job + "('j3', 'a', 'a', 'p', 'pdf', 1, 'SPLIT_REQUEST', 'b1', 1, 'SOURCE')");

    // Background tasks: one active per kind and key; none-key tasks coexist; finished ones do not block.
    const std::string task = "INSERT INTO background_tasks (id, kind, key, status, created_at) VALUES ";
    s.exec(task + "('t1', 'backup', 'k', 'PENDING', '2026-01-01 00:00:00.000000')");
    // PENDING and RUNNING share one slot: a second task with the same kind and key is refused even
    // though its status differs. Setting t1 to SUCCEEDED frees the slot for t3.
    EXPECT_THROW(s.exec(task + "('t2', 'backup', 'k', 'RUNNING', '2026-01-01 00:00:00.000000')"), SQLite::Exception);
    s.exec("UPDATE background_tasks SET status = 'SUCCEEDED' WHERE id = 't1'");
    s.exec(task + "('t3', 'backup', 'k', 'PENDING', '2026-01-01 00:00:00.000000')");
    // A unique index in SQLite treats NULL values as different from each other, so tasks without a
    // key can be queued side by side.
    s.exec(task + "('t4', 'fetch', NULL, 'PENDING', '2026-01-01 00:00:00.000000')");
    s.exec(task + "('t5', 'fetch', NULL, 'PENDING', '2026-01-01 00:00:00.000000')");

    // Reanalysis runs: one active run in the whole database.
    const std::string run = "INSERT INTO reanalysis_runs (id, model, status, created_at) VALUES ";
    s.exec(run + "('r1', 'm', 'DONE', '2026-01-01 00:00:00.000000')");
    // PAUSED holds the single active slot just as RUNNING does, while the DONE run above does not.
    // The rule has no key, so r3 is refused although it is otherwise unrelated to r2.
    s.exec(run + "('r2', 'm', 'PAUSED', '2026-01-01 00:00:00.000000')");
    EXPECT_THROW(s.exec(run + "('r3', 'm', 'RUNNING', '2026-01-01 00:00:00.000000')"), SQLite::Exception);
  });
}

TEST_F(DatabaseTest, ForeignKeyViolationAtCommitThrowsAndNothingIsStored) {
  Session s = fx.db().open_session();
  // Postpones the foreign key check from the statement to COMMIT. Without it the INSERT below
  // would throw already and the failing commit would not be reached. SQLite switches the setting
  // off again when the transaction ends.
  s.exec("PRAGMA defer_foreign_keys=ON");
  s.exec("INSERT INTO document_tags (document_id, tag_id) VALUES ('missing', 42)");
  EXPECT_THROW(s.commit(), SQLite::Exception);
  // SQLite leaves the transaction open when COMMIT fails on a deferred foreign key. That none is
  // open here shows that the session rolled back before passing the error on.
  EXPECT_FALSE(s.in_transaction());
  EXPECT_EQ(scalar(s.db(), "SELECT COUNT(*) FROM document_tags"), "0");
  // The connection is clean for the next user of the pool.
  s.exec("INSERT INTO tags (name) VALUES ('ok')");
  s.commit();
  // The session s is still holding its connection, so this count is read through a different one
  // and proves that the second commit reached the file.
  EXPECT_EQ(fx.db().run([](Session& t) { return scalar(t.db(), "SELECT COUNT(*) FROM tags"); }), "1");
}

// The same failing commit as in the previous test, but raised on a pool thread inside a coroutine.
// The error has to travel from the session to the awaiting coroutine and on into the future.
TEST_F(DatabaseTest, AwaitedSessionPropagatesCommitFailure) {
  boost::asio::thread_pool pool(1);
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<int> {
        co_return co_await fx.db().session(pool, [](Session& s) {
          s.exec("PRAGMA defer_foreign_keys=ON");
          s.exec("INSERT INTO review_questions (id, document_id, question) VALUES ('q', 'missing', '?')");
          // Throws because of the missing document, so the value 200 is never returned. A caller
          // that answers with the result of the session cannot report success for data that was
          // not stored.
          s.commit();
          return 200;
        });
      },
      boost::asio::use_future);
  io.run();
  EXPECT_THROW(fut.get(), SQLite::Exception);
  pool.join();
}

TEST_F(DatabaseTest, UncommittedSessionRollsBack) {
  // The callback returns normally and without an error; the missing commit alone makes the row
  // disappear.
  fx.db().run([](Session& s) { s.exec("INSERT INTO tags (name) VALUES ('weg')"); });
  EXPECT_EQ(fx.db().run([](Session& s) { return scalar(s.db(), "SELECT COUNT(*) FROM tags"); }), "0");
  EXPECT_TRUE(ping(fx.db()));
  // Constructing a Database for a path whose folder does not exist does not throw. The failure
  // appears on use, and ping() turns it into false.
  Database broken("/nonexistent-dir/x/y.db");
  EXPECT_FALSE(ping(broken));
}

TEST_F(DatabaseTest, UtcRoundTripThroughTheDatabase) {
  fx.db().run([](Session& s) {
    // Parses the text and stores it in the database form, so both inputs go through the same
    // normalisation to UTC before they are written.
    auto write = [&](const std::string& id, const std::string& when) {
      SQLite::Statement q(s.db(), "INSERT INTO saved_searches (id, name, query_params, created_at) VALUES (?, 'n', '{}', ?)");
      q.bind(1, id);
      q.bind(2, UtcTime::parse_or_throw(when).to_db());
      q.exec();
    };
    write("aware", "2026-10-17T12:00:00+02:00");
    // A time without an offset is taken as UTC. 12:00 at +02:00 and the plain 10:00 are therefore
    // the same instant, and both must read back as 10:00 UTC.
    write("naive", "2026-10-17 10:00:00");
    s.exec("INSERT INTO saved_searches (id, name, query_params) VALUES ('dflt', 'n', '{}')");  // CURRENT_TIMESTAMP
    auto read = [&](const std::string& id) {
      return UtcTime::parse_or_throw(scalar(s.db(), "SELECT created_at FROM saved_searches WHERE id = '" + id + "'"));
    };
    EXPECT_EQ(scalar(s.db(), "SELECT created_at FROM saved_searches WHERE id = 'aware'"), "2026-10-17 10:00:00.000000");
    EXPECT_EQ(read("aware").to_iso(), "2026-10-17T10:00:00+00:00");
    EXPECT_EQ(read("naive").to_iso(), "2026-10-17T10:00:00+00:00");
    // The default of SQLite has 19 characters, ten for the date, one blank and eight for the time,
    // while to_db() writes six more digits after a point. The parser has to accept both forms, as
    // both occur in this column.
    std::string raw = scalar(s.db(), "SELECT created_at FROM saved_searches WHERE id = 'dflt'");
    EXPECT_EQ(raw.size(), 19u) << raw;  // the default carries no fraction
    auto dflt = read("dflt");
    // Five minutes leave room for a slow machine but would still expose a reading in local time,
    // which would be off by at least a quarter of an hour in a zone other than UTC.
    EXPECT_LT(std::chrono::abs(dflt.to_system() - std::chrono::system_clock::now()), std::chrono::minutes(5));
    EXPECT_EQ(dflt.to_iso().substr(19), "+00:00");
  });
}

TEST_F(DatabaseTest, SettingsStore) {
  fx.db().run([](Session& s) {
    // With no row stored, the result is the default given by the caller, or an empty string when
    // none is given.
    EXPECT_EQ(get_db_setting(s, KEY_WATCH_DIR), "");
    EXPECT_EQ(get_db_setting(s, KEY_WATCH_DIR, "/scan"), "/scan");
    // A row whose value is NULL is treated like a missing row: the fallback is returned.
    s.exec("INSERT INTO system_settings (key, value) VALUES ('export_dir', NULL)");
    EXPECT_EQ(get_db_setting(s, KEY_EXPORT_DIR, "fallback"), "fallback");
    // Both calls address the same key, once built by the helper and once written out. The second
    // must overwrite the first, which the later count of 1 and the value 'bert' confirm.
    set_db_setting(s, net_user_key("watch"), "anna");
    set_db_setting(s, "watch_dir_net_user", "bert");
    s.commit();
  });
  fx.db().run([](Session& s) {
    EXPECT_EQ(scalar(s.db(), "SELECT COUNT(*) FROM system_settings WHERE key = 'watch_dir_net_user'"), "1");
    EXPECT_EQ(get_db_setting(s, KEY_WATCH_DIR_NET_USER), "bert");
    auto updated = UtcTime::parse(scalar(s.db(), "SELECT updated_at FROM system_settings WHERE key = 'watch_dir_net_user'"));
    ASSERT_TRUE(updated);
    EXPECT_LT(std::chrono::abs(updated->to_system() - std::chrono::system_clock::now()), std::chrono::minutes(5));
  });
  // Without commit nothing stays.
  fx.db().run([](Session& s) { set_db_setting(s, KEY_SPLIT_USE_LLM, "true"); });
  fx.db().run([](Session& s) { EXPECT_EQ(get_db_setting(s, KEY_SPLIT_USE_LLM, "unset"), "unset"); });
}

TEST_F(DatabaseTest, UpdatedAtHelperMovesTheColumn) {
  fx.db().run([&](Session& s) {
    std::string doc = add_document(s, "u1");
    // Moves the timestamp far into the past, so that the change made by the helper is visible
    // without having to wait between two updates.
    s.exec("UPDATE documents SET updated_at = '2000-01-01 00:00:00.000000'");
    // The constant is a complete assignment for the SET list, so it is joined with a comma to the
    // other columns and needs no bound parameter.
    s.exec("UPDATE documents SET title = 'Neu', " + std::string(SET_UPDATED_AT_NOW) + " WHERE id = '" + doc + "'");
    EXPECT_NE(scalar(s.db(), "SELECT updated_at FROM documents").substr(0, 4), "2000");
  });
}

TEST(Models, StoredEnumerationTexts) {
  EXPECT_EQ(to_db(TaxCategory::AUSSERGEWOEHNLICHE_BELASTUNGEN), "Aussergewoehnliche_Belastungen");
  EXPECT_EQ(enum_name(TaxCategory::AUSSERGEWOEHNLICHE_BELASTUNGEN), "AUSSERGEWOEHNLICHE_BELASTUNGEN");
  // Conversion from the database goes by stored text, not by enumerator name: "Keine" is found,
  // while "KEINE" yields no value.
  EXPECT_EQ(enum_from_db<TaxCategory>("Keine"), TaxCategory::KEINE);
  EXPECT_FALSE(enum_from_db<TaxCategory>("KEINE"));
  EXPECT_EQ(to_db(MessageRole::ASSISTANT), "ASSISTANT");
  // Message roles have two text forms: upper case in the database and lower case through the value
  // functions. Mixing them up would make lookups fail.
  EXPECT_EQ(message_role_value(MessageRole::ASSISTANT), "assistant");
  EXPECT_EQ(message_role_from_value("user"), MessageRole::USER);
  EXPECT_EQ(to_db(DocumentType::HANDWERKER_RECHNUNG), "HANDWERKER_RECHNUNG");
  // The checked conversion throws for an unknown text where the plain one returns an empty result.
  EXPECT_THROW((void)enum_from_db_checked<WarrantyType>("LIFETIME"), InvalidEnumValue);
  EXPECT_EQ(sql_in_list(ACTIVE_RUN_STATUSES), "('RUNNING', 'PAUSED', 'WAITING_AI')");
  EXPECT_TRUE(contains(DUPLICATE_BATCH_STATUSES, SplitBatchStatus::DONE_WITH_ERRORS));
  EXPECT_FALSE(contains(ACTIVE_BATCH_STATUSES, SplitBatchStatus::DONE));
}

// Length in bytes of the longest text an enumeration can store. Of RUNNING, PAUSED and WAITING_AI,
// for example, the last decides with 10.
template <class E>
std::size_t longest_stored() {
  std::size_t n = 0;
  for (const auto& e : EnumTable<E>::entries) n = std::max(n, e.stored.size());
  return n;
}

// Reads the number after the opening parenthesis of the column definition; stoul stops at the
// closing one, so VARCHAR(50) gives 50. An unknown column gives 0, which cannot equal the length
// of a stored text and so fails the comparison.
std::size_t declared_width(const std::string& table, const std::string& column) {
  for (const auto& c : table_def(table).columns)
    if (c.name == column) return std::stoul(c.definition.substr(c.definition.find('(') + 1));
  return 0;
}

TEST(Models, EnumerationColumnsAreSizedToTheLongestStoredText) {
  const std::vector<std::tuple<std::string, std::string, std::size_t>> cols = {
      {"documents", "document_type", longest_stored<DocumentType>()},
      {"documents", "status", longest_stored<DocumentStatus>()},
      {"documents", "review_status", longest_stored<ReviewStatus>()},
      {"documents", "tax_category", longest_stored<TaxCategory>()},
      {"audit_log", "action", longest_stored<AuditAction>()},
      {"warranty_info", "warranty_type", longest_stored<WarrantyType>()},
      {"chat_messages", "role", longest_stored<MessageRole>()},
      {"notifications", "type", longest_stored<NotificationType>()},
      {"processing_jobs", "source", longest_stored<JobSource>()},
      {"processing_jobs", "status", longest_stored<JobStatus>()},
      {"background_tasks", "status", longest_stored<TaskStatus>()},
      {"split_batches", "origin", longest_stored<SplitOrigin>()},
      {"split_batches", "status", longest_stored<SplitBatchStatus>()},
      {"reanalysis_runs", "status", longest_stored<RunStatus>()},
      {"reanalysis_run_items", "status", longest_stored<RunItemStatus>()},
      {"email_accounts", "schedule_type", longest_stored<ScheduleType>()},
      {"processed_emails", "status", longest_stored<EmailStatus>()},
  };
  // The widths must be equal, not merely sufficient. Adding a longer enumeration text therefore
  // means changing the column definition as well, and a column wider than needed fails too.
  for (const auto& [table, column, longest] : cols) EXPECT_EQ(declared_width(table, column), longest) << table << "." << column;
}

TEST(Models, KeywordsAndWarrantyHelpers) {
  EXPECT_EQ(parsed_keywords(std::optional<std::string>("[\"Arzt\", \"Zahn arzt\"]")),
            (std::vector<std::string>{"Arzt", "Zahn arzt"}));
  // Empty text, broken JSON and JSON that is not an array all give an empty list instead of an
  // exception.
  for (const char* bad : {"", "kaputt", "{\"a\": 1}"})
    EXPECT_TRUE(parsed_keywords(std::optional<std::string>(bad)).empty()) << bad;
  EXPECT_TRUE(parsed_keywords(std::optional<std::string>()).empty());

  using namespace std::chrono;
  const Date today = 2026y / October / 17;
  // The last day still counts as covered; a warranty is expired from the following day on.
  EXPECT_FALSE(is_expired_on(today, today));
  EXPECT_TRUE(is_expired_on(2026y / October / 16, today));
  WarrantyInfo w;
  w.reminder_sent = w.reminder_90d_sent = w.reminder_30d_sent = w.reminder_0d_sent = true;
  rearm_reminders(w);
  EXPECT_FALSE(w.reminder_sent || w.reminder_90d_sent || w.reminder_30d_sent || w.reminder_0d_sent);
  EXPECT_EQ(date_to_db(today), "2026-10-17");
  // 23:30 UTC on the 16th is already the 17th in Berlin (summer time, +02:00).
  const auto late = sys_days{2026y / October / 16} + 23h + 30min;
  EXPECT_EQ(local_today(date::locate_zone("Europe/Berlin"), late), today);
  // Without a time zone the UTC date is used, which at this instant is still the 16th.
  EXPECT_EQ(local_today(nullptr, late), 2026y / October / 16);
  WarrantyInfo ends;
  ends.warranty_end_date = 2026y / October / 16;
  // One instant, two answers: in Berlin the day after the end date has begun, in UTC the end date
  // itself is not over.
  EXPECT_TRUE(is_expired(ends, date::locate_zone("Europe/Berlin"), late));
  EXPECT_FALSE(is_expired(ends, nullptr, late));
  // 2026 is not a leap year, so the date does not exist and the result is empty rather than 1
  // March.
  EXPECT_EQ(date_from_db("2026-02-29"), std::nullopt);
  EXPECT_THROW((void)warranty_status_condition("bald", today), UnknownWarrantyStatus);
}

TEST_F(DatabaseTest, WarrantyStatusConditionsOnLiveDocuments) {
  using namespace std::chrono;
  const Date today = 2026y / October / 17;
  fx.db().run([&](Session& s) {
    struct W {
      const char* id;
      const char* end;
      const char* doc_status;
    };
    // The end dates sit on the limits of the 90-day window. From 17 October there are 14 days left
    // in October, then 30, 31 and 15, so 15 January is day 90 and 16 January is day 91.
    const W ws[] = {{"today", "2026-10-17", "ACTIVE"},   {"in90", "2027-01-15", "ACTIVE"},
                    {"in91", "2027-01-16", "ARCHIVED"}, {"past", "2026-10-16", "ACTIVE"},
                    {"gone", "2026-10-20", "DELETED"}};
    for (const auto& w : ws) {
      std::string doc = add_document(s, std::string("w-") + w.id, w.doc_status);
      SQLite::Statement q(s.db(), "INSERT INTO warranty_info (id, document_id, product_name, purchase_date, warranty_end_date) "
                                  "VALUES (?, ?, 'p', '2025-01-01', ?)");
      q.bind(1, w.id);
      q.bind(2, doc);
      q.bind(3, w.end);
      q.exec();
    }
    auto ids = [&](const std::string& status) {
      auto cond = warranty_status_condition(status, today);
      // The condition is appended with AND, so the base query must already end inside a WHERE
      // clause. It must also contain no placeholders, because the parameters of the condition are
      // bound from position 1.
      SQLite::Statement q(s.db(), select_active_document_warranties() + " AND " + cond.sql + " ORDER BY warranty_info.id");
      for (std::size_t i = 0; i < cond.params.size(); ++i) q.bind(static_cast<int>(i + 1), cond.params[i]);
      std::vector<std::string> out;
      while (q.executeStep()) out.push_back(q.getColumn("id").getString());
      return out;
    };
    // Archived documents count as live, so in91 is listed, while the warranty of the deleted
    // document is missing although its end date lies ahead. The order is that of the id texts.
    EXPECT_EQ(ids("active"), (std::vector<std::string>{"in90", "in91", "today"}));
    // Expiring is a part of active: it reaches from today up to and including day 90, so 'today'
    // and 'in90' appear in both lists.
    EXPECT_EQ(ids("expiring"), (std::vector<std::string>{"in90", "today"}));
    EXPECT_EQ(ids("expired"), (std::vector<std::string>{"past"}));
  });
}

TEST_F(DatabaseTest, AmountsReadBackWithTwoPlaces) {
  fx.db().run([&](Session& s) {
    std::string doc = add_document(s, "m1");
    // 19.99 and 0.10 have no exact binary form, and 12 has no decimals at all. The comparison is
    // made on Money values after reading, so rounding in the stored number must not change the
    // amount.
    for (const char* text : {"19.99", "12", "0.10"}) {
      SQLite::Statement q(s.db(), "UPDATE documents SET amount = ? WHERE id = ?");
      q.bind(1, Money::parse(text)->to_db_number());
      q.bind(2, doc);
      q.exec();
      SQLite::Statement r(s.db(), "SELECT amount FROM documents");
      ASSERT_TRUE(r.executeStep());
      EXPECT_EQ(Money::from_db_number(r.getColumn(0).getDouble()), *Money::parse(text)) << text;
    }
  });
}

TEST_F(DatabaseTest, RowReadersMapStoredValues) {
  fx.db().run([&](Session& s) {
    std::string doc = add_document(s, "r1");
    SQLite::Statement u(s.db(), "UPDATE documents SET amount = ?, tax_category = ?, document_date = ?, scanned_at = ? WHERE id = ?");
    bind_money(u, 1, Money::parse("12"));  // NUMERIC affinity stores a whole amount as INTEGER
    bind_enum(u, 2, std::optional<TaxCategory>(TaxCategory::HANDWERKERLEISTUNGEN));
    bind_date(u, 3, date_from_db("2026-03-01"));
    bind_time(u, 4, UtcTime::parse("2026-03-02T08:00:00+01:00"));
    u.bind(5, doc);
    u.exec();
    SQLite::Statement q(s.db(), "SELECT * FROM documents");
    ASSERT_TRUE(q.executeStep());
    // The reader takes the current row of a SELECT *, so the statement has to be stepped first.
    Document d = read_document(q);
    EXPECT_EQ(d.amount->to_string(), "12.00");
    EXPECT_EQ(d.tax_category, TaxCategory::HANDWERKERLEISTUNGEN);
    EXPECT_EQ(date_to_db(*d.document_date), "2026-03-01");
    EXPECT_EQ(d.scanned_at->to_iso(), "2026-03-02T07:00:00+00:00");
    // Title and currency were never set in this test; these are the column defaults.
    EXPECT_EQ(d.title, "Unbekanntes Dokument");
    EXPECT_EQ(d.currency, "EUR");
    ASSERT_TRUE(d.created_at);

    // The database accepts the unknown type, as the column has no check on its content. The error
    // comes from the reader when it converts the text.
    s.exec("INSERT INTO warranty_info (id, document_id, product_name, purchase_date, warranty_end_date, warranty_type) "
           "VALUES ('w', '" + doc + "', 'p', '2026-01-01', '2028-01-01', 'LIFETIME')");
    SQLite::Statement w(s.db(), "SELECT * FROM warranty_info");
    ASSERT_TRUE(w.executeStep());
    EXPECT_THROW((void)read_warranty_info(w), InvalidEnumValue);

    // This test adds no scope of its own, so the row read here is the default scope that the
    // migration created.
    SQLite::Statement sc(s.db(), "SELECT * FROM filing_scopes");
    ASSERT_TRUE(sc.executeStep());
    FilingScope scope = read_filing_scope(sc);
    EXPECT_TRUE(scope.is_default);
    EXPECT_TRUE(parsed_keywords(scope).empty());
  });
}

}  // namespace
}  // namespace ordvena::db
