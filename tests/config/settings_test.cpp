/*
 * Feeds the settings loader made-up environments and small temporary config files, then compares
 * fields, derived paths and error texts with exact values. Loading goes through `load`, which
 * passes the environment as a list instead of setting variables of the process. `rejection` builds
 * on it and turns a refused configuration into its message, so one table can hold accepted and
 * refused cases. The tests of derived values, time zone and deployment mode also fill a `Settings`
 * object by hand, which skips loading.
 */
#include <date/tz.h>
#include <gtest/gtest.h>

#include "config/install_layout.hpp"
#include "config/settings.hpp"
#include "core/strings.hpp"
#include "support/temp_dir.hpp"

namespace ordvena::config {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

Settings load(const Env& env, const std::string& toml = {}, const std::string& dotenv = {}) {
  return load_settings_from(env, toml, dotenv);
}

// Gives the text of a `SettingsError`, or an empty string when loading succeeds. Another exception
// type is not caught here and fails the running test.
std::string rejection(const Env& env) {
  try {
    (void)load(env);
  } catch (const SettingsError& e) {
    return e.what();
  }
  return "";
}

TEST(Settings, DefaultsAreValid) {
  // With nothing supplied, what is left are the built-in defaults, so changing one of those
  // checked below means changing this test too.
  auto s = load({});
  EXPECT_EQ(s.SERVER_PORT, 8080);
  EXPECT_EQ(s.OLLAMA_MODEL, "gemma4:e2b-it-qat");
  EXPECT_EQ(s.sqlite_db_path(), "./data/ordvena.db");
  EXPECT_EQ(s.data_dir(), "./data");
  EXPECT_EQ(s.split_dir(), "./data/split");
  EXPECT_EQ(s.split_thumbnail_dir(), "./data/thumbnails/split");
  EXPECT_EQ(s.allowed_file_types_list(), (std::vector<std::string>{"pdf", "jpg", "jpeg", "png", "tiff", "bmp"}));
}

// Messages are compared in full, so their wording and the order of the checks are both fixed here:
// with several bad values, just one message is reported.
TEST(Settings, ValidationMessagesInGroupOrder) {
  struct Case {
    Env env;
    std::string message;  // empty: accepted
  };
  // Blanks around a PIN do not count: " 12 " has four characters but is refused as too short. The
  // overlap must stay strictly below half the chunk size, so 399 of 800 passes and 400 does not. A
  // size of 1 halves to 0 in whole numbers, which leaves no room even for an overlap of 0.
  const std::vector<Case> cases = {
      {{{"PIN_ENABLED", "true"}, {"PIN_CODE", " 12 "}},
       "PIN_ENABLED=true erfordert einen PIN_CODE mit mindestens 4 Zeichen (in .env bzw. config.toml setzen oder "
       "PIN_ENABLED=false)"},
      {{{"PIN_ENABLED", "yes"}, {"PIN_CODE", "    "}},
       "PIN_ENABLED=true erfordert einen PIN_CODE mit mindestens 4 Zeichen (in .env bzw. config.toml setzen oder "
       "PIN_ENABLED=false)"},
      {{{"PIN_ENABLED", "on"}, {"PIN_CODE", "1234"}}, ""},
      {{{"RAG_CHUNK_SIZE", "800"}, {"RAG_CHUNK_OVERLAP", "399"}}, ""},
      {{{"RAG_CHUNK_SIZE", "800"}, {"RAG_CHUNK_OVERLAP", "400"}},
       "RAG_CHUNK_OVERLAP muss zwischen 0 und der halben RAG_CHUNK_SIZE liegen"},
      {{{"RAG_CHUNK_SIZE", "1"}, {"RAG_CHUNK_OVERLAP", "0"}},
       "RAG_CHUNK_OVERLAP muss zwischen 0 und der halben RAG_CHUNK_SIZE liegen"},
      {{{"RAG_CHUNK_SIZE", "0"}}, "RAG_CHUNK_SIZE muss groesser als 0 sein"},
      {{{"CONFIDENCE_THRESHOLD", "1.5"}}, "CONFIDENCE_THRESHOLD muss zwischen 0 und 1 liegen"},
      {{{"LLM_VERIFIER_THRESHOLD", "-0.1"}}, "LLM_VERIFIER_THRESHOLD muss zwischen 0 und 1 liegen"},
      {{{"OLLAMA_TIMEOUT", "0"}, {"OLLAMA_NUM_CTX", "0"}}, "OLLAMA_NUM_CTX muss groesser als 0 sein"},
      {{{"SPLIT_BLANK_INK", "1.0"}}, "SPLIT_BLANK_INK muss zwischen 0 und 1 liegen"},
      {{{"SPLIT_BLANK_INK", "0.0"}, {"SPLIT_MIN_PAGES", "2"}}, ""},
      {{{"SPLIT_MIN_PAGES", "1"}}, "SPLIT_MIN_PAGES muss mindestens 2 sein"},
      {{{"SPLIT_MAX_PAGES", "1001"}}, "SPLIT_MAX_PAGES darf hoechstens 1000 sein"},
      {{{"SPLIT_MAX_PARTS", "501"}}, "SPLIT_MAX_PARTS darf hoechstens 500 sein"},
      {{{"SPLIT_KEEP_SOURCE_DAYS", "-1"}}, "SPLIT_KEEP_SOURCE_DAYS darf nicht negativ sein"},
      {{{"SPLIT_THUMBNAIL_WIDTH", "0"}}, "SPLIT_THUMBNAIL_WIDTH muss groesser als 0 sein"},
      {{{"EMAIL_MAX_PER_RUN", "0"}}, "EMAIL_MAX_PER_RUN muss groesser als 0 sein"},
      // The first group wins over later ones.
      {{{"IMAP_TIMEOUT", "0"}, {"RAG_CHUNK_SIZE", "0"}}, "RAG_CHUNK_SIZE muss groesser als 0 sein"},
      {{{"TRUSTED_PROXIES", "abc"}}, "TRUSTED_PROXIES enthaelt kein gueltiges Netz: 'abc'"},
      {{{"SERVER_PORT", "acht"}}, "SERVER_PORT: ungueltiger Wert 'acht' (erwartet: Ganzzahl)"},
      {{{"PIN_ENABLED", "vielleicht"}}, "PIN_ENABLED: ungueltiger Wert 'vielleicht' (erwartet: Wahrheitswert)"},
  };
  for (const auto& c : cases) {
    // The cases carry no description, so a failure prints the name of the first variable. The
    // check for an empty list comes first because `front()` on one is undefined.
    EXPECT_EQ(rejection(c.env), c.message) << (c.env.empty() ? "" : c.env.front().first);
  }
}

TEST(Settings, SourcesInOrderEnvironmentTomlDotenvDefaults) {
  test::TempDir dir;
  // Keys are spread over the sources so that the value shows which one won. SERVER_PORT is 9000
  // here and 9100 in the .env file, and 9000 must come out. UNKNOWN_KEY must not make loading
  // fail.
  auto toml = dir.write("config.toml", "SERVER_PORT = 9000\nOLLAMA_MODEL = \"aus-toml\"\nPIN_ENABLED = false\n"
                                       "CONFIDENCE_THRESHOLD = 0.5\nUNKNOWN_KEY = 1\n");
  // Also covers the line syntax: a comment line, an `export` prefix, quotes that are stripped, and
  // a trailing comment that must not end up in the time zone name.
  auto dotenv = dir.write(".env", "# Kommentar\nexport SERVER_PORT=9100\nOLLAMA_MODEL=aus-env-datei\n"
                                  "LOG_LEVEL='DEBUG'\nTIMEZONE=Europe/Vienna # Wien\n");
  auto s = load({{"OLLAMA_MODEL", "aus-umgebung"}}, toml.string(), dotenv.string());
  EXPECT_EQ(s.OLLAMA_MODEL, "aus-umgebung");
  EXPECT_EQ(s.SERVER_PORT, 9000);
  EXPECT_DOUBLE_EQ(s.CONFIDENCE_THRESHOLD, 0.5);
  EXPECT_EQ(s.LOG_LEVEL, "DEBUG");
  EXPECT_EQ(s.TIMEZONE, "Europe/Vienna");
  EXPECT_EQ(s.UPLOAD_DIR, "./data/uploads");
}

TEST(Settings, MalformedTomlIsAnError) {
  test::TempDir dir;
  auto toml = dir.write("config.toml", "SERVER_PORT = = 1\n");
  // A syntax error has to reach the caller as `SettingsError`; falling back to the defaults would
  // hide a broken file.
  EXPECT_THROW((void)load({}, toml.string()), SettingsError);
}

TEST(Settings, DerivedValues) {
  auto s = load({{"ARCHIVE_DIR", "D:/docs/archive"}, {"TRUSTED_PROXIES", " , 10.1.2.3/8 ,"}});
  EXPECT_EQ(s.data_dir(), "D:/docs");
  EXPECT_EQ(s.split_dir(), "D:/docs/split");

  auto nets = str::split_trimmed(s.TRUSTED_PROXIES, ',');
  // The empty items around the stray commas are dropped, which leaves one network.
  ASSERT_EQ(nets.size(), 1u);
  auto net = parse_network(nets[0]);
  ASSERT_TRUE(net);
  EXPECT_EQ(net->to_string(), "10.0.0.0/8");
  EXPECT_TRUE(net->contains("10.200.3.4"));
  EXPECT_FALSE(net->contains("11.0.0.1"));
  EXPECT_FALSE(net->contains("::1"));
  auto v6 = parse_network("fd00::1/8");
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->contains("fd12::5"));
  // An IPv4 prefix has at most 32 bits, so 33 gives no network.
  EXPECT_FALSE(parse_network("10.0.0.0/33"));

  // The driver suffix makes no difference: what follows the three slashes is the path, here a
  // relative one.
  for (const char* url : {"sqlite+aiosqlite:///x/y.db", "sqlite+pysqlite:///x/y.db", "sqlite:///x/y.db"}) {
    Settings d;
    d.DATABASE_URL = url;
    EXPECT_EQ(d.sqlite_db_path(), "x/y.db") << url;
  }
  Settings pg;
  pg.DATABASE_URL = "postgresql://db/ordvena";
  // A database URL that is not SQLite passes validation; the error comes when the file path is
  // asked for.
  EXPECT_NO_THROW(pg.validate());
  try {
    (void)pg.sqlite_db_path();
    FAIL();
  } catch (const SettingsError& e) {
    EXPECT_STREQ(e.what(), "DATABASE_URL ist keine SQLite-Datei-URL: 'postgresql://db/ordvena'");
  }
}

TEST(Settings, UnknownTimezoneFallsBackToUtc) {
  Settings s;
  s.TIMEZONE = "Mars/Olympus";
  // Fatal on failure, because the next line dereferences the pointer.
  ASSERT_NE(s.local_tz(), nullptr);
  EXPECT_EQ(s.local_tz()->name(), "UTC");
  // The same object is reused: the zone must follow the current TIMEZONE and not stay at the
  // earlier fallback.
  s.TIMEZONE = "Europe/Berlin";
  EXPECT_EQ(s.local_tz()->name(), "Europe/Berlin");
}

TEST(Settings, DeploymentMode) {
  test::TempDir dir;
  Settings s;
  s.FRONTEND_DIST_DIR = (dir.path() / "missing").string();
  // A configured folder that does not exist must not count as native; which other mode is reported
  // is left open.
  EXPECT_NE(s.deployment_mode(), "native");
  s.FRONTEND_DIST_DIR = dir.path().string();
  EXPECT_EQ(s.deployment_mode(), "native");  // an existing web-interface folder wins over a container
  // Emptied first, so that "native" can now come only from the override and not from the folder
  // set above.
  s.FRONTEND_DIST_DIR.clear();
  set_install_override_for_tests(dir.path());
  EXPECT_EQ(s.deployment_mode(), "native");
  EXPECT_EQ(frontend_dist_dir(s), dir.path() / "frontend");
  // The override lives outside `s` and would affect later checks, so it is taken back before the
  // lookups below.
  set_install_override_for_tests(std::nullopt);
  s.FRONTEND_DIST_DIR = dir.path().string();
  // A configured folder is returned as it is, even though this one holds no index.html.
  EXPECT_EQ(frontend_dist_dir(s), dir.path());
  // Without a configured folder the source tree's built interface is used, if there is one.
  s.FRONTEND_DIST_DIR.clear();
  // The expected result depends on whether the interface has been built in this source tree, so
  // the test works it out itself. The `error_code` overload gives false for a missing file instead
  // of throwing.
  const auto built = source_root() / "web" / "dist";
  std::error_code ec;
  EXPECT_EQ(frontend_dist_dir(s), std::filesystem::is_regular_file(built / "index.html", ec)
                                      ? std::optional<std::filesystem::path>(built)
                                      : std::nullopt);
}

}  // namespace
}  // namespace ordvena::config
