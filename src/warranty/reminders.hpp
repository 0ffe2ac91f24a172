#pragma once
// The hourly warranty reminder loop, launched at application start.
#include <boost/asio/awaitable.hpp>

namespace ordvena::http {
class App;
}

namespace ordvena::warranty {

// Logs "Garantie-Reminder-Service gestartet", then runs the reminder check in a fresh session at once
// and every CHECK_INTERVAL on the application's clock. A failed check is logged and the loop goes on;
// cancellation ends it.
boost::asio::awaitable<void> run_warranty_reminders(http::App& app);

}  // namespace ordvena::warranty
