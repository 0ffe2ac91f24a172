// Moving archive files between scope folders: planning, copy-commit-delete, pruning.
#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>

#include <map>

#include "archive/relocation.hpp"
#include "archive/scopes.hpp"
#include "archive_fixture.hpp"
#include "db/rows.hpp"
#include "core/path_inside.hpp"

namespace ordvena::archive::test {
namespace {

// Checks that an archive file and the document row naming it move between scope folders together
// or not at all. A move runs in stages: planning picks a target path, copying fills it, the row
// takes the new path and is committed, and then the source and its emptied folders go. The tests
// drive these stages one by one, through a whole scope change or through deleting a scope. They
// put real files on disk beside real rows, and compare both sides afterwards. Blocking a folder or
// changing a row halfway shows that a failed move leaves the source and the stored path as they
// were.
db::Document load_document(db::Session& s, const std::string& id) { return db::find_document(s, id).value(); }

// The slug must belong to an existing scope. A missing one is reported with EXPECT, because the
// ASSERT macros can only be used in functions returning void.
db::FilingScope scope_by_slug(db::Session& s, const std::string& slug) {
  SQLite::Statement q(s.db(), "SELECT * FROM filing_scopes WHERE slug = ?");
  q.bind(1, slug);
  EXPECT_TRUE(q.executeStep());
  return db::read_filing_scope(q);
}

TEST(RelocationPathsTest, StrictSubdirAndPrune) {
  // The folders below a are 2024, 2024/03, 2024/03/RECHNUNG, 2023 and 2023/01, plus 2022, which
  // holds a file.
  ordvena::test::TempDir dir;
  const fs::path root = dir / "archive";
  fs::create_directories(root / "a" / "2024" / "03" / "RECHNUNG");
  fs::create_directories(root / "a" / "2023" / "01");
  dir.write("archive/a/2022/keep.txt", "x");

  EXPECT_TRUE(is_inside(root / "a", root));
  // Paths are judged after resolving "..": this one still ends below root, while a/.. two lines on
  // collapses to root itself and therefore counts as not inside.
  EXPECT_TRUE(is_inside(root / "a" / ".." / "a" / "2024", root));
  EXPECT_FALSE(is_inside(root, root));
  EXPECT_FALSE(is_inside(root / "a" / "..", root));
  // A sibling whose name merely begins with "archive" must not pass, so the comparison goes by
  // whole path components and not by string prefix.
  EXPECT_FALSE(is_inside(dir / "archive-other", root));
  EXPECT_FALSE(is_inside(dir.path(), root));

  EXPECT_EQ(prune_empty_dirs(root, root), 0u) << "the stop folder itself never goes";
  // The count is of removed folders: three for 2024/03/RECHNUNG and two for 2023/01 make five. The
  // folder a survives because 2022 still holds keep.txt.
  EXPECT_EQ(prune_empty_dirs(root / "a", root), 5u);
  EXPECT_TRUE(fs::exists(root / "a" / "2022" / "keep.txt"));
  EXPECT_FALSE(fs::exists(root / "a" / "2024"));
  EXPECT_FALSE(fs::exists(root / "a" / "2023"));
  fs::remove(root / "a" / "2022" / "keep.txt");
  // With keep.txt gone, 2022 empties first and then a does, hence two. The start folder may be
  // removed, the stop folder may not.
  EXPECT_EQ(prune_empty_dirs(root / "a", root), 2u);
  EXPECT_FALSE(fs::exists(root / "a"));
  EXPECT_TRUE(fs::exists(root));
}

class RelocationTest : public ::testing::Test {
protected:
  ArchiveFixture fx;
  std::string wohnung_id;

  // Runs before each test, so wohnung_id names a scope with the slug "wohnung" that is not the
  // default. The commit makes the row visible to the sessions the tests open later.
  void SetUp() override {
    wohnung_id = fx.db().run([](db::Session& s) {
      auto sc = create_scope(s, "Wohnung", std::nullopt, {}, false, std::nullopt, std::chrono::system_clock::now());
      s.commit();
      return sc.id;
    });
  }

  // An archive file with a document row in the given scope.
  std::string put(const std::string& rel, const std::optional<std::string>& scope_id, std::string id = db::new_uuid()) {
    // The content repeats the original relative path, so after a move a test can tell which file
    // ended up at a target. Passing a fixed id makes a collision suffix predictable.
    auto path = fx.dir().write("data/archive/" + rel, "inhalt " + rel);
    return fx.db().run([&](db::Session& s) {
      auto doc_id = insert_document(s, path.string(), scope_id, "ACTIVE", id);
      s.commit();
      return doc_id;
    });
  }
};

TEST_F(RelocationTest, PlanHandlesScopeFoldersLegacyFilesAndCollisions) {
  // Planned paths are built on the resolved archive root, so the expectations must start from the
  // same form.
  const fs::path root = resolve_path(fx.archive());
  const std::set<std::string> known{"privat", "wohnung"};
  // Planning needs just the id and the path of a document, so these are built in memory and never
  // stored.
  auto doc_of = [&](const std::string& id, const fs::path& path) {
    db::Document d;
    d.id = id;
    d.file_path = path.string();
    return d;
  };
  fx.dir().write("data/archive/privat/2024/03/RECHNUNG/abc_Rechnung.pdf", "a");
  fx.dir().write("data/archive/2023/05/QUITTUNG/legacy.pdf", "b");
  fx.dir().write("data/archive/wohnung/2024/03/RECHNUNG/abc_Rechnung.pdf", "schon da");

  // The leading "privat" is a known slug and is replaced by "wohnung". That target already exists,
  // so the first eight characters of the id are appended to the stem: abc_Rechnung becomes
  // abc_Rechnung_3f2a9b1c.
  auto m = plan_move(doc_of("3f2a9b1c-0000-4000-8000-000000000000",
                            root / "privat/2024/03/RECHNUNG/abc_Rechnung.pdf"),
                     "wohnung", fx.archive(), known);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->target, root / "wohnung/2024/03/RECHNUNG/abc_Rechnung_3f2a9b1c.pdf");
  EXPECT_EQ(m->source, root / "privat/2024/03/RECHNUNG/abc_Rechnung.pdf");

  // A legacy path starts with the year, and "2023" is not a known slug. Nothing is stripped, and
  // the whole relative path goes below the new scope folder.
  m = plan_move(doc_of("d1", root / "2023/05/QUITTUNG/legacy.pdf"), "wohnung", fx.archive(), known);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->target, root / "wohnung/2023/05/QUITTUNG/legacy.pdf");

  EXPECT_FALSE(plan_move(doc_of("d2", root / "wohnung/2024/03/RECHNUNG/abc_Rechnung.pdf"), "wohnung", fx.archive(),
                         known))
      << "already in place";
  // The remaining cases yield no move instead of an error: a source that does not exist, a file
  // outside the archive, and an empty target slug.
  EXPECT_FALSE(plan_move(doc_of("d3", root / "privat/fehlt.pdf"), "wohnung", fx.archive(), known));
  EXPECT_FALSE(plan_move(doc_of("d4", fx.dir() / "elsewhere.pdf"), "wohnung", fx.archive(), known));
  EXPECT_FALSE(plan_move(doc_of("d5", root / "privat/2024/03/RECHNUNG/abc_Rechnung.pdf"), "", fx.archive(), known));
}

// Two files that would land on one target, and a target that another document's row names (its file
// missing): nothing is overwritten, each later move gets a free name, every file keeps its content.
TEST_F(RelocationTest, CollidingTargetsGetFreeNamesAndNothingIsOverwritten) {
  const std::string a = put("wohnung/2024/03/RECHNUNG/x.pdf", wohnung_id, "aaaaaaaa-1111-4000-8000-000000000000");
  // This file lies outside a scope folder, yet its target in the default scope is the same as that
  // of the first: privat/2024/03/RECHNUNG/x.pdf.
  const std::string b = put("2024/03/RECHNUNG/x.pdf", wohnung_id, "bbbbbbbb-2222-4000-8000-000000000000");
  const fs::path root = resolve_path(fx.archive());
  // Only a row is stored here, no file. A check of the disk alone would find y.pdf free, and two
  // documents would then name one path.
  fx.db().run([&](db::Session& s) {
    (void)insert_document(s, (root / "privat/2024/03/RECHNUNG/y.pdf").string(), std::nullopt, "ACTIVE",
                          "cccccccc-3333-4000-8000-000000000000");
    s.commit();
  });
  const std::string d = put("wohnung/2024/03/RECHNUNG/y.pdf", wohnung_id, "dddddddd-4444-4000-8000-000000000000");

  // The lambda issues no commit itself, and the new paths are read back in another session below.
  fx.db().run([&](db::Session& s) { (void)delete_scope(s, wohnung_id, fx.settings().ARCHIVE_DIR); });

  // The first document keeps the plain name x.pdf, while the second gets x_bbbbbbbb.pdf. The third
  // gets y_dddddddd.pdf because of the row stored above.
  const std::map<std::string, std::pair<fs::path, std::string>> expected = {
      {a, {root / "privat/2024/03/RECHNUNG/x.pdf", "inhalt wohnung/2024/03/RECHNUNG/x.pdf"}},
      {b, {root / "privat/2024/03/RECHNUNG/x_bbbbbbbb.pdf", "inhalt 2024/03/RECHNUNG/x.pdf"}},
      {d, {root / "privat/2024/03/RECHNUNG/y_dddddddd.pdf", "inhalt wohnung/2024/03/RECHNUNG/y.pdf"}},
  };
  fx.db().run([&](db::Session& s) {
    for (const auto& [id, want] : expected) {
      const auto doc = load_document(s, id);
      EXPECT_EQ(doc.file_path, want.first.string()) << id;
      EXPECT_EQ(ordvena::test::read_file(doc.file_path), want.second) << id;
    }
  });
  EXPECT_FALSE(fs::exists(root / "privat/2024/03/RECHNUNG/y.pdf")) << "the missing file stays missing";

  // The copy itself never replaces a file that appeared after planning.
  fx.dir().write("data/archive/quelle.pdf", "neu");
  fx.dir().write("data/archive/ziel.pdf", "alt");
  // The move is built by hand and skips planning, so it stands for a target that was free when
  // planned and is taken by the time of the copy.
  const std::vector<FileMove> late{{"e", root / "quelle.pdf", root / "ziel.pdf"}};
  EXPECT_THROW(copy_files(late), RelocationError);
  EXPECT_EQ(ordvena::test::read_file(root / "ziel.pdf"), "alt");
}

TEST_F(RelocationTest, RelocateCopiesCommitsThenDeletesAndPrunes) {
  auto id = put("privat/2024/03/RECHNUNG/abc_r.pdf", std::nullopt);
  // This file sits one level above the month folder, so pruning must stop at privat/2024 after
  // removing RECHNUNG and 03.
  fx.dir().write("data/archive/privat/2024/keep.pdf", "bleibt");
  std::optional<FileMove> move;
  fx.db().run([&](db::Session& s) {
    auto doc = load_document(s, id);
    auto scope = scope_by_slug(s, "wohnung");
    move = relocate_document_file(s, doc, scope, fx.settings().ARCHIVE_DIR);
    // The caller's document object is updated too, not just the stored row.
    EXPECT_EQ(doc.filing_scope_id, scope.id);
  });
  ASSERT_TRUE(move);
  const fs::path target = resolve_path(fx.archive()) / "wohnung/2024/03/RECHNUNG/abc_r.pdf";
  EXPECT_EQ(move->target, target);
  EXPECT_EQ(ordvena::test::read_file(target), "inhalt privat/2024/03/RECHNUNG/abc_r.pdf");
  EXPECT_FALSE(fs::exists(fx.archive() / "privat/2024/03"));
  EXPECT_TRUE(fs::exists(fx.archive() / "privat/2024/keep.pdf"));
  fx.db().run([&](db::Session& s) {
    auto doc = load_document(s, id);
    EXPECT_EQ(doc.file_path, target.string());
    EXPECT_EQ(doc.filing_scope_id, wohnung_id);
  });
}

// The copy of a scope change is made with no transaction open: another writer is not held up by it
// (with the lock held this write would wait for the busy time-out and fail). The row then takes the
// copy in the caller's transaction, and a row whose file was moved meanwhile is not overwritten.
TEST_F(RelocationTest, PreparedMoveCopiesWithoutALockAndChecksTheRowWhenAssigned) {
  const auto id = put("privat/2024/03/RECHNUNG/abc_r.pdf", std::nullopt);
  const fs::path root = resolve_path(fx.archive());
  const fs::path source = root / "privat/2024/03/RECHNUNG/abc_r.pdf";
  const fs::path target = root / "wohnung/2024/03/RECHNUNG/abc_r.pdf";
  auto other_writer = [&](const std::string& sql) {
    fx.db().run([&](db::Session& w) {
      w.exec(sql);
      w.commit();
    });
  };
  {
    // An immediate transaction takes SQLite's write lock at once. Preparing the move has to give
    // it up, or the other writer below would be blocked.
    auto s = fx.db().open_session(db::TxMode::Immediate);
    const auto doc = load_document(s, id);
    const auto scope = scope_by_slug(s, "wohnung");
    const auto relocation = prepare_relocation(s, doc, scope, fx.settings().ARCHIVE_DIR);
    EXPECT_FALSE(s.in_transaction());
    ASSERT_TRUE(relocation.move);
    EXPECT_EQ(relocation.move->target, target);
    EXPECT_TRUE(fs::exists(target));
    other_writer("UPDATE documents SET title = 'anderswo bearbeitet' WHERE id = '" + id + "'");
    // The copy exists by now, but the row still names the source. Stopping at this point would
    // leave a valid row and a surplus file.
    EXPECT_EQ(load_document(s, id).file_path, source.string());
    s.exec("UPDATE documents SET filing_scope_id = '" + wohnung_id + "' WHERE id = '" + id + "'");
    // The order matters: the row takes the new path, the commit makes that durable, and the source
    // goes last. Deleting earlier could leave a committed row naming a file that is gone.
    assign_relocation(s, relocation);
    s.commit();
    finish_relocation(relocation);
  }
  EXPECT_FALSE(fs::exists(source));
  fx.db().run([&](db::Session& s) {
    const auto doc = load_document(s, id);
    EXPECT_EQ(doc.file_path, target.string());
    // The title written in between survives, so the assignment does not write back the whole
    // document as it was loaded before the copy.
    EXPECT_EQ(doc.title, "anderswo bearbeitet");
  });

  // Moved by someone else between the copy and the assignment: nothing is overwritten, the copy goes.
  const auto second = put("privat/2024/04/RECHNUNG/def_r.pdf", std::nullopt);
  auto s = fx.db().open_session(db::TxMode::Immediate);
  const auto relocation =
      prepare_relocation(s, load_document(s, second), scope_by_slug(s, "wohnung"), fx.settings().ARCHIVE_DIR);
  ASSERT_TRUE(relocation.move);
  // The prepared move remembers the old path. Once the row names another one, the assignment
  // throws instead of replacing it.
  other_writer("UPDATE documents SET file_path = '/anderswo.pdf' WHERE id = '" + second + "'");
  EXPECT_THROW(assign_relocation(s, relocation), RelocationError);
  s.rollback();
  // Giving up removes the copy and keeps the source. The row keeps the path the other writer
  // stored, as the last check shows.
  abandon_relocation(relocation);
  EXPECT_FALSE(fs::exists(relocation.move->target));
  EXPECT_TRUE(fs::exists(relocation.move->source));
  EXPECT_EQ(load_document(s, second).file_path, "/anderswo.pdf");
}

TEST_F(RelocationTest, FailingCopyChangesNeitherFilesNorRows) {
  auto id = put("privat/2024/03/RECHNUNG/abc_r.pdf", std::nullopt);
  const std::string before = fx.db().run([&](db::Session& s) { return load_document(s, id).file_path; });
  // A regular file where the target's year folder must be created.
  fx.dir().write("data/archive/wohnung/2024", "kein Ordner");
  fx.db().run([&](db::Session& s) {
    auto doc = load_document(s, id);
    auto scope = scope_by_slug(s, "wohnung");
    try {
      relocate_document_file(s, doc, scope, fx.settings().ARCHIVE_DIR);
      // FAIL returns from the enclosing function, which works here because the lambda returns
      // void.
      FAIL() << "expected RelocationError";
    } catch (const RelocationError& e) {
      EXPECT_STREQ(e.what(),
                   "Die Dokumentdateien konnten nicht in den neuen Ablagebereich verschoben werden. Es wurde nichts "
                   "geändert.");
    }
  });
  EXPECT_TRUE(fs::exists(before));
  EXPECT_TRUE(fs::is_regular_file(fx.archive() / "wohnung/2024"));
  fx.db().run([&](db::Session& s) {
    auto doc = load_document(s, id);
    EXPECT_EQ(doc.file_path, before);
    EXPECT_FALSE(doc.filing_scope_id);
  });
}

TEST_F(RelocationTest, CopyFilesRemovesEarlierCopiesWhenALaterOneFails) {
  const fs::path root = resolve_path(fx.archive());
  auto a = fx.dir().write("data/archive/privat/2023/a.pdf", "a");
  auto b = fx.dir().write("data/archive/privat/2024/b.pdf", "b");
  fx.dir().write("data/archive/wohnung/2024", "kein Ordner");
  // The first move can succeed, while the second cannot create wohnung/2024 because a regular file
  // has that name. The call must then undo the first copy before it throws.
  std::vector<FileMove> moves{{"1", a, root / "wohnung/2023/a.pdf"}, {"2", b, root / "wohnung/2024/b.pdf"}};
  EXPECT_THROW(copy_files(moves), RelocationError);
  EXPECT_FALSE(fs::exists(root / "wohnung/2023/a.pdf"));
  EXPECT_TRUE(fs::exists(a));
  EXPECT_TRUE(fs::exists(b));

  // With the obstacle removed the same moves go through, and discarding them deletes the targets
  // and leaves the sources.
  fs::remove(root / "wohnung/2024");
  copy_files(moves);
  discard_copies(moves);
  EXPECT_FALSE(fs::exists(root / "wohnung/2023/a.pdf"));
  EXPECT_FALSE(fs::exists(root / "wohnung/2024/b.pdf"));
  EXPECT_TRUE(fs::exists(a));
}

}  // namespace
}  // namespace ordvena::archive::test
