#pragma once
// The audit log: one row per change of a document.
#include <optional>
#include <string>

#include "core/json.hpp"
#include "db/models.hpp"

namespace ordvena::db {

class Session;

// Inserts the row; `details` is stored as JSON text (text that is not UTF-8 replaced), none when the
// action speaks for itself. No commit.
void write_audit(Session& s, const std::string& document_id, AuditAction action,
                 const std::optional<Json>& details = std::nullopt);

}  // namespace ordvena::db
