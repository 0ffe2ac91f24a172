#pragma once
// A migrated database in a temporary folder with helpers to put documents, tags and audit events in.
#include <optional>
#include <string>

#include "db/database.hpp"
#include "db/db_fixture.hpp"
#include "search/fts_index.hpp"
#include "support/app/rows.hpp"

namespace ordvena::review::test {

class DbFixture : public db::test::DbFixture {
public:
  DbFixture() {
    db().run([](db::Session& s) { search::ensure_fts_table(s); });
  }

  template <class F>
  auto with_db(F fn) {
    return db().run(fn);
  }
  void exec(const std::string& sql) { ordvena::test::exec(db(), sql); }
  std::string scalar(const std::string& sql) { return ordvena::test::scalar(db(), sql); }

  void add_document(const std::string& id) {
    with_db([&](db::Session& s) {
      ordvena::test::insert_document(s, {.id = id});
      s.commit();
    });
  }

  // Links a tag (created when missing with the given flag) to the document.
  void add_tag(const std::string& doc_id, const std::string& name, bool auto_generated) {
    with_db([&](db::Session& s) {
      ordvena::test::tag_document(s, doc_id, name, auto_generated);
      s.commit();
    });
  }
  void remove_tag(const std::string& doc_id, const std::string& name) {
    exec("DELETE FROM document_tags WHERE document_id = '" + doc_id + "' AND tag_id = (SELECT id FROM tags WHERE name = '" +
         name + "')");
  }
  void add_event(const std::string& doc_id, const std::string& action, const std::optional<std::string>& details) {
    with_db([&](db::Session& s) {
      ordvena::test::insert_audit(s, doc_id, action, details);
      s.commit();
    });
  }
};

}  // namespace ordvena::review::test
