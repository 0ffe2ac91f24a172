/*
 * Fetches the update manifest, compares its version with the running one and keeps the last good
 * answer. A check first looks at the single cache slot, then requests the manifest, parses it,
 * picks out its fields and compares the versions. Transport, status and format failures become a
 * response with an error text and leave the slot as it was, so an older good result can still
 * serve a later check. Cancellation is the exception: it is passed on to the caller.
 */
#include "admin/update_check.hpp"

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <exception>

#include "core/cancellation.hpp"
#include "core/http_client.hpp"
#include "core/log.hpp"
#include "core/strings.hpp"

namespace ordvena::admin {

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get("ordvena.update"); }

// An empty optional becomes an explicit JSON null, so the key stays in the answer.
Json text_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// A manifest field as text: trimmed non-empty texts and numbers count; anything else is ignored.
std::optional<std::string> field_text(const Json& manifest, const char* key) {
  // The manifest must be an object here; check_for_update makes sure of that before any field is
  // read.
  auto it = manifest.find(key);
  if (it == manifest.end()) return std::nullopt;
  std::string text;
  if (it->is_string()) {
    text = str::trim(it->get<std::string>());
  } else if (it->is_number()) {
    // A version written as the bare number 1.4 thus counts as the text "1.4".
    text = it->dump();
  } else {
    return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  return text;
}

// Sets only the version and the error; the remaining fields keep their defaults, which is what
// makes a failure read as "no update known".
UpdateCheckResponse failed(std::string current, const char* error) {
  UpdateCheckResponse r;
  r.current_version = std::move(current);
  r.error = error;
  return r;
}

}  // namespace

Json UpdateCheckResponse::to_json() const {
  Json j = Json::object();
  j["enabled"] = enabled;
  j["current_version"] = current_version;
  j["latest_version"] = text_or_null(latest_version);
  j["update_available"] = update_available;
  j["release_url"] = text_or_null(release_url);
  j["published_at"] = text_or_null(published_at);
  j["notes"] = text_or_null(notes);
  j["checked_at"] = text_or_null(checked_at);
  j["cached"] = cached;
  j["error"] = text_or_null(error);
  return j;
}

std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text) {
  std::string_view v = str::trim_view(text);
  if (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
  // Each pass shortens what the previous one left, so the text ends at whichever of the three
  // signs comes first: "1.4.0+b7-x" becomes "1.4.0+b7" and then "1.4.0".
  for (char cut : {'-', '+', ' '}) {
    const auto pos = v.find(cut);
    if (pos != std::string_view::npos) v = v.substr(0, pos);
  }
  if (v.empty()) return std::nullopt;
  std::vector<std::uint64_t> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = v.find('.', start);
    const std::string_view part = v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Rejects "1..2" and also a trailing dot: for "1.4." the last start equals the length, which
    // gives an empty part. The length limit keeps the sum below from overflowing.
    if (part.empty() || part.size() > 18) return std::nullopt;  // 18 digits always fit
    std::uint64_t n = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    parts.push_back(n);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool is_newer(std::string_view local, std::string_view latest) {
  auto a = parse_version(local);
  auto b = parse_version(latest);
  if (!a || !b) return false;
  // Without the padding, (1, 4, 0) would count as greater than (1, 4) and "1.4" would be offered
  // "1.4.0" as an update. Parts compare as numbers, so 1.10 is newer than 1.9. Suffixes are
  // already cut, so "1.4.0-beta1" and "1.4.0" are equal.
  const std::size_t n = std::max(a->size(), b->size());
  a->resize(n, 0);
  b->resize(n, 0);
  return *b > *a;  // lexicographic on equal lengths
}

ManifestFields read_manifest_fields(const Json& manifest) {
  ManifestFields f;
  f.latest_version = field_text(manifest, "latest_version");
  // The fallback also applies when "latest_version" exists but is blank, null or of another type.
  if (!f.latest_version) f.latest_version = field_text(manifest, "version");
  f.release_url = field_text(manifest, "release_url");
  f.published_at = field_text(manifest, "published_at");
  f.notes = field_text(manifest, "notes");
  return f;
}

// The clock is held by reference and must outlive the checker. Nothing is requested until the
// first check.
UpdateChecker::UpdateChecker(Clock& clock, std::shared_ptr<HttpClient> http, std::function<std::string()> read_version)
    : clock_(clock), http_(std::move(http)), read_version_(std::move(read_version)) {}

boost::asio::awaitable<UpdateCheckResponse> UpdateChecker::check_for_update(std::string manifest_url, bool force,
                                                                            std::chrono::milliseconds timeout) {
  const std::string current = read_version_();
  // force skips only this lookup; a successful forced check still replaces the slot. Another URL
  // misses as well, and its success overwrites the entry.
  if (!force && cache_ && cache_->url == manifest_url) {
    const double age = std::chrono::duration<double>(clock_.monotonic() - cache_->at).count();
    // An entry stored at second 1000 serves until just before second 22600; at an age of exactly
    // 21600 it is fetched anew.
    if (age >= 0 && age < UPDATE_CACHE_SECONDS) {
      UpdateCheckResponse copy = cache_->result;
      // The running version is read afresh on each check, so the comparison is repeated against it
      // instead of trusting the stored flag.
      copy.current_version = current;
      copy.cached = true;
      copy.update_available = copy.latest_version && is_newer(current, *copy.latest_version);
      co_return copy;
    }
  }

  HttpRequest req;
  req.method = "GET";
  // Copied, not moved: the URL is needed again as the cache key after the request.
  req.url = manifest_url;
  req.headers.emplace_back("Accept", "application/json");
  req.max_body_bytes = UPDATE_MANIFEST_MAX_BYTES;
  HttpResponse response;
  std::exception_ptr failure;
  try {
    response = co_await http_->request(std::move(req), HttpTimeouts::overall(timeout));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // A cancelled check must end as cancelled; reported as an unreachable server, it would let the
    // caller carry on.
    if (is_cancellation(failure)) std::rethrow_exception(failure);
    try {
      std::rethrow_exception(failure);
    } catch (const HttpTransportError& e) {
      // A server that sends too much was reached, so this counts as an invalid manifest, not as a
      // connection failure.
      if (e.failure() == HttpFailure::ResponseTooLarge) {
        log()->warn("Update-Pruefung fehlgeschlagen: Manifest groesser als {} Bytes", UPDATE_MANIFEST_MAX_BYTES);
        co_return failed(current, UPDATE_MANIFEST_INVALID);
      }
      log()->warn("Update-Pruefung fehlgeschlagen: {}: {}", e.name(), e.what());
    } catch (const std::exception& e) {
      log()->warn("Update-Pruefung fehlgeschlagen: {}", e.what());
    } catch (...) {
      log()->warn("Update-Pruefung fehlgeschlagen: unbekannter Fehler");
    }
    co_return failed(current, UPDATE_SERVER_UNREACHABLE);
  }
  if (!response.ok()) {
    log()->warn("Update-Pruefung fehlgeschlagen: HTTP {}", response.status);
    co_return failed(current, UPDATE_SERVER_UNREACHABLE);
  }

  // With exceptions switched off, broken JSON yields a discarded value, which the next test
  // catches together with valid JSON that is no object, such as a list.
  Json manifest = Json::parse(response.body, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object()) {
    log()->warn("Update-Manifest ist kein JSON-Objekt ({})",
                manifest.is_discarded() ? std::string("kein gueltiges JSON") : std::string(manifest.type_name()));
    co_return failed(current, UPDATE_MANIFEST_INVALID);
  }
  const ManifestFields fields = read_manifest_fields(manifest);
  if (!fields.latest_version) co_return failed(current, UPDATE_MANIFEST_NO_VERSION);

  UpdateCheckResponse result;
  result.current_version = current;
  result.latest_version = fields.latest_version;
  result.release_url = fields.release_url;
  result.published_at = fields.published_at;
  result.notes = fields.notes;
  result.update_available = is_newer(current, *fields.latest_version);
  // The age counts from the arrival of the answer, not from the start of the request. The stored
  // result has cached false; only copies served from the slot set it.
  cache_ = Cached{manifest_url, clock_.monotonic(), result};
  co_return result;
}

}  // namespace ordvena::admin
