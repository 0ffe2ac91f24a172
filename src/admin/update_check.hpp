#pragma once
// The opt-in check for a newer program version against a published manifest ("latest.json").
//
// Only the request itself leaves the machine: no usage or document data. The fetch goes through the
// shared HTTP client with certificate verification for https, one overall time-out and a small body
// limit, so a hostile or broken manifest server can neither hang nor flood the process. Successful
// results are kept for UPDATE_CACHE_SECONDS (monotonic clock) per manifest URL; failures never are.
// Everything here except the version helpers runs on the event loop.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"

namespace ordvena {
class HttpClient;
}

namespace ordvena::admin {

inline constexpr double UPDATE_CACHE_SECONDS = 21600.0;  // 6 hours
inline constexpr std::chrono::milliseconds UPDATE_CHECK_TIMEOUT{6000};
// A manifest is a few hundred bytes; anything beyond this is not one.
inline constexpr std::uint64_t UPDATE_MANIFEST_MAX_BYTES = 65536;

inline constexpr const char* UPDATE_SERVER_UNREACHABLE = "Update-Server nicht erreichbar.";
inline constexpr const char* UPDATE_MANIFEST_INVALID = "Update-Manifest hat ein ungültiges Format.";
inline constexpr const char* UPDATE_MANIFEST_NO_VERSION = "Manifest ohne Versionsangabe.";

// The answer of the update-check routes (every field always present).
struct UpdateCheckResponse {
  bool enabled = false;
  std::string current_version;
  std::optional<std::string> latest_version;
  bool update_available = false;
  std::optional<std::string> release_url;
  std::optional<std::string> published_at;
  std::optional<std::string> notes;
  std::optional<std::string> checked_at;
  bool cached = false;
  std::optional<std::string> error;

  [[nodiscard]] Json to_json() const;
};

// "v1.4.0-beta1" -> (1, 4, 0); "1.4" -> (1, 4); "unknown", "" or "1..2" -> nothing. A leading "v"/"V"
// is dropped; the text is cut at the first "-", then "+", then blank; every dot-separated part must be
// a non-empty run of ASCII digits.
[[nodiscard]] std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text);
// Whether `latest` is strictly newer than `local` (shorter sequences padded with zeros); false when
// either does not parse, so an unknown local version never reports an update.
[[nodiscard]] bool is_newer(std::string_view local, std::string_view latest);

// The manifest fields of a parsed body: each counts only as a non-empty (trimmed) text or a number
// (as its text); "latest_version" falls back to "version".
struct ManifestFields {
  std::optional<std::string> latest_version, release_url, published_at, notes;
};
[[nodiscard]] ManifestFields read_manifest_fields(const Json& manifest);

class UpdateChecker {
 public:
  // `read_version` gives the running program's version (read at every check).
  UpdateChecker(Clock& clock, std::shared_ptr<HttpClient> http, std::function<std::string()> read_version);

  // Never throws for transport, status or format failures: they are reported in `error` with
  // "latest_version" null and "update_available" false. `enabled` and `checked_at` are the caller's.
  boost::asio::awaitable<UpdateCheckResponse> check_for_update(std::string manifest_url, bool force,
                                                               std::chrono::milliseconds timeout = UPDATE_CHECK_TIMEOUT);

  [[nodiscard]] std::string current_version() const { return read_version_(); }

 private:
  struct Cached {
    std::string url;
    Clock::MonoTime at;
    UpdateCheckResponse result;
  };

  Clock& clock_;
  std::shared_ptr<HttpClient> http_;
  std::function<std::string()> read_version_;
  std::optional<Cached> cache_;
};

}  // namespace ordvena::admin
