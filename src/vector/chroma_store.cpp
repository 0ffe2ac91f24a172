/*
 * Stores and searches vectors on a Chroma server over HTTP. A collection operation builds a JSON
 * body and hands it to call, which turns the collection name into an id through collection_id and
 * sends the request through call_url. Transport errors, bad statuses and unreadable answers come
 * out as VectorStoreError, and such a failure empties the id cache. The heartbeat in reachable
 * goes its own way and turns failures into false. mutex_ guards the id cache and the remembered
 * heartbeat and is released before each co_await.
 */
#include "vector/chroma_store.hpp"

#include <algorithm>

#include "core/http_client.hpp"

namespace ordvena::vector {

namespace {

constexpr const char* kCollections = "/tenants/default_tenant/databases/default_database/collections";
// Larger upserts are split: 2500 records go out as requests of 1000, 1000 and 500.
constexpr std::size_t kUpsertBatch = 1000;

HttpTimeouts store_timeouts() { return HttpTimeouts{std::chrono::seconds(5), std::chrono::seconds(60), std::chrono::seconds(60)}; }

// An IPv6 literal needs brackets in a URL, or its colons would run into the port: "::1" becomes
// "[::1]". A host already in brackets and a plain name stay as they are.
std::string bracketed_host(const std::string& host) {
  return host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host;
}

}  // namespace

ChromaHttpStore::ChromaHttpStore(std::string host, int port, std::shared_ptr<HttpClient> http, Clock& clock)
    : host_(std::move(host)), port_(port), http_(std::move(http)), clock_(clock) {
  // Reads the member host_, because the parameter has been moved from by now.
  base_ = "http://" + bracketed_host(host_) + ":" + std::to_string(port_) + "/api/v2";
}

ChromaHttpStore::~ChromaHttpStore() = default;

std::string ChromaHttpStore::identity() const { return "http:" + host_ + ":" + std::to_string(port_); }

void ChromaHttpStore::drop_handles() {
  std::lock_guard lock(mutex_);
  // The remembered heartbeat stays; only the name-to-id cache is dropped.
  ids_.clear();
}

// The lock is not held during the request, so callers that find the cache expired at the same time
// may each send a heartbeat. The last one to finish sets the remembered result.
boost::asio::awaitable<bool> ChromaHttpStore::reachable() {
  const auto now = clock_.monotonic();
  {
    std::lock_guard lock(mutex_);
    if (reachable_) {
      const double ttl = reachable_->first ? REACHABLE_CACHE_OK_SECONDS : REACHABLE_CACHE_FAIL_SECONDS;
      // A failure noted at 10 s is repeated without a request until 13 s, a success noted then
      // until 40 s.
      if (now - reachable_->second < std::chrono::duration<double>(ttl)) co_return reachable_->first;
    }
  }
  bool ok = false;
  try {
    const auto limit = std::chrono::milliseconds(static_cast<int>(HEARTBEAT_TIMEOUT_SECONDS * 1000));
    std::string url = base_ + "/heartbeat";
    const HttpTimeouts timeouts = HttpTimeouts::all(limit);
    auto resp = co_await http_->get(std::move(url), timeouts);
    ok = resp.status == 200;
  } catch (const boost::system::system_error& e) {
    // A cancelled operation is passed on, so it is not remembered as an unreachable server. This
    // handler must stand before the one for std::exception, the base class, which leaves `ok`
    // false.
    if (e.code() == boost::asio::error::operation_aborted) throw;
  } catch (const std::exception&) {
  }
  std::lock_guard lock(mutex_);
  // Stamped with a fresh time instead of `now`, so the wait for the heartbeat does not use up part
  // of the cache period.
  reachable_ = std::make_pair(ok, clock_.monotonic());
  co_return ok;
}

Json ChromaHttpStore::where_of(const ChunkFilter& f) {
  const std::string first = f.values.empty() ? std::string() : f.values.front();
  switch (f.kind) {
    case ChunkFilter::Kind::DocIdEquals:
      return Json{{"doc_id", first}};
    case ChunkFilter::Kind::DocIdWithChunkIndexFrom:
      // Chroma wants several conditions joined by an operator. For document "a" from index 3 this
      // gives {"$and": [{"doc_id": "a"}, {"chunk_index": {"$gte": 3}}]}.
      return Json{{"$and", Json::array({Json{{"doc_id", first}},
                                        Json{{"chunk_index", Json{{"$gte", f.min_chunk_index}}}}})}};
    case ChunkFilter::Kind::DocIdIn:
      return Json{{"doc_id", Json{{"$in", f.values}}}};
    case ChunkFilter::Kind::ScopeEquals:
      return Json{{"filing_scope_id", first}};
  }
  return Json::object();
}

// A null `body` selects GET; `method` then serves only the error text. Exceptions other than
// HttpTransportError leave the request part unchanged.
boost::asio::awaitable<Json> ChromaHttpStore::call_url(const std::string& method, const std::string& url,
                                                       const Json& body) {
  HttpResponse resp;
  // One co_await per statement with named arguments: GCC 12 mishandles the temporaries of a
  // conditional expression whose arms suspend (they were freed twice under ASan).
  const HttpTimeouts timeouts = store_timeouts();
  std::string target = url;
  try {
    if (body.is_null()) {
      resp = co_await http_->get(std::move(target), timeouts);
    } else {
      std::string verb = method;
      resp = co_await http_->send_json(std::move(verb), std::move(target), body, timeouts);
    }
  } catch (const HttpTransportError& e) {
    throw VectorStoreError(std::string(e.name()), e.what());
  }
  if (!resp.ok()) {
    // The answer is cut to its first 500 bytes to keep the message short; substr accepts a shorter
    // body.
    throw VectorStoreError("ChromaHttpError",
                           "HTTP " + std::to_string(resp.status) + " von " + method + " " + url + ": " +
                               resp.body.substr(0, 500));
  }
  try {
    // A successful answer without a body counts as an empty object, since parsing an empty text
    // would throw.
    co_return resp.body.empty() ? Json::object() : Json::parse(resp.body);
  } catch (const Json::parse_error& e) {
    throw VectorStoreError("ChromaResponseError", std::string("Antwort ist kein JSON: ") + e.what());
  }
}

// Two coroutines can both miss the cache and both ask the server. With get_or_create the second
// gets the existing collection, so they store the same id. The same flag creates a collection on
// first use, with cosine as its distance.
boost::asio::awaitable<std::string> ChromaHttpStore::collection_id(const std::string& name) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = ids_.find(name); it != ids_.end()) co_return it->second;
  }
  Json body = {{"name", name}, {"metadata", {{"hnsw:space", "cosine"}}}, {"get_or_create", true}};
  const std::string verb = "POST", url = base_ + kCollections;
  Json answer = co_await call_url(verb, url, body);
  if (!answer.is_object() || !answer.contains("id") || !answer["id"].is_string())
    throw VectorStoreError("ChromaResponseError", "Sammlung ohne id: " + name);
  std::string id = answer["id"].get<std::string>();
  std::lock_guard lock(mutex_);
  ids_[name] = id;
  co_return id;
}

boost::asio::awaitable<Json> ChromaHttpStore::call(const std::string& name, const char* method, const char* suffix,
                                                   const Json& body) {
  try {
    const std::string id = co_await collection_id(name);
    const std::string verb = method, url = base_ + kCollections + "/" + id + suffix;
    // The co_await has to happen inside the try block, or a failure of the request would miss the
    // handler below. The failed request is not repeated here.
    co_return co_await call_url(verb, url, body);
  } catch (const VectorStoreError&) {
    drop_handles();
    throw;
  }
}

// Each batch is a request of its own, so when a later one fails the earlier ones stay stored.
// Sending the whole set again overwrites them by id.
boost::asio::awaitable<void> ChromaHttpStore::upsert(std::string collection, std::vector<ChunkRecord> records) {
  for (std::size_t start = 0; start < records.size(); start += kUpsertBatch) {
    const std::size_t end = std::min(records.size(), start + kUpsertBatch);
    Json ids = Json::array(), embeddings = Json::array(), documents = Json::array(), metadatas = Json::array();
    for (std::size_t i = start; i < end; ++i) {
      ids.push_back(records[i].id);
      embeddings.push_back(records[i].embedding);
      documents.push_back(records[i].document);
      metadatas.push_back(records[i].metadata.to_json());
    }
    // Bodies are built before co_await: GCC 12 cannot keep brace-initialised temporaries in a frame.
    Json body = {{"ids", ids}, {"embeddings", embeddings}, {"documents", documents}, {"metadatas", metadatas}};
    co_await call(collection, "POST", "/upsert", body);
  }
}

boost::asio::awaitable<void> ChromaHttpStore::remove(std::string collection, ChunkFilter filter) {
  // An empty id list matches nothing, so no request with an empty "$in" is sent.
  if (filter.kind == ChunkFilter::Kind::DocIdIn && filter.values.empty()) co_return;
  Json body = {{"where", where_of(filter)}};
  co_await call(collection, "POST", "/delete", body);
}

boost::asio::awaitable<std::vector<FoundChunk>> ChromaHttpStore::query(std::string collection,
                                                                       std::vector<float> query, int n,
                                                                       std::optional<ChunkFilter> filter) {
  if (n <= 0 || query.empty()) co_return std::vector<FoundChunk>{};
  Json body = {{"query_embeddings", Json::array({query})},
               {"n_results", n},
               {"include", Json::array({"documents", "distances", "metadatas"})}};
  if (filter) body["where"] = where_of(*filter);
  Json answer = co_await call(collection, "POST", "/query", body);
  std::vector<FoundChunk> out;
  try {
    // The server answers with one row of hits per query vector. One vector is sent, so row 0 holds
    // the hits, and position i in the other lists belongs to id i.
    const Json& ids = answer.at("ids").at(0);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      FoundChunk f;
      f.id = ids[i].get<std::string>();
      const Json& docs = answer.at("documents");
      // A list, its row or an entry may be null; the field then keeps its default. A missing key
      // or a list that is too short makes at() throw, which ends in the handler below.
      if (docs.is_array() && !docs.at(0).is_null() && docs.at(0).at(i).is_string())
        f.document = docs.at(0).at(i).get<std::string>();
      const Json& dists = answer.at("distances");
      if (dists.is_array() && !dists.at(0).is_null() && dists.at(0).at(i).is_number())
        f.distance = dists.at(0).at(i).get<double>();
      const Json& metas = answer.at("metadatas");
      if (metas.is_array() && !metas.at(0).is_null()) f.metadata = ChunkMeta::from_json(metas.at(0).at(i));
      out.push_back(std::move(f));
    }
  } catch (const Json::exception& e) {
    // call has already returned here, so its own handler does not see a malformed answer and the
    // cache is dropped by hand.
    drop_handles();
    throw VectorStoreError("ChromaResponseError", std::string("Unerwartete Suchantwort: ") + e.what());
  }
  co_return out;
}

boost::asio::awaitable<std::vector<StoredChunk>> ChromaHttpStore::get(std::string collection, ChunkFilter filter) {
  if (filter.kind == ChunkFilter::Kind::DocIdIn && filter.values.empty()) co_return std::vector<StoredChunk>{};
  Json body = {{"where", where_of(filter)}, {"include", Json::array({"metadatas"})}};
  Json answer = co_await call(collection, "POST", "/get", body);
  std::vector<StoredChunk> out;
  try {
    const Json& ids = answer.at("ids");
    const Json& metas = answer.at("metadatas");
    for (std::size_t i = 0; i < ids.size(); ++i)
      out.push_back({ids[i].get<std::string>(), metas.is_array() ? ChunkMeta::from_json(metas.at(i)) : ChunkMeta{}});
  } catch (const Json::exception& e) {
    drop_handles();
    throw VectorStoreError("ChromaResponseError", std::string("Unerwartete Antwort: ") + e.what());
  }
  // Puts the chunks in document order, with the index compared as a number: ("a", 2), ("a", 10),
  // ("b", 0).
  std::sort(out.begin(), out.end(), [](const StoredChunk& a, const StoredChunk& b) {
    return std::tie(a.metadata.doc_id, a.metadata.chunk_index) < std::tie(b.metadata.doc_id, b.metadata.chunk_index);
  });
  co_return out;
}

boost::asio::awaitable<void> ChromaHttpStore::update_metadata(std::string collection, std::vector<StoredChunk> records) {
  if (records.empty()) co_return;
  Json ids = Json::array(), metadatas = Json::array();
  for (const auto& r : records) {
    ids.push_back(r.id);
    Json m = r.metadata.to_json();
    // The server merges metadata on update: a key is only removed when it is sent as null.
    if (!r.metadata.filing_scope_id) m["filing_scope_id"] = nullptr;
    metadatas.push_back(std::move(m));
  }
  Json body = {{"ids", ids}, {"metadatas", metadatas}};
  co_await call(collection, "POST", "/update", body);
}

boost::asio::awaitable<std::int64_t> ChromaHttpStore::count(std::string collection) {
  // A default-constructed Json is null, which makes call_url send a GET.
  const Json no_body;
  Json answer = co_await call(collection, "GET", "/count", no_body);
  if (!answer.is_number_integer()) {
    drop_handles();
    throw VectorStoreError("ChromaResponseError", "Anzahl ist keine Zahl");
  }
  co_return answer.get<std::int64_t>();
}

}  // namespace ordvena::vector
