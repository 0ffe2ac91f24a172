/*
 * Adapts the PDF engine, backup and migration areas to plain calls for the command line. The
 * engine check turns exceptions into a result; the other two let them through to the caller.
 */
#include "startup/actions.hpp"

#include <stdexcept>

#include "admin/backup.hpp"
#include "config/settings.hpp"
#include "db/migrations.hpp"
#include "split/pdf_pages.hpp"

namespace ordvena::startup {

SelfTestResult self_test_pdf_engine() {
  try {
    return {true, split::self_test()};
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
}

std::string create_backup_for_cli(const config::Settings& settings, bool full, const std::string& out_dir) {
  admin::BackupOptions options;
  options.include_documents = full;
  // An empty folder name keeps the target_dir that BackupOptions starts with.
  if (!out_dir.empty()) options.target_dir = out_dir;
  return admin::create_backup(settings, options).path;
}

void migrate_database(const config::Settings& settings) { db::run_migrations(settings.sqlite_db_path()); }

}  // namespace ordvena::startup
