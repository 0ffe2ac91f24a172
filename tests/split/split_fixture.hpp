/*
 * Builds the starting state for split tests. Generated page lines become a text PDF, and the same
 * texts go into the batch job's OCR column for the pages that are not blank. seed_proposed_batch
 * takes a session and settings of its own, so a test running a whole server can use it without
 * SplitFixture. It commits itself, while insert_upload_job and insert_batch leave the commit to
 * the caller.
 */
#pragma once
// A migrated database and the data folders of one test below a temporary folder, plus helpers that
// put jobs, batches and documents into it the way the program stores them.
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "core/json.hpp"
#include "db/database.hpp"
#include "db/ids.hpp"
#include "db/migrations.hpp"
#include "support/app/rows.hpp"
#include "support/temp_dir.hpp"
#include "support/text_pdf.hpp"

namespace ordvena::split::test {

namespace fs = std::filesystem;

// The scripted model's analysis of one part of a batch: a letter without an amount.
inline Json letter_answer(const std::string& title) {
  // Every key is present, with null for what the letter lacks, so two answers differ only in their
  // title.
  return Json{{"document_type", "SONSTIGES"},
              {"confidence", 0.93},
              {"title", title},
              {"sender", "Musterfirma GmbH"},
              {"recipient", "Erika Mustermann"},
              {"document_date", "2024-05-02"},
              {"amount", nullptr},
              {"currency", "EUR"},
              {"reference_number", nullptr},
              {"tags", Json::array()},
              {"summary", "Ein Schreiben."},
              {"tax_relevant", false},
              {"tax_category", "Keine"},
              {"tax_year", nullptr},
              {"warranty_info", nullptr},
              {"needs_review", false},
              {"review_questions", Json::array()},
              {"filing_scope", "Privat"},
              {"filing_scope_confidence", 0.9}};
}

// The text of page `n` of a generated batch: distinct per page and long enough to count as a text layer.
inline std::vector<std::string> page_lines(int n) {
  // For n = 2 the lines name "Hauptstrasse 2", "Schreiben Nummer 1002" and "Seite 2 des Stapels";
  // the closing line is the same on each page.
  return {"Musterfirma GmbH, Hauptstrasse " + std::to_string(n), "Schreiben Nummer " + std::to_string(1000 + n),
          "Seite " + std::to_string(n) + " des Stapels", "Mit freundlichen Gruessen"};
}
inline std::string page_text(int n) {
  std::string out;
  // The newline goes before each line but the first, so the text has no trailing line break. The
  // test on `out` works because the first line is never empty.
  for (const auto& l : page_lines(n)) out += (out.empty() ? "" : "\n") + l;
  return out;
}
inline std::string batch_pdf(int pages) {
  std::vector<std::vector<std::string>> all;
  // Pages count from 1, so the number printed on a page matches its number in the records, cuts
  // and boundaries.
  for (int n = 1; n <= pages; ++n) all.push_back(page_lines(n));
  return ordvena::test::text_pdf(all);
}

using ordvena::test::scalar;

// What a test needs to find the seeded batch again. The parent folder of `source` is the batch
// folder, named after batch_id.
struct SeededBatch {
  std::string batch_id;
  std::string job_id;
  fs::path source;
};

// A batch as the detection leaves it for the editor: source.pdf with `pages` text pages in its batch
// folder, the batch PROPOSED at version 1 with page records and a proposal (a cut after each page in
// `cuts`), and its batch job AWAITING_SPLIT holding the page texts. Blank pages carry no text. Commits.
inline SeededBatch seed_proposed_batch(db::Session& s, const config::Settings& settings, int pages,
                                       const std::string& name = "Scan.pdf", const std::vector<int>& cuts = {},
                                       const std::vector<int>& blank = {}, const std::string& origin = "AUTO",
                                       const std::optional<std::string>& source_document_id = std::nullopt) {
  // Both ids are drawn before any row is written, because the batch row names the job and the job
  // row names the batch.
  SeededBatch out{db::new_uuid(), db::new_uuid(), {}};
  out.source = fs::path(settings.split_dir()) / out.batch_id / "source.pdf";
  fs::create_directories(out.source.parent_path());
  const std::string pdf = batch_pdf(pages);
  // The unnamed stream is closed at the end of this statement, so the PDF is complete on disk
  // before a row refers to it.
  std::ofstream(out.source, std::ios::binary) << pdf;
  Json records = Json::array();
  Json page_ocr = Json::array();
  Json boundaries = Json::array();
  for (int n = 1; n <= pages; ++n) {
    const bool is_blank = std::find(blank.begin(), blank.end(), n) != blank.end();
    // A blank page differs in four values: no ink, the blank flag, source "none" and a null
    // signature. Other pages get a header of their own ("h1", "h2"), so no two share a signature.
    records.push_back(Json{{"n", n}, {"w", 595.0}, {"h", 842.0}, {"rot", 0}, {"ink", is_blank ? 0.0 : 0.04},
                           {"top_ink", 0.01}, {"blank", is_blank}, {"source", is_blank ? "none" : "digital"},
                           {"conf", 1.0},
                           {"sig", is_blank ? Json(nullptr)
                                            : Json{{"counter", nullptr}, {"header", Json::array({"h" + std::to_string(n)})}}}});
    page_ocr.push_back(Json{{"page", n}, {"text", is_blank ? "" : page_text(n)}, {"confidence", 1.0},
                            {"source", is_blank ? "none" : "digital"}});
    // Boundaries exist only between pages: 4 pages give entries after 1, 2 and 3. With cuts {2}
    // the middle one gets p 0.97 and decision "cut", the others 0.05 and "none". A cut after the
    // last page has no effect.
    if (n < pages) {
      const bool cut = std::find(cuts.begin(), cuts.end(), n) != cuts.end();
      boundaries.push_back(Json{{"after_page", n}, {"score", cut ? 3.5 : -1.0}, {"score_without_counter", 0.0},
                                {"p", cut ? 0.97 : 0.05}, {"decision", cut ? "cut" : "none"},
                                {"reasons", Json::array({"Anrede"})}, {"llm", false}});
    }
  }
  Json proposal{{"boundaries", boundaries}, {"duplex", false}, {"duplex_conf", 0.0}, {"blank_kinds", Json::object()}};
  // JSON object keys are strings, so page 3 is stored under "3".
  for (int b : blank) proposal["blank_kinds"][std::to_string(b)] = "separator";
  // The origin steers two columns of the job: MANUAL gives source SPLIT_REQUEST and mode FORCE,
  // any other value UPLOAD and AUTO.
  const std::string source_kind = origin == "MANUAL" ? "SPLIT_REQUEST" : "UPLOAD";
  SQLite::Statement b(s.db(),
                      "INSERT INTO split_batches (id, origin, status, version, source_job_id, source_document_id, "
                      "job_source, original_filename, file_path, file_hash, page_count, pages_done, pages, proposal, "
                      "detector_version) VALUES (?, ?, 'PROPOSED', 1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'h1')");
  b.bind(1, out.batch_id);
  b.bind(2, origin);
  b.bind(3, out.job_id);
  // bind with an index alone stores NULL, here for a batch that stems from no document.
  if (source_document_id) b.bind(4, *source_document_id);
  else b.bind(4);
  b.bind(5, source_kind);
  b.bind(6, name);
  b.bind(7, out.source.string());
  // Made from the batch id, not from the content: two seeded batches with identical PDFs still
  // have different hashes.
  b.bind(8, "seed-" + out.batch_id);
  b.bind(9, pages);
  // pages_done equals page_count, so the batch counts as fully read.
  b.bind(10, pages);
  b.bind(11, records.dump());
  b.bind(12, proposal.dump());
  b.exec();
  SQLite::Statement job(s.db(),
                        "INSERT INTO processing_jobs (id, original_filename, stored_filename, file_path, file_type, "
                        "file_size_bytes, source, status, split_batch_id, split_role, split_mode, page_ocr) "
                        "VALUES (?, ?, ?, ?, 'pdf', ?, ?, 'AWAITING_SPLIT', ?, 'SOURCE', ?, ?)");
  job.bind(1, out.job_id);
  job.bind(2, name);
  job.bind(3, out.job_id + ".pdf");
  job.bind(4, out.source.string());
  // SQLiteCpp has no bind overload for an unsigned 64-bit size, hence the cast.
  job.bind(5, static_cast<int64_t>(pdf.size()));
  job.bind(6, source_kind);
  job.bind(7, out.batch_id);
  job.bind(8, origin == "MANUAL" ? "FORCE" : "AUTO");
  job.bind(9, page_ocr.dump());
  job.exec();
  // Makes both rows visible to other connections, such as a server under test. Anything the caller
  // left uncommitted in this session is committed too.
  s.commit();
  return out;
}

class SplitFixture {
 public:
  SplitFixture() {
    const fs::path data = dir_ / "data";
    settings_.DATABASE_URL = "sqlite:///" + (data / "ordvena.db").string();
    settings_.UPLOAD_DIR = (data / "uploads").string();
    settings_.ARCHIVE_DIR = (data / "archive").string();
    settings_.THUMBNAIL_DIR = (data / "thumbnails").string();
    settings_.EXPORT_DIR = "";
    // The folders must exist before the migrations run: SQLite creates a missing database file,
    // but not its directory.
    for (const auto& d : {settings_.UPLOAD_DIR, settings_.ARCHIVE_DIR, settings_.THUMBNAIL_DIR, settings_.split_dir()})
      fs::create_directories(d);
    // The schema is in place before the Database object opens the file, so its sessions find the
    // tables.
    db::run_migrations(settings_.sqlite_db_path());
    db_ = std::make_unique<db::Database>(settings_.sqlite_db_path());
  }
  [[nodiscard]] db::Database& db() { return *db_; }
  // Tests may change settings through this reference, but a new DATABASE_URL does not move the
  // database already opened.
  [[nodiscard]] config::Settings& settings() { return settings_; }
  [[nodiscard]] const ordvena::test::TempDir& dir() const { return dir_; }

  // An empty file (folders created).
  static void touch(const fs::path& p) {
    // Afterwards the file holds the single byte "x"; earlier content is replaced.
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }

  // A PENDING upload job whose file lies in UPLOAD_DIR with the given content.
  std::string insert_upload_job(db::Session& s, const std::string& content, const std::string& name = "Scan.pdf",
                                const std::string& status = "PENDING") {
    // One id serves as primary key and file name, so the row and its file can be matched from
    // either side.
    const std::string id = db::new_uuid();
    const fs::path file = fs::path(settings_.UPLOAD_DIR) / (id + ".pdf");
    // TempDir::write takes a path below the temporary folder, so the upload path is turned into
    // one like data/uploads/<id>.pdf. The file stays even if the caller never commits the row.
    dir_.write(fs::relative(file, dir_.path()).string(), content);
    SQLite::Statement q(s.db(),
                        "INSERT INTO processing_jobs (id, original_filename, stored_filename, file_path, file_type, "
                        "file_size_bytes, source, status) VALUES (?, ?, ?, ?, 'pdf', ?, 'UPLOAD', ?)");
    q.bind(1, id);
    q.bind(2, name);
    q.bind(3, id + ".pdf");
    q.bind(4, file.string());
    q.bind(5, static_cast<int64_t>(content.size()));
    q.bind(6, status);
    q.exec();
    return id;
  }

  // A batch row as the given status leaves it (no files).
  std::string insert_batch(db::Session& s, const std::string& status, int version = 0,
                           const std::optional<std::string>& pages = std::nullopt, int page_count = 3,
                           const std::string& origin = "AUTO") {
    // file_path names a source.pdf that is not created here; a test that needs the file must write
    // it itself. The id also makes the hash unique per row.
    const std::string id = db::new_uuid();
    SQLite::Statement q(s.db(),
                        "INSERT INTO split_batches (id, origin, status, version, job_source, original_filename, "
                        "file_path, file_hash, page_count, pages) VALUES (?, ?, ?, ?, 'UPLOAD', 'Scan.pdf', ?, ?, ?, ?)");
    q.bind(1, id);
    q.bind(2, origin);
    q.bind(3, status);
    q.bind(4, version);
    q.bind(5, (fs::path(settings_.split_dir()) / id / "source.pdf").string());
    q.bind(6, "hash-" + id);
    q.bind(7, page_count);
    // Without page records the column is NULL, not an empty JSON list.
    if (pages) q.bind(8, *pages);
    else q.bind(8);
    q.exec();
    return id;
  }

 private:
  // Declared first and so destroyed last: the database object is gone before the temporary folder
  // is given up.
  ordvena::test::TempDir dir_;
  config::Settings settings_;
  std::unique_ptr<db::Database> db_;
};

}  // namespace ordvena::split::test
