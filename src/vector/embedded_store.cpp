/*
 * Keeps text chunks and their vectors in a local SQLite file and searches them through a compact
 * index in memory. The database is the record; a Collection mirrors its vectors, is loaded on
 * first use and can be thrown away and rebuilt. Writes commit to the database first and then
 * change the mirror, and an error in between discards the mirror. A search picks candidates from
 * the index and ranks them by the exact vectors read from the database. The awaitable methods run
 * the matching `_now` methods on the thread pool, where mutex_ lets one at a time use the
 * connection and the collections.
 */
#include "vector/embedded_store.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "core/async.hpp"
#include "vector/quantized_index.hpp"
#include "vector/vector_math.hpp"

namespace ordvena::vector {

namespace {

// Enough vectors to learn each dimension's value range; more only cost start-up time.
constexpr std::size_t kTrainSample = 10000;
// Candidates taken from the quantised index for the exact ranking. Each costs a read of its row
// (about 15 us); the 8-bit order is close enough that twice the wanted count keeps every true hit.
constexpr std::size_t kMinCandidates = 32;
constexpr std::size_t kCandidateFactor = 2;

// row_id ties a row to its place in the memory index. An upsert that hits the UNIQUE pair updates
// the row and keeps its row_id, so the link survives a replaced chunk. The dimension is kept per
// collection because vectors of different lengths cannot be compared.
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS collections (
  name TEXT PRIMARY KEY,
  dimension INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS chunks (
  row_id INTEGER PRIMARY KEY,
  collection TEXT NOT NULL,
  chunk_id TEXT NOT NULL,
  doc_id TEXT NOT NULL,
  chunk_index INTEGER NOT NULL,
  chunk_type TEXT NOT NULL,
  filing_scope_id TEXT,
  document TEXT NOT NULL,
  embedding BLOB NOT NULL,
  UNIQUE (collection, chunk_id)
);
CREATE INDEX IF NOT EXISTS ix_chunks_doc ON chunks (collection, doc_id, chunk_index);
)";

// meta_of_row and the row reader in query_now fetch columns by name, so a name they use must not
// be dropped here.
constexpr const char* kRowColumns =
    "row_id, chunk_id, doc_id, chunk_index, chunk_type, filing_scope_id, document, embedding";

[[noreturn]] void fail(const std::string& what) { throw VectorStoreError("EmbeddedStoreError", what); }

// BEGIN IMMEDIATE ... COMMIT, rolled back when left without commit.
class WriteTransaction {
 public:
  // IMMEDIATE takes the write lock at the start, so waiting for another writer happens here and
  // not halfway through the changes.
  explicit WriteTransaction(SQLite::Database& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }
  ~WriteTransaction() {
    if (!done_) {
      // A destructor must not throw, least of all while another exception is on its way, so a
      // failed rollback is swallowed.
      try {
        db_.exec("ROLLBACK");
      } catch (...) {
      }
    }
  }
  void commit() {
    db_.exec("COMMIT");
    // Set only after COMMIT succeeded; if it throws, the destructor still rolls back.
    done_ = true;
  }

 private:
  SQLite::Database& db_;
  bool done_ = false;
};

// The SQL condition of a filter and its values, bound from parameter `first` on.
std::string filter_sql(const ChunkFilter& f) {
  switch (f.kind) {
    case ChunkFilter::Kind::DocIdEquals:
      return "doc_id = ?";
    case ChunkFilter::Kind::DocIdWithChunkIndexFrom:
      return "doc_id = ? AND chunk_index >= ?";
    case ChunkFilter::Kind::ScopeEquals:
      return "filing_scope_id = ?";
    case ChunkFilter::Kind::DocIdIn: {
      // The condition 0 is false for each row, so an empty list selects nothing. It has no
      // placeholder, and bind_filter binds nothing for it.
      if (f.values.empty()) return "0";
      std::string s = "doc_id IN (";
      for (std::size_t i = 0; i < f.values.size(); ++i) s += i ? ",?" : "?";
      return s + ")";
    }
  }
  return "0";
}

// Must bind in the order in which filter_sql writes its placeholders. The callers use parameter 1
// for the collection name and pass 2 as `first`.
void bind_filter(SQLite::Statement& q, int first, const ChunkFilter& f) {
  if (f.kind == ChunkFilter::Kind::DocIdIn) {
    for (const auto& v : f.values) q.bind(first++, v);
    return;
  }
  q.bind(first++, f.values.empty() ? std::string() : f.values.front());
  if (f.kind == ChunkFilter::Kind::DocIdWithChunkIndexFrom) q.bind(first, f.min_chunk_index);
}

// Columns are read by name, so the statements in get_now and query_now can share this despite
// their different column lists.
ChunkMeta meta_of_row(SQLite::Statement& q) {
  ChunkMeta m;
  m.doc_id = q.getColumn("doc_id").getString();
  m.chunk_index = q.getColumn("chunk_index").getInt();
  m.chunk_type = q.getColumn("chunk_type").getString();
  auto scope = q.getColumn("filing_scope_id");
  if (!scope.isNull()) m.filing_scope_id = scope.getString();
  return m;
}

std::vector<float> blob_vector(const SQLite::Column& c) {
  // Copied with memcpy because a blob pointer need not be aligned for floats. An empty blob is not
  // copied at all.
  std::vector<float> v(static_cast<std::size_t>(c.getBytes()) / sizeof(float));
  if (!v.empty()) std::memcpy(v.data(), c.getBlob(), v.size() * sizeof(float));
  return v;
}

}  // namespace

// The memory side of one collection. Position i in the index, in `rows` and in `scope_of` means
// the same chunk, and `position` is the inverse of `rows`. A change to one of them has to be made
// in the others too, or a search returns the wrong rows.
struct EmbeddedVectorStore::Collection {
  std::string name;
  int dim = 0;  // 0 while the collection holds no vector yet
  std::unique_ptr<QuantizedIndex> index;
  std::vector<std::int64_t> rows;                          // position -> row id
  std::unordered_map<std::int64_t, std::size_t> position;  // row id -> position
  std::vector<std::uint32_t> scope_of;                     // position -> scope number, 0 = none
  // Scope ids as small numbers, so a scope's members are found by comparing integers.
  std::unordered_map<std::string, std::uint32_t> scope_ids;

  std::uint32_t scope_number(const std::optional<std::string>& scope) {
    if (!scope) return 0;
    // Numbers start at 1 because 0 stands for no scope: the first scope gets 0 + 1. For a known
    // scope emplace changes nothing and returns the existing entry.
    auto [it, inserted] = scope_ids.emplace(*scope, static_cast<std::uint32_t>(scope_ids.size() + 1));
    return it->second;
  }

  // Scope numbers are kept, as they do not depend on positions. The new index is untrained and has
  // to be trained before vectors are appended.
  void reset_index() {
    index = std::make_unique<QuantizedIndex>(dim);
    rows.clear();
    position.clear();
    scope_of.clear();
  }

  void append(const float* v, std::int64_t row_id, std::uint32_t scope) {
    index->add(v);
    // The size before push_back is the position the new row is about to take.
    position[row_id] = rows.size();
    rows.push_back(row_id);
    scope_of.push_back(scope);
  }
};

EmbeddedVectorStore::EmbeddedVectorStore(std::filesystem::path dir, boost::asio::thread_pool& pool)
    : dir_(std::move(dir)), pool_(pool) {
  std::error_code ec;
  // An error is ignored here so that construction does not fail over it; db() tries again, and
  // opening the file then reports the problem.
  std::filesystem::create_directories(dir_, ec);
}

EmbeddedVectorStore::~EmbeddedVectorStore() = default;

std::string EmbeddedVectorStore::identity() const { return "embedded:" + dir_.string(); }

// Opens the connection on first use and again after drop_handles. Call it with mutex_ held.
SQLite::Database& EmbeddedVectorStore::db() {
  if (!db_) {
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    auto conn = std::make_unique<SQLite::Database>((dir_ / "vectors.sqlite3").string(),
                                                   SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // Waits up to 20 s for a lock held by another connection before giving up.
    conn->exec("PRAGMA busy_timeout=20000");
    // WAL: a commit appends to the log and is synced there, so a killed process keeps every
    // committed transaction and loses any unfinished one whole.
    conn->exec("PRAGMA journal_mode=WAL");
    // In WAL mode a lower setting would not sync the log at each commit, and a power cut could
    // then lose the latest ones.
    conn->exec("PRAGMA synchronous=FULL");
    conn->exec(kSchema);
    db_ = std::move(conn);
  }
  return *db_;
}

// Closes the file and forgets the memory side; stored data stays, and the next use loads it again.
// References to a Collection or to the connection are invalid afterwards.
void EmbeddedVectorStore::drop_handles() {
  std::lock_guard lock(mutex_);
  collections_.clear();
  db_.reset();
}

// Returns the loaded collection, reading it from the database the first time. Call it with mutex_
// held. It enters the map only when complete, so an exception while loading leaves nothing
// half-filled behind.
EmbeddedVectorStore::Collection& EmbeddedVectorStore::collection(const std::string& name) {
  if (auto it = collections_.find(name); it != collections_.end()) return *it->second;
  auto c = std::make_unique<Collection>();
  c->name = name;
  auto& conn = db();
  SQLite::Statement dim_q(conn, "SELECT dimension FROM collections WHERE name = ?");
  dim_q.bind(1, name);
  if (dim_q.executeStep()) c->dim = dim_q.getColumn(0).getInt();
  // An unknown collection keeps dimension 0 and has no index until the first vectors arrive.
  if (c->dim > 0) {
    c->reset_index();
    const auto d = static_cast<std::size_t>(c->dim);
    std::size_t total = 0;
    {
      SQLite::Statement q(conn, "SELECT COUNT(*) FROM chunks WHERE collection = ?");
      q.bind(1, name);
      if (q.executeStep()) total = static_cast<std::size_t>(q.getColumn(0).getInt64());
    }
    c->index->reserve(total);
    c->rows.reserve(total);
    c->scope_of.reserve(total);
    c->position.reserve(total);
    // One pass in row order: the first vectors wait in a buffer until they have taught the quantiser
    // each dimension's range, every later one is encoded as it is read.
    std::vector<float> sample;
    sample.reserve(std::min(total, kTrainSample) * d);
    std::vector<std::pair<std::int64_t, std::uint32_t>> sampled;
    // Trains on the buffered vectors and then appends them in the order they were read. The swap
    // gives the memory back, which clear() would not: 10000 vectors of 1000 floats take 40 MB.
    auto encode_sample = [&] {
      c->index->train(sample.data(), sampled.size());
      for (std::size_t i = 0; i < sampled.size(); ++i)
        c->append(sample.data() + i * d, sampled[i].first, sampled[i].second);
      std::vector<float>().swap(sample);
      sampled.clear();
    };
    std::vector<float> vec(d);
    SQLite::Statement q(conn,
                        "SELECT row_id, filing_scope_id, embedding FROM chunks WHERE collection = ? ORDER BY row_id");
    q.bind(1, name);
    while (q.executeStep()) {
      auto blob = q.getColumn(2);
      // A vector of another length would upset the fixed stride of d floats, so such a row is left
      // out of the index.
      if (static_cast<std::size_t>(blob.getBytes()) != d * sizeof(float)) continue;
      const std::int64_t row = q.getColumn(0).getInt64();
      auto scope = q.getColumn(1);
      const std::uint32_t number = c->scope_number(scope.isNull() ? std::nullopt : std::optional(scope.getString()));
      // Zero means the quantiser has not been trained, so vectors are still being gathered. The
      // row that completes the sample is encoded along with it, hence the `continue` after it.
      if (c->index->trained_on() == 0) {
        const std::size_t at = sample.size();
        sample.resize(at + d);
        std::memcpy(sample.data() + at, blob.getBlob(), d * sizeof(float));
        sampled.emplace_back(row, number);
        if (sampled.size() == kTrainSample) encode_sample();
        continue;
      }
      std::memcpy(vec.data(), blob.getBlob(), d * sizeof(float));
      c->append(vec.data(), row, number);
    }
    // A collection smaller than the sample size has not been encoded in the loop, so it is trained
    // on what there is.
    if (!sampled.empty()) encode_sample();
  }
  auto& ref = *c;
  collections_[name] = std::move(c);
  return ref;
}

// Loads the collection ahead of time, so that the first search does not have to wait for it.
void EmbeddedVectorStore::load_now(const std::string& name) {
  std::lock_guard lock(mutex_);
  (void)collection(name);
}

// Runs inside the caller's transaction. `written` receives pointers into `records`, so that vector
// must stay unchanged until apply_to_index is done with them.
void EmbeddedVectorStore::write_records(const std::string& name, const std::vector<ChunkRecord>& records,
                                        std::vector<std::pair<std::int64_t, const ChunkRecord*>>& written) {
  auto& conn = db();
  // RETURNING gives the row id for an insert and for an update alike. SQLite has made the change
  // by the time it delivers the first row, so one step per record is enough.
  SQLite::Statement ins(conn,
                        "INSERT INTO chunks (collection, chunk_id, doc_id, chunk_index, chunk_type, filing_scope_id, "
                        "document, embedding) VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
                        "ON CONFLICT (collection, chunk_id) DO UPDATE SET doc_id = excluded.doc_id, "
                        "chunk_index = excluded.chunk_index, chunk_type = excluded.chunk_type, "
                        "filing_scope_id = excluded.filing_scope_id, document = excluded.document, "
                        "embedding = excluded.embedding RETURNING row_id");
  for (const auto& r : records) {
    // The statement is prepared once and reused; it must be reset before new values can be bound.
    ins.reset();
    ins.clearBindings();
    ins.bind(1, name);
    ins.bind(2, r.id);
    ins.bind(3, r.metadata.doc_id);
    ins.bind(4, r.metadata.chunk_index);
    ins.bind(5, r.metadata.chunk_type);
    if (r.metadata.filing_scope_id) ins.bind(6, *r.metadata.filing_scope_id);
    else ins.bind(6);
    ins.bind(7, r.document);
    ins.bind(8, r.embedding.data(), static_cast<int>(r.embedding.size() * sizeof(float)));
    if (!ins.executeStep()) fail("Upsert ohne Zeilennummer");
    written.emplace_back(ins.getColumn(0).getInt64(), &r);
  }
}

// The filter adds only fixed text and placeholders to the SQL, and its values are bound. The
// returned row ids tell apply_to_index what to drop.
std::vector<std::int64_t> EmbeddedVectorStore::delete_rows(const std::string& name, const ChunkFilter& filter) {
  SQLite::Statement del(db(), "DELETE FROM chunks WHERE collection = ? AND " + filter_sql(filter) + " RETURNING row_id");
  del.bind(1, name);
  bind_filter(del, 2, filter);
  std::vector<std::int64_t> removed;
  while (del.executeStep()) removed.push_back(del.getColumn(0).getInt64());
  return removed;
}

// Brings the memory side in line with committed changes. Vectors in `written` must be normalised
// and have c.dim values, as replace_document_now ensures. Removals come first because they shift
// positions. `c` may be destroyed at the end, so callers must not use it after this call.
void EmbeddedVectorStore::apply_to_index(Collection& c,
                                         const std::vector<std::pair<std::int64_t, const ChunkRecord*>>& written,
                                         const std::vector<std::int64_t>& removed) {
  if (c.dim == 0) return;
  if (!c.index) c.reset_index();
  // Removals: the index drops the positions in order; the position tables follow the same way.
  if (!removed.empty()) {
    // Marked by position, as the index expects. With rows 11, 12, 13, 14 and row 12 removed, rows
    // 13 and 14 move from positions 2 and 3 to 1 and 2, which is why `position` is rebuilt below.
    std::vector<bool> gone(c.rows.size(), false);
    bool any = false;
    for (auto row : removed)
      if (auto it = c.position.find(row); it != c.position.end()) gone[it->second] = any = true;
    if (any) {
      c.index->remove(gone);
      std::size_t kept = 0;
      for (std::size_t i = 0; i < c.rows.size(); ++i) {
        if (gone[i]) continue;
        c.rows[kept] = c.rows[i];
        c.scope_of[kept] = c.scope_of[i];
        ++kept;
      }
      c.rows.resize(kept);
      c.scope_of.resize(kept);
      c.position.clear();
      for (std::size_t i = 0; i < c.rows.size(); ++i) c.position[c.rows[i]] = i;
    }
  }
  std::vector<float> fresh;
  std::vector<std::int64_t> fresh_ids;
  std::vector<std::uint32_t> fresh_scopes;
  for (const auto& [row, rec] : written) {
    const std::uint32_t scope = c.scope_number(rec->metadata.filing_scope_id);
    if (auto it = c.position.find(row); it != c.position.end() && c.index->trained_on() > 0) {
      // A replaced record keeps its place: its codes are overwritten.
      c.index->set(it->second, rec->embedding.data());
      c.scope_of[it->second] = scope;
      continue;
    }
    fresh.insert(fresh.end(), rec->embedding.begin(), rec->embedding.end());
    fresh_ids.push_back(row);
    fresh_scopes.push_back(scope);
  }
  // Pure removals and pure replacements end here and cannot trigger relearning.
  if (fresh_ids.empty()) return;
  // The first vectors of a new collection are also its first training sample.
  if (c.index->trained_on() == 0) c.index->train(fresh.data(), fresh_ids.size());
  const auto d = static_cast<std::size_t>(c.dim);
  for (std::size_t i = 0; i < fresh_ids.size(); ++i) c.append(fresh.data() + i * d, fresh_ids[i], fresh_scopes[i]);
  // Ranges learnt from the first few vectors may be narrow: relearn while the collection is small
  // relative to what it grew to (each relearning doubles the sample, so the cost stays linear).
  if (c.index->trained_on() < kTrainSample && c.rows.size() > 2 * c.index->trained_on()) {
    // The name is copied because erase destroys `c` together with its own copy. Loading again
    // reads the committed rows, the new ones included. An index trained on 100 vectors is rebuilt
    // when it holds 201, and the next time when it passes 402.
    const std::string name = c.name;
    collections_.erase(name);
    (void)collection(name);
  }
}

void EmbeddedVectorStore::upsert_now(const std::string& name, const std::vector<ChunkRecord>& records) {
  // An empty document id means that no leftover chunks are deleted.
  replace_document_now(name, std::string(), records);
}

// Writes the new chunks of a document and deletes its surplus old ones in one transaction, so a
// reader finds either the old set or the new one. This relies on chunk indexes counting up from 0:
// if 8 chunks become 5, those from index 5 on go. With no records at all, the document's chunks go
// from index 0 on.
void EmbeddedVectorStore::replace_document_now(const std::string& name, const std::string& doc_id,
                                               const std::vector<ChunkRecord>& input) {
  std::lock_guard lock(mutex_);
  // Normalised copies: cosine distance is then one minus the inner product.
  std::vector<ChunkRecord> records = input;
  int dim = 0;
  for (auto& r : records) {
    // These checks run before the try block, so rejected input changes nothing and leaves the
    // loaded collection in place.
    if (r.embedding.empty()) fail("Leerer Vektor fuer " + r.id);
    if (dim == 0) dim = static_cast<int>(r.embedding.size());
    if (static_cast<int>(r.embedding.size()) != dim) fail("Vektoren unterschiedlicher Laenge");
    // A NaN distance compares false with everything and would break the ordering that the sort in
    // query_now depends on.
    for (float x : r.embedding)
      if (!std::isfinite(x)) fail("Ungueltiger Vektor fuer " + r.id);
    normalize(r.embedding);
  }
  try {
    Collection& c = collection(name);
    if (c.dim != 0 && dim != 0 && c.dim != dim)
      fail("Dimension " + std::to_string(dim) + " passt nicht zur Sammlung (" + std::to_string(c.dim) + ")");
    auto& conn = db();
    WriteTransaction tx(conn);
    // The dimension is stored in the same transaction as the first vectors, so neither exists
    // without the other.
    if (c.dim == 0 && dim != 0) {
      SQLite::Statement q(conn, "INSERT OR REPLACE INTO collections (name, dimension) VALUES (?, ?)");
      q.bind(1, name);
      q.bind(2, dim);
      q.exec();
    }
    std::vector<std::pair<std::int64_t, const ChunkRecord*>> written;
    write_records(name, records, written);
    std::vector<std::int64_t> removed;
    if (!doc_id.empty())
      removed = delete_rows(name, ChunkFilter::doc_from(doc_id, static_cast<int>(records.size())));
    tx.commit();
    // Taken over only after the commit: a rolled-back first write must not fix the dimension in
    // memory.
    if (c.dim == 0) c.dim = dim;
    apply_to_index(c, written, removed);
  } catch (...) {
    // Whatever the index holds may no longer match the record: rebuild it on next use.
    collections_.erase(name);
    throw;
  }
}

// The collection keeps its dimension even when its last chunk is deleted, so later vectors still
// need the same length.
void EmbeddedVectorStore::remove_now(const std::string& name, const ChunkFilter& filter) {
  std::lock_guard lock(mutex_);
  try {
    Collection& c = collection(name);
    auto& conn = db();
    WriteTransaction tx(conn);
    auto removed = delete_rows(name, filter);
    // The commit comes before the index change, so a failed delete does not remove chunks from the
    // search that are still stored.
    tx.commit();
    apply_to_index(c, {}, removed);
  } catch (...) {
    collections_.erase(name);
    throw;
  }
}

// The vectors stay as they are, so in memory only the scope numbers change. Other metadata is read
// from the database during a search. An id that is not stored matches no row and is skipped.
void EmbeddedVectorStore::update_metadata_now(const std::string& name, const std::vector<StoredChunk>& records) {
  std::lock_guard lock(mutex_);
  try {
    Collection& c = collection(name);
    auto& conn = db();
    WriteTransaction tx(conn);
    SQLite::Statement q(conn,
                        "UPDATE chunks SET doc_id = ?, chunk_index = ?, chunk_type = ?, filing_scope_id = ? "
                        "WHERE collection = ? AND chunk_id = ? RETURNING row_id");
    std::vector<std::pair<std::int64_t, std::uint32_t>> changed;
    for (const auto& r : records) {
      q.reset();
      q.clearBindings();
      q.bind(1, r.metadata.doc_id);
      q.bind(2, r.metadata.chunk_index);
      q.bind(3, r.metadata.chunk_type);
      if (r.metadata.filing_scope_id) q.bind(4, *r.metadata.filing_scope_id);
      else q.bind(4);
      q.bind(5, name);
      q.bind(6, r.id);
      while (q.executeStep()) changed.emplace_back(q.getColumn(0).getInt64(), c.scope_number(r.metadata.filing_scope_id));
    }
    tx.commit();
    // Applied after the commit. Rows without a position, such as those left out while loading,
    // have no scope entry to change.
    for (auto [row, scope] : changed)
      if (auto it = c.position.find(row); it != c.position.end()) c.scope_of[it->second] = scope;
  } catch (...) {
    collections_.erase(name);
    throw;
  }
}

// Answered from the database alone, so it does not load the vector index.
std::vector<StoredChunk> EmbeddedVectorStore::get_now(const std::string& name, const ChunkFilter& filter) {
  std::lock_guard lock(mutex_);
  SQLite::Statement q(db(), "SELECT chunk_id, doc_id, chunk_index, chunk_type, filing_scope_id FROM chunks "
                            "WHERE collection = ? AND " + filter_sql(filter) + " ORDER BY doc_id, chunk_index");
  q.bind(1, name);
  bind_filter(q, 2, filter);
  std::vector<StoredChunk> out;
  while (q.executeStep()) out.push_back({q.getColumn(0).getString(), meta_of_row(q)});
  return out;
}

std::int64_t EmbeddedVectorStore::count_now(const std::string& name) {
  std::lock_guard lock(mutex_);
  SQLite::Statement q(db(), "SELECT COUNT(*) FROM chunks WHERE collection = ?");
  q.bind(1, name);
  // COUNT(*) yields exactly one row, 0 for an unknown collection, so there is no empty result to
  // handle.
  q.executeStep();
  return q.getColumn(0).getInt64();
}

// Returns the `n` nearest chunks, closest first. Filters on documents read the matching rows and
// rank them directly. A search without a filter or within a scope asks the index for candidates,
// whose rows are then read and ranked in the same way.
std::vector<FoundChunk> EmbeddedVectorStore::query_now(const std::string& name, const std::vector<float>& query_in,
                                                       int n, const std::optional<ChunkFilter>& filter) {
  std::lock_guard lock(mutex_);
  if (n <= 0 || query_in.empty()) return {};
  std::vector<float> query = query_in;
  // Stored vectors have length one, and the distance used below expects the same of the query.
  normalize(query);
  auto& conn = db();
  std::vector<FoundChunk> found;
  auto take_row = [&](SQLite::Statement& q) {
    auto vec = blob_vector(q.getColumn("embedding"));
    // Vectors of another length cannot be compared and are skipped. The distance comes from the
    // full stored floats, so the coarser index decides which rows are considered but not their
    // order.
    if (vec.size() != query.size()) return;
    FoundChunk f;
    f.id = q.getColumn("chunk_id").getString();
    f.document = q.getColumn("document").getString();
    f.metadata = meta_of_row(q);
    f.distance = cosine_distance_normalized(query, vec);
    found.push_back(std::move(f));
  };

  const bool by_document = filter && filter->kind != ChunkFilter::Kind::ScopeEquals;
  if (by_document) {
    // A document has few chunks: read them all and rank exactly.
    SQLite::Statement q(conn, std::string("SELECT ") + kRowColumns + " FROM chunks WHERE collection = ? AND " +
                                  filter_sql(*filter));
    q.bind(1, name);
    bind_filter(q, 2, *filter);
    while (q.executeStep()) take_row(q);
  } else {
    Collection& c = collection(name);
    // Nothing is stored, and with dimension 0 there may be no index to ask.
    if (c.dim == 0 || c.rows.empty()) return {};
    if (static_cast<int>(query.size()) != c.dim)
      fail("Suchvektor der Laenge " + std::to_string(query.size()) + " fuer Sammlung der Dimension " +
           std::to_string(c.dim));
    // A scope is searched among its own members only.
    std::vector<std::uint32_t> members;
    if (filter) {
      // A scope without a number has no chunk in this collection. Looking it up with find, not
      // scope_number, avoids handing out a number for a mere search.
      auto it = c.scope_ids.find(filter->values.empty() ? std::string() : filter->values.front());
      if (it == c.scope_ids.end()) return {};
      for (std::size_t p = 0; p < c.scope_of.size(); ++p)
        if (c.scope_of[p] == it->second) members.push_back(static_cast<std::uint32_t>(p));
    }
    // For n = 10 this asks for 32 candidates, as twice 10 is below the minimum; for n = 50 it asks
    // for 100.
    const std::size_t want = std::max(kMinCandidates, kCandidateFactor * static_cast<std::size_t>(n));
    // The candidates are positions, which `rows` turns into row ids. A null member list leaves the
    // search unrestricted, unlike an empty one.
    const auto picks = c.index->candidates(query.data(), want, filter ? &members : nullptr);
    SQLite::Statement q(conn, std::string("SELECT ") + kRowColumns + " FROM chunks WHERE row_id = ?");
    for (auto pick : picks) {
      if (pick >= c.rows.size()) continue;
      q.reset();
      q.bind(1, c.rows[pick]);
      if (q.executeStep()) take_row(q);
    }
  }
  // Stable, so chunks at the same distance keep the order in which they were read.
  std::stable_sort(found.begin(), found.end(),
                   [](const FoundChunk& a, const FoundChunk& b) { return a.distance < b.distance; });
  if (found.size() > static_cast<std::size_t>(n)) found.resize(static_cast<std::size_t>(n));
  return found;
}

// ---- awaitable interface ----

boost::asio::awaitable<bool> EmbeddedVectorStore::reachable() { co_return true; }

// The parameters are taken by value and so live in the coroutine frame. The worker's lambda can
// refer to them because the frame stays suspended until the offloaded call has finished. The other
// awaitable methods below work the same way.
boost::asio::awaitable<void> EmbeddedVectorStore::upsert(std::string collection, std::vector<ChunkRecord> records) {
  co_await offload(pool_, [&] { upsert_now(collection, records); });
}

boost::asio::awaitable<void> EmbeddedVectorStore::replace_document(std::string collection, std::string doc_id,
                                                                   std::vector<ChunkRecord> records) {
  co_await offload(pool_, [&] { replace_document_now(collection, doc_id, records); });
}

boost::asio::awaitable<void> EmbeddedVectorStore::remove(std::string collection, ChunkFilter filter) {
  co_await offload(pool_, [&] { remove_now(collection, filter); });
}

boost::asio::awaitable<std::vector<FoundChunk>> EmbeddedVectorStore::query(std::string collection,
                                                                           std::vector<float> query, int n,
                                                                           std::optional<ChunkFilter> filter) {
  co_return co_await offload(pool_, [&] { return query_now(collection, query, n, filter); });
}

boost::asio::awaitable<std::vector<StoredChunk>> EmbeddedVectorStore::get(std::string collection, ChunkFilter filter) {
  co_return co_await offload(pool_, [&] { return get_now(collection, filter); });
}

boost::asio::awaitable<void> EmbeddedVectorStore::update_metadata(std::string collection,
                                                                  std::vector<StoredChunk> records) {
  co_await offload(pool_, [&] { update_metadata_now(collection, records); });
}

boost::asio::awaitable<std::int64_t> EmbeddedVectorStore::count(std::string collection) {
  co_return co_await offload(pool_, [&] { return count_now(collection); });
}

}  // namespace ordvena::vector
