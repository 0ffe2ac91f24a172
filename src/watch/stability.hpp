#pragma once
// The stability rule: a new file is imported only once it has stopped changing. Coroutine on the
// event loop; the signature reads and the held-open check are handed in (they run through the watch
// pass's access runner) and all waits go through the injected clock.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "core/clock.hpp"
#include "watch/files.hpp"

namespace ordvena::watch {

inline constexpr std::chrono::seconds SETTLE_DELAY{2};
inline constexpr std::chrono::seconds STABILITY_POLL_INTERVAL{1};
inline constexpr int QUIET_POLLS_NEEDED = 3;
inline constexpr int MAX_STABILITY_POLLS = 600;

enum class Stability {
  stable,          // import it with `signature`
  gone,            // vanished (before or during the check)
  already_imported,  // imported earlier in this pass, left in place and unchanged since
  still_writing,   // never became stable within the poll limit
  check_failed,    // the held-open check itself failed
};

struct StabilityResult {
  Stability state = Stability::gone;
  FileSignature signature;
};

using SignatureReader = std::function<boost::asio::awaitable<std::optional<FileSignature>>()>;
using HeldCheck = std::function<boost::asio::awaitable<bool>()>;  // throws when the check fails

boost::asio::awaitable<StabilityResult> wait_until_stable(Clock& clock, const std::filesystem::path& path,
                                                          SignatureReader read, HeldCheck held,
                                                          std::optional<FileSignature> left_signature);

}  // namespace ordvena::watch
