/*
 * Keeps mail accounts in SQLite and returns them as JSON, together with their mail history and
 * per-account counts. Writes follow one path: normalise the fields, check them against the
 * database and settings, encrypt the password, run a single statement, then read the row back
 * through the same query that serves reads. Refusals leave as exceptions before the account row is
 * touched. The caller's session is the shared state, and its transaction stays open for the caller
 * to finish.
 */
#include "mail/accounts.hpp"

#include <SQLiteCpp/Statement.h>

#include <vector>

#include <date/tz.h>

#include "config/settings.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/utc_time.hpp"
#include "db/database.hpp"
#include "db/models.hpp"
#include "mail/cron.hpp"
#include "mail/passwords.hpp"
#include "notifications/notifications.hpp"

namespace ordvena::mail {

namespace {

// The order is a contract with account_row, which reads by position: append new columns at the end
// or renumber there. encrypted_password is left out on purpose, so the JSON built from this list
// never carries the token.
const char* const kAccountColumns =
    "id, name, imap_host, imap_port, use_ssl, username, folder_inbox, folder_processed, schedule_type, "
    "cron_expression, is_active, last_checked_at, last_error, filing_scope_id, created_at, updated_at";

// NULL and text that does not parse as a time both become JSON null, so one bad timestamp does not
// fail a whole listing.
Json time_or_null(const SQLite::Column& c) {
  if (c.isNull()) return nullptr;
  auto t = UtcTime::parse(c.getString());
  return t ? Json(t->to_iso()) : Json(nullptr);
}

Json text_or_null(const SQLite::Column& c) { return c.isNull() ? Json(nullptr) : Json(c.getString()); }

// Expects a statement already stepped onto a row whose columns are kAccountColumns in that order.
// SQLite has no boolean type, so the two flags are turned from integers into JSON booleans;
// update_account relies on that when it compares them with request values.
Json account_row(SQLite::Statement& q) {
  Json j = Json::object();
  j["id"] = q.getColumn(0).getInt64();
  j["name"] = q.getColumn(1).getString();
  j["imap_host"] = q.getColumn(2).getString();
  j["imap_port"] = q.getColumn(3).getInt();
  j["use_ssl"] = q.getColumn(4).getInt() != 0;
  j["username"] = q.getColumn(5).getString();
  j["folder_inbox"] = q.getColumn(6).getString();
  j["folder_processed"] = q.getColumn(7).getString();
  j["schedule_type"] = q.getColumn(8).getString();
  j["cron_expression"] = text_or_null(q.getColumn(9));
  j["is_active"] = q.getColumn(10).getInt() != 0;
  j["last_checked_at"] = time_or_null(q.getColumn(11));
  j["last_error"] = text_or_null(q.getColumn(12));
  j["filing_scope_id"] = text_or_null(q.getColumn(13));
  j["created_at"] = time_or_null(q.getColumn(14));
  j["updated_at"] = time_or_null(q.getColumn(15));
  return j;
}

// Shapes the error like a failed body field: the location is "body" plus the field, and the text
// appears once with the "Value error, " prefix and once bare.
[[noreturn]] void value_error(const std::string& field, const std::string& text) {
  throw ValidationError("value_error", {Json("body"), Json(field)}, "Value error, " + text, Json{{"error", text}});
}

bool scope_exists(db::Session& s, const std::string& id) {
  auto q = s.statement("SELECT 1 FROM filing_scopes WHERE id = ?");
  q.bind(1, id);
  return q.executeStep();
}

std::string endpoint_text(const std::string& user, const std::string& host, long long port) {
  return user + "@" + host + ":" + std::to_string(port);
}

}  // namespace

// Works on a copy, so the caller's fields stay as they were. With `creating` false the CRON rule
// is not tested here, because a partial change can only be judged together with the stored row;
// update_account does that.
Json normalize_account_fields(const Json& fields, bool creating) {
  Json out = fields;
  if (out.contains("cron_expression")) {
    std::optional<std::string> raw;
    // A value that is not a string leaves `raw` empty and ends as null. So does a blank string,
    // while "0  8 * * *" is stored with single blanks.
    if (out["cron_expression"].is_string()) raw = out["cron_expression"].get<std::string>();
    try {
      auto normalized = normalize_cron_expression(raw);
      out["cron_expression"] = normalized ? Json(*normalized) : Json(nullptr);
    } catch (const CronError&) {
      value_error("cron_expression", CRON_INVALID_MESSAGE);
    }
  }
  // Must follow the normalisation above: only then does a blank expression show up as null and
  // count as missing. A request without schedule_type is taken as MANUAL and passes.
  if (creating && out.value("schedule_type", std::string("MANUAL")) == "CRON" &&
      (!out.contains("cron_expression") || out["cron_expression"].is_null())) {
    throw ValidationError("value_error", {Json("body")}, std::string("Value error, ") + CRON_REQUIRED_MESSAGE,
                          Json{{"error", CRON_REQUIRED_MESSAGE}});
  }
  return out;
}

void require_encryption_key(const config::Settings& settings) {
  if (settings.EMAIL_ENCRYPTION_KEY.empty()) throw ApiError(503, ENCRYPTION_KEY_MISSING_MESSAGE);
}

// The id breaks ties between accounts of the same name, which keeps the order stable from call to
// call.
Json list_accounts(db::Session& s) {
  auto q = s.statement(std::string("SELECT ") + kAccountColumns + " FROM email_accounts ORDER BY name, id");
  Json out = Json::array();
  while (q.executeStep()) out.push_back(account_row(q));
  return out;
}

// An unknown id gives an empty optional rather than an error; callers choose their own answer.
std::optional<Json> get_account(db::Session& s, std::int64_t id) {
  auto q = s.statement(std::string("SELECT ") + kAccountColumns + " FROM email_accounts WHERE id = ?");
  q.bind(1, static_cast<std::int64_t>(id));
  if (!q.executeStep()) return std::nullopt;
  return account_row(q);
}

bool account_exists(db::Session& s, std::int64_t id) {
  auto q = s.statement("SELECT 1 FROM email_accounts WHERE id = ?");
  q.bind(1, static_cast<std::int64_t>(id));
  return q.executeStep();
}

// Refusals come in a fixed order: missing key (503), cron rules, unknown scope (422), unusable key
// (503). The insert is reached only when all of them pass. `fields` must hold name, imap_host,
// username and password as strings, since these have no fallback here.
Json create_account(db::Session& s, const Json& fields, const config::Settings& settings, Clock::WallTime now) {
  require_encryption_key(settings);
  Json f = normalize_account_fields(fields, true);
  // A missing or null scope means the account has none, so only a string is looked up.
  if (f.contains("filing_scope_id") && f["filing_scope_id"].is_string() &&
      !scope_exists(s, f["filing_scope_id"].get<std::string>())) {
    throw ApiError(422, SCOPE_NOT_FOUND_DETAIL);
  }
  std::string token;
  try {
    token = encrypt_password(f["password"].get<std::string>(), settings.EMAIL_ENCRYPTION_KEY, now);
  } catch (const PasswordKeyError&) {
    throw ApiError(503, ENCRYPTION_KEY_MISSING_MESSAGE);
  }
  // One timestamp serves both columns, so a new account starts with created_at equal to
  // updated_at.
  auto ts = UtcTime::from(now).to_db();
  // is_active is the literal 1 and takes no placeholder: a new account starts active whatever the
  // request says, and the scope is parameter 11 although it is the twelfth column.
  auto q = s.statement(
      "INSERT INTO email_accounts (name, imap_host, imap_port, use_ssl, username, encrypted_password, folder_inbox, "
      "folder_processed, schedule_type, cron_expression, is_active, filing_scope_id, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?, ?, ?)");
  q.bind(1, f["name"].get<std::string>());
  q.bind(2, f["imap_host"].get<std::string>());
  q.bind(3, f.value("imap_port", 993));
  q.bind(4, f.value("use_ssl", true) ? 1 : 0);
  q.bind(5, f["username"].get<std::string>());
  q.bind(6, token);
  q.bind(7, f.value("folder_inbox", std::string("INBOX")));
  q.bind(8, f.value("folder_processed", std::string("Ordvena/Verarbeitet")));
  q.bind(9, f.value("schedule_type", std::string("MANUAL")));
  if (f.contains("cron_expression") && f["cron_expression"].is_string()) {
    q.bind(10, f["cron_expression"].get<std::string>());
  } else {
    // Binding an index without a value stores NULL.
    q.bind(10);
  }
  if (f.contains("filing_scope_id") && f["filing_scope_id"].is_string()) {
    q.bind(11, f["filing_scope_id"].get<std::string>());
  } else {
    q.bind(11);
  }
  q.bind(12, ts);
  q.bind(13, ts);
  q.exec();
  // The row id belongs to the connection's latest insert, so no other insert may come between exec
  // and this line. The row is visible in the same session, which is why the optional can be
  // dereferenced.
  return *get_account(s, s.db().getLastInsertRowid());
}

// A partial change: a key absent from `present` leaves its column alone, while a null clears it
// where that is permitted. All checks run before the UPDATE, and the merged state of request and
// stored row is what gets judged.
Json update_account(db::Session& s, std::int64_t id, const Json& present, const config::Settings& settings,
                    Clock::WallTime now) {
  // Absent and null differ here. cron_expression and filing_scope_id are not in the list because
  // null is their way of being cleared.
  static const std::vector<std::string> kNotNull = {"name",   "imap_host", "imap_port",    "use_ssl",
                                                    "username", "password", "folder_inbox", "folder_processed",
                                                    "schedule_type", "is_active"};
  for (const auto& field : kNotNull) {
    if (present.contains(field) && present[field].is_null()) {
      value_error(field, "Feld „" + field + "“ darf nicht leer sein.");
    }
  }
  Json p = normalize_account_fields(present, false);
  auto stored_opt = get_account(s, id);
  if (!stored_opt) throw not_found(ACCOUNT_NOT_FOUND_DETAIL);
  const Json& stored = *stored_opt;

  // The rule looks at the values as they will be after the update. With CRON and "0 8 * * *"
  // stored, a request that only nulls the expression is refused; one that also sets MANUAL passes.
  std::string schedule = p.contains("schedule_type") ? p["schedule_type"].get<std::string>()
                                                     : stored["schedule_type"].get<std::string>();
  Json cron = p.contains("cron_expression") ? p["cron_expression"] : stored["cron_expression"];
  if (schedule == "CRON" && cron.is_null()) throw ApiError(422, CRON_REQUIRED_MESSAGE);
  if (p.contains("filing_scope_id") && p["filing_scope_id"].is_string() &&
      !scope_exists(s, p["filing_scope_id"].get<std::string>())) {
    throw ApiError(422, SCOPE_NOT_FOUND_DETAIL);
  }

  // A stored password is only ever used with the server and user it was entered for.
  bool credential_changed = false;
  // Sending the stored value again is no change, so a form that returns every field does not force
  // the password to be retyped. The comparison works because account_row yields the port as a
  // number and use_ssl as a boolean.
  for (const char* field : {"imap_host", "imap_port", "use_ssl", "username"}) {
    if (p.contains(field) && p[field] != stored[field]) credential_changed = true;
  }
  if (credential_changed && !p.contains("password")) throw ApiError(422, PASSWORD_REQUIRED_MESSAGE);
  // The key matters only when a password is to be encrypted; renaming or pausing an account works
  // without one.
  if (p.contains("password")) require_encryption_key(settings);

  std::vector<std::pair<std::string, Json>> sets;
  // Column names come from this fixed list and not from the request's keys, so only they reach the
  // SQL text; the values are bound. Unknown keys are ignored.
  for (const char* field : {"name", "imap_host", "imap_port", "use_ssl", "username", "folder_inbox",
                            "folder_processed", "schedule_type", "cron_expression", "is_active", "filing_scope_id"}) {
    if (p.contains(field)) sets.emplace_back(field, p[field]);
  }
  if (p.contains("password")) {
    try {
      sets.emplace_back("encrypted_password",
                        encrypt_password(p["password"].get<std::string>(), settings.EMAIL_ENCRYPTION_KEY, now));
    } catch (const PasswordKeyError&) {
      throw ApiError(503, ENCRYPTION_KEY_MISSING_MESSAGE);
    }
  }
  // Runs before the UPDATE, but `stored` is a snapshot, so the old endpoint would remain readable
  // either way. The notice goes through the same session as the change.
  if (credential_changed) {
    auto pick = [&](const char* f) { return p.contains(f) ? p[f] : stored[f]; };
    std::string old_text = endpoint_text(stored["username"].get<std::string>(), stored["imap_host"].get<std::string>(),
                                         stored["imap_port"].get<long long>());
    std::string new_text = endpoint_text(pick("username").get<std::string>(), pick("imap_host").get<std::string>(),
                                         pick("imap_port").get<long long>());
    std::string name = stored["name"].get<std::string>();
    logging::get("ordvena.mail")->warn("Zugangsdaten von E-Mail-Konto {} geaendert: {} -> {}", name, old_text, new_text);
    notifications::notify_system(s, "E-Mail-Konto geändert",
                                 "Konto „" + name + "“: Server/Zugang geändert von " + old_text + " auf " + new_text +
                                     ". Falls Sie das nicht waren, bitte das Mail-Passwort beim Anbieter ändern.");
  }
  // An empty request writes nothing and leaves updated_at as it is. With name and is_active
  // present the text becomes "SET name = ?, is_active = ?, " followed by the updated_at
  // assignment, which uses up the trailing comma.
  if (!sets.empty()) {
    std::string sql = "UPDATE email_accounts SET ";
    for (const auto& [col, _] : sets) sql += col + " = ?, ";
    sql += std::string(db::SET_UPDATED_AT_NOW) + " WHERE id = ?";
    auto q = s.statement(sql);
    int i = 1;
    // Must walk `sets` in the order that built the SQL, since position is the only link between
    // column and value. The JSON type picks the binding: booleans become 1 or 0, and whatever is
    // neither null, boolean nor integer has to be a string.
    for (const auto& [col, v] : sets) {
      if (v.is_null()) {
        q.bind(i);
      } else if (v.is_boolean()) {
        q.bind(i, v.get<bool>() ? 1 : 0);
      } else if (v.is_number_integer()) {
        q.bind(i, static_cast<std::int64_t>(v.get<long long>()));
      } else {
        q.bind(i, v.get<std::string>());
      }
      ++i;
    }
    // After the loop `i` is one past the last column, which is the placeholder of the WHERE
    // clause.
    q.bind(i, static_cast<std::int64_t>(id));
    q.exec();
  }
  return *get_account(s, id);
}

// exec returns the number of rows changed; the id matches at most one account, so above zero means
// it existed.
bool delete_account(db::Session& s, std::int64_t id) {
  auto q = s.statement("DELETE FROM email_accounts WHERE id = ?");
  q.bind(1, static_cast<std::int64_t>(id));
  return q.exec() > 0;
}

// The separate existence check tells an unknown account (404) from one without mail, which gives
// an empty array.
Json account_history(db::Session& s, std::int64_t id, int limit, long long offset) {
  if (!account_exists(s, id)) throw not_found(ACCOUNT_NOT_FOUND_DETAIL);
  // Mails stored in the same instant are ordered by id, so pages taken with LIMIT and OFFSET
  // neither repeat nor skip rows while the table is unchanged.
  auto q = s.statement(
      "SELECT id, message_id, subject, sender, received_at, status, relevance_reason, processing_job_id, created_at "
      "FROM processed_emails WHERE email_account_id = ? ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?");
  q.bind(1, static_cast<std::int64_t>(id));
  q.bind(2, limit);
  q.bind(3, static_cast<std::int64_t>(offset));
  Json out = Json::array();
  while (q.executeStep()) {
    Json j = Json::object();
    j["id"] = q.getColumn(0).getInt64();
    j["message_id"] = q.getColumn(1).getString();
    j["subject"] = text_or_null(q.getColumn(2));
    j["sender"] = text_or_null(q.getColumn(3));
    j["received_at"] = time_or_null(q.getColumn(4));
    j["status"] = q.getColumn(5).getString();
    j["relevance_reason"] = text_or_null(q.getColumn(6));
    j["processing_job_id"] = text_or_null(q.getColumn(7));
    j["created_at"] = time_or_null(q.getColumn(8));
    out.push_back(std::move(j));
  }
  return out;
}

Json email_stats(db::Session& s) {
  // The LEFT JOIN keeps accounts without mail: their single joined row has a NULL p.id, which
  // COUNT skips, so they report zeros. Two RELEVANT mails and one FAILED give 3, 2, 0, 1. A mail
  // with another status counts only in the total.
  auto q = s.statement(
      "SELECT a.id, a.name, COUNT(p.id), "
      "COALESCE(SUM(CASE WHEN p.status = 'RELEVANT' THEN 1 ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN p.status = 'IRRELEVANT' THEN 1 ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN p.status = 'FAILED' THEN 1 ELSE 0 END), 0), a.last_checked_at "
      "FROM email_accounts a LEFT JOIN processed_emails p ON p.email_account_id = a.id "
      "GROUP BY a.id ORDER BY a.name, a.id");
  Json out = Json::array();
  while (q.executeStep()) {
    Json j = Json::object();
    j["account_id"] = q.getColumn(0).getInt64();
    j["account_name"] = q.getColumn(1).getString();
    j["total_processed"] = q.getColumn(2).getInt64();
    j["relevant"] = q.getColumn(3).getInt64();
    j["irrelevant"] = q.getColumn(4).getInt64();
    j["failed"] = q.getColumn(5).getInt64();
    j["last_checked_at"] = time_or_null(q.getColumn(6));
    out.push_back(std::move(j));
  }
  return out;
}

// locate_zone throws for a name it does not know, which is used here as the test; the lookup
// result itself is dropped.
std::string local_zone_name(const config::Settings& settings) {
  try {
    (void)date::locate_zone(settings.TIMEZONE);
    return settings.TIMEZONE;
  } catch (const std::exception&) {
    return "UTC";
  }
}

Json email_settings_info(const config::Settings& settings) {
  Json j = Json::object();
  j["timezone"] = local_zone_name(settings);
  j["unseen_only"] = true;
  j["max_per_run"] = settings.EMAIL_MAX_PER_RUN;
  j["idle_interval_minutes"] = IDLE_INTERVAL_MINUTES;
  return j;
}

}  // namespace ordvena::mail
