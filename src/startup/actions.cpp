#include "startup/actions.hpp"

#include <stdexcept>

#include "config/settings.hpp"
#include "db/migrations.hpp"

namespace ordvena::startup {

SelfTestResult self_test_pdf_engine() {
  return {false, "Der PDF-Selbsttest ist in dieser Version noch nicht verfuegbar."};
}

std::string create_backup_for_cli(const config::Settings&, bool, const std::string&) {
  throw std::runtime_error("Backups sind in dieser Version noch nicht verfuegbar.");
}

void migrate_database(const config::Settings& settings) { db::run_migrations(settings.sqlite_db_path()); }

}  // namespace ordvena::startup
