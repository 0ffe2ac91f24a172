#pragma once
// The immutable static configuration of the backend. Members are named exactly like the keys in
// the environment, the TOML file and the .env file.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace date {
class time_zone;
}

namespace ordvena::config {

inline constexpr int SPLIT_PAGES_HARD_LIMIT = 1000;
inline constexpr int SPLIT_PARTS_HARD_LIMIT = 500;

// A parsed IPv4/IPv6 network (host bits cleared).
struct IpNetwork {
  bool v6 = false;
  unsigned char addr[16] = {};
  int prefix = 0;
  [[nodiscard]] bool contains(const std::string& ip) const;
  [[nodiscard]] std::string to_string() const;
};

// Parse "10.1.2.3/8" (host bits may be set) or a bare address; nullopt when malformed.
[[nodiscard]] std::optional<IpNetwork> parse_network(const std::string& text);

class SettingsError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

struct Settings {
  std::string SERVER_HOST = "0.0.0.0";
  int SERVER_PORT = 8080;
  std::string SERVER_SSL_CERTFILE;
  std::string SERVER_SSL_KEYFILE;
  std::string DATABASE_URL = "sqlite+aiosqlite:///./data/ordvena.db";
  std::string UPLOAD_DIR = "./data/uploads";
  std::string WATCH_DIR = "./data/watch";
  std::string ARCHIVE_DIR = "./data/archive";
  std::string EXPORT_DIR;
  bool ALLOW_NETWORK_FOLDERS = false;
  int WATCH_POLL_INTERVAL = 30;
  bool WATCH_FORCE_POLLING = false;
  std::string FRONTEND_DIST_DIR;
  std::string OLLAMA_BASE_URL = "http://localhost:11434";
  std::string OLLAMA_MODEL = "gemma4:e2b-it-qat";
  bool OLLAMA_AUTO_PULL = true;
  int OLLAMA_TIMEOUT = 300;
  int OLLAMA_MAX_RETRIES = 2;
  int OLLAMA_ANALYSIS_TIMEOUT = 120;
  int OLLAMA_NUM_CTX = 8192;
  int OLLAMA_NUM_PREDICT = 1024;
  std::string OLLAMA_KEEP_ALIVE = "30m";
  bool OLLAMA_THINK = false;
  std::string OCR_LANGUAGES = "deu+eng";
  double CONFIDENCE_THRESHOLD = 0.7;
  int MAX_OCR_PAGES = 10;
  int SPLIT_MAX_PAGES = 100;
  bool SPLIT_AUTO_ENABLED = true;
  int SPLIT_MIN_PAGES = 3;
  bool SPLIT_USE_LLM = true;
  int SPLIT_TIME_BUDGET_S = 1200;
  double SPLIT_BLANK_INK = 0.005;
  int SPLIT_MAX_PARTS = 50;
  int SPLIT_KEEP_SOURCE_DAYS = 30;
  int SPLIT_THUMBNAIL_WIDTH = 200;
  int MAX_UPLOAD_SIZE_MB = 50;
  std::string ALLOWED_FILE_TYPES = "pdf,jpg,jpeg,png,tiff,bmp";
  std::string THUMBNAIL_DIR = "./data/thumbnails";
  int THUMBNAIL_MAX_SIZE = 300;
  int QUEUE_POLL_INTERVAL = 5;
  int MAX_RETRIES = 3;
  std::string LOG_LEVEL = "INFO";
  bool PIN_ENABLED = false;
  std::string PIN_CODE;
  int PIN_SESSION_TIMEOUT_MINUTES = 1440;
  std::string TRUSTED_PROXIES = "172.16.0.0/12";
  std::string ALLOWED_HOSTS;
  bool ENABLE_API_DOCS = false;
  std::string CHROMADB_MODE = "http";
  std::string CHROMADB_HOST = "localhost";
  int CHROMADB_PORT = 8000;
  std::string CHROMADB_PATH;
  std::string EMBEDDING_MODEL = "qwen3-embedding:4b";
  int RAG_CHUNK_SIZE = 800;
  int RAG_CHUNK_OVERLAP = 150;
  int RAG_TOP_K = 5;
  bool RAG_USE_RERANKER = false;
  bool LLM_USE_VERIFIER = false;
  double LLM_VERIFIER_THRESHOLD = 0.5;
  std::string EMAIL_ENCRYPTION_KEY;
  int IMAP_TIMEOUT = 30;
  int EMAIL_MAX_PER_RUN = 25;
  std::string TIMEZONE = "Europe/Berlin";
  bool UPDATE_CHECK_ENABLED = false;
  std::string UPDATE_MANIFEST_URL = "https://updates.ordvena.de/latest.json";

  // Derived values, computed on each access.
  [[nodiscard]] std::string deployment_mode() const;   // "native", "docker" or "dev"
  [[nodiscard]] std::string data_dir() const;          // lexical parent of ARCHIVE_DIR
  [[nodiscard]] std::string split_dir() const;
  [[nodiscard]] std::string split_thumbnail_dir() const;
  [[nodiscard]] std::string sqlite_db_path() const;    // throws SettingsError for non-SQLite URLs
  [[nodiscard]] std::vector<IpNetwork> trusted_proxy_networks() const;
  // The zone named by TIMEZONE; UTC (with a warning in the log) when unknown.
  [[nodiscard]] const date::time_zone* local_tz() const;
  [[nodiscard]] std::vector<std::string> allowed_file_types_list() const;
  // The folder of the embedded vector store: CHROMADB_PATH or <data_dir>/chromadb.
  [[nodiscard]] std::string chromadb_path() const;

  // Checks the validation groups in order; throws SettingsError with the first message.
  void validate() const;
};

// The process-wide settings, built on first call from environment, ORDVENA_CONFIG's TOML file,
// ./.env and the defaults; cached for the life of the process.
[[nodiscard]] const Settings& get_settings();

// Build a fresh record from the sources (environment, configuration file, .env, defaults). Throws
// SettingsError on a malformed value or a validation failure.
[[nodiscard]] Settings load_settings();
[[nodiscard]] Settings load_settings_from(const std::vector<std::pair<std::string, std::string>>& env,
                                          const std::string& toml_path, const std::string& dotenv_path);

// True once get_settings() has built the record.
[[nodiscard]] bool settings_loaded();

// The TOML file name captured when the configuration is first read (from ORDVENA_CONFIG).
[[nodiscard]] std::string config_file_path();

}  // namespace ordvena::config
