/*
 * Answers a question from the stored documents by retrieving passages and handing them to a
 * language model. The question is embedded, then vector search and full-text search run side by
 * side, and fuse merges their rankings into one candidate list, which the model may rerank.
 * Candidates are checked against the database before their text enters the prompt. Failures of the
 * full-text search or the reranker only reduce quality, whereas a failed embedding or answer ends
 * the request with RagServiceUnavailable.
 */
#include "chat/rag_service.hpp"

#include <SQLiteCpp/Statement.h>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <unordered_set>

#include "ai/llm_service.hpp"
#include "ai/ollama_client.hpp"
#include "analysis/normalize.hpp"
#include "analysis/prompt_safety.hpp"
#include "core/async.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "db/database.hpp"
#include "db/rows.hpp"
#include "search/fts_query.hpp"
#include "vector/embedding_service.hpp"
#include "vector/vectorize_service.hpp"

namespace ordvena::chat {

namespace {

std::shared_ptr<spdlog::logger> logger() { return logging::get("ordvena.rag"); }

// Tells a cancelled operation from a real failure. The fallbacks below rethrow cancellation,
// because otherwise an aborted request would carry on with substitute results.
bool is_cancellation(const std::exception& e) {
  auto* se = dynamic_cast<const boost::system::system_error*>(&e);
  return se && se->code() == boost::asio::error::operation_aborted;
}

// The views point at string literals, so they stay valid. Entries are lower case, and several
// umlaut words appear in two spellings.
const std::unordered_set<std::string_view>& stop_words() {
  static const std::unordered_set<std::string_view> words = {
      "a", "aber", "alle", "allem", "allen", "aller", "alles", "als", "also", "am", "an", "auch", "auf", "aus",
      "bei", "beim", "bin", "bis", "bist", "da", "damit", "dann", "das", "dass", "dem", "den", "denen", "der",
      "des", "dessen", "die", "dies", "diese", "diesem", "diesen", "dieser", "dieses", "doch", "dort", "du",
      "durch", "ein", "eine", "einem", "einen", "einer", "eines", "er", "es", "etwas", "euch", "euer", "fuer",
      "für", "gab", "gibt", "hab", "habe", "haben", "hat", "hatte", "hatten", "hier", "ich", "ihr", "ihre", "im",
      "in", "ist", "ja", "jede", "jedem", "jeden", "jeder", "jedes", "jetzt", "kann", "kannst", "kein", "keine",
      "mein", "meine", "meinem", "meinen", "meiner", "mich", "mir", "mit", "muss", "nach", "nicht", "noch", "nun",
      "nur", "ob", "oder", "ohne", "sein", "seine", "sich", "sie", "sind", "so", "soll", "sollte", "uber", "über",
      "um", "und", "uns", "unser", "unter", "viel", "viele", "vom", "von", "vor", "war", "waren", "warum", "was",
      "weil", "welche", "welchem", "welchen", "welcher", "welches", "wenn", "wer", "werde", "werden", "wie",
      "wieviel", "wieso", "wir", "wird", "wo", "wurde", "wurden", "zu", "zum", "zur",
      // English
      "about", "and", "are", "as", "at", "be", "by", "can", "could", "did", "do", "does", "for", "from", "had",
      "has", "have", "how", "i", "is", "it", "its", "me", "my", "of", "on", "or", "our", "that", "the", "their",
      "them", "there", "these", "this", "to", "we", "were", "what", "when", "where", "which", "who", "why", "will",
      "with", "would", "you", "your"};
  return words;
}

std::vector<std::string> split_whitespace(std::string_view text) {
  std::vector<std::string> out;
  // Works on code points rather than bytes, so Unicode spaces also separate words. Runs of spaces
  // produce no empty entries.
  const std::u32string cps = uni::decode(text);
  std::u32string cur;
  for (char32_t c : cps) {
    if (uni::is_space(c)) {
      if (!cur.empty()) out.push_back(uni::encode(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(uni::encode(cur));
  return out;
}

// Applied to document text and to the question, so that neither can imitate the tags that mark
// these sections in the prompt.
std::string neutralized(const std::string& text) {
  return analysis::neutralize_prompt_tags(text, {analysis::TAG_DOCUMENT_EXCERPTS, analysis::TAG_USER_QUESTION});
}

std::string with_hint(const std::string& message) { return message + " " + std::string(RETRY_HINT); }

// Copies of the columns needed for the source list, because the rows are gone once the database
// session ends. An empty title or type stands for NULL.
struct LoadedDoc {
  std::string id;
  std::string title;
  std::string original_filename;
  std::string document_type;
  std::optional<std::string> document_date;
  std::optional<std::string> issuer;
};

}  // namespace

Json Source::to_json() const {
  // Missing values are written as null, so the keys are present in every source.
  auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  return Json{{"document_id", document_id},
              {"title", opt(title)},
              {"document_type", opt(document_type)},
              {"document_date", opt(document_date)},
              {"issuer", opt(issuer)}};
}

Json ChatAnswer::to_json() const {
  Json list = Json::array();
  for (const auto& s : sources) list.push_back(s.to_json());
  return Json{{"answer", answer}, {"sources", list}, {"chunks_found", chunks_found}};
}

// The word must already be in lower case; "Der" would not be found.
bool is_stop_word(std::string_view lower_word) { return stop_words().count(lower_word) > 0; }

// Builds the full-text query by turning each useful word into a prefix term and joining the terms
// with OR, so one match is enough. In "Wie hoch ist die Rechnung" only "hoch" and "Rechnung"
// remain. The result is empty when no word is left.
std::string build_rag_fts_query(std::string_view question) {
  std::vector<std::string> terms;
  for (const auto& word : split_whitespace(question)) {
    const auto tokens = search::fts_tokens(word);
    if (tokens.empty()) continue;
    // Only a word with a single token is dropped for being short or common. One that splits into
    // several tokens is kept, even if its parts are short.
    if (tokens.size() == 1 && (uni::length(tokens[0]) < 2 || is_stop_word(uni::to_lower(tokens[0])))) continue;
    std::string term = search::fts_prefix_term(tokens);
    // Repeated terms are added once, in the order of the question.
    if (std::find(terms.begin(), terms.end(), term) == terms.end()) terms.push_back(std::move(term));
  }
  std::string out;
  for (std::size_t i = 0; i < terms.size(); ++i) out += (i ? " OR " : "") + terms[i];
  return out;
}

std::vector<Candidate> fuse(const std::vector<vector::FoundChunk>& vector_chunks,
                            const std::vector<vector::FoundChunk>& fts_only_chunks,
                            const std::vector<std::string>& fts_doc_ids, std::size_t target) {
  std::vector<Candidate> out;
  // With no full-text hits there is nothing to merge: the vector order stands and scores stay
  // unset, which apply_rerank reads as 0.
  if (fts_doc_ids.empty()) {
    for (std::size_t i = 0; i < vector_chunks.size() && i < target; ++i) out.push_back({vector_chunks[i], std::nullopt});
    return out;
  }
  std::set<std::string> seen;
  for (const auto& c : vector_chunks) {
    out.push_back({c, std::nullopt});
    seen.insert(c.id);
  }
  // Marks where the vector hits end. Chunks appended after this point have no vector rank and earn
  // no share for one.
  const std::size_t vector_count = out.size();
  for (const auto& c : fts_only_chunks)
    if (seen.insert(c.id).second) out.push_back({c, std::nullopt});
  std::map<std::string, std::size_t> fts_rank;
  // emplace ignores an id it already has, so a repeated document keeps its first and best rank.
  for (std::size_t r = 0; r < fts_doc_ids.size(); ++r) fts_rank.emplace(fts_doc_ids[r], r);
  for (std::size_t p = 0; p < out.size(); ++p) {
    // Reciprocal rank fusion: a chunk at vector position 0 whose document is at full-text rank 2
    // scores 1/(RRF_K+0) + 1/(RRF_K+2). Being found by both searches therefore lifts a chunk.
    double score = p < vector_count ? 1.0 / (RRF_K + static_cast<double>(p)) : 0.0;
    // Full-text search ranks documents, not chunks, so all chunks of one document receive the same
    // share.
    if (auto it = fts_rank.find(out[p].chunk.metadata.doc_id); it != fts_rank.end())
      score += 1.0 / (RRF_K + static_cast<double>(it->second));
    out[p].score = score;
  }
  // Every score was set in the loop above, so dereferencing is valid. Equal scores keep their
  // earlier order, vector hits first.
  std::stable_sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) { return *a.score > *b.score; });
  if (out.size() > target) out.resize(target);
  return out;
}

std::string rerank_prompt(const std::string& question, const std::vector<Candidate>& candidates) {
  // The prompt states the exact number of scores expected, because apply_rerank matches scores to
  // excerpts purely by position and discards a list of another length.
  std::string p =
      "Bewerte jeden der folgenden Dokumentenausschnitte auf einer Skala von 0 (gar nicht relevant) bis 10 (sehr "
      "relevant) fuer die Frage. Antworte ausschliesslich mit einem JSON-Objekt der Form {\"scores\": [...]}, "
      "dessen Liste genau " +
      std::to_string(candidates.size()) + " Zahlen enthaelt, eine je Ausschnitt in derselben Reihenfolge.\n\n";
  p += "Frage: " + question + "\n\nAusschnitte:\n";
  // Excerpts are shortened to limit the prompt; the candidates keep their full text for the final
  // answer.
  for (std::size_t i = 0; i < candidates.size(); ++i)
    p += "[" + std::to_string(i) + "] " + uni::substr(candidates[i].chunk.document, 0, RERANK_EXCERPT_CHARS) + "\n";
  return p;
}

std::vector<Candidate> apply_rerank(std::vector<Candidate> candidates, const std::optional<std::string>& answer,
                                    std::size_t k) {
  // The fallback keeps the incoming order and cuts it to k.
  auto first_k = [&] {
    if (candidates.size() > k) candidates.resize(k);
    return candidates;
  };
  // No answer from the model means no reranking, without a warning.
  if (!answer) return first_k();
  Json parsed;
  try {
    parsed = Json::parse(*answer);
  } catch (const Json::exception&) {
    parsed = Json();
  }
  // Broken JSON, a non-object or a missing key all become null here, which then counts as zero
  // scores.
  const Json scores = parsed.is_object() && parsed.contains("scores") ? parsed["scores"] : Json();
  const std::size_t n = scores.is_array() ? scores.size() : 0;
  // With a different count it is unknown which score belongs to which excerpt, so none of them is
  // used.
  if (n == 0 || n != candidates.size()) {
    logger()->warn("Reranker-Mismatch: {} Chunks, {} Scores — Fallback ohne LLM-Boost", candidates.size(), n);
    return first_k();
  }
  std::vector<double> boosted(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // Each entry starts from its fused score, so a value that is skipped below leaves that
    // candidate with what it had.
    double base = candidates[i].score.value_or(0.0);
    boosted[i] = base;
    const Json& s = scores[i];
    double v = 0.0;
    if (s.is_number()) {
      v = s.get<double>();
    } else if (s.is_string()) {
      // Models sometimes return numbers as text. "7.5" is accepted, while "7/10" is not, because
      // stod stops after one of its four characters.
      try {
        std::size_t used = 0;
        const std::string t = s.get<std::string>();
        v = std::stod(t, &used);
        if (used != t.size()) continue;
      } catch (const std::exception&) {
        continue;  // not a number: the score stays unchanged
      }
    } else {
      continue;
    }
    // Values are forced into 0 to 10 before they are scaled: 12 counts as 10, and NaN, which would
    // upset the sort, counts as 0.
    if (std::isnan(v) || v < 0) v = 0;
    if (v > 10) v = 10;
    // Adds between 0 and 1 to the base, so a base of 0.03 and a model score of 7 give 0.73.
    boosted[i] = base + v / 10.0;
  }
  std::vector<std::size_t> order(candidates.size());
  // Positions are sorted instead of candidates, so boosted and candidates keep matching indexes.
  // Ties stay in fused order.
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return boosted[a] > boosted[b]; });
  std::vector<Candidate> out;
  for (std::size_t i = 0; i < order.size() && i < k; ++i) {
    out.push_back(candidates[order[i]]);
    out.back().score = boosted[order[i]];
  }
  return out;
}

// Used when the template file is missing, so questions can still be answered.
std::string builtin_prompt(const std::string& context, const std::string& question) {
  return "Beantworte die folgende Frage basierend auf den Dokumentenausschnitten.\n\nDokumentenausschnitte:\n" +
         context + "\n\nFrage: " + question;
}

RagService::RagService(const config::Settings& settings, db::Database& db, boost::asio::thread_pool& pool,
                       ai::OllamaClient& ollama, vector::VectorIndex& index)
    : settings_(settings), db_(db), pool_(pool), ollama_(ollama), index_(index) {}

boost::asio::awaitable<std::vector<std::string>> RagService::fts_document_ids(std::string question,
                                                                              std::optional<std::string> scope,
                                                                              int limit) {
  // Parameters are taken by value because a coroutine may outlive the caller's arguments. The
  // lambda below may refer to match and scope, since this frame stays alive until the session has
  // finished.
  const std::string match = build_rag_fts_query(question);
  // Without a usable term the database is not asked at all.
  if (match.empty()) co_return std::vector<std::string>{};
  try {
    co_return co_await db_.session(pool_, [&match, &scope, limit](db::Session& s) {
      std::string sql =
          "SELECT documents_fts.doc_id FROM documents_fts JOIN documents d ON d.id = documents_fts.doc_id "
          "WHERE documents_fts MATCH ? AND d.status != 'DELETED'";
      // The scope placeholder exists only when a scope is given, so the bind positions are counted
      // rather than fixed.
      if (scope) sql += " AND d.filing_scope_id = ?";
      // bm25 in FTS5 gives better matches smaller values, so ascending order puts the best first.
      sql += " ORDER BY bm25(documents_fts) LIMIT ?";
      auto q = s.statement(sql);
      int i = 1;
      q.bind(i++, match);
      if (scope) q.bind(i++, *scope);
      q.bind(i, limit);
      std::vector<std::string> ids;
      while (q.executeStep()) ids.push_back(q.getColumn(0).getString());
      return ids;
    });
  } catch (const std::exception& e) {
    // Every other error is logged and becomes an empty list, which leaves the vector search to
    // supply the answer.
    if (is_cancellation(e)) throw;
    logger()->warn("FTS5-Hybrid-Pfad fehlgeschlagen: {}", e.what());
  }
  co_return std::vector<std::string>{};
}

boost::asio::awaitable<std::vector<Candidate>> RagService::rerank(std::string question,
                                                                  std::vector<Candidate> candidates, std::size_t k) {
  // With at most k candidates there is nothing to select, so the model call is saved.
  if (candidates.size() <= k) co_return candidates;
  try {
    // The schema asks the model for numbers from 0 to 10; apply_rerank still checks count, type
    // and range of what comes back.
    const Json schema = {
        {"type", "object"},
        {"required", Json::array({"scores"})},
        {"properties",
         {{"scores", {{"type", "array"}, {"items", {{"type", "number"}, {"minimum", 0}, {"maximum", 10}}}}}}}};
    std::string prompt = rerank_prompt(question, candidates);
    std::optional<std::string> system_prompt;
    std::optional<Json> format = schema;
    auto answer = co_await ai::call_llm(ollama_, std::move(prompt), settings_, std::move(system_prompt), std::move(format));
    // The candidates are moved only after the model has answered. If the call fails they are still
    // complete, and the code after the handler can cut them to k.
    co_return apply_rerank(std::move(candidates), answer, k);
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
    logger()->warn("LLM-Reranker fehlgeschlagen, nutze Fallback-RRF: {}", e.what());
  }
  if (candidates.size() > k) candidates.resize(k);
  co_return candidates;
}

boost::asio::awaitable<ChatAnswer> RagService::ask_question(std::string question,
                                                           std::optional<std::string> scope) {
  using namespace boost::asio::experimental::awaitable_operators;
  vector::Embedding query;
  try {
    // This embedding serves both vector lookups below, so a failure here cannot be bridged and is
    // passed on with a retry hint.
    query = co_await vector::embed_query(ollama_, question, settings_);
  } catch (const ai::OllamaError& e) {
    throw RagServiceUnavailable(with_hint(e.user_message()));
  }
  // At least 1, so a zero or negative setting still retrieves something.
  const int k = std::max(settings_.RAG_TOP_K, 1);
  // More is fetched than finally needed, to give the merging of the two rankings a choice.
  const int fetch = CANDIDATE_FACTOR * k;

  // Both retrievals at the same time; neither raises (failures give empty lists).
  auto retrieved =
      co_await (index_.search_similar_chunks(query, fetch, scope) && fts_document_ids(question, scope, fetch));
  // These refer into retrieved, which must stay in place as long as they are used.
  const std::vector<vector::FoundChunk>& vector_chunks = std::get<0>(retrieved);
  const std::vector<std::string>& fts_ids = std::get<1>(retrieved);

  // Documents only the full-text search found get their nearest chunk.
  std::vector<std::string> fts_only_ids;
  {
    std::set<std::string> vector_docs;
    for (const auto& c : vector_chunks) vector_docs.insert(c.metadata.doc_id);
    // Only the first k full-text hits can bring in a document that the vector search missed. The
    // remaining ids still count as ranks in fuse.
    for (std::size_t i = 0; i < fts_ids.size() && i < static_cast<std::size_t>(k); ++i)
      if (!vector_docs.count(fts_ids[i])) fts_only_ids.push_back(fts_ids[i]);
  }
  std::vector<vector::FoundChunk> fts_only_chunks;
  if (!fts_only_ids.empty()) fts_only_chunks = co_await index_.best_chunks_for_documents(query, fts_only_ids);

  // The reranker gets twice as many candidates to choose from: with k = 5 it picks 5 out of 10,
  // and without it fuse delivers 5 directly.
  const std::size_t target = static_cast<std::size_t>(settings_.RAG_USE_RERANKER ? 2 * k : k);
  auto candidates = fuse(vector_chunks, fts_only_chunks, fts_ids, target);
  if (!fts_ids.empty())
    logger()->info("Hybrid-Retrieval: {} vec + {} fts ({} nur fts) -> {} nach RRF", vector_chunks.size(),
                   fts_ids.size(), fts_only_chunks.size(), candidates.size());
  if (settings_.RAG_USE_RERANKER && candidates.size() > static_cast<std::size_t>(k)) {
    const std::size_t before = candidates.size();
    // The question is copied rather than moved, because the prompt below still needs it.
    candidates = co_await rerank(question, std::move(candidates), static_cast<std::size_t>(k));
    logger()->info("LLM-Reranker: {} -> {} Chunks", before, candidates.size());
  }

  ChatAnswer result;
  // Returns before the answer model is called, so it is never asked to reply without any context.
  if (candidates.empty()) {
    result.answer = std::string(scope ? NO_DOCUMENTS_IN_SCOPE : NO_DOCUMENTS_INDEX);
    co_return result;
  }

  // The candidates' documents that still count: not deleted, and in the scope when one is given.
  std::vector<std::string> doc_ids;
  for (const auto& c : candidates)
    if (std::find(doc_ids.begin(), doc_ids.end(), c.chunk.metadata.doc_id) == doc_ids.end())
      doc_ids.push_back(c.chunk.metadata.doc_id);
  auto docs = co_await db_.session(pool_, [&doc_ids, &scope](db::Session& s) {
    std::map<std::string, LoadedDoc> out;
    auto q = s.statement(
        "SELECT id, title, original_filename, document_type, document_date, issuer, filing_scope_id FROM documents "
        "WHERE id = ? AND status != 'DELETED'");
    for (const auto& id : doc_ids) {
      // The statement is reused for each id, and SQLite requires a reset before new values can be
      // bound.
      q.reset();
      q.bind(1, id);
      if (!q.executeStep()) continue;
      auto doc_scope = db::opt_string(q.getColumn(6));
      // A document without a scope does not match a requested one, because an empty optional
      // differs from one with a value.
      if (scope && doc_scope != scope) continue;
      LoadedDoc d;
      d.id = id;
      d.title = q.getColumn(1).isNull() ? std::string() : q.getColumn(1).getString();
      d.original_filename = q.getColumn(2).getString();
      d.document_type = q.getColumn(3).isNull() ? std::string() : q.getColumn(3).getString();
      d.document_date = db::opt_string(q.getColumn(4));
      d.issuer = db::opt_string(q.getColumn(5));
      out.emplace(id, std::move(d));
    }
    return out;
  });
  // Dropped candidates are not replaced, so the context may hold fewer than k chunks. The order
  // stays as ranked.
  std::vector<Candidate> kept;
  for (auto& c : candidates)
    if (docs.count(c.chunk.metadata.doc_id)) kept.push_back(std::move(c));
  if (kept.empty()) {
    // With a scope, the candidates came from the unfiltered fallback and none lies in the scope: say so.
    result.answer = std::string(scope ? NO_DOCUMENTS_IN_SCOPE : NO_DOCUMENTS);
    co_return result;
  }

  // Documents are numbered by first appearance, so chunks from A, B and A are labelled 1, 2 and 1.
  // The source list is later built from the same order, so its n-th entry is the document cited as
  // [Dok. n].
  std::vector<std::string> numbered;
  std::map<std::string, int> number_of;
  std::string context;
  for (const auto& c : kept) {
    const std::string& id = c.chunk.metadata.doc_id;
    if (!number_of.count(id)) {
      numbered.push_back(id);
      number_of[id] = static_cast<int>(numbered.size());
    }
    // The separator goes between chunks only, not before the first.
    if (!context.empty()) context += "\n\n---\n\n";
    context += "[Dok. " + std::to_string(number_of[id]) + "] " + neutralized(c.chunk.document);
  }
  const std::string safe_question = neutralized(question);
  std::string prompt;
  try {
    // The template is loaded on the thread pool, so that file access does not hold up the event
    // loop.
    const std::string tmpl = co_await offload(pool_, [] { return ai::load_prompt_template("rag_answer.txt"); });
    prompt = ai::fill_prompt(tmpl, {{"context", context}, {"question", safe_question}});
  } catch (const ai::PromptTemplateNotFound&) {
    prompt = builtin_prompt(context, safe_question);
  }

  std::string answer;
  try {
    answer = co_await ai::chat_text(ollama_, std::move(prompt), settings_);
  } catch (const ai::OllamaError& e) {
    throw RagServiceUnavailable(with_hint(e.user_message()));
  }
  // An answer made only of white space counts as a failure, so the user gets an error instead of
  // an empty message.
  if (answer.find_first_not_of(" \t\r\n") == std::string::npos)
    throw RagServiceUnavailable("Der KI-Assistent konnte keine Antwort erzeugen. " + std::string(RETRY_HINT));

  result.answer = std::move(answer);
  for (const auto& id : numbered) {
    // at() finds every id, because only chunks whose document is in docs were kept.
    const auto& d = docs.at(id);
    Source s;
    s.document_id = id;
    // The file name stands in for a missing title, so the source still has something to show.
    s.title = d.title.empty() ? d.original_filename : d.title;
    if (!d.document_type.empty()) s.document_type = d.document_type;
    if (d.document_date) {
      // A stored date that can be parsed is written in normal form; any other text is passed on
      // unchanged.
      auto date = db::date_from_db(*d.document_date);
      s.document_date = date ? db::date_to_db(*date) : *d.document_date;
    }
    s.issuer = d.issuer;
    result.sources.push_back(std::move(s));
  }
  // Counts chunks, not documents: A, B and A give 3 here but two sources.
  result.chunks_found = static_cast<int>(kept.size());
  co_return result;
}

}  // namespace ordvena::chat
