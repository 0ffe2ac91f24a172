#pragma once
// Filing scopes ("Ablagebereiche"): names, slugs, keywords, the default scope, and the shared
// operations used by filing, the review answers and the /api/filing-scopes routes.
//
// Every function here is blocking (SQLite) and runs inside the caller's session on a worker thread;
// none of them commits.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/slug.hpp"
#include "db/models.hpp"

namespace ordvena::db {
class Session;
}

namespace ordvena::archive {

using ordvena::generate_slug;
using ordvena::transliterate_ascii;

inline constexpr std::size_t KEYWORD_MIN_LENGTH = 2;
inline constexpr std::size_t KEYWORD_MAX_LENGTH = 100;
inline constexpr std::size_t KEYWORDS_MAX_COUNT = 50;
inline constexpr std::size_t SCOPE_NAME_MAX_LENGTH = 200;

inline constexpr std::string_view SCOPE_NAME_EXISTS_MESSAGE = "Ein Ablagebereich mit diesem Namen existiert bereits.";
inline constexpr std::string_view SCOPE_NOT_FOUND_MESSAGE = "Ablagebereich nicht gefunden";
inline constexpr std::string_view SCOPE_NAME_EMPTY_MESSAGE = "Name darf nicht leer sein";

// One scope as analysis and filing see it, in the database's storage order.
struct ScopeRecord {
  std::string id;
  std::string name;
  std::string slug;
  std::vector<std::string> keywords;  // only the text entries of the stored JSON array
  bool is_default = false;

  // {"id", "name", "slug", "keywords", "is_default"}
  [[nodiscard]] Json to_json() const;
};

// Why a keyword list was refused; `message` is the German text of the 422 entry.
struct KeywordProblem {
  std::string message;
};

// Cleans a keyword list: each entry turned into text with whitespace runs collapsed to one blank and
// trimmed; empty entries skipped; repeats (compared under Unicode case folding) dropped, keeping the
// first form. Returns the problem of the first entry that is too short or too long, or of a list
// with more than KEYWORDS_MAX_COUNT keywords.
struct CleanedKeywords {
  std::vector<std::string> keywords;
  std::optional<KeywordProblem> problem;
};
[[nodiscard]] CleanedKeywords clean_keywords(const Json& entries);

// Throws ValidationError (422, loc ["body", "keywords"]) when the list is refused.
[[nodiscard]] std::vector<std::string> validated_keywords(const Json& entries);
// The trimmed name; throws ValidationError "Name darf nicht leer sein" (loc ["body", "name"]) when
// nothing is left.
[[nodiscard]] std::string validated_name(const std::string& name);

// The keyword list as stored: a JSON array with non-ASCII characters written as they are.
[[nodiscard]] std::string keywords_to_json(const std::vector<std::string>& keywords);

// Trimmed, case-folded comparison key of a scope name (Ärzte == ärzte).
[[nodiscard]] std::string scope_name_key(std::string_view name);

[[nodiscard]] std::vector<db::FilingScope> load_all_scopes(db::Session& s);
[[nodiscard]] std::optional<db::FilingScope> load_scope(db::Session& s, const std::string& scope_id);
[[nodiscard]] std::optional<db::FilingScope> load_default_scope(db::Session& s);

// The scope whose trimmed name equals the trimmed given name under Unicode case folding. Compared
// here, not in SQL, because SQLite lower-cases ASCII only.
[[nodiscard]] std::optional<db::FilingScope> find_scope_by_name(db::Session& s, std::string_view name);

// Every scope in storage order (no sorting), keywords parsed.
[[nodiscard]] std::vector<ScopeRecord> scopes_for_analysis(db::Session& s);

// generate_slug(name), or the first free of slug-2, slug-3, ... when it is taken.
[[nodiscard]] std::string unique_slug(db::Session& s, std::string_view name);

// Inserts a scope (clearing every other default flag first when is_default); logs
// "Ablagebereich angelegt: '%s' (Slug: %s)". The caller checks duplicate names and commits.
db::FilingScope create_scope(db::Session& s, const std::string& name, const std::optional<std::string>& description,
                             const std::vector<std::string>& keywords, bool is_default,
                             const std::optional<std::string>& color, std::chrono::system_clock::time_point now);

// The FilingScopeResponse shape.
[[nodiscard]] Json scope_response(const db::FilingScope& scope);

}  // namespace ordvena::archive

#include <filesystem>

namespace ordvena::archive {

inline constexpr std::string_view SCOPE_DEFAULT_REQUIRED_MESSAGE = "Es muss mindestens ein Standard-Ablagebereich existieren";
inline constexpr std::string_view SCOPE_DEFAULT_UNDELETABLE_MESSAGE = "Standard-Ablagebereich kann nicht gelöscht werden";
inline constexpr std::string_view SCOPE_LAST_UNDELETABLE_MESSAGE = "Der letzte Ablagebereich kann nicht gelöscht werden";
inline constexpr std::string_view SCOPE_NO_DEFAULT_MESSAGE = "Kein Standard-Ablagebereich konfiguriert — Löschen abgebrochen";
inline constexpr std::string_view SCOPE_NOT_DELETED_SUFFIX = " Der Ablagebereich wurde nicht gelöscht.";

struct ScopeDeletion {
  std::string scope_name;
  std::string default_scope_id;
  std::vector<std::string> reassigned_document_ids;
  std::size_t moved_files = 0;
};

// Deletes a scope: moves the files of its documents (and files of other documents still lying in
// its folder) into their scope folders, reassigns its documents to the default scope, deletes the
// row and commits; afterwards removes the sources and the emptied folders. Throws ApiError 404 / 400
// / 500 with the fixed German texts; a failing copy changes nothing (500 with the relocation text).
// Blocking; `s` must have no open transaction (the copies run outside any transaction).
ScopeDeletion delete_scope(db::Session& s, const std::string& scope_id, const std::filesystem::path& archive_dir);

}  // namespace ordvena::archive
