#pragma once
// What the queue worker, the documents API, the review desk and the scope deletion ask of the semantic
// index. Every call follows a committed change and runs on the event loop (implementations offload their
// blocking parts). Failures are logged by the implementation and never thrown: the document is already
// safe in the archive and the full-text index, and the rebuild task can catch up later.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace ordvena::vector {

class DocumentVectors {
 public:
  virtual ~DocumentVectors() = default;
  // A newly archived document: chunks and embeds its text and metadata.
  virtual boost::asio::awaitable<void> vectorize(std::string document_id) = 0;
  // The document's text or metadata changed (edit, tags, review answer, restore, applied re-analysis).
  virtual boost::asio::awaitable<void> revectorize(std::string document_id) = 0;
  // The document moved to another filing scope: its vectors carry the new scope.
  virtual boost::asio::awaitable<void> update_scope(std::string document_id) = 0;
  // The document was deleted or retired by a split: its vectors go.
  virtual boost::asio::awaitable<void> remove(std::string document_id) = 0;
};

// Used until the vector index is part of the program: every call does nothing (and nothing reports
// vector work as done).
class NoDocumentVectors final : public DocumentVectors {
 public:
  boost::asio::awaitable<void> vectorize(std::string /*document_id*/) override { co_return; }
  boost::asio::awaitable<void> revectorize(std::string /*document_id*/) override { co_return; }
  boost::asio::awaitable<void> update_scope(std::string /*document_id*/) override { co_return; }
  boost::asio::awaitable<void> remove(std::string /*document_id*/) override { co_return; }
};

[[nodiscard]] inline std::shared_ptr<DocumentVectors> no_document_vectors() {
  return std::make_shared<NoDocumentVectors>();
}

}  // namespace ordvena::vector
