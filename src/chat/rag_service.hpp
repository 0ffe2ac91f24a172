#pragma once
// Answers a question from the household's documents: vector search and full-text search run side by
// side, their rankings are fused (Reciprocal Rank Fusion), optionally re-ranked by the model, and the
// best excerpts go to the answer model with numbered document references.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.hpp"
#include "core/json.hpp"
#include "vector/vector_store.hpp"

namespace ordvena::ai {
class OllamaClient;
}
namespace ordvena::db {
class Database;
}
namespace ordvena::vector {
class VectorIndex;
}

namespace ordvena::chat {

inline constexpr int RRF_K = 60;
inline constexpr std::string_view RETRY_HINT = "Bitte versuchen Sie es später erneut.";
inline constexpr std::size_t RERANK_EXCERPT_CHARS = 400;
inline constexpr int CANDIDATE_FACTOR = 3;

inline constexpr std::string_view NO_DOCUMENTS_IN_SCOPE =
    "Keine relevanten Dokumente im ausgewählten Ablagebereich gefunden.";
inline constexpr std::string_view NO_DOCUMENTS_INDEX =
    "Keine relevanten Dokumente gefunden. Stellen Sie sicher, dass der Vektor-Index aufgebaut wurde.";
inline constexpr std::string_view NO_DOCUMENTS = "Keine relevanten Dokumente gefunden.";

// The embedding or answer model is not available, or the answer was empty; what() is the German
// message of the 503 answer.
class RagServiceUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Source {
  std::string document_id;
  std::optional<std::string> title;
  std::optional<std::string> document_type;
  std::optional<std::string> document_date;
  std::optional<std::string> issuer;

  [[nodiscard]] Json to_json() const;
};

struct ChatAnswer {
  std::string answer;
  std::vector<Source> sources;
  int chunks_found = 0;

  [[nodiscard]] Json to_json() const;
};

// A fusion candidate: a chunk and, after fusion with full-text results, its score.
struct Candidate {
  vector::FoundChunk chunk;
  std::optional<double> score;
};

// ---- the pure steps ----

// Whether a (lower-case) word is one of the German and English stop words.
[[nodiscard]] bool is_stop_word(std::string_view lower_word);
// The full-text query of a question: quoted prefix phrases joined by " OR "; "" when nothing is left.
[[nodiscard]] std::string build_rag_fts_query(std::string_view question);
// Reciprocal Rank Fusion of the vector chunks, the chunks of documents only the full-text search
// found, and the full-text document order; the first `target` candidates.
[[nodiscard]] std::vector<Candidate> fuse(const std::vector<vector::FoundChunk>& vector_chunks,
                                          const std::vector<vector::FoundChunk>& fts_only_chunks,
                                          const std::vector<std::string>& fts_doc_ids, std::size_t target);
// The re-rank prompt for the candidates.
[[nodiscard]] std::string rerank_prompt(const std::string& question, const std::vector<Candidate>& candidates);
// Applies the model's answer (the JSON text, or nothing) to the candidates; the first k.
[[nodiscard]] std::vector<Candidate> apply_rerank(std::vector<Candidate> candidates, const std::optional<std::string>& answer,
                                                  std::size_t k);
// The built-in prompt used when "rag_answer.txt" is missing.
[[nodiscard]] std::string builtin_prompt(const std::string& context, const std::string& question);

class RagService {
 public:
  RagService(const config::Settings& settings, db::Database& db, boost::asio::thread_pool& pool,
             ai::OllamaClient& ollama, vector::VectorIndex& index);

  // Raises RagServiceUnavailable. Reads the database only.
  boost::asio::awaitable<ChatAnswer> ask_question(std::string question, std::optional<std::string> filing_scope_id);

  // Up to `limit` document ids matching the question's full-text query (not deleted, in the scope
  // when given), best first. Failures give an empty list.
  boost::asio::awaitable<std::vector<std::string>> fts_document_ids(std::string question,
                                                                    std::optional<std::string> scope, int limit);

 private:
  boost::asio::awaitable<std::vector<Candidate>> rerank(std::string question, std::vector<Candidate> candidates,
                                                        std::size_t k);

  const config::Settings& settings_;
  db::Database& db_;
  boost::asio::thread_pool& pool_;
  ai::OllamaClient& ollama_;
  vector::VectorIndex& index_;
};

}  // namespace ordvena::chat
