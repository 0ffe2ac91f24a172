#pragma once
// The one-shot actions of the command line that belong to other areas.
#include <string>

namespace ordvena::config {
struct Settings;
}

namespace ordvena::startup {

struct SelfTestResult {
  bool ok = false;
  std::string text;  // the engine's version text, or the failure text
};

// Checks the PDF page engine (create, import pages, save, re-read).
[[nodiscard]] SelfTestResult self_test_pdf_engine();

// Creates one backup ZIP and returns its path; throws with the failure text.
[[nodiscard]] std::string create_backup_for_cli(const config::Settings& settings, bool full, const std::string& out_dir);

// Creates or migrates the schema of the configured database; throws on failure.
void migrate_database(const config::Settings& settings);

}  // namespace ordvena::startup
