#pragma once
// The hourly warranty reminder loop, launched at application start.
#include <boost/asio/awaitable.hpp>

#include "core/forward.hpp"

namespace ordvena::warranty {

// One round: the reminder check for today (local date from the clock) in a fresh session.
boost::asio::awaitable<void> run_reminder_round(const Runtime& rt);

// Logs "Garantie-Reminder-Service gestartet", then runs a round at once and every CHECK_INTERVAL on
// the clock. A failed check is logged and the loop goes on; cancellation ends it.
boost::asio::awaitable<void> run_warranty_reminders(const Runtime& rt);

}  // namespace ordvena::warranty
