#pragma once
#include <memory>

namespace ordvena {
class Runtime;
}
namespace ordvena::http {
class Router;
}  // namespace ordvena::http
namespace ordvena::intake {
class QueueControl;
}
namespace ordvena::vector {
class DocumentVectors;
}

namespace ordvena::split {

struct SplitRouteDeps {
  // Vector work after an undo; none while the semantic index is not part of the program.
  std::shared_ptr<vector::DocumentVectors> vectors;
  // Wakes an idle queue worker when part jobs or a batch job were queued; may be null.
  intake::QueueControl* queue = nullptr;
};

// GET /api/split, GET /api/split/{batch_id}, its page thumbnails and previews, POST .../confirm,
// .../keep-whole, .../discard, .../undo, .../retry-failed, and POST /api/documents/{document_id}/split.
void register_split_routes(http::Router& router, const Runtime& app, SplitRouteDeps deps);

}  // namespace ordvena::split
