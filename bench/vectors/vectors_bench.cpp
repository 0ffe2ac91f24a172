// Side-by-side measurement of the two vector stores on the same data: durable upsert rate, top-15
// query latency unfiltered and filtered by scope, recall@15 against exact cosine, memory, and (for
// the embedded store) the time to load the index at start.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/http_client.hpp"
#include "vector/chroma_store.hpp"
#include "vector/embedded_store.hpp"
#include "vector/vector_math.hpp"

namespace v = ordvena::vector;
using Clk = std::chrono::steady_clock;

namespace {

constexpr int kDim = 1024;
constexpr int kTopK = 15;
// Ties a vector's index to its document: index 57 is chunk 7 of document 5. doc_records and exact
// both rely on this.
constexpr int kChunksPerDoc = 10;
constexpr int kScopes = 10;
constexpr int kQueries = 200;

// One event loop for every call: the HTTP client keeps its idle connections on the loop they were
// made on, so the loop must outlive them.
boost::asio::io_context& loop() {
  static boost::asio::io_context io;
  return io;
}

// Runs one coroutine to its end on the calling thread and returns its result, so the measurements
// can be written as plain sequential code.
template <class T>
T run(boost::asio::awaitable<T> aw) {
  auto& io = loop();
  // The loop counts as stopped once a run has used up its work. Without the restart the next
  // io.run() would return at once and fut.get() would wait forever.
  io.restart();
  auto fut = boost::asio::co_spawn(io, std::move(aw), boost::asio::use_future);
  io.run();
  // get() also rethrows an exception from the coroutine, which is why it is called for void as
  // well.
  if constexpr (!std::is_void_v<T>) return fut.get();
  else fut.get();
}

// Resident memory of a process in MB; pid 0 means this one. /proc gives kB, so 204800 becomes 200.
// The result is 0 when the process or the line does not exist.
double rss_mb(pid_t pid = 0) {
  std::ifstream f(pid ? "/proc/" + std::to_string(pid) + "/status" : "/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// Embedding-like data: vectors around a few hundred topic centres, normalised.
struct Data {
  std::vector<std::vector<float>> vectors;
  std::vector<std::vector<float>> queries;
};

// How far chunks scatter around their topic centre (centre and noise have the same scale per
// dimension): 0.8 gives neighbours clearly closer than the rest, larger values blur the topics and
// make the approximate search harder.
float g_spread = 0.8f;

Data make_data(int n) {
  // The fixed seed gives the same data for the same n on each run with the same standard library.
  std::mt19937 gen(7);
  std::normal_distribution<float> nd(0.f, 1.f);
  std::vector<std::vector<float>> centres(300, std::vector<float>(kDim));
  for (auto& c : centres)
    for (auto& x : c) x = nd(gen);
  Data d;
  auto sample = [&] {
    const auto& c = centres[gen() % centres.size()];
    std::vector<float> v(kDim);
    // With a spread of 0.8, two chunks of one topic have an expected cosine similarity of about 1
    // / (1 + 0.64) = 0.61, while chunks of different topics lie near 0. With 2.0 it drops to 1 / 5
    // = 0.2.
    for (int i = 0; i < kDim; ++i) v[static_cast<std::size_t>(i)] = c[static_cast<std::size_t>(i)] + g_spread * nd(gen);
    // exact uses a distance for normalised vectors, so stored vectors and queries must both have
    // unit length. The local v does not hide the namespace v here, because a name before :: is
    // looked up among namespaces and types only.
    v::normalize(v);
    return v;
  };
  for (int i = 0; i < n; ++i) d.vectors.push_back(sample());
  // Queries come from the same topics as the chunks but are fresh samples, not copies of stored
  // vectors.
  for (int i = 0; i < kQueries; ++i) d.queries.push_back(sample());
  return d;
}

// Document 23 lies in scope3. The filter in measure_queries and the check in exact depend on this
// same rule.
std::string scope_of(int doc) { return "scope" + std::to_string(doc % kScopes); }

std::vector<v::ChunkRecord> doc_records(const Data& d, int doc) {
  std::vector<v::ChunkRecord> out;
  for (int i = 0; i < kChunksPerDoc; ++i) {
    const int idx = doc * kChunksPerDoc + i;
    // The last document may be short: with 25 vectors, document 2 gets indexes 20 to 24 and the
    // loop ends at i = 5.
    if (idx >= static_cast<int>(d.vectors.size())) break;
    v::ChunkRecord r;
    // exact builds the same id from the vector index; recall compares these strings, so both
    // places must change together.
    r.id = "doc" + std::to_string(doc) + "_chunk_" + std::to_string(i);
    r.embedding = d.vectors[static_cast<std::size_t>(idx)];
    r.document = "Abschnitt " + std::to_string(i) + " von Dokument " + std::to_string(doc) + std::string(600, 'x');
    r.metadata = {"doc" + std::to_string(doc), i == 0 ? "metadata" : "text", i, scope_of(doc)};
    out.push_back(std::move(r));
  }
  return out;
}

// The ground truth for recall: compares the query with each vector, or only with those of one
// scope, and returns the ids of the closest ones.
std::vector<std::string> exact(const Data& d, const std::vector<float>& q, std::optional<int> scope) {
  std::vector<std::pair<double, std::string>> all;
  for (std::size_t i = 0; i < d.vectors.size(); ++i) {
    const int doc = static_cast<int>(i) / kChunksPerDoc;
    if (scope && doc % kScopes != *scope) continue;
    all.emplace_back(v::cosine_distance_normalized(q, d.vectors[i]),
                     "doc" + std::to_string(doc) + "_chunk_" + std::to_string(i % kChunksPerDoc));
  }
  // Pairs sort by distance first and then by id, so equal distances give a stable order. Only the
  // front is sorted, and the limit covers data sets of fewer than 15 entries.
  std::partial_sort(all.begin(), all.begin() + std::min<std::size_t>(kTopK, all.size()), all.end());
  std::vector<std::string> out;
  for (std::size_t i = 0; i < all.size() && i < static_cast<std::size_t>(kTopK); ++i) out.push_back(all[i].second);
  return out;
}

struct Result {
  std::string store;
  int chunks = 0;
  // Latencies are in milliseconds, and a leading f marks the values filtered by scope. A load_s of
  // -1 means not measured and is printed as a dash.
  double upsert_per_s = 0, p50 = 0, p99 = 0, fp50 = 0, fp99 = 0, recall = 0, frecall = 0, memory_mb = 0, load_s = -1;
};

// Takes the sample at the rank rounded down, without interpolation: of 200 values, p50 is index 99
// (99.5) and p99 is index 197 (197.01). The list must not be empty.
double pct(std::vector<double> xs, double p) {
  std::sort(xs.begin(), xs.end());
  return xs[static_cast<std::size_t>(p * (static_cast<double>(xs.size()) - 1))];
}

void measure_queries(v::VectorStore& s, const std::string& coll, const Data& d, Result& r) {
  std::vector<double> t, ft;
  double hits = 0, fhits = 0;
  for (int qi = 0; qi < kQueries; ++qi) {
    const auto& q = d.queries[static_cast<std::size_t>(qi)];
    auto t0 = Clk::now();
    auto found = run(s.query(coll, q, kTopK, std::nullopt));
    t.push_back(std::chrono::duration<double, std::milli>(Clk::now() - t0).count());
    // The scopes take turns, so each of the 10 is used by 20 of the 200 queries.
    const int scope = qi % kScopes;
    t0 = Clk::now();
    auto ffound = run(s.query(coll, q, kTopK, v::ChunkFilter::scope("scope" + std::to_string(scope))));
    ft.push_back(std::chrono::duration<double, std::milli>(Clk::now() - t0).count());
    // The exact search runs after both timings, so its cost does not enter the latencies.
    auto truth = exact(d, q, std::nullopt), ftruth = exact(d, q, scope);
    std::set<std::string> ts(truth.begin(), truth.end()), fts(ftruth.begin(), ftruth.end());
    for (const auto& f : found) hits += ts.count(f.id);
    for (const auto& f : ffound) fhits += fts.count(f.id);
  }
  r.p50 = pct(t, 0.5);
  r.p99 = pct(t, 0.99);
  r.fp50 = pct(ft, 0.5);
  r.fp99 = pct(ft, 0.99);
  // The divisor is 200 * 15 = 3000, so 2940 matches give 0.98. It assumes 15 true neighbours per
  // query; 10000 chunks leave 1000 in each scope, well above that.
  r.recall = hits / (kQueries * kTopK);
  r.frecall = fhits / (kQueries * kTopK);
}

double upsert_all(v::VectorStore& s, const std::string& coll, const Data& d) {
  // Rounds up so that a short last document is written too: 25 vectors give 34 / 10 = 3 documents.
  const int docs = (static_cast<int>(d.vectors.size()) + kChunksPerDoc - 1) / kChunksPerDoc;
  const auto t0 = Clk::now();
  // Each document is finished before the next begins. Building the records falls within the
  // measured time, for both stores alike.
  for (int doc = 0; doc < docs; ++doc) run(s.replace_document(coll, "doc" + std::to_string(doc), doc_records(d, doc)));
  return static_cast<double>(d.vectors.size()) / std::chrono::duration<double>(Clk::now() - t0).count();
}

Result bench_embedded(const Data& d, const std::filesystem::path& dir) {
  Result r{"eingebettet (SQLite + 8-Bit-Codes)", static_cast<int>(d.vectors.size())};
  std::filesystem::remove_all(dir);
  // Declared before the stores that use it, so it is destroyed after them.
  boost::asio::thread_pool pool(2);
  {
    // The inner block destroys this store before the next one opens the same folder, so the load
    // below starts from what is on disk.
    v::EmbeddedVectorStore s(dir, pool);
    r.upsert_per_s = upsert_all(s, "documents_bench", d);
  }
  // Memory and load time of a fresh store on the record, as after a restart.
  const double before = rss_mb();
  v::EmbeddedVectorStore s(dir, pool);
  const auto t0 = Clk::now();
  // Loading explicitly keeps its cost out of the first query's latency.
  s.load_now("documents_bench");
  r.load_s = std::chrono::duration<double>(Clk::now() - t0).count();
  measure_queries(s, "documents_bench", d, r);
  // Read after the queries, so memory that they bring in counts as well.
  r.memory_mb = rss_mb() - before;
  // Waits for work still on the pool while the store is alive.
  pool.join();
  return r;
}

// Binding with port 0 lets the kernel pick an unused port, which getsockname then reports. The
// socket is closed again so that the server can bind the port itself.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

Result bench_chroma(const Data& d, const std::filesystem::path& dir) {
  Result r{"Chroma-Server 1.0 (HTTP)", static_cast<int>(d.vectors.size())};
  const char* home = std::getenv("HOME");
  std::filesystem::path install = std::getenv("ORDVENA_CHROMA_DIR") ? std::getenv("ORDVENA_CHROMA_DIR")
                                                                      : std::filesystem::path(home) / ".cache/ordvena/chroma";
  const auto bin = install / "node_modules/.bin/chroma";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto port = free_port();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Sends both output streams of the server to a log file, as standard output is reserved for
    // the result table.
    if (std::freopen((dir / "server.log").c_str(), "w", stdout)) ::dup2(1, 2);
    const std::string p = std::to_string(port), path = (dir / "data").string();
    ::execl(bin.c_str(), bin.c_str(), "run", "--path", path.c_str(), "--host", "127.0.0.1", "--port", p.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ordvena::SystemClock clock;
  v::ChromaHttpStore s("127.0.0.1", port, std::make_shared<ordvena::HttpClient>(), clock);
  // The server needs time to start; the pauses add up to 30 seconds at most (300 x 100 ms).
  for (int i = 0; i < 300; ++i) {
    if (run(s.reachable())) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Taken once the wait is over, so that the difference below shows what the data adds and not the
  // size of the server itself.
  const double idle = rss_mb(pid);
  r.upsert_per_s = upsert_all(s, "documents_bench", d);
  measure_queries(s, "documents_bench", d, r);
  // Must be read before the server is stopped, because its /proc entry goes away with it.
  r.memory_mb = rss_mb(pid) - idle;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  bool chroma = true;
  for (int i = 1; i < argc; ++i) {
    // An argument that is not a known option counts as a number of chunks, so "--spread 1.2 20000"
    // measures one size with blurred topics.
    if (std::string(argv[i]) == "--no-chroma") chroma = false;
    else if (std::string(argv[i]) == "--spread" && i + 1 < argc) g_spread = std::stof(argv[++i]);
    else sizes.push_back(std::atoi(argv[i]));
  }
  if (sizes.empty()) sizes = {10000, 50000};
  const auto tmp = std::filesystem::temp_directory_path() / ("vectors_bench_" + std::to_string(::getpid()));
  std::vector<Result> results;
  for (int n : sizes) {
    // Both stores get the same vectors and queries, which makes their rows comparable.
    Data d = make_data(n);
    results.push_back(bench_embedded(d, tmp / "embedded"));
    // Progress goes to standard error, so redirected standard output holds just the table.
    std::cerr << "eingebettet " << n << " fertig\n";
    if (chroma) {
      results.push_back(bench_chroma(d, tmp / "chroma"));
      std::cerr << "Chroma " << n << " fertig\n";
    }
  }
  std::filesystem::remove_all(tmp);
  std::printf("| Store | Chunks | Upsert/s | p50 | p99 | p50 Scope | p99 Scope | Recall@15 | Recall@15 Scope | Speicher | Laden |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  // The load time is cut to four characters, not rounded: 0.126 s appears as "0.12 s" and 12.38 s
  // as "12.3 s".
  for (const auto& r : results)
    std::printf("| %s | %d | %.0f | %.2f ms | %.2f ms | %.2f ms | %.2f ms | %.3f | %.3f | %.0f MB | %s |\n",
                r.store.c_str(), r.chunks, r.upsert_per_s, r.p50, r.p99, r.fp50, r.fp99, r.recall, r.frecall,
                r.memory_mb, r.load_s < 0 ? "–" : (std::to_string(r.load_s).substr(0, 4) + " s").c_str());
  return 0;
}
