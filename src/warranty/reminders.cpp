#include "warranty/reminders.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "core/errors.hpp"
#include "core/log.hpp"
#include "db/database.hpp"
#include "http/app.hpp"
#include "warranty/warranty_service.hpp"

namespace ordvena::warranty {

boost::asio::awaitable<void> run_warranty_reminders(http::App& app) {
  auto log = logging::get("ordvena.warranty");
  log->info("Garantie-Reminder-Service gestartet");
  for (;;) {
    try {
      const db::Date today = db::local_today(app.settings().local_tz(), app.clock().now());
      co_await app.db().session(app.pool(), [&](db::Session& s) { return check_warranty_reminders(s, today); });
    } catch (const boost::system::system_error& e) {
      if (e.code() == boost::asio::error::operation_aborted) throw;
      log->error("Fehler im Garantie-Reminder-Service: {}: {}", exception_type_name(e), e.what());
    } catch (const std::exception& e) {
      log->error("Fehler im Garantie-Reminder-Service: {}: {}", exception_type_name(e), e.what());
    }
    co_await app.clock().sleep_for(CHECK_INTERVAL);
  }
}

}  // namespace ordvena::warranty
