// Generates an archive of documents with Zipf-distributed German-like text in a temporary database
// and times search_documents (page + total + four facets) and the document list beside the bare FTS5
// MATCH with rank of the same query (the floor). Prints p50/p99 per case.
#include <SQLiteCpp/Statement.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "db/database.hpp"
#include "db/migrations.hpp"
#include "documents/documents.hpp"
#include "search/fts_index.hpp"
#include "search/fts_query.hpp"
#include "search/search_service.hpp"

using namespace ordvena;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> vocabulary() {
  // Frequent words first; the rest are synthetic German-like words.
  // Function words take the top ranks; "Rechnung" sits where it occurs in about half of the texts.
  std::vector<std::string> v = {"der", "die", "und", "in", "den", "von", "zu", "das", "mit", "sich", "des", "auf",
                                "für", "ist", "im", "dem", "nicht", "ein", "eine", "als", "auch", "es", "an",
                                "werden", "Rechnung", "aus", "er", "hat", "dass", "sie", "nach", "Betrag", "bei",
                                "Datum", "Kunde", "Summe", "Vertrag", "Zahlung", "Konto", "Steuer"};
  const char* syll[] = {"ber", "ge", "lan", "stra", "ko", "mer", "hau", "wen", "dig", "keit", "schaft", "ung",
                        "zu", "ver", "an", "tor", "bau", "rei", "fel", "gart"};
  std::mt19937 rng(7);
  while (v.size() < 5000) {
    std::string w;
    const int n = 2 + static_cast<int>(rng() % 3);
    for (int i = 0; i < n; ++i) w += syll[rng() % 20];
    w[0] = static_cast<char>(std::toupper(w[0]));
    v.push_back(w);
  }
  return v;
}

struct Zipf {
  std::vector<double> cdf;
  explicit Zipf(std::size_t n) {
    double sum = 0;
    for (std::size_t i = 1; i <= n; ++i) cdf.push_back(sum += 1.0 / static_cast<double>(i));
    for (auto& c : cdf) c /= sum;
  }
  std::size_t operator()(std::mt19937& rng) const {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    return static_cast<std::size_t>(std::lower_bound(cdf.begin(), cdf.end(), u) - cdf.begin());
  }
};

void generate(db::Database& database, int count) {
  const auto words = vocabulary();
  const Zipf zipf(words.size());
  std::mt19937 rng(42);
  const char* types[] = {"RECHNUNG", "QUITTUNG", "KONTOAUSZUG", "VERSICHERUNGSPOLICE", "SONSTIGES"};
  const char* issuers[] = {"Telekom", "Stadtwerke Köln", "Müller GmbH", "Allianz", "Zahnarzt Weiß", "Amazon",
                           "Finanzamt", "Vodafone", "IKEA", "Bäckerei Schmitz", "Rewe", "DB Fernverkehr"};
  database.run([&](db::Session& s) {
    auto q = s.statement(
        "INSERT INTO documents (id, original_filename, stored_filename, file_path, file_type, file_size_bytes, "
        "file_hash, document_type, title, document_date, amount, issuer, ocr_text, summary) "
        "VALUES (?, 'a.pdf', 'a.pdf', '/a.pdf', 'pdf', 1, ?, ?, ?, ?, ?, ?, ?, ?)");
    for (int i = 0; i < count; ++i) {
      auto text = [&](int n) {
        std::string t;
        for (int k = 0; k < n; ++k) t += (k ? " " : "") + words[zipf(rng)];
        return t;
      };
      const std::string id = "doc-" + std::to_string(i);
      q.reset();
      q.bind(1, id);
      q.bind(2, "h" + std::to_string(i));
      q.bind(3, types[rng() % 5]);
      q.bind(4, text(4));
      char date[16];
      std::snprintf(date, sizeof date, "%04d-%02d-%02d", 2015 + static_cast<int>(rng() % 10),
                    1 + static_cast<int>(rng() % 12), 1 + static_cast<int>(rng() % 28));
      q.bind(5, std::string(date));
      q.bind(6, static_cast<double>(rng() % 100000) / 100.0);
      q.bind(7, issuers[rng() % 12]);
      q.bind(8, text(150));
      q.bind(9, text(20));
      q.exec();
    }
    s.commit();
  });
  database.run([](db::Session& s) { search::rebuild_fts_index(s); });
}

struct Stats {
  double p50, p99;
};

Stats measure(int reps, const std::function<void()>& fn) {
  std::vector<double> ms;
  fn();  // warm-up
  for (int i = 0; i < reps; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, static_cast<std::size_t>(std::ceil(ms.size() * 0.99)) - 1)]};
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int reps = argc > 2 ? std::atoi(argv[2]) : 50;
  const fs::path dir = fs::temp_directory_path() / ("ordvena-search-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "bench.db").string();
  db::run_migrations(path);
  db::Database database(path);
  database.run([](db::Session& s) { search::ensure_fts_table(s); });
  generate(database, count);

  if (argc > 3 && std::string(argv[3]) == "covering") {
    // What a covering index on the filter and facet columns would save (the schema has none).
    database.run([](db::Session& s) {
      s.exec("CREATE INDEX bench_documents_cover ON documents (id, status, document_type, document_date, amount, "
             "issuer, filing_scope_id, tax_relevant, tax_year, tax_category, created_at, title)");
      s.commit();
    });
  }
  std::printf("%d documents, %d repetitions (times in ms)\n", count, reps);
  std::printf("%-32s %10s %10s %10s %10s %8s\n", "case", "p50", "p99", "floor p50", "floor p99", "matches");
  const auto words = vocabulary();
  for (const std::string& q : {std::string("Rechnung"), std::string("Betrag Kunde"), std::string("Telekom OR Vodafone"),
                              words[1500], words[4000], std::string("xyzzy")}) {
    search::SearchParams p;
    p.q = q;
    const std::string expr = search::build_fts_query(q);
    std::int64_t matches = 0;
    const auto floor = measure(reps, [&] {
      database.run([&](db::Session& s) {
        auto st = s.statement("SELECT rowid, rank FROM documents_fts WHERE documents_fts MATCH ? ORDER BY rank");
        st.bind(1, expr);
        matches = 0;
        while (st.executeStep()) ++matches;
      });
    });
    const auto full = measure(reps, [&] { (void)search::search_documents(database, p); });
    std::printf("%-32s %10.2f %10.2f %10.2f %10.2f %8lld\n", ("search q=" + q).c_str(), full.p50, full.p99, floor.p50,
                floor.p99, static_cast<long long>(matches));
  }
  const auto list = measure(reps, [&] {
    database.run([](db::Session& s) {
      documents::ListParams lp;
      (void)documents::list_documents(s, lp);
    });
  });
  std::printf("%-32s %10.2f %10.2f\n", "GET /api/documents page 1", list.p50, list.p99);
  const auto list_amount = measure(reps, [&] {
    database.run([](db::Session& s) {
      documents::ListParams lp;
      lp.sort_by = "amount";
      lp.page = 100;
      (void)documents::list_documents(s, lp);
    });
  });
  std::printf("%-32s %10.2f %10.2f\n", "GET /api/documents amount p100", list_amount.p50, list_amount.p99);
  if (std::getenv("SEARCH_BENCH_KEEP")) {
    std::printf("database kept: %s\n", path.c_str());
    return 0;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
