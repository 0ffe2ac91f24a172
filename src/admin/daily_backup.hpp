#pragma once
// The automatic daily database backup, a loop launched at application start.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <optional>

#include "core/clock.hpp"
#include "core/forward.hpp"

namespace ordvena::admin {

// One round: when the newest database backup is a day old (time from the clock), creates one and
// cleans up. Returns the wait until the next backup is due, zero right after a backup (the next round
// looks again).
boost::asio::awaitable<std::optional<Clock::Duration>> run_daily_backup_round(boost::asio::thread_pool& pool,
                                                                              Clock& clock,
                                                                              const config::Settings& settings);

// Logs "Auto-Backup-Service gestartet" and runs the rounds. Survives every failure (then waits a day);
// ends only by cancellation.
boost::asio::awaitable<void> run_daily_backup(boost::asio::thread_pool& pool, Clock& clock,
                                              const config::Settings& settings);

}  // namespace ordvena::admin
