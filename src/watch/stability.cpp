/*
 * Polls one file's signature until it has stayed the same long enough, then asks whether the file
 * is still held open, and reports how the wait ended. The reads and the held check come in as
 * callables, and the result carries a signature unless the file vanished.
 */
#include "watch/stability.hpp"

#include "core/log.hpp"

namespace ordvena::watch {

namespace {
auto log() { return logging::get("ordvena.watch_folder"); }
}  // namespace

boost::asio::awaitable<StabilityResult> wait_until_stable(Clock& clock, const std::filesystem::path& path,
                                                          SignatureReader read, HeldCheck held,
                                                          std::optional<FileSignature> left_signature) {
  co_await clock.sleep_for(SETTLE_DELAY);
  auto first = co_await read();
  if (!first) {
    log()->debug("Datei vor dem Stabilitaets-Check verschwunden: {}", path.string());
    co_return StabilityResult{Stability::gone, {}};
  }
  if (left_signature && *left_signature == *first) co_return StabilityResult{Stability::already_imported, *first};

  FileSignature reference = *first;
  int quiet = 0;
  for (int poll = 0; poll < MAX_STABILITY_POLLS; ++poll) {
    co_await clock.sleep_for(STABILITY_POLL_INTERVAL);
    auto current = co_await read();
    if (!current) {
      log()->info("Datei wurde während Stabilitäts-Check entfernt: {}", path.string());
      co_return StabilityResult{Stability::gone, {}};
    }
    // Each change restarts the count against the new signature. Size 0 counts as a change too, so
    // a file that stays empty ends as still_writing.
    if (!(*current == reference) || current->size == 0) {
      reference = *current;
      quiet = 0;
      continue;
    }
    if (++quiet < QUIET_POLLS_NEEDED) continue;
    // Reached after 3 equal polls, so 2 s + 3 × 1 s = 5 s after the start at the earliest. A held
    // file has to collect 3 equal polls again.
    bool is_held = false;
    bool check_ok = true;
    try {
      is_held = co_await held();
    } catch (const std::exception& e) {
      log()->debug("Pruefung auf offene Datei fehlgeschlagen: {}: {}", path.string(), e.what());
      check_ok = false;
    }
    if (!check_ok) co_return StabilityResult{Stability::check_failed, reference};
    if (!is_held) co_return StabilityResult{Stability::stable, reference};
    quiet = 0;
  }
  const double waited = static_cast<double>(MAX_STABILITY_POLLS * STABILITY_POLL_INTERVAL.count());
  log()->warn("Datei {} wird noch geschrieben (nach {:.0f} s) — bleibt liegen, neuer Versuch später", path.string(),
              waited);
  co_return StabilityResult{Stability::still_writing, reference};
}

}  // namespace ordvena::watch
