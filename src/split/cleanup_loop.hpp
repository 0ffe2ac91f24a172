#pragma once
// The daily clean-up of finished split batches, launched at application start: files of batches whose
// keeping period is over, then batch folders nothing refers to any more.
#include <boost/asio/awaitable.hpp>

#include <chrono>

#include "core/forward.hpp"

namespace ordvena::split {

inline constexpr std::chrono::seconds CLEANUP_INTERVAL{86400};
inline constexpr const char* CLEANUP_FAILED_LOG = "Fehler beim Aufraeumen abgeschlossener Stapel";

// One round in a fresh session on the worker pool (time from the runtime's clock).
boost::asio::awaitable<void> run_split_cleanup_round(const Runtime& rt);

// A round at once, then every CLEANUP_INTERVAL on the clock. A failed round is logged and the loop goes
// on; cancellation ends it.
boost::asio::awaitable<void> run_split_cleanup_loop(const Runtime& rt);

}  // namespace ordvena::split
