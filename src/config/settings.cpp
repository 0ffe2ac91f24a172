/*
 * Builds the program's configuration and answers questions derived from it. A key table ties
 * setting names to members of Settings; for each key the environment is asked first, then the TOML
 * file, then the .env file, and a key found nowhere keeps its default. All sources deliver text,
 * which is converted by the member's type, and the complete object is validated before anyone
 * receives it. The process-wide instance is loaded on first request and kept under a mutex. The
 * remaining methods compute paths, the deployment mode, the time zone and the proxy networks from
 * the stored values on each call, using the network parser at the top.
 */
#include "config/settings.hpp"

#include <arpa/inet.h>
#include <date/tz.h>
#include <toml++/toml.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <variant>

#include "config/container.hpp"
#include "config/install_layout.hpp"
#include "core/log.hpp"
#include "core/strings.hpp"

namespace ordvena::config {
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Networks

bool IpNetwork::contains(const std::string& ip) const {
  // Large enough for either family; an IPv4 address occupies the first four bytes, the same layout
  // as addr.
  unsigned char buf[16] = {};
  bool is_v6 = false;
  std::string text = ip;
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) {
    is_v6 = false;
  } else if (inet_pton(AF_INET6, text.c_str(), buf) == 1) {
    is_v6 = true;
    // An IPv4-mapped IPv6 address (::ffff:a.b.c.d) belongs to IPv4 networks.
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (!v6 && std::equal(mapped, mapped + 12, buf)) {
      unsigned char v4[4] = {buf[12], buf[13], buf[14], buf[15]};
      std::copy(v4, v4 + 4, buf);
      is_v6 = false;
    }
  } else {
    // Text that is no address belongs to no network; it is not an error.
    return false;
  }
  if (is_v6 != v6) return false;
  int bits = prefix;
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((buf[i] & mask) != addr[i]) return false;
  }
  return true;
}

std::string IpNetwork::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, addr, buf, sizeof buf);
  return std::string(buf) + "/" + std::to_string(prefix);
}

// Accepts an address with or without a prefix length; a bare address becomes a network of one
// host, /32 or /128. Malformed input gives nullopt, and the caller decides whether that is an
// error.
std::optional<IpNetwork> parse_network(const std::string& text) {
  auto t = str::trim(text);
  IpNetwork net;
  std::string host = t;
  std::optional<int> prefix;
  if (auto slash = t.find('/'); slash != std::string::npos) {
    host = t.substr(0, slash);
    auto p = t.substr(slash + 1);
    int value = 0;
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
    if (p.empty() || ec != std::errc() || ptr != p.data() + p.size()) return std::nullopt;
    prefix = value;
  }
  if (inet_pton(AF_INET, host.c_str(), net.addr) == 1) {
    net.v6 = false;
    net.prefix = prefix.value_or(32);
    if (net.prefix < 0 || net.prefix > 32) return std::nullopt;
  } else if (inet_pton(AF_INET6, host.c_str(), net.addr) == 1) {
    net.v6 = true;
    net.prefix = prefix.value_or(128);
    if (net.prefix < 0 || net.prefix > 128) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // Host bits may be set ("10.1.2.3/8" means 10.0.0.0/8): clear them.
  int bytes = net.v6 ? 16 : 4;
  for (int i = 0; i < bytes; ++i) {
    // The number of prefix bits that fall into this byte. A prefix of 12 gives 8, 4, 0, 0 and so
    // the masks ff, f0, 00, 00.
    int keep = std::clamp(net.prefix - i * 8, 0, 8);
    unsigned char mask = keep == 0 ? 0 : static_cast<unsigned char>(0xff << (8 - keep));
    net.addr[i] &= mask;
  }
  return net;
}

// ---------------------------------------------------------------------------------------------
// Key table

namespace {

using Member = std::variant<std::string Settings::*, int Settings::*, bool Settings::*, double Settings::*>;

struct Key {
  const char* name;
  Member member;
};

// The single list of settings that can be configured. The name is looked up exactly as written in
// all three sources, and the member's type selects the parser in assign. A member of Settings
// without an entry here keeps its default whatever the sources say.
const std::vector<Key>& keys() {
  static const std::vector<Key> table = {
      {"SERVER_HOST", &Settings::SERVER_HOST},
      {"SERVER_PORT", &Settings::SERVER_PORT},
      {"SERVER_SSL_CERTFILE", &Settings::SERVER_SSL_CERTFILE},
      {"SERVER_SSL_KEYFILE", &Settings::SERVER_SSL_KEYFILE},
      {"DATABASE_URL", &Settings::DATABASE_URL},
      {"UPLOAD_DIR", &Settings::UPLOAD_DIR},
      {"WATCH_DIR", &Settings::WATCH_DIR},
      {"ARCHIVE_DIR", &Settings::ARCHIVE_DIR},
      {"EXPORT_DIR", &Settings::EXPORT_DIR},
      {"ALLOW_NETWORK_FOLDERS", &Settings::ALLOW_NETWORK_FOLDERS},
      {"WATCH_POLL_INTERVAL", &Settings::WATCH_POLL_INTERVAL},
      {"WATCH_FORCE_POLLING", &Settings::WATCH_FORCE_POLLING},
      {"FRONTEND_DIST_DIR", &Settings::FRONTEND_DIST_DIR},
      {"OLLAMA_BASE_URL", &Settings::OLLAMA_BASE_URL},
      {"OLLAMA_MODEL", &Settings::OLLAMA_MODEL},
      {"OLLAMA_AUTO_PULL", &Settings::OLLAMA_AUTO_PULL},
      {"OLLAMA_TIMEOUT", &Settings::OLLAMA_TIMEOUT},
      {"OLLAMA_MAX_RETRIES", &Settings::OLLAMA_MAX_RETRIES},
      {"OLLAMA_ANALYSIS_TIMEOUT", &Settings::OLLAMA_ANALYSIS_TIMEOUT},
      {"OLLAMA_NUM_CTX", &Settings::OLLAMA_NUM_CTX},
      {"OLLAMA_NUM_PREDICT", &Settings::OLLAMA_NUM_PREDICT},
      {"OLLAMA_KEEP_ALIVE", &Settings::OLLAMA_KEEP_ALIVE},
      {"OLLAMA_THINK", &Settings::OLLAMA_THINK},
      {"OCR_LANGUAGES", &Settings::OCR_LANGUAGES},
      {"CONFIDENCE_THRESHOLD", &Settings::CONFIDENCE_THRESHOLD},
      {"MAX_OCR_PAGES", &Settings::MAX_OCR_PAGES},
      {"SPLIT_MAX_PAGES", &Settings::SPLIT_MAX_PAGES},
      {"SPLIT_AUTO_ENABLED", &Settings::SPLIT_AUTO_ENABLED},
      {"SPLIT_MIN_PAGES", &Settings::SPLIT_MIN_PAGES},
      {"SPLIT_USE_LLM", &Settings::SPLIT_USE_LLM},
      {"SPLIT_TIME_BUDGET_S", &Settings::SPLIT_TIME_BUDGET_S},
      {"SPLIT_BLANK_INK", &Settings::SPLIT_BLANK_INK},
      {"SPLIT_MAX_PARTS", &Settings::SPLIT_MAX_PARTS},
      {"SPLIT_KEEP_SOURCE_DAYS", &Settings::SPLIT_KEEP_SOURCE_DAYS},
      {"SPLIT_THUMBNAIL_WIDTH", &Settings::SPLIT_THUMBNAIL_WIDTH},
      {"MAX_UPLOAD_SIZE_MB", &Settings::MAX_UPLOAD_SIZE_MB},
      {"ALLOWED_FILE_TYPES", &Settings::ALLOWED_FILE_TYPES},
      {"THUMBNAIL_DIR", &Settings::THUMBNAIL_DIR},
      {"THUMBNAIL_MAX_SIZE", &Settings::THUMBNAIL_MAX_SIZE},
      {"QUEUE_POLL_INTERVAL", &Settings::QUEUE_POLL_INTERVAL},
      {"MAX_RETRIES", &Settings::MAX_RETRIES},
      {"LOG_LEVEL", &Settings::LOG_LEVEL},
      {"PIN_ENABLED", &Settings::PIN_ENABLED},
      {"PIN_CODE", &Settings::PIN_CODE},
      {"PIN_SESSION_TIMEOUT_MINUTES", &Settings::PIN_SESSION_TIMEOUT_MINUTES},
      {"TRUSTED_PROXIES", &Settings::TRUSTED_PROXIES},
      {"ALLOWED_HOSTS", &Settings::ALLOWED_HOSTS},
      {"ENABLE_API_DOCS", &Settings::ENABLE_API_DOCS},
      {"CHROMADB_MODE", &Settings::CHROMADB_MODE},
      {"CHROMADB_HOST", &Settings::CHROMADB_HOST},
      {"CHROMADB_PORT", &Settings::CHROMADB_PORT},
      {"CHROMADB_PATH", &Settings::CHROMADB_PATH},
      {"EMBEDDING_MODEL", &Settings::EMBEDDING_MODEL},
      {"RAG_CHUNK_SIZE", &Settings::RAG_CHUNK_SIZE},
      {"RAG_CHUNK_OVERLAP", &Settings::RAG_CHUNK_OVERLAP},
      {"RAG_TOP_K", &Settings::RAG_TOP_K},
      {"RAG_USE_RERANKER", &Settings::RAG_USE_RERANKER},
      {"LLM_USE_VERIFIER", &Settings::LLM_USE_VERIFIER},
      {"LLM_VERIFIER_THRESHOLD", &Settings::LLM_VERIFIER_THRESHOLD},
      {"EMAIL_ENCRYPTION_KEY", &Settings::EMAIL_ENCRYPTION_KEY},
      {"IMAP_TIMEOUT", &Settings::IMAP_TIMEOUT},
      {"EMAIL_MAX_PER_RUN", &Settings::EMAIL_MAX_PER_RUN},
      {"TIMEZONE", &Settings::TIMEZONE},
      {"UPDATE_CHECK_ENABLED", &Settings::UPDATE_CHECK_ENABLED},
      {"UPDATE_MANIFEST_URL", &Settings::UPDATE_MANIFEST_URL},
  };
  return table;
}

// Being noreturn, it lets parse_bool end in this call without a return value.
[[noreturn]] void bad_value(const std::string& key, const std::string& value, const char* expected) {
  throw SettingsError(key + ": ungueltiger Wert " + str::quoted(value) + " (erwartet: " + expected + ")");
}

int parse_int(const std::string& key, const std::string& raw) {
  auto t = str::trim(raw);
  long long value = 0;
  const char* begin = t.data();
  // std::from_chars does not accept a leading plus sign, so it is stepped over.
  if (!t.empty() && t[0] == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, t.data() + t.size(), value);
  // The whole text must be consumed, so "12.5" is refused at the dot. Parsing into a long long
  // lets 3000000000 be read and then refused by the range test instead of being cut down by the
  // cast.
  if (t.empty() || ec != std::errc() || ptr != t.data() + t.size() || value < INT32_MIN || value > INT32_MAX) {
    bad_value(key, raw, "Ganzzahl");
  }
  return static_cast<int>(value);
}

double parse_double(const std::string& key, const std::string& raw) {
  auto t = str::trim(raw);
  if (t.empty()) bad_value(key, raw, "Zahl");
  char* end = nullptr;
  // strtod sets errno on a range error but does not reset it, so a leftover value would make a
  // good number look bad.
  errno = 0;
  double value = std::strtod(t.c_str(), &end);
  // strtod also accepts "inf" and "nan"; the isfinite test refuses them, since they would upset
  // later comparisons.
  if (errno != 0 || end != t.c_str() + t.size() || !std::isfinite(value)) bad_value(key, raw, "Zahl");
  return value;
}

// Case and surrounding blanks do not matter. Other text, the empty string included, raises an
// error instead of counting as false.
bool parse_bool(const std::string& key, const std::string& raw) {
  auto t = str::to_lower_ascii(str::trim(raw));
  if (t == "true" || t == "1" || t == "yes" || t == "on" || t == "y" || t == "t") return true;
  if (t == "false" || t == "0" || t == "no" || t == "off" || t == "n" || t == "f") return false;
  bad_value(key, raw, "Wahrheitswert");
}

void assign(Settings& s, const Key& key, const std::string& raw) {
  // The lambda is instantiated for each member type in the variant, and the branch is chosen at
  // compile time. The last branch stands for double, so a new type added to Member would land
  // there unless it gets a branch of its own.
  std::visit(
      [&](auto member) {
        using T = std::remove_reference_t<decltype(s.*member)>;
        if constexpr (std::is_same_v<T, std::string>) {
          // Strings are stored untrimmed; code that cares about blanks trims them itself, as the
          // PIN check does.
          s.*member = raw;
        } else if constexpr (std::is_same_v<T, int>) {
          s.*member = parse_int(key.name, raw);
        } else if constexpr (std::is_same_v<T, bool>) {
          s.*member = parse_bool(key.name, raw);
        } else {
          s.*member = parse_double(key.name, raw);
        }
      },
      key.member);
}

// A TOML value as the text the other sources would give.
std::optional<std::string> toml_text(const toml::node& node) {
  if (auto v = node.as_string()) return v->get();
  if (auto v = node.as_integer()) return std::to_string(v->get());
  if (auto v = node.as_boolean()) return v->get() ? "true" : "false";
  if (auto v = node.as_floating_point()) {
    double d = v->get();
    // A whole number is written without a fraction so that an int setting accepts it: 5.0 becomes
    // "5", which parse_int takes, while "5.0" would be refused. The bound of 1e15 keeps the cast
    // within range.
    if (std::floor(d) == d && std::fabs(d) < 1e15) return std::to_string(static_cast<long long>(d));
    std::ostringstream out;
    // Seventeen significant digits are enough for parse_double to get the same double back.
    out.precision(17);
    out << d;
    return out.str();
  }
  // Arrays, tables and dates have no text form here, and read_toml leaves such keys out.
  return std::nullopt;
}

// No path or no such file gives an empty map, so the file is optional. A file that exists but
// cannot be parsed stops loading with its line number. Just top-level keys are read, because a
// table yields no text.
std::map<std::string, std::string> read_toml(const std::string& path) {
  std::map<std::string, std::string> out;
  if (path.empty()) return out;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return out;
  toml::table table;
  try {
    table = toml::parse_file(path);
  } catch (const toml::parse_error& e) {
    std::ostringstream msg;
    msg << "Konfigurationsdatei " << path << " ist fehlerhaft: " << e.description() << " (Zeile "
        << e.source().begin.line << ")";
    throw SettingsError(msg.str());
  }
  for (const auto& [k, v] : table) {
    if (auto text = toml_text(v)) out[std::string(k.str())] = *text;
  }
  return out;
}

// .env: KEY=VALUE lines; "export " prefix, quotes and comments as usual for such files.
std::map<std::string, std::string> read_dotenv(const std::string& path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path, std::ios::binary);
  if (!in) return out;
  std::string line;
  while (std::getline(in, line)) {
    auto t = str::trim(line);
    if (t.empty() || t[0] == '#') continue;
    // Seven is the length of "export " with its blank, so "export A=1" is read as "A=1".
    if (t.rfind("export ", 0) == 0) t = str::trim(t.substr(7));
    auto eq = t.find('=');
    // A line without an equals sign is skipped silently.
    if (eq == std::string::npos) continue;
    auto key = str::trim(t.substr(0, eq));
    auto value = str::trim(t.substr(eq + 1));
    if (!value.empty() && (value[0] == '"' || value[0] == '\'')) {
      char q = value[0];
      auto close = value.find(q, 1);
      // The value ends at the next quote of the same kind and what follows is dropped, so a #
      // inside the quotes is kept. Without a closing quote the rest of the line is taken.
      std::string inner = value.substr(1, close == std::string::npos ? std::string::npos : close - 1);
      // Escapes are replaced in double quotes; single-quoted text stays as written.
      if (q == '"') {
        inner = str::replace_all(inner, "\\n", "\n");
        inner = str::replace_all(inner, "\\\"", "\"");
      }
      value = inner;
    } else if (auto hash = value.find(" #"); hash != std::string::npos) {
      // In an unquoted value a # starts a comment just after a blank: "abc#1" stays whole, "abc
      // #1" becomes "abc".
      value = str::trim(value.substr(0, hash));
    }
    // When a key occurs twice, the later line wins.
    out[key] = value;
  }
  return out;
}

// Guards g_settings; the configuration path has its own once flag because it can be asked for
// without loading the settings.
std::mutex g_settings_mutex;
std::unique_ptr<Settings> g_settings;
std::once_flag g_config_path_once;
std::string g_config_path;

// The variable is read once per process, so later changes to it have no effect. A path that names
// no regular file leaves g_config_path empty, which read_toml treats as no file.
void capture_config_path() {
  std::call_once(g_config_path_once, [] {
    if (const char* p = std::getenv("ORDVENA_CONFIG")) {
      std::error_code ec;
      if (fs::is_regular_file(p, ec)) g_config_path = p;
    }
  });
}

bool is_gt_zero(int v) { return v > 0; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Loading and validation

Settings load_settings_from(const std::vector<std::pair<std::string, std::string>>& env,
                            const std::string& toml_path, const std::string& dotenv_path) {
  auto toml_values = read_toml(toml_path);
  auto dotenv_values = read_dotenv(dotenv_path);
  std::map<std::string, std::string> env_values(env.begin(), env.end());
  Settings s;
  for (const auto& key : keys()) {
    // The first source that has the key decides, even with an empty value: an empty environment
    // variable hides the TOML entry, and for a number it raises an error.
    if (auto it = env_values.find(key.name); it != env_values.end()) {
      assign(s, key, it->second);
    } else if (auto it2 = toml_values.find(key.name); it2 != toml_values.end()) {
      assign(s, key, it2->second);
    } else if (auto it3 = dotenv_values.find(key.name); it3 != dotenv_values.end()) {
      assign(s, key, it3->second);
    }
  }
  // Runs after all keys are assigned, because some rules compare two settings, such as chunk
  // overlap and chunk size.
  s.validate();
  return s;
}

std::string config_file_path() {
  capture_config_path();
  return g_config_path;
}

// Reads the sources anew on each call; get_settings is the cached way. The .env file is looked up
// in the current working directory.
Settings load_settings() {
  std::vector<std::pair<std::string, std::string>> env;
  for (const auto& key : keys()) {
    if (const char* v = std::getenv(key.name)) env.emplace_back(key.name, v);
  }
  return load_settings_from(env, config_file_path(), ".env");
}

// The first call loads while holding the lock, so concurrent callers wait and share one object. If
// loading throws, nothing is stored and the next call tries again. Code reached from load_settings
// must not call this function or settings_loaded, since the mutex is not recursive. The returned
// reference stays valid because the object is not replaced once set.
const Settings& get_settings() {
  std::lock_guard lock(g_settings_mutex);
  if (!g_settings) g_settings = std::make_unique<Settings>(load_settings());
  return *g_settings;
}

// Tells whether loading has happened without causing it.
bool settings_loaded() {
  std::lock_guard lock(g_settings_mutex);
  return g_settings != nullptr;
}

// Stops at the first broken rule, so an error names one setting even when several are wrong.
void Settings::validate() const {
  auto positive = [](const char* name, int value) {
    if (!is_gt_zero(value)) throw SettingsError(std::string(name) + " muss groesser als 0 sein");
  };
  // Language model and retrieval.
  if (RAG_CHUNK_SIZE <= 0) throw SettingsError("RAG_CHUNK_SIZE muss groesser als 0 sein");
  // The half is an integer division and is itself excluded: a size of 1000 allows overlaps from 0
  // to 499, and 2 is the smallest size that allows an overlap of 0.
  if (RAG_CHUNK_OVERLAP < 0 || RAG_CHUNK_OVERLAP >= RAG_CHUNK_SIZE / 2)
    throw SettingsError("RAG_CHUNK_OVERLAP muss zwischen 0 und der halben RAG_CHUNK_SIZE liegen");
  for (auto [name, value] : {std::pair{"CONFIDENCE_THRESHOLD", CONFIDENCE_THRESHOLD},
                             std::pair{"LLM_VERIFIER_THRESHOLD", LLM_VERIFIER_THRESHOLD}}) {
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too.
    if (!(value >= 0.0 && value <= 1.0)) throw SettingsError(std::string(name) + " muss zwischen 0 und 1 liegen");
  }
  positive("OLLAMA_NUM_CTX", OLLAMA_NUM_CTX);
  positive("OLLAMA_NUM_PREDICT", OLLAMA_NUM_PREDICT);
  positive("OLLAMA_ANALYSIS_TIMEOUT", OLLAMA_ANALYSIS_TIMEOUT);
  positive("OLLAMA_TIMEOUT", OLLAMA_TIMEOUT);
  // Splitting.
  positive("SPLIT_MAX_PAGES", SPLIT_MAX_PAGES);
  positive("SPLIT_TIME_BUDGET_S", SPLIT_TIME_BUDGET_S);
  positive("SPLIT_MAX_PARTS", SPLIT_MAX_PARTS);
  positive("SPLIT_THUMBNAIL_WIDTH", SPLIT_THUMBNAIL_WIDTH);
  // The message spells out the limit as text, so it has to change together with the constant; the
  // same holds for the next line.
  if (SPLIT_MAX_PAGES > SPLIT_PAGES_HARD_LIMIT) throw SettingsError("SPLIT_MAX_PAGES darf hoechstens 1000 sein");
  if (SPLIT_MAX_PARTS > SPLIT_PARTS_HARD_LIMIT) throw SettingsError("SPLIT_MAX_PARTS darf hoechstens 500 sein");
  if (SPLIT_MIN_PAGES < 2) throw SettingsError("SPLIT_MIN_PAGES muss mindestens 2 sein");
  if (SPLIT_KEEP_SOURCE_DAYS < 0) throw SettingsError("SPLIT_KEEP_SOURCE_DAYS darf nicht negativ sein");
  // Unlike the thresholds above, the upper end is excluded: 1.0 is refused.
  if (!(SPLIT_BLANK_INK >= 0.0 && SPLIT_BLANK_INK < 1.0))
    throw SettingsError("SPLIT_BLANK_INK muss zwischen 0 und 1 liegen");
  // Mail.
  positive("IMAP_TIMEOUT", IMAP_TIMEOUT);
  positive("EMAIL_MAX_PER_RUN", EMAIL_MAX_PER_RUN);
  // PIN and proxies.
  if (PIN_ENABLED && str::trim(PIN_CODE).size() < 4) {
    // Blanks around the PIN do not count towards the four characters, and with the PIN switched
    // off its length is not checked.
    throw SettingsError(
        "PIN_ENABLED=true erfordert einen PIN_CODE mit mindestens 4 Zeichen (in .env bzw. config.toml setzen oder "
        "PIN_ENABLED=false)");
  }
  // Refusing a bad entry at load time gives a clear message; trusted_proxy_networks would merely
  // leave it out.
  for (const auto& entry : str::split_trimmed(TRUSTED_PROXIES, ',')) {
    if (!parse_network(entry)) throw SettingsError("TRUSTED_PROXIES enthaelt kein gueltiges Netz: " + str::quoted(entry));
  }
}

// ---------------------------------------------------------------------------------------------
// Derived values

namespace {
// Protects the override, which a test may replace while another thread asks for the deployment
// mode.
std::mutex g_marker_mutex;
std::vector<std::string> g_marker_override;
}  // namespace

// Returns a copy, so the caller can go through the list after the lock is released.
std::vector<std::string> container_marker_files() {
  std::lock_guard lock(g_marker_mutex);
  if (!g_marker_override.empty()) return g_marker_override;
  return {"/.dockerenv", "/run/.containerenv"};
}

void set_container_marker_files_for_tests(std::vector<std::string> files) {
  std::lock_guard lock(g_marker_mutex);
  g_marker_override = std::move(files);
}

// The order decides: an installed build or an existing FRONTEND_DIST_DIR gives "native" even when
// a container marker is present. The file system is asked on each call, and a lookup that fails
// counts as not found.
std::string Settings::deployment_mode() const {
  std::error_code ec;
  if (is_installed_build()) return "native";
  if (!FRONTEND_DIST_DIR.empty() && fs::exists(FRONTEND_DIST_DIR, ec)) return "native";
  for (const auto& marker : container_marker_files()) {
    if (fs::exists(marker, ec)) return "docker";
  }
  return "dev";
}

std::string Settings::data_dir() const {
  // Lexical parent, also for Windows-style paths such as "D:/docs/archive".
  std::string p = ARCHIVE_DIR;
  while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
  // The loop above removed trailing separators, so "/srv/docs/archive/" gives "/srv/docs" and not
  // the archive folder itself.
  auto pos = p.find_last_of("/\\");
  // A bare name such as "archive" lies in the working directory.
  if (pos == std::string::npos) return ".";
  // For "/archive" the separator itself is the parent; cutting before it would leave an empty
  // path.
  if (pos == 0) return p.substr(0, 1);
  return p.substr(0, pos);
}

std::string Settings::split_dir() const { return data_dir() + "/split"; }

std::string Settings::split_thumbnail_dir() const {
  std::string base = THUMBNAIL_DIR;
  while (base.size() > 1 && (base.back() == '/' || base.back() == '\\')) base.pop_back();
  // With trailing separators removed, "thumbs/" gives "thumbs/split" without a doubled slash.
  return base + "/split";
}

std::string Settings::sqlite_db_path() const {
  for (std::string_view prefix : {"sqlite+aiosqlite:///", "sqlite+pysqlite:///", "sqlite:///"}) {
    if (DATABASE_URL.rfind(prefix, 0) == 0) return DATABASE_URL.substr(prefix.size());
  }
  throw SettingsError("DATABASE_URL ist keine SQLite-Datei-URL: " + str::quoted(DATABASE_URL));
}

std::vector<IpNetwork> Settings::trusted_proxy_networks() const {
  std::vector<IpNetwork> out;
  // Outside the "docker" mode the list is empty whatever TRUSTED_PROXIES says.
  if (deployment_mode() != "docker") return out;
  for (const auto& entry : str::split_trimmed(TRUSTED_PROXIES, ',')) {
    if (auto net = parse_network(entry)) out.push_back(*net);
  }
  return out;
}

// An unknown zone name is no error: each call logs a warning and falls back to UTC. The returned
// zone belongs to the date library and must not be deleted by the caller.
const date::time_zone* Settings::local_tz() const {
  try {
    return date::locate_zone(TIMEZONE);
  } catch (const std::exception&) {
    logging::get("ordvena")->warn("Unbekannte Zeitzone TIMEZONE={} \u2014 verwende UTC", str::quoted(TIMEZONE));
    return date::locate_zone("UTC");
  }
}

// Pieces are trimmed but not changed in case, and this loop does not filter out empty ones.
std::vector<std::string> Settings::allowed_file_types_list() const {
  std::vector<std::string> out;
  for (const auto& piece : str::split(ALLOWED_FILE_TYPES, ',')) out.push_back(str::trim(piece));
  return out;
}

std::string Settings::chromadb_path() const {
  // An explicit path wins; otherwise the folder sits beside the archive, under the same parent as
  // split_dir.
  if (!CHROMADB_PATH.empty()) return CHROMADB_PATH;
  return data_dir() + "/chromadb";
}

}  // namespace ordvena::config
