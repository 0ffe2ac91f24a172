// Batch bookkeeping without HTTP: the split checks, recovery after a restart and the clean-up.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "core/clock.hpp"
#include "support/manual_clock.hpp"
#include "split/lifecycle.hpp"
#include "split/split_fixture.hpp"

namespace ordvena::split {
namespace {

namespace fs = std::filesystem;
using db::SplitBatchStatus;
using test::scalar;
using test::seed_proposed_batch;
using test::SplitFixture;

// Joins the database and settings of the split fixture with a clock that stands still at 1 June
// 2026. Ages are computed from this clock, so the results do not depend on the day of the run. The
// query helper opens a session of its own, so a test has to commit its setup before it reads back
// through the helper.
class Lifecycle : public ::testing::Test, public SplitFixture {
 protected:
  ManualClock clock{std::chrono::sys_days{std::chrono::year{2026} / 6 / 1}};
  UtcTime now() const { return UtcTime::from(clock.now()); }
  std::string q(const std::string& sql, const std::string& param = {}) {
    auto s = db().open_session();
    return scalar(s, sql, param);
  }
  void exec(const std::string& sql) {
    auto s = db().open_session();
    s.exec(sql);
    s.commit();
  }
};

// Several rows break more than one rule, and the expected message shows which check comes first.
// The order matters because the user sees only the first message.
TEST(ValidateParts, ChecksInTheirOrder) {
  struct Case {
    std::vector<std::vector<int>> parts;
    std::vector<int> excluded;
    std::string message;  // empty: valid
  };
  // Each row is checked against a batch of 5 pages, at most 3 parts and page 5 as the only blank
  // page.
  const std::set<int> blank{5};
  // The first row has one part without pages and expects the general message, not the one about an
  // empty part. {1, 2}, {5} leaves out page 3 and also has a part that is only blank, and the
  // missing page is reported first. The gap in {1, 3} is allowed when page 2 is excluded, but not
  // when page 2 belongs to another part. Blank page 5 is accepted next to page 4, just not alone.
  const std::vector<Case> cases = {
      {{{}}, {}, "Mindestens eine Seite muss übernommen werden."},
      {{{1}, {2}, {3}, {4, 5}}, {}, "Höchstens 3 Teile pro Stapel."},
      {{{1, 2, 3, 4}}, {5, 5}, "Eine Seite ist mehrfach ausgeschlossen."},
      {{{1, 2}, {}, {3, 4, 5}}, {}, "Ein Teil enthält keine Seite."},
      {{{0, 1, 2, 3, 4, 5}}, {}, "Seite 0 gibt es in diesem Stapel nicht."},
      {{{1, 2, 3}, {3, 4, 5}}, {}, "Seite 3 ist mehreren Teilen zugeordnet."},
      {{{1, 2, 3, 4, 5}}, {9}, "Seite 9 gibt es in diesem Stapel nicht."},
      {{{1, 2}, {5}}, {}, "Seite 3 ist keinem Teil zugeordnet und nicht ausgeschlossen."},
      {{{1, 3, 2}, {4, 5}}, {}, "Die Seiten von Teil 1 sind nicht aufsteigend."},
      {{{3, 4}, {1, 2}}, {5}, "Die Teile müssen in Seitenreihenfolge angegeben werden."},
      {{{1, 3}, {2, 4}}, {5}, "Teil 1 ist nicht zusammenhängend."},
      {{{1, 2, 3, 4}, {5}}, {}, "Teil 2 besteht nur aus Leerseiten."},
      {{{1, 3}, {4, 5}}, {2}, ""},
      {{{1, 2, 3, 4}}, {5}, ""},
  };
  for (const auto& c : cases) {
    std::vector<PartSpec> parts;
    for (const auto& p : c.parts) parts.push_back(PartSpec{p});
    try {
      validate_parts(parts, c.excluded, 5, 3, blank);
      // Getting past this call means that the parts were accepted, which is right only for rows
      // with an empty message.
      EXPECT_EQ(c.message, "") << "accepted";
    } catch (const SplitValidationError& e) {
      EXPECT_EQ(e.what(), c.message);
      EXPECT_EQ(e.status(), 422);
    }
  }
}

TEST_F(Lifecycle, RestartCompletesOrRevertsInterruptedBatches) {
  auto s = db().open_session();
  // SPLITTING with the part jobs written, but one of them missing: it is created again.
  const auto written = seed_proposed_batch(s, settings(), 4, "Scan.pdf", {2});
  // The stored record is what recovery works from. With "parts_written" true the batch goes on and
  // missing jobs are built from the page lists. With false, as in the second batch, it goes back
  // to PROPOSED.
  const Json record{{"parts", Json::array({Json{{"index", 1}, {"pages", {1, 2}}}, Json{{"index", 2}, {"pages", {3, 4}}}})},
                    {"excluded", Json::array()},
                    {"parts_written", true}};
  s.exec("UPDATE split_batches SET status = 'SPLITTING', final_parts = '" + record.dump() + "' WHERE id = '" +
         written.batch_id + "'");
  s.commit();
  (void)create_part_jobs(s, written.batch_id, settings());
  // Imitates a stop halfway through creating the jobs, with part 1 present and part 2 missing.
  s.exec("DELETE FROM processing_jobs WHERE split_batch_id = '" + written.batch_id + "' AND split_part_index = 2");
  // The jobs still there are marked COMPLETED, so a PENDING job for part 2 can only be one that
  // recovery created.
  s.exec("UPDATE processing_jobs SET status = 'COMPLETED' WHERE split_batch_id = '" + written.batch_id + "'");
  // SPLITTING before any part job existed, with a part file left over: back to PROPOSED.
  const auto unwritten = seed_proposed_batch(s, settings(), 3);
  s.exec("UPDATE split_batches SET status = 'SPLITTING', final_parts = '{\"parts\":[{\"index\":1,\"pages\":[1,2,3]}],"
         "\"excluded\":[],\"parts_written\":false}' WHERE id = '" +
         unwritten.batch_id + "'");
  // One leftover has its final name and one is still temporary. Both must go, or a later split
  // would meet files from the interrupted run, while the source next to them has to stay.
  touch(unwritten.source.parent_path() / "teil-01.pdf");
  touch(unwritten.source.parent_path() / "teil-02.pdf.tmp");
  // DETECTING whose job is still waiting is left to the worker; one whose job failed is FAILED.
  const auto waiting = seed_proposed_batch(s, settings(), 3);
  // Both DETECTING batches look the same in their own table. Only the status of the job tells them
  // apart: a PENDING one will still be picked up, a FAILED one will not.
  s.exec("UPDATE split_batches SET status = 'DETECTING' WHERE id = '" + waiting.batch_id + "'");
  s.exec("UPDATE processing_jobs SET status = 'PENDING' WHERE id = '" + waiting.job_id + "'");
  const auto lost = seed_proposed_batch(s, settings(), 3);
  s.exec("UPDATE split_batches SET status = 'DETECTING' WHERE id = '" + lost.batch_id + "'");
  s.exec("UPDATE processing_jobs SET status = 'FAILED' WHERE id = '" + lost.job_id + "'");
  s.commit();

  const auto result = recover_interrupted_batches(s, settings(), now());
  // The three are the batch with the missing job, the reverted one and the one with the failed
  // job. The waiting batch is left alone and not counted.
  EXPECT_EQ(result.handled, 3);
  EXPECT_TRUE(result.retired_originals.empty());

  EXPECT_EQ(q("SELECT COUNT(*) FROM processing_jobs WHERE split_batch_id = ? AND split_role = 'PART'", written.batch_id),
            "2");
  // Pages 3 to 4 come from the second entry of the stored record, so the job is rebuilt from the
  // user's choice and not from a new proposal.
  EXPECT_EQ(q("SELECT status || '/' || page_from || '-' || page_to FROM processing_jobs WHERE split_batch_id = ? AND "
              "split_part_index = 2",
              written.batch_id),
            "PENDING/3-4");
  EXPECT_EQ(q("SELECT status FROM split_batches WHERE id = ?", written.batch_id), "SPLITTING");

  EXPECT_EQ(q("SELECT status || '/' || error_message FROM split_batches WHERE id = ?", unwritten.batch_id),
            "PROPOSED/Die Aufteilung wurde durch einen Neustart unterbrochen.");
  EXPECT_FALSE(fs::exists(unwritten.source.parent_path() / "teil-01.pdf"));
  EXPECT_FALSE(fs::exists(unwritten.source.parent_path() / "teil-02.pdf.tmp"));
  EXPECT_TRUE(fs::exists(unwritten.source));

  EXPECT_EQ(q("SELECT status FROM split_batches WHERE id = ?", waiting.batch_id), "DETECTING");
  // In SQL, joining text with NULL gives NULL, so this comparison also fails if the error message
  // was never set. The final 1 stands for a filled finish time.
  EXPECT_EQ(q("SELECT status || '/' || error_message || '/' || (finished_at IS NOT NULL) FROM split_batches WHERE id = ?",
              lost.batch_id),
            "FAILED/Die Erkennung wurde abgebrochen./1");
}

TEST_F(Lifecycle, CleanupRemovesExpiredFilesButNeverAFolderStillNeeded) {
  // The two times below lie one day on either side of this limit, at 31 and 29 days.
  settings().SPLIT_KEEP_SOURCE_DAYS = 30;
  auto s = db().open_session();
  const auto old_at = UtcTime::from(clock.now() - std::chrono::hours(24 * 31)).to_db();
  const auto recent_at = UtcTime::from(clock.now() - std::chrono::hours(24 * 29)).to_db();
  struct Batch {
    std::string status;
    std::string finished_at;
    std::string job_status;
    bool cleaned;
  };
  // Status, finish time and job status all have a say. Rows that must survive mostly carry the old
  // time as well, which shows that age alone never removes anything.
  const std::vector<Batch> table = {
      {"DONE", old_at, "SPLIT", true},
      {"DISCARDED", old_at, "SPLIT", true},
      {"DONE", recent_at, "SPLIT", false},          // still within the keeping period
      {"DONE_WITH_ERRORS", old_at, "SPLIT", false},  // never expires
      {"PROPOSED", old_at, "AWAITING_SPLIT", false},
      {"KEPT_WHOLE", old_at, "PENDING", false},  // the job still needs its file
      {"FAILED", old_at, "FAILED", false},       // an upload job that failed can be retried
  };
  std::vector<test::SeededBatch> seeded;
  for (const auto& b : table) {
    auto sb = seed_proposed_batch(s, settings(), 2);
    s.exec("UPDATE split_batches SET status = '" + b.status + "', finished_at = '" + b.finished_at + "' WHERE id = '" +
           sb.batch_id + "'");
    s.exec("UPDATE processing_jobs SET status = '" + b.job_status + "' WHERE id = '" + sb.job_id + "'");
    // The thumbnail folder is created here so that the check below can tell a removed folder from
    // one that never existed.
    fs::create_directories(batch_thumbnail_dir(settings(), sb.batch_id));
    seeded.push_back(sb);
  }
  s.commit();

  // The result counts batches, not folders: the old DONE and the old DISCARDED one, each losing
  // both its source folder and its thumbnails.
  EXPECT_EQ(cleanup_expired(s, settings(), now()), 2);
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(fs::exists(seeded[i].source.parent_path()), !table[i].cleaned) << table[i].status;
    EXPECT_EQ(fs::exists(batch_thumbnail_dir(settings(), seeded[i].batch_id)), !table[i].cleaned) << table[i].status;
    // The recognised page text goes together with the files, while the job row itself stays and
    // can still be queried.
    EXPECT_EQ(q("SELECT page_ocr IS NULL FROM processing_jobs WHERE id = ?", seeded[i].job_id),
              table[i].cleaned ? "1" : "0");
  }
  // A second round finds nothing left to do.
  EXPECT_EQ(cleanup_expired(s, settings(), now()), 0);
}

TEST_F(Lifecycle, OrphanFoldersGoOnlyWhenNothingNeedsThem) {
  auto s = db().open_session();
  const auto batch = seed_proposed_batch(s, settings(), 2);
  // A single document detached from its batch still waits to be archived from the batch folder.
  const std::string waiting_dir = db::new_uuid();
  // No batch row exists for this folder. Only the file path of the job below points into it, so
  // looking up batch ids alone would not be enough to keep it.
  const fs::path waiting_file = fs::path(settings().split_dir()) / waiting_dir / "source.pdf";
  touch(waiting_file);
  s.exec("INSERT INTO processing_jobs (id, original_filename, stored_filename, file_path, file_type, file_size_bytes, "
         "source, status) VALUES ('" + db::new_uuid() + "', 'a.pdf', 'a.pdf', '" + waiting_file.string() +
         "', 'pdf', 1, 'UPLOAD', 'PENDING')");
  s.commit();
  const std::string orphan = db::new_uuid();
  const std::string young = db::new_uuid();
  const std::string thumbs_orphan = db::new_uuid();
  touch(fs::path(settings().split_dir()) / orphan / "source.pdf");
  touch(fs::path(settings().split_dir()) / young / "source.pdf");
  touch(fs::path(settings().split_thumbnail_dir()) / thumbs_orphan / "p001.png");
  // A folder whose name is not a UUID is not taken for a batch folder and stays, even though it is
  // made old enough below.
  fs::create_directories(fs::path(settings().split_dir()) / "keine-uuid");
  const fs::path outside = dir() / "outside";
  fs::create_directories(outside);
  const std::string link = db::new_uuid();
  // The link has a valid batch name but leads out of the split folder. Neither the link nor its
  // target may be removed.
  fs::create_directory_symlink(outside, fs::path(settings().split_dir()) / link);

  // The two ages lie on either side of one day, so a folder that has just been created for a
  // running upload is not removed before its database row exists.
  const auto old = std::chrono::file_clock::from_sys(clock.now() - std::chrono::hours(25));
  const auto fresh = std::chrono::file_clock::from_sys(clock.now() - std::chrono::hours(23));
  // The times are set only after all files are in place, because creating an entry in a folder
  // renews the folder's own time.
  for (const fs::path& p : std::vector<fs::path>{fs::path(settings().split_dir()) / batch.batch_id,
                           fs::path(settings().split_dir()) / waiting_dir, fs::path(settings().split_dir()) / orphan,
                           fs::path(settings().split_thumbnail_dir()) / thumbs_orphan,
                           fs::path(settings().split_dir()) / "keine-uuid"})
    fs::last_write_time(p, old);
  fs::last_write_time(fs::path(settings().split_dir()) / young, fresh);

  // One folder is removed below the source root and one below the thumbnail root, and both count
  // towards the same total.
  EXPECT_EQ(remove_orphan_batch_dirs(s, settings(), now()), 2);
  EXPECT_FALSE(fs::exists(fs::path(settings().split_dir()) / orphan));
  EXPECT_FALSE(fs::exists(fs::path(settings().split_thumbnail_dir()) / thumbs_orphan));
  EXPECT_TRUE(fs::exists(batch.source));
  EXPECT_TRUE(fs::exists(waiting_file));
  EXPECT_TRUE(fs::exists(fs::path(settings().split_dir()) / young));
  EXPECT_TRUE(fs::exists(fs::path(settings().split_dir()) / "keine-uuid"));
  EXPECT_TRUE(fs::is_symlink(fs::path(settings().split_dir()) / link));
  EXPECT_TRUE(fs::exists(outside));
}

TEST_F(Lifecycle, ProtectedSourcesAreThoseOfActiveBatches) {
  auto s = db().open_session();
  const auto active = seed_proposed_batch(s, settings(), 2);
  const auto done = seed_proposed_batch(s, settings(), 2);
  s.exec("UPDATE split_batches SET status = 'DONE' WHERE id = '" + done.batch_id + "'");
  s.commit();
  // The list depends on the batch status, so setting a batch to DONE is enough to drop its source.
  // Paths are compared by the file they lead to and not as plain text, since a detour through ".."
  // must still match.
  const auto paths = protected_source_paths(s);
  EXPECT_TRUE(is_protected(active.source, paths));
  // The same file named another way.
  EXPECT_TRUE(is_protected(active.source.parent_path() / ".." / active.batch_id / "source.pdf", paths));
  EXPECT_FALSE(is_protected(done.source, paths));
}

}  // namespace
}  // namespace ordvena::split
