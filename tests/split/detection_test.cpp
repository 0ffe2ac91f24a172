// The detection stage on generated batch scans in a real database: eligibility and giving up, the
// page-by-page run with checkpoints, pause and resume, the time budget, the single-document path and
// the parked batch.
#include "split/detection.hpp"

#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>

#include "db/rows.hpp"
#include "db/settings_store.hpp"
#include "model_loop.hpp"
#include "processing/test_docs.hpp"
#include "split/batches.hpp"
#include "split_fixture.hpp"
#include "support/log_capture.hpp"

namespace ordvena::split {
namespace {

namespace fs = std::filesystem;
namespace docs = ordvena::test;
using test::scalar;

// A letter page with a digital text layer.
docs::PdfPage letter_page(const std::string& text) {
  docs::PdfPage p;
  p.text = text;
  return p;
}

// Puts the signs of a first page together: a sender, an address block, a salutation and a page
// counter at the bottom. The scan test looks for the last three again in the stored signature of
// page 3.
std::string letter_start(const std::string& sender, const std::string& town, const std::string& counter) {
  return sender + "\nFrau Erika Muster\nHauptstraße 5\n" + town +
         "\n\nSehr geehrte Frau Muster,\nanbei erhalten Sie die Unterlagen zu Ihrem Vorgang.\n"
         "Bitte prüfen Sie die Angaben sorgfältig.\nMit freundlichen Grüßen\n\n" + counter;
}

// A following page of a letter: a list of items, enough lines to carry ink like a printed page (three
// short lines stay below the blank threshold at 50 dpi and would count as an empty page).
std::string continuation(const std::string& counter, int n) {
  std::string out = "Fortsetzung der Aufstellung, Blatt " + std::to_string(n) + "\n\n";
  // The page number goes into both values, so no two pages share a line. For n = 2 the first line
  // reads position 21 and amount 14,50, from 2 * 10 + 1 and 12 * 1 + 2.
  for (int i = 1; i <= 10; ++i) {
    out += "Position " + std::to_string(n * 10 + i) + ": Leistung laut Vereinbarung, Betrag " +
           std::to_string(12 * i + n) + ",50 EUR\n";
  }
  return out + "Zwischensumme wird übertragen.\n\n" + counter;
}

// A scanned page: the text as pixels only, no text layer.
docs::PdfPage scanned_page(const std::string& text) {
  docs::PdfPage p;
  p.scan = docs::render_text(text, 1240, 1754, 30, 120);
  return p;
}

class Detection : public ::testing::Test, public test::SplitFixture {
 protected:
  // Without the model the result depends on the page signs alone. The model test switches it on
  // again for itself.
  Detection() { settings().SPLIT_USE_LLM = false; }

  // Passes the fixture's manual clock, so the time budget runs only when a test advances it.
  DetectionContext ctx(ModelCall model = {}) { return DetectionContext{settings(), clock, std::move(model)}; }

  // A PENDING upload job with the generated PDF as its working file.
  std::string add_job(const std::vector<docs::PdfPage>& pages, const std::string& mode = "AUTO",
                      const std::string& source = "UPLOAD", const std::string& type = "pdf") {
    // The id also names the file. The content is a PDF even when type says "png", so the case
    // without a PDF is decided by the stored type alone.
    const std::string id = db::new_uuid();
    const fs::path file = fs::path(settings().UPLOAD_DIR) / (id + "." + type);
    docs::write_pdf(file, pages);
    return add_job_row(id, file, mode, source, type);
  }
  std::string add_job_row(const std::string& id, const fs::path& file, const std::string& mode,
                          const std::string& source, const std::string& type = "pdf") {
    // The row starts as PROCESSING and without a batch. A later PENDING or AWAITING_SPLIT can
    // therefore only have been written by the stage itself.
    auto s = db().open_session();
    SQLite::Statement q(s.db(),
                        "INSERT INTO processing_jobs (id, original_filename, stored_filename, file_path, file_type, "
                        "file_size_bytes, source, status, split_mode) VALUES (?, 'stapel.pdf', ?, ?, ?, 1, ?, "
                        "'PROCESSING', ?)");
    q.bind(1, id);
    q.bind(2, file.filename().string());
    q.bind(3, file.string());
    q.bind(4, type);
    q.bind(5, source);
    q.bind(6, mode);
    q.exec();
    s.commit();
    return id;
  }

  // Opens a new session for every call, so the tests see what the stage has committed and not what
  // it holds in memory.
  db::ProcessingJob job(const std::string& id) {
    auto s = db().open_session();
    return db::find_processing_job(s, id).value();
  }

  // Each call loads the job again and uses a session of its own, like a new run of the worker.
  // Whatever a resumed run knows must come from the database and the files. An empty pause
  // function means that nobody asks for a pause.
  SplitDecision detect(const std::string& job_id, const std::function<bool()>& pause = {}, ModelCall model = {}) {
    auto j = job(job_id);
    auto s = db().open_session();
    return maybe_detect(j, s, ctx(std::move(model)), pause);
  }

  // Returns one value as text, hence the comparisons with "10" or "1" below. A null comes back as
  // "<null>".
  std::string q(const std::string& sql, const std::string& param = {}) {
    auto s = db().open_session();
    return scalar(s, sql, param);
  }
  int batches() { return std::stoi(q("SELECT COUNT(*) FROM split_batches")); }
  std::vector<std::pair<std::string, std::string>> notifications() {
    auto s = db().open_session();
    // The rowid settles the order of notes created at the same moment.
    SQLite::Statement n(s.db(), "SELECT title, message FROM notifications ORDER BY created_at, rowid");
    std::vector<std::pair<std::string, std::string>> out;
    while (n.executeStep()) out.emplace_back(n.getColumn(0).getString(), n.getColumn(1).getString());
    return out;
  }

  ManualClock clock;
};

// Default pages have neither text nor scan, which is enough where only the page count matters.
std::vector<docs::PdfPage> blank_pages(int n) {
  std::vector<docs::PdfPage> pages(static_cast<std::size_t>(n));
  return pages;
}

// Walks through the reasons not to examine a file. A skip either leaves split_mode as it was or
// sets it to OFF, and only a file with too many pages also tells the user.
TEST_F(Detection, EligibilityAndGivingUp) {
  struct Case {
    const char* name;
    int pages;
    std::string mode;
    std::string type = "pdf";
    // Expected afterwards.
    std::string split_mode;
    // An empty list means that no notification may appear.
    std::vector<std::pair<std::string, std::string>> notes;
  };
  const std::string too_many_auto =
      "„stapel.pdf“ hat 150 Seiten – zu viele für die automatische Aufteilung (höchstens 100). Die Datei wird "
      "als ein Dokument verarbeitet.";
  const std::string too_many_forced =
      "„stapel.pdf“ hat 150 Seiten – zu viele für die Aufteilung (höchstens 100). Die Datei wird als ein Dokument "
      "verarbeitet.";
  // Two pages are below the minimum of 3, so an AUTO job stays AUTO. A forced single page has
  // nothing to cut and ends as OFF without a note. 150 pages exceed the limit of 100 either way,
  // but the wording differs between an automatic and a forced run.
  const std::vector<Case> cases = {
      {"2 Seiten, Mindestzahl 3", 2, "AUTO", "pdf", "AUTO", {}},
      {"1 Seite erzwungen", 1, "FORCE", "pdf", "OFF", {}},
      {"150 Seiten automatisch", 150, "AUTO", "pdf", "OFF",
       {{"Zu viele Seiten für die automatische Aufteilung", too_many_auto}}},
      {"150 Seiten erzwungen", 150, "FORCE", "pdf", "OFF", {{"Aufteilung nicht möglich", too_many_forced}}},
      {"abgeschaltet", 4, "OFF", "pdf", "OFF", {}},
      {"kein PDF", 4, "AUTO", "png", "AUTO", {}},
  };
  for (const auto& c : cases) {
    auto db_clean = db().open_session();
    // The helper reads the whole table, so notes of an earlier case would be counted here as well.
    db_clean.exec("DELETE FROM notifications");
    db_clean.commit();
    const std::string id = add_job(blank_pages(c.pages), c.mode, "UPLOAD", c.type);
    const auto before = job(id).file_path;
    const auto d = detect(id);
    EXPECT_EQ(d.kind, StageDecision::SKIP) << c.name;
    // No page texts are handed over, since nothing was read.
    EXPECT_FALSE(d.pages) << c.name;
    EXPECT_EQ(batches(), 0) << c.name;
    const auto after = job(id);
    EXPECT_EQ(db::to_db(after.split_mode), c.split_mode) << c.name;
    // The working file was not moved, so no batch folder was set up for it.
    EXPECT_EQ(after.file_path, before) << c.name;
    EXPECT_FALSE(after.split_batch_id) << c.name;
    EXPECT_EQ(notifications(), c.notes) << c.name;
  }

  // Text of its own (an e-mail body) or a switched-off automatic check: nothing happens.
  const std::string mail = add_job(blank_pages(4));
  {
    auto s = db().open_session();
    // The stored text alone causes the skip: with four pages in AUTO mode the job would otherwise
    // qualify.
    s.exec("UPDATE processing_jobs SET ocr_text = 'Text aus der Mail' WHERE id = '" + mail + "'");
    s.commit();
  }
  EXPECT_EQ(detect(mail).kind, StageDecision::SKIP);
  const std::string quiet = add_job(blank_pages(4));
  {
    auto s = db().open_session();
    // The stored value overrides the static setting for the jobs that follow, which is why this
    // case comes last.
    db::set_db_setting(s, "split_auto_enabled", "false");
    s.commit();
  }
  EXPECT_EQ(detect(quiet).kind, StageDecision::SKIP);
  EXPECT_EQ(batches(), 0);
  // The job keeps AUTO, because being switched off is a matter of the settings and not a finding
  // about this file.
  EXPECT_EQ(db::to_db(job(quiet).split_mode), "AUTO");
}

TEST_F(Detection, UnreadableFilesAndAbortedRequests) {
  const fs::path garbage = fs::path(settings().UPLOAD_DIR) / "kaputt.pdf";
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // stage opens the file.
  std::ofstream(garbage) << "kein PDF";
  // An automatic check that cannot open the file steps aside silently and leaves the job to the
  // rest of the pipeline. The forced job below was asked for by someone, so it gets a note and is
  // set to OFF.
  const std::string automatic = add_job_row(db::new_uuid(), garbage, "AUTO", "UPLOAD");
  EXPECT_EQ(detect(automatic).kind, StageDecision::SKIP);
  EXPECT_EQ(db::to_db(job(automatic).split_mode), "AUTO");
  EXPECT_TRUE(notifications().empty());

  const std::string forced = add_job_row(db::new_uuid(), garbage, "FORCE", "UPLOAD");
  EXPECT_EQ(detect(forced).kind, StageDecision::SKIP);
  EXPECT_EQ(db::to_db(job(forced).split_mode), "OFF");
  EXPECT_EQ(notifications(), (std::vector<std::pair<std::string, std::string>>{
                                 {"Aufteilung nicht möglich", "„stapel.pdf“: Datei kann nicht aufgeteilt werden."}}));

  // A split request whose batch is gone or no longer being examined cannot go on.
  const std::string request = add_job(blank_pages(3), "FORCE", "SPLIT_REQUEST");
  // A try block in place of EXPECT_THROW, because the message has to be compared too.
  try {
    (void)detect(request);
    ADD_FAILURE() << "keine Ausnahme";
  } catch (const SplitNotPossibleError& e) {
    EXPECT_STREQ(e.what(), SPLIT_ABORTED_MESSAGE);
  }
  // A batch that already waits in the editor is left alone.
  auto s = db().open_session();
  const std::string proposed = insert_batch(s, "PROPOSED");
  // The source becomes UPLOAD as well. As a split request the job would end in the exception
  // checked above, while an upload is simply skipped.
  s.exec("UPDATE processing_jobs SET split_batch_id = '" + proposed + "', split_role = 'SOURCE', source = 'UPLOAD' "
         "WHERE id = '" + request + "'");
  s.commit();
  EXPECT_EQ(detect(request).kind, StageDecision::SKIP);
  EXPECT_EQ(q("SELECT status FROM split_batches WHERE id = ?", proposed), "PROPOSED");
}

// Two scanned letters of two pages each: the text comes from OCR only.
TEST_F(Detection, TwoLetterScanIsCutAfterPageTwo) {
  // The counters run 1, 2, 1, 2 of 2, so the restart on the third page marks the second letter.
  const std::string id = add_job({
      scanned_page(letter_start("Stadtwerke Musterstadt", "12345 Musterstadt", "Seite 1 von 2")),
      scanned_page(continuation("Seite 2 von 2", 2)),
      scanned_page(letter_start("Versicherung Beispiel AG", "54321 Beispielort", "Seite 1 von 2")),
      scanned_page(continuation("Seite 2 von 2", 4)),
  });
  const auto d = detect(id);
  ASSERT_EQ(d.kind, StageDecision::AWAITING);
  ASSERT_TRUE(d.batch_id);
  auto session = db().open_session();
  // Copies the batch out, so it can still be used after the commit below has ended the read.
  const SplitBatch batch = *get_batch(session, *d.batch_id);
  session.commit();
  EXPECT_EQ(batch.status, db::SplitBatchStatus::PROPOSED);
  EXPECT_EQ(batch.pages_done, 4);
  // The plain version name stands for a run without the model. With the model's answer it becomes
  // "h1+llm1", as a later test shows.
  EXPECT_EQ(batch.detector_version, "h1");
  EXPECT_FALSE(batch.llm_used);
  EXPECT_TRUE(batch.detection_ms);
  const Proposal proposal = load_proposal(batch).get<Proposal>();
  // Four pages have three transitions. Index i lies after page i + 1, so index 1 is the one
  // between pages 2 and 3.
  ASSERT_EQ(proposal.boundaries.size(), 3u);
  EXPECT_EQ(proposal.boundaries[0].decision, DECISION_NONE);
  EXPECT_EQ(proposal.boundaries[1].decision, DECISION_CUT);
  EXPECT_EQ(proposal.boundaries[2].decision, DECISION_NONE);
  EXPECT_EQ(proposal.boundaries[1].reasons.front(), "Seitenzähler beginnt neu: Seite 1");

  const auto pages = load_pages(batch);
  ASSERT_EQ(pages.size(), 4u);
  for (const auto& p : pages) {
    // The pages have no text layer, so each entry must name OCR as its origin.
    EXPECT_EQ(p["source"], "ocr");
    EXPECT_FALSE(p["blank"].get<bool>());
  }
  // "Seite 1 von 2" on page 3 is stored as the pair of page and total.
  EXPECT_EQ(pages[2]["sig"]["counter"], Json::parse("[1, 2]"));
  EXPECT_TRUE(pages[2]["sig"]["addr"].get<bool>());
  EXPECT_TRUE(pages[2]["sig"]["salut"].get<bool>());

  const auto j = job(id);
  // The job leaves the running state and loses its start time, as it now waits for a person.
  EXPECT_EQ(j.status, db::JobStatus::AWAITING_SPLIT);
  EXPECT_FALSE(j.processing_started_at);
  const auto texts = parse_page_ocr(*j.page_ocr);
  ASSERT_EQ(texts->size(), 4u);
  // The texts are in page order, so index 2 is page 3, the first page of the second letter.
  EXPECT_NE((*texts)[2].text.find("Versicherung Beispiel AG"), std::string::npos);
  // One cut makes two documents, the number named in the message.
  EXPECT_EQ(notifications(), (std::vector<std::pair<std::string, std::string>>{
                                 {"Stapel aufteilen", "„stapel.pdf“ enthält vermutlich 2 Dokumente – bitte prüfen."}}));
  const fs::path images = batch_thumbnail_dir(settings(), batch.id);
  for (int n = 1; n <= 4; ++n) {
    EXPECT_TRUE(fs::is_regular_file(images / thumbnail_name(n))) << n;
    EXPECT_TRUE(fs::is_regular_file(images / preview_name(n))) << n;
  }
  // The thumbnail fits 200 pixels wide, the preview 1000.
  intake::init_image_library();
  EXPECT_EQ(intake::open_image(images / "p001.png").width(), 200);
  EXPECT_EQ(intake::open_image(images / "v001.jpg").width(), 1000);
}

// Twenty digital pages, two letters of ten: paused after page 10, resumed without reading pages 1-10
// again.
TEST_F(Detection, PauseStopsAtACheckpointAndResumes) {
  std::vector<docs::PdfPage> pages;
  for (int letter = 0; letter < 2; ++letter) {
    const std::string total = " von 10";
    // Both letters count from 1 to 10, so the only restart falls on page 11.
    pages.push_back(letter_page(letter_start(letter == 0 ? "Stadtwerke Musterstadt" : "Versicherung Beispiel AG",
                                             letter == 0 ? "12345 Musterstadt" : "54321 Beispielort",
                                             "Seite 1" + total)));
    for (int n = 2; n <= 10; ++n) pages.push_back(letter_page(continuation("Seite " + std::to_string(n) + total, n)));
  }
  const std::string id = add_job(pages);
  int asked = 0;
  // The function is asked at checkpoints, here after pages 5 and 10. Saying yes the second time
  // stops the run at page 10.
  const auto paused = detect(id, [&] { return ++asked == 2; });
  ASSERT_EQ(paused.kind, StageDecision::PAUSED);
  EXPECT_EQ(asked, 2);
  const std::string batch_id = *paused.batch_id;
  // The count of finished pages is committed with the pause. It tells the next run where to begin.
  EXPECT_EQ(q("SELECT pages_done FROM split_batches WHERE id = ?", batch_id), "10");
  EXPECT_EQ(q("SELECT status FROM split_batches WHERE id = ?", batch_id), "DETECTING");
  auto j = job(id);
  // Back to PENDING without a start time, so the worker can pick the job up again.
  EXPECT_EQ(j.status, db::JobStatus::PENDING);
  EXPECT_FALSE(j.processing_started_at);
  EXPECT_EQ(parse_page_ocr(*j.page_ocr)->size(), 10u);
  // Kept for comparison: the resumed run must add to these entries and not write them anew.
  const Json first_ten = Json::parse(q("SELECT pages FROM split_batches WHERE id = ?", batch_id));
  ASSERT_EQ(first_ten.size(), 10u);

  // Pages already read leave their images behind; remove them to see that nothing reads them again.
  const fs::path images = batch_thumbnail_dir(settings(), batch_id);
  for (int n = 1; n <= 10; ++n) {
    ASSERT_TRUE(fs::remove(images / thumbnail_name(n)));
    ASSERT_TRUE(fs::remove(images / preview_name(n)));
  }
  // This time the pause is declined at each checkpoint, so the run goes through to the last page.
  const auto resumed = detect(id, [] { return false; });
  EXPECT_EQ(resumed.kind, StageDecision::AWAITING);
  // Images exist only for pages 11 to 20. A missing image for 1 to 10 proves that those pages were
  // not rendered a second time.
  for (int n = 1; n <= 20; ++n) EXPECT_EQ(fs::exists(images / thumbnail_name(n)), n > 10) << n;
  const Json all = Json::parse(q("SELECT pages FROM split_batches WHERE id = ?", batch_id));
  ASSERT_EQ(all.size(), 20u);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(all[i], first_ten[i]) << i;
  const Proposal proposal = Json::parse(q("SELECT proposal FROM split_batches WHERE id = ?", batch_id)).get<Proposal>();
  for (const auto& b : proposal.boundaries) {
    // The decision looks at both halves together: the cut after page 10 needs page 10 from the
    // first run and page 11 from the second.
    EXPECT_EQ(b.decision, b.after_page == 10 ? DECISION_CUT : DECISION_NONE) << b.after_page;
  }
  EXPECT_EQ(parse_page_ocr(*job(id).page_ocr)->size(), 20u);
}

// One letter of five digital pages, then three scanned pages: the budget runs out after page 5.
TEST_F(Detection, TimeBudgetLeavesSkippedPagesAndAnIncompleteSingleDocument) {
  // The budget is 10 seconds and the function below adds 11, so the first checkpoint already uses
  // it up.
  settings().SPLIT_TIME_BUDGET_S = 10;
  std::vector<docs::PdfPage> pages;
  pages.push_back(letter_page(letter_start("Stadtwerke Musterstadt", "12345 Musterstadt", "Seite 1 von 5")));
  for (int n = 2; n <= 5; ++n) pages.push_back(letter_page(continuation("Seite " + std::to_string(n) + " von 5", n)));
  // Scanned pages need OCR, which is the step left out once the time is gone.
  for (int n = 6; n <= 8; ++n) pages.push_back(scanned_page(continuation("Eingescannte Seite " + std::to_string(n), n)));
  const std::string id = add_job(pages);
  // Remembered because the stage moves the file into the batch folder.
  const std::string original_path = job(id).file_path;
  ordvena::test::LogCapture log;
  // The probe after page 5 lets eleven seconds pass.
  const auto d = detect(id, [&] {
    clock.advance(std::chrono::seconds(11));
    return false;
  });
  // The five pages that were read form one letter, so there is nothing to cut and the job goes on
  // without a batch.
  EXPECT_EQ(d.kind, StageDecision::SKIP);
  // Pages were left unread: the analysis reads the whole document itself.
  EXPECT_FALSE(d.pages);
  EXPECT_TRUE(log.contains("Zeitbudget erschoepft, ab Seite 6 ohne Texterkennung"));
  EXPECT_EQ(batches(), 0);
  const auto j = job(id);
  // The batch row is gone, so its id and role must be cleared from the job too.
  EXPECT_FALSE(j.split_batch_id);
  EXPECT_FALSE(j.split_role);
  EXPECT_EQ(db::to_db(j.split_mode), "OFF");
  // The stored texts cover only part of the pages and are removed, so that no later step takes
  // them for the whole document.
  EXPECT_FALSE(j.page_ocr);
  // The file stays in the batch folder for the rest of the pipeline.
  EXPECT_NE(j.file_path, original_path);
  EXPECT_EQ(fs::path(j.file_path).filename(), "source.pdf");
  EXPECT_TRUE(fs::is_regular_file(j.file_path));
  // The user learns that the check was incomplete and that a split can still be asked for by hand.
  EXPECT_EQ(notifications(),
            (std::vector<std::pair<std::string, std::string>>{
                {"Aufteilung nicht vollständig geprüft",
                 "„stapel.pdf“: Aufteilung nicht vollständig geprüft – bei Bedarf „Dokument aufteilen“ nutzen."}}));
}

// The same stack forced: the batch waits with the unread pages marked.
TEST_F(Detection, TimeBudgetInAForcedBatch) {
  settings().SPLIT_TIME_BUDGET_S = 10;
  std::vector<docs::PdfPage> pages;
  for (int n = 1; n <= 5; ++n) pages.push_back(letter_page(continuation("Seite " + std::to_string(n) + " von 5", n)));
  for (int n = 6; n <= 7; ++n) pages.push_back(scanned_page(continuation("Eingescannte Seite " + std::to_string(n), n)));
  // FORCE is the difference to the test before: the batch is kept for the editor even though no
  // cut was found.
  const std::string id = add_job(pages, "FORCE");
  const auto d = detect(id, [&] {
    clock.advance(std::chrono::seconds(11));
    return false;
  });
  ASSERT_EQ(d.kind, StageDecision::AWAITING);
  const Json stored = Json::parse(q("SELECT pages FROM split_batches WHERE id = ?", *d.batch_id));
  for (int n = 6; n <= 7; ++n) {
    // Entries are stored in page order from index 0, so page 6 is entry 5. A skipped page has no
    // signature, because no text was read.
    EXPECT_EQ(stored[n - 1]["source"], "skipped") << n;
    EXPECT_TRUE(stored[n - 1]["sig"].is_null()) << n;
  }
  const Proposal proposal = Json::parse(q("SELECT proposal FROM split_batches WHERE id = ?", *d.batch_id)).get<Proposal>();
  // Names the first page without text. The reason texts below repeat this number.
  EXPECT_EQ(proposal.partial_from, 6);
  for (const auto& b : proposal.boundaries) {
    // The transition after page 5 is the first with an unread page on one side. From there on no
    // score can be given, only the reason.
    if (b.after_page < 5) continue;
    EXPECT_FALSE(b.score) << b.after_page;
    EXPECT_EQ(b.reasons, (std::vector<std::string>{"Ab Seite 6 ohne Texterkennung"})) << b.after_page;
  }
  // A part job or a kept batch would not take these texts: a page is missing.
  EXPECT_FALSE(load_page_ocr(job(id)));
  // A forced batch is announced without a number of documents, as the user is to do the cutting.
  EXPECT_EQ(notifications().at(0).second, "Die Seiten von „stapel.pdf“ sind erkannt – bitte aufteilen.");
}

TEST_F(Detection, SingleDocumentGoesOnWithItsPageTexts) {
  std::vector<docs::PdfPage> pages;
  pages.push_back(letter_page(letter_start("Stadtwerke Musterstadt", "12345 Musterstadt", "Seite 1 von 3")));
  pages.push_back(letter_page(continuation("Seite 2 von 3", 2)));
  pages.push_back(docs::PdfPage{});  // an empty back side
  pages.push_back(letter_page(continuation("Seite 3 von 3", 3)));
  const std::string id = add_job(pages);
  const auto d = detect(id);
  ASSERT_EQ(d.kind, StageDecision::SKIP);
  // The texts go straight on to the analysis, which spares a second reading of the file.
  ASSERT_TRUE(d.pages);
  // The blank page still counts, so the total is 4 while only three texts follow.
  EXPECT_EQ(d.pages->page_count, 4);
  ASSERT_EQ(d.pages->pages.size(), 3u);  // the blank page has no text
  // The third text keeps its page number 4. Numbering the texts in sequence would shift every page
  // after the blank one.
  EXPECT_EQ(d.pages->pages[2].page_number, 4);
  // Text from a digital layer was not recognised but read, so it gets full confidence.
  EXPECT_DOUBLE_EQ(d.pages->pages[0].confidence, 1.0);
  EXPECT_NE(d.pages->pages[0].text.find("Sehr geehrte Frau Muster"), std::string::npos);
  EXPECT_EQ(batches(), 0);
  EXPECT_TRUE(notifications().empty());
  const auto j = job(id);
  // OFF keeps the job from being examined again on a later run.
  EXPECT_EQ(db::to_db(j.split_mode), "OFF");
  EXPECT_FALSE(j.split_batch_id);
  // The page images went with the batch.
  const auto dirs = fs::directory_iterator(settings().split_thumbnail_dir());
  // The thumbnail folder itself remains, but no batch has a folder in it any more.
  EXPECT_EQ(std::distance(fs::begin(dirs), fs::end(dirs)), 0);
}

TEST_F(Detection, ChangedPageCountFailsTheBatch) {
  // Paused after page 5 of 6, then the batch file loses a page.
  std::vector<docs::PdfPage> six;
  for (int n = 1; n <= 6; ++n) six.push_back(letter_page(continuation("Seite " + std::to_string(n), n)));
  const std::string id = add_job(six);
  // Saying yes at once pauses at the first checkpoint, after page 5, with one page still to come.
  const auto paused = detect(id, [] { return true; });
  ASSERT_EQ(paused.kind, StageDecision::PAUSED);
  const std::string path = q("SELECT file_path FROM split_batches WHERE id = ?", *paused.batch_id);
  // Overwrites the batch's own file with five pages, while the batch still expects six.
  docs::write_pdf(path, std::vector<docs::PdfPage>(six.begin(), six.begin() + 5));
  ordvena::test::LogCapture log;
  // An uploaded job survives the failure of its batch and is processed as one document.
  EXPECT_EQ(detect(id).kind, StageDecision::SKIP);
  EXPECT_TRUE(log.contains("Seitenzahl hat sich geändert"));
  EXPECT_EQ(q("SELECT status FROM split_batches WHERE id = ?", *paused.batch_id), "FAILED");
  EXPECT_EQ(q("SELECT error_message FROM split_batches WHERE id = ?", *paused.batch_id), CANNOT_SPLIT);
  // A finish time is set on failure too, which closes the batch.
  EXPECT_NE(q("SELECT finished_at FROM split_batches WHERE id = ?", *paused.batch_id), "<null>");
  const auto j = job(id);
  EXPECT_EQ(db::to_db(j.split_mode), "OFF");
  // The file is not moved back, so its folder has to stay although the batch has failed.
  EXPECT_EQ(j.file_path, path);  // goes on as one document from the batch folder
  EXPECT_TRUE(notifications().empty());
  EXPECT_FALSE(fs::exists(batch_thumbnail_dir(settings(), *paused.batch_id)));
  // The batch failed: its partial page texts are never reused.
  auto s = db().open_session();
  // The job still has the SOURCE role, but texts of a source job count only if its batch was kept
  // whole.
  EXPECT_FALSE(reusable_page_ocr(j, s));
}

TEST_F(Detection, ManualRequestThatCannotBeReadFailsTheJob) {
  std::vector<docs::PdfPage> three;
  for (int n = 1; n <= 3; ++n) three.push_back(letter_page(continuation("Seite " + std::to_string(n), n)));
  const std::string id = add_job(three, "FORCE", "SPLIT_REQUEST");
  auto s = db().open_session();
  // The stored page count no longer matches the file.
  const std::string batch = insert_batch(s, "DETECTING", 0, std::nullopt, 4, "MANUAL");
  fs::create_directories(fs::path(settings().split_dir()) / batch);
  // Puts the file where the batch looks for it. Otherwise the failure could come from a missing
  // file and not from the count.
  fs::copy_file(job(id).file_path, fs::path(settings().split_dir()) / batch / "source.pdf");
  s.exec("UPDATE processing_jobs SET split_batch_id = '" + batch + "', split_role = 'SOURCE' WHERE id = '" + id + "'");
  // detect opens a session of its own, which sees the link to the batch only after this commit.
  s.commit();
  try {
    (void)detect(id);
    ADD_FAILURE() << "keine Ausnahme";
  } catch (const SplitNotPossibleError& e) {
    // Unlike the uploaded job above, a split request has no other purpose, so the failure is
    // raised to the caller in place of a skip.
    EXPECT_STREQ(e.what(), "Datei kann nicht aufgeteilt werden.");
  }
  // The batch is marked as failed before the exception leaves the stage, and that change is
  // committed.
  EXPECT_EQ(q("SELECT status FROM split_batches WHERE id = ?", batch), "FAILED");
}

TEST_F(Detection, ModelDecidesAnUncertainTransition) {
  settings().SPLIT_USE_LLM = true;
  // The documents here have two pages, which the usual minimum of 3 would skip.
  settings().SPLIT_MIN_PAGES = 2;
  test::ModelLoop model(settings());
  // Page 2 has an address block but no salutation and no header in common with page 1: uncertain.
  const std::string id = add_job({
      letter_page("Stadtwerke Musterstadt\nJahresabrechnung Strom\nVerbrauch im Abrechnungszeitraum 3.200 kWh\n"
                  "Grundpreis und Arbeitspreis wie vereinbart\nAbschlag künftig monatlich 80 Euro\nZahlbar bis Monatsende"),
      letter_page("Versicherung Beispiel AG\nFrau Erika Muster\nHauptstraße 5\n12345 Musterstadt\n"
                  "Ihre Police zur Hausratversicherung\nDer Beitrag bleibt unverändert\nWir danken für Ihr Vertrauen\n"
                  "Ihre Versicherung Beispiel AG\nService erreichbar werktags"),
  });
  // The reply must be queued before the run, because the stage asks for it while detect is still
  // working.
  model.fake.enqueue("/api/chat", ordvena::test::FakeReply::chat(
                                      R"({"boundaries": [{"after_page": 1, "new_document": true, "confidence": 0.9, "reason": "Neuer Absender"}]})"));
  const auto d = detect(id, {}, model.call());
  ASSERT_EQ(d.kind, StageDecision::AWAITING);
  // The suffix is added only when an answer of the model was used, in step with llm_used.
  EXPECT_EQ(q("SELECT detector_version FROM split_batches WHERE id = ?", *d.batch_id), "h1+llm1");
  EXPECT_EQ(q("SELECT llm_used FROM split_batches WHERE id = ?", *d.batch_id), "1");
  const Proposal proposal = Json::parse(q("SELECT proposal FROM split_batches WHERE id = ?", *d.batch_id)).get<Proposal>();
  ASSERT_EQ(proposal.boundaries.size(), 1u);
  // 0.5 + 2.5 x 0.9 = 2.75.
  EXPECT_EQ(proposal.boundaries[0].score, 2.75);
  EXPECT_EQ(proposal.boundaries[0].decision, DECISION_CUT);
  EXPECT_TRUE(proposal.boundaries[0].llm);
  EXPECT_EQ(proposal.llm_unavailable, false);
  // One uncertain transition leads to one request. Its prompt must contain text from the page
  // behind that transition.
  ASSERT_EQ(model.prompts().size(), 1u);
  EXPECT_NE(model.prompts()[0].find("Versicherung Beispiel AG"), std::string::npos);

  // The model is gone: the heuristic result stays, and the AUTO batch still waits for its uncertain
  // transition.
  model.fake.stop();
  const std::string second = add_job({
      letter_page("Stadtwerke Musterstadt\nJahresabrechnung Gas\nVerbrauch im Abrechnungszeitraum 9.100 kWh\n"
                  "Grundpreis und Arbeitspreis wie vereinbart\nAbschlag künftig monatlich 95 Euro\nZahlbar bis Monatsende"),
      letter_page("Krankenkasse Beispiel\nFrau Erika Muster\nHauptstraße 5\n12345 Musterstadt\n"
                  "Ihre Mitgliedschaft\nDer Zusatzbeitrag bleibt unverändert\nWir danken für Ihr Vertrauen\n"
                  "Ihre Krankenkasse\nService erreichbar werktags"),
  });
  const auto d2 = detect(second, {}, model.call());
  ASSERT_EQ(d2.kind, StageDecision::AWAITING);
  // A failed request leaves no trace in the version name, since the model contributed nothing.
  EXPECT_EQ(q("SELECT detector_version FROM split_batches WHERE id = ?", *d2.batch_id), "h1");
  const Proposal p2 = Json::parse(q("SELECT proposal FROM split_batches WHERE id = ?", *d2.batch_id)).get<Proposal>();
  EXPECT_EQ(p2.llm_unavailable, true);
  // The transition stays uncertain, neither cut nor joined, so a person has to decide. The reason
  // for the missing answer is put after the heuristic ones.
  EXPECT_EQ(p2.boundaries[0].decision, DECISION_UNCERTAIN);
  EXPECT_EQ(p2.boundaries[0].reasons.back(), UNAVAILABLE);
}

TEST_F(Detection, PageTextsForTheAnalysis) {
  db::ProcessingJob j;
  // This job exists only in memory. The functions below work on the object passed in and need no
  // row for it.
  j.id = "job";
  struct Case {
    // usable tells whether a result is expected at all, count is the total of pages, and with_text
    // the number of pages that have text.
    std::optional<std::string> stored;
    bool usable;
    int count;
    std::size_t with_text;
  };
  // One skipped page makes the whole set unusable, because a text would be missing unnoticed. In
  // the last case page 2 holds only blanks: it counts towards the 3 pages but gives no text, which
  // leaves 2.
  const std::vector<Case> cases = {
      {std::nullopt, false, 0, 0},
      {"", false, 0, 0},
      {"{kaputt", false, 0, 0},
      {"[]", false, 0, 0},
      {R"([{"page": 1, "text": "A", "confidence": 1.0, "source": "digital"},
           {"page": 2, "text": "", "confidence": 0.0, "source": "skipped"}])", false, 0, 0},
      {R"([{"page": 1, "text": "Text", "confidence": 0.5, "source": "ocr"},
           {"page": 2, "text": "  ", "confidence": 0.0, "source": "none"},
           {"text": "Dritte", "source": "ocr"}])", true, 3, 2},
  };
  for (const auto& c : cases) {
    j.page_ocr = c.stored;
    const auto pages = load_page_ocr(j);
    EXPECT_EQ(pages.has_value(), c.usable) << c.stored.value_or("<nichts>");
    // For unusable input there is nothing further to compare.
    if (!pages) continue;
    EXPECT_EQ(pages->page_count, c.count);
    // Stops the test if fewer texts came back, since the next lines read index 1.
    ASSERT_EQ(pages->pages.size(), c.with_text);
    EXPECT_EQ(pages->pages[1].page_number, 3);  // position when the number is missing
    // An entry without a confidence gets 0.0, not the 1.0 of digital text.
    EXPECT_DOUBLE_EQ(pages->pages[1].confidence, 0.0);
  }

  // Reuse: a part's own texts; a source job's only when its batch was kept whole with every page.
  const std::string complete = R"([{"page": 1, "text": "A", "confidence": 1.0, "source": "digital"},
                                   {"page": 2, "text": "B", "confidence": 1.0, "source": "digital"},
                                   {"page": 3, "text": "C", "confidence": 1.0, "source": "digital"}])";
  auto s = db().open_session();
  j.page_ocr = complete;
  j.split_role = db::SplitRole::PART;
  // No batch has this id. That the texts are accepted shows that a part does not depend on the
  // state of its batch.
  j.split_batch_id = "irgendein";
  EXPECT_TRUE(reusable_page_ocr(j, s));
  j.split_role = db::SplitRole::SOURCE;
  // The stored texts cover 3 pages. KEPT_WHOLE with 3 pages fits, with 4 a page is missing, and
  // the other two statuses are refused although the count is right.
  for (const auto& [status, count, reusable] : std::vector<std::tuple<std::string, int, bool>>{
           {"KEPT_WHOLE", 3, true}, {"KEPT_WHOLE", 4, false}, {"FAILED", 3, false}, {"PROPOSED", 3, false}}) {
    j.split_batch_id = insert_batch(s, status, 0, std::nullopt, count);
    EXPECT_EQ(reusable_page_ocr(j, s).has_value(), reusable) << status << " " << count;
  }
  // Without a role the texts are refused, even though the job still carries a batch id and a
  // complete set.
  j.split_role.reset();
  EXPECT_FALSE(reusable_page_ocr(j, s));
}

}  // namespace
}  // namespace ordvena::split
