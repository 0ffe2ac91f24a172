#pragma once
// The task kinds other areas start, with their keys, caps and messages, so that every starter uses
// the same names and texts.
#include <string>

namespace ordvena::tasks::kinds {

inline constexpr const char* GLOBAL_KEY = "global";  // makes a kind exclusive

// Manual mail fetch; key: the mail account's id as text; no cap.
inline constexpr const char* EMAIL_FETCH = "email_fetch";
inline constexpr const char* EMAIL_FETCH_CONFLICT = "Für dieses Konto läuft bereits ein Abruf.";

// Reanalysis of one document; key: the document id; at most 3 at a time.
inline constexpr const char* REANALYZE = "reanalyze";
inline constexpr int REANALYZE_MAX_ACTIVE = 3;
inline constexpr const char* REANALYZE_CONFLICT = "Für dieses Dokument läuft bereits eine Re-Analyse.";
inline constexpr const char* REANALYZE_LIMIT =
    "Es laufen bereits mehrere Re-Analysen. Bitte warten, bis sie fertig sind.";

// Applying all reanalysis proposals; key "global".
inline constexpr const char* REANALYSIS_APPLY_ALL = "reanalysis_apply_all";
inline constexpr const char* REANALYSIS_APPLY_ALL_CONFLICT = "Es werden bereits Vorschläge übernommen.";

// Full backup; key "global".
inline constexpr const char* BACKUP = "backup";
inline constexpr const char* BACKUP_CONFLICT = "Es läuft bereits ein Backup.";

// Rebuilding the vector index; key "global".
inline constexpr const char* REBUILD_VECTORS = "rebuild_vectors";
inline constexpr const char* REBUILD_VECTORS_CONFLICT = "Der Vektor-Index wird bereits neu aufgebaut.";

}  // namespace ordvena::tasks::kinds
