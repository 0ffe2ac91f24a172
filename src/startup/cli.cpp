/*
 * Parses the arguments, carries out one action and returns the process exit code: 2 for arguments
 * that do not parse or a missing configuration file, 1 for a failed action. When several flags are
 * given, the order of the checks decides: self-test, version, watch folder, backup, then
 * migration, which either ends the run or leads on to serving. The configuration path is put into
 * the environment before the first get_settings() call, since that call takes no path.
 */
#include "startup/cli.hpp"

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "config/settings.hpp"
#include "core/log.hpp"
#include "core/strings.hpp"
#include "startup/actions.hpp"
#include "startup/lifespan.hpp"
#include "startup/paths.hpp"

namespace ordvena::startup {
namespace fs = std::filesystem;

int run_cli(int argc, char** argv) {
  CLI::App cli{"Ordvena Backend (Native-Windows)", "ordvena-backend"};
  std::string config_path;
  bool migrate_only = false, version = false, backup = false, full = false, self_test = false, print_watch = false;
  std::string out_dir;
  cli.add_option("--config", config_path, "Pfad zur config.toml (alternativ: ENV ORDVENA_CONFIG)");
  cli.add_flag("--migrate-only", migrate_only, "Nur Migrationen ausfuehren, dann beenden");
  cli.add_flag("--version", version);
  cli.add_flag("--backup", backup, "Backup der Datenbank (+ Dokumente mit --full) erstellen und beenden");
  cli.add_flag("--full", full, "Mit --backup: Dokumente einschliessen");
  cli.add_option("--out-dir", out_dir,
                 "Mit --backup: Zielordner fuer die ZIP (Default: <DataDir>/data/backups). Der Uninstaller nutzt das, "
                 "damit das Backup das Loeschen des Datenordners ueberlebt.");
  cli.add_flag("--self-test-pdfium", self_test,
               "Prueft pdfium (Aufteilen von Stapel-Scans) und beendet sich; braucht keine Konfiguration");
  cli.add_flag("--print-watch-dir", print_watch,
               "Effektiven Watch-Ordner (Einstellung aus der DB, sonst WATCH_DIR) ausgeben und beenden (fuer "
               "scanpfad-helfer.ps1)");
  try {
    cli.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // Asking for help arrives as an exception too; exit() prints the text and returns the success
    // code.
    return cli.exit(e);
  } catch (const CLI::ParseError& e) {
    // Called only to print the message; the library's own error code is dropped in favour of 2.
    cli.exit(e);
    return 2;
  }

  // The PDF self-test needs neither logging nor configuration.
  if (self_test) {
    auto result = self_test_pdf_engine();
    if (!result.ok) {
      std::cerr << "FEHLER: " << result.text << std::endl;
      return 1;
    }
    std::cout << "pdfium OK (" << result.text << ")" << std::endl;
    return 0;
  }

  // Logging at INFO until the settings say otherwise.
  logging::configure("INFO");

  // A named configuration file must exist; no silent fall-back to the relative defaults.
  if (!config_path.empty()) {
    // The error_code overload returns false instead of throwing, so a directory or a path that
    // cannot be examined ends with 2, just like a missing file.
    auto absolute = fs::absolute(config_path).lexically_normal();
    std::error_code ec;
    if (!fs::is_regular_file(absolute, ec)) {
      std::cerr << "FEHLER: Konfigurationsdatei nicht gefunden: " << absolute.string() << std::endl;
      return 2;
    }
    // The last argument 1 overwrites an existing value, so --config wins over an ORDVENA_CONFIG
    // that is already set.
    setenv("ORDVENA_CONFIG", absolute.c_str(), 1);
  }

  // Version: reads no settings.
  if (version) {
    // The check of --config has already run, so --version together with a missing configuration
    // file ends with 2 and prints no version.
    std::cout << read_app_version() << std::endl;
    return 0;
  }

  // Effective watch folder.
  if (print_watch) {
    try {
      // The path goes to stdout and failures go to stderr, so a calling script can capture the
      // path alone.
      std::cout << read_watch_dir(config::get_settings()) << std::endl;
      return 0;
    } catch (const std::exception& e) {
      std::cerr << "FEHLER: Watch-Ordner nicht ermittelbar: " << e.what() << std::endl;
      return 1;
    }
  }

  // Backup.
  if (backup) {
    try {
      // The only place that uses --full and --out-dir; without --backup they are parsed but have
      // no effect. This branch returns before the folder setup and migration below.
      auto path = create_backup_for_cli(config::get_settings(), full, out_dir);
      std::cout << path << std::endl;
      return 0;
    } catch (const std::exception& e) {
      logging::get("ordvena")->error("Backup fehlgeschlagen: {}", e.what());
      std::cerr << "FEHLER: Backup fehlgeschlagen: " << e.what() << std::endl;
      return 1;
    }
  }

  try {
    // Folders (the settings are read for the first time here).
    const auto& settings = config::get_settings();
    logging::configure(settings.LOG_LEVEL);
    ensure_startup_dirs(settings);
    // Only the embedded vector store needs a local folder; in other modes none is created here.
    if (settings.CHROMADB_MODE == "embedded") fs::create_directories(settings.chromadb_path());
    // Schema creation and migration.
    migrate_database(settings);
    // 10.
    if (migrate_only) return 0;
    // TLS only when both files are set and exist.
    std::optional<TlsFiles> tls;
    auto log = logging::get("ordvena");
    // With both names set and both files present, tls is filled. If either file is missing, a
    // warning is logged and tls stays empty, which means HTTP. If only one name is set, the whole
    // block is skipped and the server also starts with HTTP.
    if (!settings.SERVER_SSL_CERTFILE.empty() && !settings.SERVER_SSL_KEYFILE.empty()) {
      std::error_code ec;
      if (fs::exists(settings.SERVER_SSL_CERTFILE, ec) && fs::exists(settings.SERVER_SSL_KEYFILE, ec)) {
        tls = TlsFiles{settings.SERVER_SSL_CERTFILE, settings.SERVER_SSL_KEYFILE};
        log->info("TLS aktiv (Cert: {})", settings.SERVER_SSL_CERTFILE);
      } else {
        log->warn("SERVER_SSL_CERTFILE/KEYFILE gesetzt, aber Datei fehlt \u2014 starte ohne TLS (HTTP).");
      }
    }
    // Serve.
    log->info("Starte Backend auf {}://{}:{}", tls ? "https" : "http", settings.SERVER_HOST, settings.SERVER_PORT);
    // The result of serve() becomes the exit code; an exception from it, or from the folder and
    // migration steps above, is printed and gives 1.
    return serve(settings, tls);
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
}

}  // namespace ordvena::startup
