// Batch-scan detection benchmark. Generates a scanned stack (letters of two to four pages with page
// counters, address blocks and salutations, painted as images: no text layer) and measures
//   detect - the detection stage (split::maybe_detect on a fresh database: 50-dpi render, ink,
//            thumbnail, 300-dpi render, two-pass OCR, margin strip, preview, features, scoring), in
//            a fresh child process that prints its wall time and peak memory (VmHWM);
//   bare   - the bare commands on the same pages: `pdftoppm -f n -l n -r 300 -gray` into a file,
//            then `tesseract page.pgm - -l deu+eng tsv`, page by page.
// The two alternate round by round so that both see the same machine load.
//
// Usage: split_bench [pages=20] [rounds=2] [work folder]
//        split_bench --memory 20,100 [work folder]   (peak memory of the stage per page count)
// Child mode: split_bench --detect FILE WORKDIR
#include <SQLiteCpp/Statement.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "db/database.hpp"
#include "db/ids.hpp"
#include "db/migrations.hpp"
#include "db/rows.hpp"
#include "processing/test_docs.hpp"
#include "split/detection.hpp"

namespace fs = std::filesystem;
using namespace ordvena;

namespace {

// The steady clock is used because it never jumps when the system time is set.
double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Gives the highest resident memory this process has reached since it started, in kB, or -1 if the
// line is not found. The mark never falls during normal running, so each detection run needs a
// process of its own. Memory of programs that the process starts is not part of it.
long vm_hwm_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Both tables are indexed with letter % 5, so each must keep at least five entries.
const char* const kSenders[] = {"Stadtwerke Musterstadt GmbH", "Versicherung Beispiel AG", "Krankenkasse Nord",
                                "Autohaus Schneider KG", "Finanzamt Musterstadt"};
const char* const kTowns[] = {"12345 Musterstadt", "54321 Beispielort", "20095 Hamburg", "80331 München",
                              "50667 Köln"};

// Only page 1 carries sender, address and salutation, only the last page the closing, and every
// page its counter. Letter 4 gets customer number 700100 + 4 * 37 = 700248 and the date 5.5.2026.
// The day stays within 1 to 27, so it is valid in every month.
std::string page_text(int letter, int page, int pages) {
  std::ostringstream t;
  if (page == 1) {
    t << kSenders[letter % 5] << "\nFrau Erika Muster\nHauptstraße " << (letter + 3) << "\n" << kTowns[letter % 5]
      << "\n\nKundennummer: " << (700100 + letter * 37) << "        Datum: " << (1 + letter % 27) << "."
      << (1 + letter % 12) << ".2026\n\nSehr geehrte Frau Muster,\n\n";
  }
  t << "wir übersenden Ihnen die Unterlagen zu Ihrem Vorgang. Die Beträge und Fristen entnehmen Sie bitte der "
       "folgenden Aufstellung. Bei Rückfragen erreichen Sie uns werktags von 8 bis 18 Uhr.\n\n";
  for (int i = 1; i <= 8; ++i) {
    t << "Position " << i << ": Leistung im Abrechnungszeitraum, Menge " << (i * 3 + page) << ", Betrag "
      << (i * 17 + letter) << ",50 EUR\n";
  }
  if (page == pages) t << "\nMit freundlichen Grüßen\n" << kSenders[letter % 5] << "\n";
  t << "\n\nSeite " << page << " von " << pages;
  return t.str();
}

// A stack of letters with 2, 3, 4, 2, 3, 4 ... pages, each page a 150-dpi scan.
void write_stack(const fs::path& path, int pages) {
  std::vector<test::PdfPage> out;
  int letter = 0;
  while (static_cast<int>(out.size()) < pages) {
    // The last letter is cut to the pages still wanted. For 20 pages the lengths are 2, 3, 4, 2,
    // 3, 4, 2; for 10 they are 2, 3, 4, 1, and that single page has both salutation and closing.
    const int len = std::min(2 + letter % 3, pages - static_cast<int>(out.size()));
    for (int p = 1; p <= len; ++p) {
      test::PdfPage page;
      // 1240 x 1754 pixels is an A4 page at 150 dpi.
      auto img = test::render_text(page_text(letter, p, len), 1240, 1754, 21, 118);
      // The last argument differs for each page, because p never exceeds 4: letter 2, page 3 gives
      // 23. It depends on nothing else, so it is the same in every run.
      test::add_noise(img, 0.002, static_cast<unsigned>(letter * 10 + p));
      page.scan = std::move(img);
      out.push_back(std::move(page));
    }
    ++letter;
  }
  test::write_pdf(path, out);
}

// Child: one detection run on a fresh database; prints seconds, peak memory and the outcome.
int detect_child(const fs::path& pdf, const fs::path& work) {
  logging::configure("WARNING");
  // Only the data folder below the work folder is cleared. Without this a second run would find
  // the database of the first.
  fs::remove_all(work / "data");
  config::Settings settings;
  settings.DATABASE_URL = "sqlite:///" + (work / "data/ordvena.db").string();
  settings.UPLOAD_DIR = (work / "data/uploads").string();
  settings.ARCHIVE_DIR = (work / "data/archive").string();
  settings.THUMBNAIL_DIR = (work / "data/thumbnails").string();
  settings.SPLIT_USE_LLM = false;
  settings.SPLIT_MAX_PAGES = 1000;
  // This also creates the folder of the database file, as the parent of the upload folder. SQLite
  // does not create missing folders, so it has to happen before the migrations.
  for (const auto& d : {settings.UPLOAD_DIR, settings.ARCHIVE_DIR, settings.THUMBNAIL_DIR, settings.split_dir()}) {
    fs::create_directories(d);
  }
  db::run_migrations(settings.sqlite_db_path());
  db::Database database(settings.sqlite_db_path());
  const std::string id = db::new_uuid();
  const fs::path file = fs::path(settings.UPLOAD_DIR) / (id + ".pdf");
  // Works on a copy named after the job id, so that the path in the job row names a real file and
  // the generated stack can serve the next round.
  fs::copy_file(pdf, file);
  auto s = database.open_session();
  {
    SQLite::Statement q(s.db(),
                        "INSERT INTO processing_jobs (id, original_filename, stored_filename, file_path, file_type, "
                        "file_size_bytes, source, status, split_mode) VALUES (?, 'stapel.pdf', ?, ?, 'pdf', 1, "
                        "'UPLOAD', 'PROCESSING', 'AUTO')");
    q.bind(1, id);
    q.bind(2, id + ".pdf");
    q.bind(3, file.string());
    q.exec();
  }
  SQLite::Statement q(s.db(), "SELECT * FROM processing_jobs WHERE id = ?");
  q.bind(1, id);
  // The job is read from the row the statement stands on, so the step must come before the read
  // and the reset after it.
  q.executeStep();
  auto job = db::read_processing_job(q);
  // Ends the SELECT before the commit; a statement still standing on its row would keep its read
  // transaction open.
  q.reset();
  s.commit();
  SystemClock clock;
  split::DetectionContext ctx{settings, clock, {}};
  // Migrations, file copy and job row are done by now, so only the detection call is timed. The
  // peak memory printed below does cover the whole child.
  const auto t0 = std::chrono::steady_clock::now();
  const auto d = split::maybe_detect(job, s, ctx);
  const double seconds = seconds_since(t0);
  // run_detect parses this line with sscanf, so the two formats must change together. The decision
  // is for the reader only and is not parsed.
  std::printf("seconds=%.2f VmHWM_kB=%ld decision=%d\n", seconds, vm_hwm_kb(), static_cast<int>(d.kind));
  return 0;
}

// The defaults stay in place when the child cannot be started or prints nothing that can be
// parsed.
struct ChildResult {
  double seconds = 0.0;
  long hwm_kb = -1;
  bool ok = false;
};

// Starts this same program again in child mode and reads its standard output through a pipe. The
// single quotes keep paths with spaces in one piece.
ChildResult run_detect(const char* self, const fs::path& pdf, const fs::path& work) {
  const std::string cmd = std::string("'") + self + "' --detect '" + pdf.string() + "' '" + work.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  ChildResult r;
  if (!p) return r;
  char buf[512];
  std::string out;
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  // The output has been read to its end before this call, which waits for the child and returns
  // its status. A child that ends through an exception or a signal therefore gives ok = false.
  r.ok = ::pclose(p) == 0;
  // "seconds=12.34 VmHWM_kB=204800 decision=1" yields 12.34 and 204800; the rest is ignored.
  std::sscanf(out.c_str(), "seconds=%lf VmHWM_kB=%ld", &r.seconds, &r.hwm_kb);
  return r;
}

// Both streams are dropped so that the TSV output of tesseract does not mix with the benchmark's
// own lines.
int run_quiet(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// The bare commands, page by page.
double run_bare(const fs::path& pdf, int pages, const fs::path& work) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int n = 1; n <= pages; ++n) {
    const std::string page = std::to_string(n);
    // With -singlefile, pdftoppm adds no page number and writes exactly bare.pgm, the name
    // tesseract is given below. Each page overwrites the one before.
    const fs::path out = work / "bare";
    run_quiet("pdftoppm -f " + page + " -l " + page + " -r 300 -gray -singlefile '" + pdf.string() + "' '" +
              out.string() + "'");
    run_quiet("tesseract '" + out.string() + ".pgm' - -l deu+eng tsv");
  }
  return seconds_since(t0);
}

// Takes a copy because it sorts. With an even count it returns the upper of the two middle values:
// {1.2, 1.5} gives 1.5.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--detect") == 0) return detect_child(argv[2], argv[3]);
  const bool memory = argc >= 2 && std::strcmp(argv[1], "--memory") == 0;
  // The process id keeps runs side by side apart. A work folder given by the caller replaces this
  // one and lets later runs reuse the generated stacks.
  fs::path work = fs::temp_directory_path() / ("split_bench_" + std::to_string(::getpid()));
  if (memory) {
    if (argc >= 4) work = argv[3];
    fs::create_directories(work);
    std::vector<int> counts;
    std::stringstream list(argc >= 3 ? argv[2] : "20,100");
    for (std::string item; std::getline(list, item, ',');) counts.push_back(std::atoi(item.c_str()));
    for (int count : counts) {
      const fs::path pdf = work / ("stapel_" + std::to_string(count) + ".pdf");
      // The file name holds only the page count. After a change to page_text or write_stack, old
      // stacks in a reused work folder must be deleted by hand to take effect.
      if (!fs::exists(pdf)) write_stack(pdf, count);
      const auto r = run_detect(argv[0], pdf, work / "run");
      // A failed run is shown as ok=0 and the next page count still follows, unlike the round mode
      // below, which stops.
      std::printf("pages=%d seconds=%.1f s/page=%.2f VmHWM_kB=%ld ok=%d\n", count, r.seconds, r.seconds / count,
                  r.hwm_kb, r.ok ? 1 : 0);
      std::fflush(stdout);
    }
    return 0;
  }
  // atoi returns 0 for text that is no number. The lower limit of 1 keeps the division by pages
  // valid and makes sure the medians have a value.
  const int pages = argc >= 2 ? std::max(1, std::atoi(argv[1])) : 20;
  const int rounds = argc >= 3 ? std::max(1, std::atoi(argv[2])) : 2;
  if (argc >= 4) work = argv[3];
  fs::create_directories(work);
  const fs::path pdf = work / ("stapel_" + std::to_string(pages) + ".pdf");
  if (!fs::exists(pdf)) write_stack(pdf, pages);
  std::vector<double> detect, bare;
  for (int r = 0; r < rounds; ++r) {
    // Round 1 runs detection first, round 2 the bare commands first, so neither side always gets
    // the same position.
    const bool detect_first = r % 2 == 0;
    for (int side = 0; side < 2; ++side) {
      // True once per round: at side 0 when detection goes first, at side 1 otherwise.
      if ((side == 0) == detect_first) {
        const auto d = run_detect(argv[0], pdf, work / "run");
        // The seconds of a failed child may be 0 and would pull the median down, so the benchmark
        // ends here.
        if (!d.ok) {
          std::fprintf(stderr, "Erkennung fehlgeschlagen\n");
          return 1;
        }
        detect.push_back(d.seconds / pages);
        std::printf("round %d detect %.2f s/page (VmHWM %ld kB)\n", r + 1, d.seconds / pages, d.hwm_kb);
      } else {
        const double b = run_bare(pdf, pages, work) / pages;
        bare.push_back(b);
        std::printf("round %d bare   %.2f s/page\n", r + 1, b);
      }
      std::fflush(stdout);
    }
  }
  // A ratio below 1 means that detection takes less time per page than the bare commands.
  std::printf("median detect %.2f s/page, bare %.2f s/page, ratio %.3f\n", median(detect), median(bare),
              median(detect) / median(bare));
  return 0;
}
