// Generates archives of documents with Zipf-distributed German-like text in temporary databases and
// times, for each size, search_documents (page + total + four facets + snippets), the document list in
// every sort and direction (pages 1 and 100) and the dashboard counters, each beside the previous
// implementation (baseline.cpp, "before") on the same database. Search cases are also measured beside
// the bare FTS5 MATCH with rank of the same query (the floor). The variants of a case run alternately,
// one repetition each in turn, so that the ratios hold on a loaded machine. Prints p50/p99 per case
// and the ratios of the p50s.
//
//   search_bench [sizes=1000,10000,100000] [repetitions=20]
//   SEARCH_BENCH_KEEP=1 keeps the databases and prints their paths; SEARCH_BENCH_ONLY=<text> runs only
//   the cases whose label contains the text; SEARCH_BENCH_DB=<file> measures a kept database;
//   SEARCH_BENCH_NO_BEFORE=1 leaves out the previous implementation (its lists take about a second
//   per call at 100,000 documents), so that only the current code and the floor are timed;
//   SEARCH_BENCH_CREATE=<file> only generates an archive of the first size into that file and stops
//   (for measuring the same archive from outside, e.g. the server over HTTP);
//   SEARCH_BENCH_HTTP=<port> also times each query-only search case as GET /api/search of a server on
//   127.0.0.1:<port> serving the same file, in turns with the library call within every repetition,
//   and reads the server's own search time from its Server-Timing header.
#include <SQLiteCpp/Statement.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.hpp"
#include "db/database.hpp"
#include "db/migrations.hpp"
#include "documents/documents.hpp"
#include "http/request.hpp"
#include "search/fts_index.hpp"
#include "search/fts_query.hpp"
#include "search/search_service.hpp"

#include "baseline.hpp"

using namespace ordvena;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> vocabulary() {
  // Function words take the top ranks; "Rechnung" sits where it occurs in about half of the texts.
  // The rest are synthetic German-like words.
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

const char* const kScopes[] = {"scope-privat", "scope-arbeit", "scope-haus"};

// Documents with realistic gaps: some without date or amount, a few deleted, a share with tags,
// scopes, tax relevance, open reviews and warranties.
void generate(db::Database& database, int count) {
  const auto words = vocabulary();
  const Zipf zipf(words.size());
  std::mt19937 rng(42);
  const char* types[] = {"RECHNUNG", "QUITTUNG", "KONTOAUSZUG", "VERSICHERUNGSPOLICE", "SONSTIGES"};
  const char* issuers[] = {"Telekom", "Stadtwerke Köln", "Müller GmbH", "Allianz", "Zahnarzt Weiß", "Amazon",
                           "Finanzamt", "Vodafone", "IKEA", "Bäckerei Schmitz", "Rewe", "DB Fernverkehr"};
  const char* tags[] = {"strom", "gas", "wasser", "versicherung", "auto", "steuer", "arzt", "internet"};
  database.run([&](db::Session& s) {
    const char* scope_names[] = {"Privat", "Arbeit", "Haus"};
    s.exec("DELETE FROM filing_scopes");
    for (int i = 0; i < 3; ++i) {
      auto q = s.statement("INSERT INTO filing_scopes (id, name, slug) VALUES (?, ?, ?)");
      q.bind(1, kScopes[i]);
      q.bind(2, scope_names[i]);
      q.bind(3, std::string(scope_names[i]) + "-slug");
      q.exec();
    }
    std::vector<std::int64_t> tag_ids;
    for (const char* name : tags) {
      auto q = s.statement("INSERT INTO tags (name) VALUES (?)");
      q.bind(1, name);
      q.exec();
      tag_ids.push_back(s.db().getLastInsertRowid());
    }
    auto q = s.statement(
        "INSERT INTO documents (id, original_filename, stored_filename, file_path, file_type, file_size_bytes, "
        "file_hash, document_type, title, document_date, amount, issuer, ocr_text, summary, tax_relevant, "
        "filing_scope_id, status, review_status, created_at) "
        "VALUES (?, 'a.pdf', 'a.pdf', '/a.pdf', 'pdf', 1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    auto tag = s.statement("INSERT INTO document_tags (document_id, tag_id) VALUES (?, ?)");
    auto warranty = s.statement(
        "INSERT INTO warranty_info (id, document_id, product_name, purchase_date, warranty_end_date) "
        "VALUES (?, ?, 'Geraet', '2024-01-01', ?)");
    for (int i = 0; i < count; ++i) {
      auto text = [&](int n) {
        std::string t;
        for (int k = 0; k < n; ++k) t += (k ? " " : "") + words[zipf(rng)];
        return t;
      };
      // Random ids, as the application's UUIDs, so that the id order is not the insertion order.
      char id[40];
      std::snprintf(id, sizeof id, "%08x-%04x-4%03x-a%03x-%012llx", static_cast<unsigned>(rng()),
                    static_cast<unsigned>(rng() & 0xffff), static_cast<unsigned>(rng() & 0xfff),
                    static_cast<unsigned>(rng() & 0xfff), static_cast<unsigned long long>(rng()) * 7919ULL);
      q.reset();
      q.clearBindings();
      q.bind(1, id);
      q.bind(2, "h" + std::to_string(i));
      q.bind(3, types[rng() % 5]);
      q.bind(4, text(4));
      if (rng() % 10 != 0) {
        char date[16];
        std::snprintf(date, sizeof date, "%04d-%02d-%02d", 2015 + static_cast<int>(rng() % 10),
                      1 + static_cast<int>(rng() % 12), 1 + static_cast<int>(rng() % 28));
        q.bind(5, std::string(date));
      }
      if (rng() % 8 != 0) q.bind(6, static_cast<double>(rng() % 100000) / 100.0);
      q.bind(7, issuers[rng() % 12]);
      q.bind(8, text(150));
      q.bind(9, text(20));
      q.bind(10, rng() % 5 == 0 ? 1 : 0);
      if (rng() % 6 != 0) q.bind(11, kScopes[rng() % 3]);
      q.bind(12, rng() % 50 == 0 ? "DELETED" : "ACTIVE");
      q.bind(13, rng() % 40 == 0 ? "NEEDS_REVIEW" : "OK");
      char created[40];
      const int month = 1 + static_cast<int>(rng() % 24);
      if (rng() % 4 == 0) {
        std::snprintf(created, sizeof created, "%04d-%02d-%02d %02d:%02d:%02d", 2025 + (month - 1) / 12,
                      1 + (month - 1) % 12, 1 + static_cast<int>(rng() % 28), static_cast<int>(rng() % 24),
                      static_cast<int>(rng() % 60), static_cast<int>(rng() % 60));
      } else {
        std::snprintf(created, sizeof created, "%04d-%02d-%02d %02d:%02d:%02d.%06d", 2025 + (month - 1) / 12,
                      1 + (month - 1) % 12, 1 + static_cast<int>(rng() % 28), static_cast<int>(rng() % 24),
                      static_cast<int>(rng() % 60), static_cast<int>(rng() % 60), static_cast<int>(rng() % 1000000));
      }
      q.bind(14, std::string(created));
      q.exec();
      if (rng() % 3 == 0) {
        const int first = static_cast<int>(rng() % 8);
        const int n = 1 + static_cast<int>(rng() % 2);
        for (int k = 0; k < n; ++k) {
          tag.reset();
          tag.bind(1, id);
          tag.bind(2, tag_ids[static_cast<std::size_t>((first + k) % 8)]);
          tag.exec();
        }
      }
      if (rng() % 20 == 0) {
        char end[16];
        std::snprintf(end, sizeof end, "2026-%02d-%02d", 1 + static_cast<int>(rng() % 12),
                      1 + static_cast<int>(rng() % 28));
        warranty.reset();
        warranty.bind(1, "w" + std::to_string(i));
        warranty.bind(2, id);
        warranty.bind(3, std::string(end));
        warranty.exec();
      }
    }
    s.commit();
  });
  database.run([](db::Session& s) { search::rebuild_fts_index(s); });
}

struct Stats {
  double p50 = 0, p99 = 0;
};

Stats stats_of(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  const auto p99 = std::min(ms.size() - 1, static_cast<std::size_t>(std::ceil(static_cast<double>(ms.size()) * 0.99)) - 1);
  return {ms[ms.size() / 2], ms[p99]};
}

double time_ms(const std::function<void()>& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Runs the functions in turn, one repetition each (after one warm-up each), and returns the
// statistics of each.
std::vector<Stats> measure_alternately(int reps, const std::vector<std::function<void()>>& fns) {
  for (const auto& fn : fns) fn();
  std::vector<std::vector<double>> times(fns.size());
  for (int i = 0; i < reps; ++i)
    for (std::size_t k = 0; k < fns.size(); ++k) times[k].push_back(time_ms(fns[k]));
  std::vector<Stats> out;
  for (auto& t : times) out.push_back(stats_of(t));
  return out;
}

// SEARCH_BENCH_HTTP=<port>: GET /api/search of a server on 127.0.0.1 over one keep-alive connection,
// so that a request and the library call can take turns within one repetition.
class HttpClient {
public:
  explicit HttpClient(int port) : port_(port) {}
  ~HttpClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  struct Answer {
    std::string body;
    double server_ms = -1;  // the search's own time from the Server-Timing header; -1 without it
  };
  // The whole answer; throws when the server does not answer 200.
  Answer get(const std::string& target) {
    if (fd_ < 0) connect_once();
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n";
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      throw std::runtime_error("send failed");
    std::string data;
    std::size_t header_end = std::string::npos;
    char buf[65536];
    while (header_end == std::string::npos) {
      read_some(data, buf, sizeof buf);
      header_end = data.find("\r\n\r\n");
    }
    const std::string head = data.substr(0, header_end);
    if (head.rfind("HTTP/1.1 200", 0) != 0) throw std::runtime_error("answer: " + head.substr(0, head.find('\r')));
    const auto at = lower(head).find("content-length:");
    if (at == std::string::npos) throw std::runtime_error("answer without Content-Length");
    const std::size_t length = std::stoull(head.substr(at + 15));
    while (data.size() < header_end + 4 + length) read_some(data, buf, sizeof buf);
    Answer answer{data.substr(header_end + 4, length)};
    if (const auto t = lower(head).find("server-timing: search;dur="); t != std::string::npos) {
      answer.server_ms = std::stod(head.substr(t + 26));
    }
    return answer;
  }

private:
  static std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }
  void connect_once() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect failed");
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  void read_some(std::string& data, char* buf, std::size_t size) {
    const ssize_t n = ::recv(fd_, buf, size, 0);
    if (n <= 0) throw std::runtime_error("connection closed");
    data.append(buf, static_cast<std::size_t>(n));
  }
  int port_;
  int fd_ = -1;
};

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

struct SearchCase {
  std::string label;
  search::SearchParams params;
};

void run_size(int count, int reps) {
  const fs::path dir = fs::temp_directory_path() / ("ordvena-search-bench-" + std::to_string(::getpid()) + "-" +
                                                    std::to_string(count));
  // SEARCH_BENCH_DB=<file> measures a database kept from an earlier run instead of generating one.
  const char* reuse = std::getenv("SEARCH_BENCH_DB");
  const char* create = std::getenv("SEARCH_BENCH_CREATE");
  if (!reuse && !create) fs::create_directories(dir);
  const std::string path = reuse ? std::string(reuse) : create ? std::string(create) : (dir / "bench.db").string();
  db::Database database(path);
  double gen_ms = 0;
  if (!reuse) {
    db::run_migrations(path);
    database.run([](db::Session& s) { search::ensure_fts_table(s); });
    gen_ms = time_ms([&] { generate(database, count); });
  }
  if (create && !reuse) {
    std::printf("%d documents generated and indexed in %.1f s: %s\n", count, gen_ms / 1000.0, path.c_str());
    return;
  }
  // Each variant on connections of its own: the previous search created its working table in a
  // transaction that is rolled back, which resets the connection's parsed schema, and the next search
  // on that connection would pay for reading it again.
  db::Database floor_db(path);
  db::Database before_db(path);
  std::printf("\n## %d documents (generated and indexed in %.1f s), %d repetitions, load average %s\n\n", count,
              gen_ms / 1000.0, reps, load_average().c_str());
  std::printf("| case | before p50 | before p99 | after p50 | after p99 | floor p50 | before/floor | after/floor | "
              "hits |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");

  const auto words = vocabulary();
  std::vector<SearchCase> cases;
  auto add = [&](const std::string& label, const std::function<void(search::SearchParams&)>& set) {
    SearchCase c;
    c.label = label;
    set(c.params);
    cases.push_back(std::move(c));
  };
  add("q=Rechnung (broad)", [](auto& p) { p.q = "Rechnung"; });
  add("q=Betrag Kunde (broad, AND)", [](auto& p) { p.q = "Betrag Kunde"; });
  add("q=Telekom OR Vodafone", [](auto& p) { p.q = "Telekom OR Vodafone"; });
  add("q=Rechnung, type RECHNUNG", [](auto& p) {
    p.q = "Rechnung";
    p.document_types = {"RECHNUNG"};
  });
  add("q=Rechnung, tag strom, 2020-2022", [](auto& p) {
    p.q = "Rechnung";
    p.tags = {"strom"};
    p.date_from = "2020-01-01";
    p.date_to = "2022-12-31";
  });
  add("q=Rechnung by date, page 20", [](auto& p) {
    p.q = "Rechnung";
    p.sort_by = "date";
    p.page = 20;
  });
  add("q=" + words[1500] + " (selective)", [&](auto& p) { p.q = words[1500]; });
  add("q=" + words[4000] + " (selective)", [&](auto& p) { p.q = words[4000]; });
  add("q=xyzzy (no match)", [](auto& p) { p.q = "xyzzy"; });

  // SEARCH_BENCH_ONLY=<text> runs only the cases whose label contains the text (for profiles).
  const char* only = std::getenv("SEARCH_BENCH_ONLY");
  const bool with_before = std::getenv("SEARCH_BENCH_NO_BEFORE") == nullptr;
  const int http_port = std::getenv("SEARCH_BENCH_HTTP") ? std::atoi(std::getenv("SEARCH_BENCH_HTTP")) : 0;
  // A p50 or p99 cell; empty when that side was not measured.
  auto cell = [](bool measured, double v) {
    char buf[32] = "";
    if (measured) std::snprintf(buf, sizeof buf, "%.2f", v);
    return std::string(buf);
  };
  for (const auto& c : cases) {
    if (only && c.label.find(only) == std::string::npos) continue;
    const std::string expr = search::build_fts_query(*c.params.q);
    std::int64_t hits = 0;
    auto floor = [&] {
      floor_db.run([&](db::Session& s) {
        auto st = s.statement("SELECT rowid, rank FROM documents_fts WHERE documents_fts MATCH ? ORDER BY rank");
        st.bind(1, expr);
        hits = 0;
        while (st.executeStep()) ++hits;
      });
    };
    auto before = [&] { (void)bench::baseline_search(before_db, c.params); };
    auto after = [&] { (void)search::search_documents(database, c.params); };
    auto m = with_before ? measure_alternately(reps, {floor, before, after}) : measure_alternately(reps, {floor, after});
    if (!with_before) m.insert(m.begin() + 1, Stats{});
    const auto& f = m[0];
    std::printf("| search %s | %s | %s | %.2f | %.2f | %.2f | %s | %.2f | %lld |\n", c.label.c_str(),
                cell(with_before, m[1].p50).c_str(), cell(with_before, m[1].p99).c_str(), m[2].p50, m[2].p99, f.p50,
                cell(with_before && f.p50 > 0, f.p50 > 0 ? m[1].p50 / f.p50 : 0.0).c_str(),
                f.p50 > 0 ? m[2].p50 / f.p50 : 0.0, static_cast<long long>(hits));
    std::fflush(stdout);
    // Over HTTP (query-only cases): the library call and the request take turns in every repetition,
    // so both see the same machine; the median of the per-repetition differences is the overhead.
    if (http_port > 0 && c.params.document_types.empty() && c.params.tags.empty() && c.params.page == 1 &&
        c.params.sort_by == "relevance") {
      HttpClient client(http_port);
      const std::string target = "/api/search?q=" + http::url_encode(*c.params.q);
      std::vector<double> lib_ms, http_ms, diff_ms, around_ms;
      std::size_t body_bytes = 0;
      for (int i = 0; i < 3; ++i) body_bytes = client.get(target).body.size();
      for (int i = 0; i < reps; ++i) {
        const double l = time_ms(after);
        HttpClient::Answer answer;
        const double h = time_ms([&] { answer = client.get(target); });
        lib_ms.push_back(l);
        http_ms.push_back(h);
        diff_ms.push_back(h - l);
        // What the request adds around the server's own call of the library: parsing, hand-off to
        // the worker pool and back, JSON text, socket, this client.
        if (answer.server_ms >= 0) around_ms.push_back(h - answer.server_ms);
      }
      const Stats ls = stats_of(lib_ms), hs = stats_of(http_ms), ds = stats_of(diff_ms);
      const double around = around_ms.empty() ? -1 : stats_of(around_ms).p50;
      std::printf("| http %s | library p50 %.2f | HTTP p50 %.2f | HTTP p99 %.2f | median(HTTP - library) %.2f | "
                  "answer %zu bytes | median(HTTP - server's search) %.2f |\n",
                  c.label.c_str(), ls.p50, hs.p50, hs.p99, ds.p50, body_bytes, around);
      std::fflush(stdout);
    }
  }
  // Rows without a floor: the old and new p50/p99 only.
  auto row = [&](const std::string& label, const std::function<void()>& before, const std::function<void()>& after) {
    if (only && label.find(only) == std::string::npos) return;
    auto m = with_before ? measure_alternately(reps, {before, after}) : measure_alternately(reps, {after});
    if (!with_before) m.insert(m.begin(), Stats{});
    std::printf("| %s | %s | %s | %.2f | %.2f | | | | |\n", label.c_str(), cell(with_before, m[0].p50).c_str(),
                cell(with_before, m[0].p99).c_str(), m[1].p50, m[1].p99);
    std::fflush(stdout);
  };
  {
    search::SearchParams p;
    p.tax_relevant = true;
    row("search without q, tax_relevant", [&] { (void)bench::baseline_search(before_db, p); },
        [&] { (void)search::search_documents(database, p); });
  }

  for (const std::string sort_by : {"created_at", "document_date", "title", "amount", "document_type"}) {
    for (const std::string order : {"desc", "asc"}) {
      for (const int page : {1, 100}) {
        documents::ListParams lp;
        lp.sort_by = sort_by;
        lp.sort_order = order;
        lp.page = page;
        row("list " + sort_by + " " + order + ", page " + std::to_string(page),
            [&] { before_db.run([&](db::Session& ses) { (void)bench::baseline_list(ses, lp); }); },
            [&] { database.run([&](db::Session& ses) { (void)documents::list_documents(ses, lp); }); });
      }
    }
  }
  {
    documents::ListParams lp;
    lp.document_types = {"QUITTUNG"};
    lp.filing_scope_id = kScopes[1];
    lp.page = 5;
    row("list type QUITTUNG, scope, page 5",
        [&] { before_db.run([&](db::Session& ses) { (void)bench::baseline_list(ses, lp); }); },
        [&] { database.run([&](db::Session& ses) { (void)documents::list_documents(ses, lp); }); });
  }
  {
    config::Settings settings;
    const auto now = std::chrono::system_clock::now();
    row("stats", [&] { before_db.run([&](db::Session& ses) { (void)bench::baseline_stats(ses, settings, now); }); },
        [&] { database.run([&](db::Session& ses) { (void)documents::dashboard_stats(ses, settings, now); }); });
  }
  {
    row("suggest \"ung\"", [&] {
      before_db.run([&](db::Session& ses) {
        // The previous suggestions read the document rows themselves.
        for (const char* sql :
             {"SELECT DISTINCT issuer FROM documents WHERE status != 'DELETED' AND issuer LIKE '%ung%' ORDER BY issuer LIMIT 10",
              "SELECT DISTINCT title FROM documents WHERE status != 'DELETED' AND title LIKE '%ung%' ORDER BY title LIMIT 10"}) {
          auto q = ses.statement(sql);
          while (q.executeStep()) {
          }
        }
      });
    }, [&] { database.run([&](db::Session& ses) { (void)search::suggest(ses, "ung"); }); });
  }

  // Start-up share: ensuring the tables when they are current (every start), then once the take-over
  // of an index from before documents_meta (the table and its triggers dropped, rows kept).
  if (!only) {
    const auto m = measure_alternately(reps, {[&] { database.run([](db::Session& ses) { search::ensure_fts_table(ses); }); }});
    std::printf("\nensure_fts_table, tables current: p50 %.2f ms, p99 %.2f ms\n", m[0].p50, m[0].p99);
    database.run([](db::Session& ses) {
      std::int64_t meta = 0, total = 0;
      try {
        auto q = ses.statement("SELECT sum(CASE WHEN name LIKE '%documents_meta%' THEN pgsize ELSE 0 END), "
                               "sum(pgsize) FROM dbstat");
        if (q.executeStep()) {
          meta = q.getColumn(0).getInt64();
          total = q.getColumn(1).getInt64();
        }
      } catch (const std::exception&) {
        // No dbstat in this SQLite build: sizes are not reported.
      }
      if (total > 0)
        std::printf("database %.1f MB, of it documents_meta with its indexes %.1f MB\n", static_cast<double>(total) / 1e6,
                    static_cast<double>(meta) / 1e6);
    });
    database.run([](db::Session& ses) {
      for (const char* t : {"documents_meta_insert", "documents_meta_update", "documents_meta_delete"})
        ses.exec(std::string("DROP TRIGGER ") + t);
      ses.exec("DROP TABLE documents_meta");
      ses.commit();
    });
    const double takeover = time_ms([&] { database.run([](db::Session& ses) { search::ensure_fts_table(ses); }); });
    std::printf("ensure_fts_table, once on an index from before documents_meta: %.0f ms\n", takeover);
  }
  std::printf("\nload average at the end: %s\n", load_average().c_str());
  if (reuse) return;
  if (std::getenv("SEARCH_BENCH_KEEP")) {
    std::printf("database kept: %s\n", path.c_str());
    return;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes = {1000, 10000, 100000};
  if (argc > 1) {
    sizes.clear();
    std::stringstream in(argv[1]);
    for (std::string part; std::getline(in, part, ',');) sizes.push_back(std::atoi(part.c_str()));
  }
  const int reps = argc > 2 ? std::atoi(argv[2]) : 20;
  // The server calls these functions in a process with many threads. glibc's malloc skips its arena
  // locks and libstdc++ its atomic reference counts only while a process has a single thread, so a
  // single-threaded benchmark would time them cheaper than any real caller: an idle second thread
  // runs for the whole benchmark (SEARCH_BENCH_SINGLE_THREAD=1 leaves it out).
  std::jthread idle;
  if (!std::getenv("SEARCH_BENCH_SINGLE_THREAD")) {
    idle = std::jthread([](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
  }
  if (std::getenv("SEARCH_BENCH_CREATE") && !std::getenv("SEARCH_BENCH_DB")) sizes.resize(1);
  for (const int n : sizes) run_size(n, reps);
  return 0;
}
