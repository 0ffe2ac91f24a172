// The batch store: optimistic state changes, stored JSON, effective settings, texts and the batch of
// an incoming job.
#include <gtest/gtest.h>

#include <chrono>

#include "db/rows.hpp"
#include "db/settings_store.hpp"
#include "split/batches.hpp"
#include "split/split_fixture.hpp"

namespace ordvena::split {
namespace {

namespace fs = std::filesystem;
using db::SplitBatchStatus;
using test::scalar;
using test::SplitFixture;

// Checks the functions that store and change split batches, against a real database and real files
// supplied by the fixture. A test seeds a batch or an upload job, calls one function and reads the
// outcome back through require_batch, the load helpers or plain SQL. What a second session can see
// depends on a commit, so several tests use that to show who commits. The SplitTexts tests need
// neither database nor files. In the constant, pages 1 and 3 carry header lists and page 2 has no
// signature at all.
constexpr const char* kPagesWithHeaders =
    R"([{"n":1,"sig":{"header":["a1","b2"],"counter":null}},{"n":2,"sig":null},{"n":3,"sig":{"header":["c3"]}}])";

class BatchStore : public ::testing::Test, public SplitFixture {
 protected:
  // A committed upload job with its file, read back the way the worker reads it.
  db::ProcessingJob upload_job(db::Session& s, const std::string& content) {
    // The commit makes the row visible to other sessions and keeps it out of whatever transaction
    // the test opens next.
    const auto id = insert_upload_job(s, content);
    s.commit();
    return db::find_processing_job(s, id).value();
  }
};

// A transition succeeds only if the stored status is in the given list and the version, when one
// is passed, equals the stored one. Each success raises the version by one, which makes any older
// copy of the number stale.
TEST_F(BatchStore, TransitionChangesOnlyAMatchingBatchOnce) {
  auto s = db().open_session();
  // Starting at version 4 keeps the stale value 3 and the later value 5 distinct from a default of
  // 0.
  const auto id = insert_batch(s, "PROPOSED", 4);
  // Wrong version, wrong status: nothing changes.
  EXPECT_THROW(transition(s, id, {SplitBatchStatus::PROPOSED}, SplitBatchStatus::SPLITTING, 3), SplitConflictError);
  EXPECT_THROW(transition(s, id, {SplitBatchStatus::DETECTING}, SplitBatchStatus::SPLITTING, 4), SplitConflictError);
  // An unknown id raises the same error as a stale version, so callers handle a single conflict
  // type.
  EXPECT_THROW(transition(s, db::new_uuid(), {SplitBatchStatus::PROPOSED}, SplitBatchStatus::SPLITTING, 4),
               SplitConflictError);
  // Joining status and version in one string shows that none of the three refused calls touched
  // either column.
  EXPECT_EQ(scalar(s, "SELECT status || '/' || version FROM split_batches WHERE id = ?", id), "PROPOSED/4");

  // The allowed statuses form a list, of which one must match. The extra columns cover the value
  // kinds text, time, null and integer, and are written together with the new status.
  transition(s, id, {SplitBatchStatus::DETECTING, SplitBatchStatus::PROPOSED}, SplitBatchStatus::SPLITTING, 4,
             {{"final_parts", std::string(R"({"parts":[],"excluded":[],"parts_written":false})")},
              {"confirmed_at", UtcTime::from(std::chrono::sys_days{std::chrono::year{2026} / 3 / 1})},
              {"error_message", nullptr},
              {"llm_used", std::int64_t{1}}});
  const auto b = require_batch(s, id);
  EXPECT_EQ(b.status, SplitBatchStatus::SPLITTING);
  // 4 + 1: the call raised the version itself, the extra columns do not mention it.
  EXPECT_EQ(b.version, 5);
  EXPECT_TRUE(b.llm_used);
  ASSERT_TRUE(b.confirmed_at);
  EXPECT_EQ(b.confirmed_at->to_db(), "2026-03-01 00:00:00.000000");
  EXPECT_EQ(load_final_parts(b)["parts_written"], false);

  // The second request with the same version (a double click) is refused.
  EXPECT_THROW(transition(s, id, {SplitBatchStatus::PROPOSED}, SplitBatchStatus::SPLITTING, 4), SplitConflictError);
  // Without a version only the status counts.
  transition(s, id, {SplitBatchStatus::SPLITTING}, SplitBatchStatus::PROPOSED, std::nullopt);
  // Skipping the version check does not skip the increment: the row goes from 5 to 6.
  EXPECT_EQ(require_batch(s, id).version, 6);
}

TEST_F(BatchStore, TransitionRefusesColumnsOutsideTheBatchTable) {
  auto s = db().open_session();
  const auto id = insert_batch(s, "PROPOSED");
  // The column name holds a fragment of an UPDATE that would set the status a second time. A name
  // that is not a column of the table must be refused before the row changes.
  EXPECT_THROW(transition(s, id, {SplitBatchStatus::PROPOSED}, SplitBatchStatus::DONE, 0,
                          {{"status = 'DONE', version", std::int64_t{0}}}),
               std::invalid_argument);
  EXPECT_EQ(require_batch(s, id).status, SplitBatchStatus::PROPOSED);
}

// On reaching an end state the header lists are emptied inside the stored pages, while the page
// entries and their other fields stay. States from which work goes on keep the lists, because
// detection data is still needed there.
TEST_F(BatchStore, TerminalStatusesEmptyTheHeaderLists) {
  struct Case {
    SplitBatchStatus to;
    bool emptied;
  };
  for (const Case c : {Case{SplitBatchStatus::DONE, true}, Case{SplitBatchStatus::DISCARDED, true},
                       Case{SplitBatchStatus::FAILED, true}, Case{SplitBatchStatus::SPLITTING, false},
                       Case{SplitBatchStatus::PROPOSED, false}}) {
    auto s = db().open_session();
    // Every case gets its own batch at version 0, so the expected version passed below is always
    // right and only the target status differs.
    const auto id = insert_batch(s, "PROPOSED", 0, std::string(kPagesWithHeaders));
    transition(s, id, {SplitBatchStatus::PROPOSED}, c.to, 0);
    const Json pages = load_pages(require_batch(s, id));
    ASSERT_EQ(pages.size(), 3U);
    EXPECT_EQ(pages[0]["sig"]["header"].empty(), c.emptied) << db::to_db(c.to);
    EXPECT_EQ(pages[2]["sig"]["header"].empty(), c.emptied) << db::to_db(c.to);
    // Page 2 has a null signature. Emptying must step over it and not turn it into an object.
    EXPECT_TRUE(pages[1]["sig"].is_null());
    EXPECT_TRUE(pages[0]["sig"]["counter"].is_null());
    // Drops the batch of this case and ends the transaction before the next round opens its
    // session.
    s.rollback();
  }
  // Pages the caller sets itself, and unreadable JSON, are left as they are.
  auto s = db().open_session();
  const auto own = insert_batch(s, "PROPOSED", 0, std::string(kPagesWithHeaders));
  transition(s, own, {SplitBatchStatus::PROPOSED}, SplitBatchStatus::KEPT_WHOLE, 0,
             {{"pages", std::string(R"([{"n":1,"sig":{"header":["x"]}}])")}});
  // The header the caller wrote survives, so the pages passed in are not run through the emptying
  // step.
  EXPECT_EQ(load_pages(require_batch(s, own))[0]["sig"]["header"][0], "x");
  const auto broken = insert_batch(s, "PROPOSED", 0, std::string("[{\"n\":1,"));
  // DISCARDED would normally empty the lists. With JSON cut off in the middle the status change
  // still has to succeed, and the text stays as it was, character for character.
  transition(s, broken, {SplitBatchStatus::PROPOSED}, SplitBatchStatus::DISCARDED, 0);
  EXPECT_EQ(scalar(s, "SELECT pages FROM split_batches WHERE id = ?", broken), "[{\"n\":1,");
}

// The loaders never hand out a value of the wrong shape: pages are always an array, proposal and
// final parts always an object, so callers can index them without checking first.
TEST_F(BatchStore, StoredJsonFallsBackToEmptyValues) {
  SplitBatch b;
  EXPECT_EQ(load_pages(b), Json::array());
  EXPECT_EQ(load_proposal(b), Json::object());
  EXPECT_EQ(load_final_parts(b), Json::object());
  // Three ways to be unusable: valid JSON of the wrong type, a list that breaks off, and a list
  // where an object is expected.
  b.pages = "{\"not\":\"a list\"}";
  b.proposal = "[1,2";
  b.final_parts = "[]";
  EXPECT_EQ(load_pages(b), Json::array());
  EXPECT_EQ(load_proposal(b), Json::object());
  EXPECT_EQ(load_final_parts(b), Json::object());
  b.pages = "[{\"n\":1}]";
  b.proposal = R"({"boundaries":[],"duplex":true})";
  EXPECT_EQ(load_pages(b).size(), 1U);
  EXPECT_EQ(load_proposal(b)["duplex"], true);
}

TEST_F(BatchStore, EffectiveSplitSettings) {
  // These static values are chosen to be recognisable: a result of true, 4, false means that the
  // fallback was taken.
  settings().SPLIT_AUTO_ENABLED = true;
  settings().SPLIT_MIN_PAGES = 4;
  settings().SPLIT_USE_LLM = false;
  struct Case {
    const char* auto_enabled;
    const char* min_pages;
    const char* use_llm;
    SplitSettings expected;
  };
  // Each value falls back or is converted on its own. In the fourth row "True" and "yes" both
  // become false and "1" is raised to 2. In the fifth, "drei" gives the static 4 while the flags
  // beside it still count.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, {true, 4, false}},     // nothing stored: the static settings
      {"", "", "", {true, 4, false}},                    // empty values count as not stored
      {"false", "7", "true", {false, 7, true}},          // stored values win
      {"True", "1", "yes", {false, 2, false}},           // only "true" is true; at least 2 pages
      {"true", "drei", "false", {true, 4, false}},       // not an integer: the static minimum
      {"true", "-5", "true", {true, 2, true}},
  };
  for (const auto& c : cases) {
    auto s = db().open_session();
    // A null leaves the key out of the table altogether, unlike "", which stores an empty value.
    // Both must lead to the static setting.
    if (c.auto_enabled) db::set_db_setting(s, db::KEY_SPLIT_AUTO_ENABLED, c.auto_enabled);
    if (c.min_pages) db::set_db_setting(s, db::KEY_SPLIT_MIN_PAGES, c.min_pages);
    if (c.use_llm) db::set_db_setting(s, db::KEY_SPLIT_USE_LLM, c.use_llm);
    const auto got = load_split_settings(s, settings());
    EXPECT_EQ(got.auto_enabled, c.expected.auto_enabled) << c.min_pages;
    EXPECT_EQ(got.min_pages, c.expected.min_pages) << (c.min_pages ? c.min_pages : "(none)");
    EXPECT_EQ(got.use_llm, c.expected.use_llm);
    // Without the rollback a key stored here would still be there for the next case.
    s.rollback();
  }
}

TEST_F(BatchStore, SavedSplitSettingsAreReadBackAfterTheCallersCommit) {
  {
    auto s = db().open_session();
    // The session ends at the closing brace without a commit, which discards the three values.
    save_split_settings(s, {false, 12, true});
    // Not committed by the helper: a rollback keeps nothing.
  }
  {
    auto s = db().open_session();
    // Zero rows proves two things: the helper did not commit, and the next save starts from an
    // empty table.
    EXPECT_EQ(scalar(s, "SELECT COUNT(*) FROM system_settings"), "0");
    save_split_settings(s, {false, 12, true});
    s.commit();
  }
  auto s = db().open_session();
  // Flags are stored as the lower-case words, the spelling that the loader accepts as true.
  EXPECT_EQ(scalar(s, "SELECT value FROM system_settings WHERE key = 'split_auto_enabled'"), "false");
  EXPECT_EQ(scalar(s, "SELECT value FROM system_settings WHERE key = 'split_min_pages'"), "12");
  EXPECT_EQ(scalar(s, "SELECT value FROM system_settings WHERE key = 'split_use_llm'"), "true");
  const auto got = load_split_settings(s, settings());
  EXPECT_FALSE(got.auto_enabled);
  EXPECT_EQ(got.min_pages, 12);
  EXPECT_TRUE(got.use_llm);
}

TEST(SplitTexts, PageRanges) {
  std::vector<int> sixty;  // 1 to 60 without every third page
  // Leaves the pairs 1-2, 4-5 and so on up to 58-59, that is 40 pages in 20 separate runs.
  for (int p = 1; p <= 60; ++p)
    if (p % 3 != 0) sixty.push_back(p);
  // Input order does not matter, a run of two is already written as a range, and an empty list
  // gives an empty text. The 20 runs of the last case are too long to list, so only the first and
  // last page are expected: "1-59".
  const std::pair<std::vector<int>, std::string> cases[] = {
      {{3, 4, 5, 7}, "3-5,7"}, {{7, 5, 3, 4}, "3-5,7"}, {{1}, "1"},     {{1, 2}, "1-2"},
      {{2, 4, 6}, "2,4,6"},    {{}, ""},                {sixty, "1-59"},
  };
  for (const auto& [pages, expected] : cases) EXPECT_EQ(format_page_ranges(pages), expected);
}

TEST(SplitTexts, PartFileNames) {
  // Only the final extension is cut off, in either case, and replaced by a lower-case one:
  // "archiv.tar.pdf" keeps its ".tar". An empty name falls back to "Dokument".
  EXPECT_EQ(part_filename("Scan.pdf", 1, 2), "Scan (Teil 1 von 2).pdf");
  EXPECT_EQ(part_filename("Kontoauszüge 2024.PDF", 3, 12), "Kontoauszüge 2024 (Teil 3 von 12).pdf");
  EXPECT_EQ(part_filename("archiv.tar.pdf", 2, 2), "archiv.tar (Teil 2 von 2).pdf");
  EXPECT_EQ(part_filename("", 1, 3), "Dokument (Teil 1 von 3).pdf");
  // Part files have two or three digits and may still carry the ".tmp" ending. One or four digits,
  // letters, or anything before or after the pattern disqualify a name, which keeps source.pdf
  // out.
  for (const char* name : {"teil-01.pdf", "teil-123.pdf", "teil-07.pdf.tmp"}) EXPECT_TRUE(is_part_file_name(name));
  for (const char* name : {"teil-1.pdf", "teil-1234.pdf", "source.pdf", "teil-01.pdf.bak", "xteil-01.pdf", "teil-ab.pdf"})
    EXPECT_FALSE(is_part_file_name(name)) << name;
}

TEST_F(BatchStore, CreateBatchMovesTheJobFileIntoTheBatchFolder) {
  auto s = db().open_session();
  db::ProcessingJob job = upload_job(s, "%PDF-1.4 batch bytes");
  const std::string job_id = job.id;
  // The old path has to be copied now, because create_batch overwrites job.file_path.
  const fs::path upload = job.file_path;
  // Thirty hours back, so a time stamp newly set by copying could not be mistaken for the
  // preserved one.
  const auto mtime = fs::last_write_time(upload) - std::chrono::hours(30);
  fs::last_write_time(upload, mtime);

  const auto id = create_batch(s, job, 6, settings());

  const fs::path target = fs::path(settings().split_dir()) / id / "source.pdf";
  EXPECT_TRUE(db::is_lower_uuid(id));
  EXPECT_FALSE(fs::exists(upload));
  ASSERT_TRUE(fs::exists(target));
  EXPECT_EQ(ordvena::test::read_file(target), "%PDF-1.4 batch bytes");
  EXPECT_EQ(fs::last_write_time(target), mtime);
  // The caller's job object is updated along with the row, so it can be used on without reading it
  // again.
  EXPECT_EQ(job.file_path, target.string());
  EXPECT_EQ(job.split_batch_id, id);

  // The test never commits after create_batch. That a second session sees the rows shows that
  // create_batch commits them itself.
  auto r = db().open_session();
  const auto b = require_batch(r, id);
  EXPECT_EQ(b.origin, db::SplitOrigin::AUTO);
  EXPECT_EQ(b.status, SplitBatchStatus::DETECTING);
  EXPECT_EQ(b.source_job_id, job_id);
  EXPECT_EQ(b.page_count, 6);
  EXPECT_EQ(b.original_filename, "Scan.pdf");
  EXPECT_EQ(b.file_path, target.string());
  EXPECT_EQ(b.file_hash.size(), 64U);
  EXPECT_EQ(scalar(r, "SELECT split_batch_id || '/' || split_role || '/' || file_path FROM processing_jobs WHERE id = ?",
                   job_id),
            id + "/SOURCE/" + target.string());
}

TEST_F(BatchStore, CreateBatchLeavesNothingBehindWhenItFails) {
  auto s = db().open_session();
  db::ProcessingJob job = upload_job(s, "%PDF-1.4 x");
  // The job file vanished: nothing is created.
  fs::remove(job.file_path);
  EXPECT_ANY_THROW((void)create_batch(s, job, 3, settings()));
  auto r = db().open_session();
  EXPECT_EQ(scalar(r, "SELECT COUNT(*) FROM split_batches"), "0");
  // is_empty would throw if the split folder were missing, so the folder itself must exist with no
  // batch folder left in it.
  EXPECT_TRUE(fs::is_empty(settings().split_dir()));

  // A failing insert (the database is read-only for this session) removes the copied file again.
  db::ProcessingJob job2 = upload_job(r, "%PDF-1.4 y");
  r.commit();
  // query_only makes SQLite refuse writes on this connection while reads still work, so the
  // failure comes at the insert and not earlier.
  r.exec("PRAGMA query_only = ON");
  EXPECT_ANY_THROW((void)create_batch(r, job2, 3, settings()));
  r.exec("PRAGMA query_only = OFF");
  r.commit();
  // The upload must outlive the failure, since the job row still points to it.
  EXPECT_TRUE(fs::exists(job2.file_path));
  EXPECT_TRUE(fs::is_empty(settings().split_dir()));
}

TEST_F(BatchStore, BatchFoldersAreRemovedOnlyForRealBatchIds) {
  const std::string id = db::new_uuid();
  const fs::path dir = batch_dir(settings(), id);
  const fs::path thumbs = batch_thumbnail_dir(settings(), id);
  fs::create_directories(dir);
  fs::create_directories(thumbs);
  touch(dir / "source.pdf");
  // dir is split folder / id, so going up twice leads next to the split folder. There "../keep"
  // would resolve to this very directory.
  touch(thumbs / "p001.png");
  // Ids that are not lower-case UUIDs, or that leave the split folder, are never removed.
  const fs::path outside = dir.parent_path().parent_path() / "keep";
  fs::create_directories(outside);
  // Covers a parent reference, a path leading out, a value of the right length with a wrong last
  // character, and the real id in upper case.
  for (const std::string& bad : std::vector<std::string>{std::string(".."), std::string("../keep"), id.substr(0, 35) + "G",
                                [&] {
                                  std::string up = id;
                                  for (auto& c : up) c = static_cast<char>(std::toupper(c));
                                  return up;
                                }()}) {
    remove_batch_dirs(bad, settings());
  }
  // A symbolic link named like a batch is left alone (its target too).
  const std::string link_id = db::new_uuid();
  fs::create_directory_symlink(outside, batch_dir(settings(), link_id));
  remove_batch_dirs(link_id, settings());
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::is_symlink(batch_dir(settings(), link_id)));
  EXPECT_TRUE(fs::exists(dir / "source.pdf"));

  touch(dir / "teil-01.pdf");
  touch(dir / "teil-02.pdf.tmp");
  // Counts both the finished part and the temporary one. The source file is not a part and stays.
  EXPECT_EQ(remove_part_files(id, settings()), 2);
  EXPECT_TRUE(fs::exists(dir / "source.pdf"));

  remove_batch_dirs(id, settings());
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(fs::exists(thumbs));
}

TEST_F(BatchStore, PageImagePaths) {
  const std::string id = db::new_uuid();
  const fs::path thumbs = batch_thumbnail_dir(settings(), id);
  fs::create_directories(thumbs);
  touch(thumbs / "p001.png");
  touch(thumbs / "v012.jpg");
  // The expected path is canonical because the function returns the resolved path, which may
  // differ from the joined one if a parent folder is a link.
  EXPECT_EQ(page_image_path(settings(), id, 1, false), fs::canonical(thumbs / "p001.png"));
  EXPECT_EQ(page_image_path(settings(), id, 12, true), fs::canonical(thumbs / "v012.jpg"));
  EXPECT_FALSE(page_image_path(settings(), id, 2, false));  // no such file
  // Page numbers start at 1, so zero and negative numbers give no path.
  EXPECT_FALSE(page_image_path(settings(), id, 0, false));
  EXPECT_FALSE(page_image_path(settings(), id, -1, true));
  EXPECT_FALSE(page_image_path(settings(), "not-a-uuid", 1, false));
  // "../" plus the remaining 33 characters is again 36 long, so a check of the length alone would
  // let it through.
  EXPECT_FALSE(page_image_path(settings(), "../" + id.substr(3), 1, false));
}

}  // namespace
}  // namespace ordvena::split
