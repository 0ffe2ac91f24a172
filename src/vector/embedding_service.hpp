#pragma once
// Embedding vectors from the model server's POST /api/embed, in batches of EMBED_BATCH_SIZE texts.
#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

#include "config/settings.hpp"

namespace ordvena::ai {
class OllamaClient;
}

namespace ordvena::vector {

inline constexpr std::size_t EMBED_BATCH_SIZE = 32;

using Embedding = std::vector<float>;

// One vector per text, same order and number; an empty list makes no request. Raises OllamaError
// (INVALID_RESPONSE when an answer holds a different number of vectors than its batch had texts).
boost::asio::awaitable<std::vector<Embedding>> embed_batch(ai::OllamaClient& client, std::vector<std::string> texts,
                                                           const config::Settings& settings);

// The vector of a search question, with the model family's query prefix. Raises OllamaError.
boost::asio::awaitable<Embedding> embed_query(ai::OllamaClient& client, std::string text,
                                              const config::Settings& settings);

// The instruction put before a question for models of the qwen3-embedding family; "" for others.
[[nodiscard]] std::string query_prefix(const std::string& model);
[[nodiscard]] std::string format_query(const std::string& text, const std::string& model);

}  // namespace ordvena::vector
