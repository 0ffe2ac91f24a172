/*
 * Turns texts into float vectors by posting them to the model server in consecutive slices and
 * checking each answer before its vectors are kept. A search question takes the same path as a
 * list of one, after an instruction chosen from the model name is put before it; texts handed to
 * embed_batch directly go out unchanged. The slices are awaited one after another, which keeps the
 * output in input order. An exception in a later slice discards the vectors gathered before it.
 */
#include "vector/embedding_service.hpp"

#include "ai/ollama_client.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"

namespace ordvena::vector {

namespace {

std::shared_ptr<spdlog::logger> logger() { return logging::get("ordvena.embedding"); }

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

std::string query_prefix(const std::string& model) {
  std::string family = model;
  // The path is cut before the tag, since a host in front may hold a colon of its own:
  // "host:5000/lib/Qwen3-Embedding:0.6b" becomes "Qwen3-Embedding:0.6b", then "qwen3-embedding".
  if (auto slash = family.rfind('/'); slash != std::string::npos) family = family.substr(slash + 1);
  if (auto colon = family.find(':'); colon != std::string::npos) family = family.substr(0, colon);
  family = lower_ascii(family);
  // rfind from position 0 matches at the start only, so longer names that begin this way get the
  // instruction too.
  if (family.rfind("qwen3-embedding", 0) == 0)
    return "Instruct: Given a question about a personal household document, retrieve the document passages "
           "that answer the question\nQuery:";
  return "";
}

std::string format_query(const std::string& text, const std::string& model) { return query_prefix(model) + text; }

// client and settings are held by reference across each co_await, so the caller must keep both
// alive until the coroutine ends.
boost::asio::awaitable<std::vector<Embedding>> embed_batch(ai::OllamaClient& client, std::vector<std::string> texts,
                                                           const config::Settings& settings) {
  std::vector<Embedding> out;
  if (texts.empty()) co_return out;
  out.reserve(texts.size());
  for (std::size_t start = 0; start < texts.size(); start += EMBED_BATCH_SIZE) {
    // 70 texts give the slices 0-32, 32-64 and 64-70.
    const std::size_t end = std::min(texts.size(), start + EMBED_BATCH_SIZE);
    Json batch = Json::array();
    for (std::size_t i = start; i < end; ++i) batch.push_back(texts[i]);
    Json payload = {{"model", settings.EMBEDDING_MODEL},
                    {"input", batch},
                    {"keep_alive", settings.OLLAMA_KEEP_ALIVE},
                    {"options", {{"num_ctx", settings.OLLAMA_NUM_CTX}}}};
    // Plain locals for the arguments: GCC 12 cannot keep literal arrays in a coroutine frame.
    std::string path = "/api/embed", purpose = "embedding";
    const double timeout = static_cast<double>(settings.OLLAMA_TIMEOUT);
    Json answer = co_await client.post_json(std::move(path), std::move(payload), settings, timeout, std::move(purpose));
    // Points into answer, which therefore has to outlive the loop below. A missing or non-list
    // field counts as 0 vectors, and as a slice holds at least one text, the check below throws
    // before a null pointer is read.
    const Json* vectors = answer.is_object() && answer.contains("embeddings") ? &answer["embeddings"] : nullptr;
    const std::size_t got = vectors && vectors->is_array() ? vectors->size() : 0;
    if (got != end - start)
      throw ai::OllamaError(ai::OllamaErrorKind::INVALID_RESPONSE,
                            std::to_string(got) + " Vektoren fuer " + std::to_string(end - start) + " Texte",
                            settings.EMBEDDING_MODEL);
    for (const auto& v : *vectors) {
      Embedding e;
      if (!v.is_array())
        throw ai::OllamaError(ai::OllamaErrorKind::INVALID_RESPONSE, "Vektor ist keine Liste", settings.EMBEDDING_MODEL);
      e.reserve(v.size());
      for (const auto& x : v) {
        if (!x.is_number())
          throw ai::OllamaError(ai::OllamaErrorKind::INVALID_RESPONSE, "Vektor enthaelt keine Zahl",
                                settings.EMBEDDING_MODEL);
        e.push_back(x.get<float>());
      }
      out.push_back(std::move(e));
    }
  }
  logger()->info("Embeddings erzeugt: {} Texte, Dimension {}", out.size(), out.empty() ? 0 : out.front().size());
  co_return out;
}

boost::asio::awaitable<Embedding> embed_query(ai::OllamaClient& client, std::string text,
                                              const config::Settings& settings) {
  std::vector<std::string> texts;
  texts.push_back(format_query(text, settings.EMBEDDING_MODEL));
  auto vectors = co_await embed_batch(client, std::move(texts), settings);
  // One text yields exactly one vector or an exception, so front() exists here.
  co_return std::move(vectors.front());
}

}  // namespace ordvena::vector
