#pragma once
// The composition root. It builds every area's service once, with its real dependencies passed in
// (database, clock, settings, worker pool, model client, analysis slot, queue control, task runner,
// guards and PIN state, network-share connections and folder settings, watch folder, mail import ...), registers
// the routes with what each needs, and owns all of it together with the long-running loops for the
// lifetime of the process. Nothing outside src/startup looks a service up at run time.
//
//   startup::Application app(ioc, settings);  // opens the (migrated) database, builds the services
//   app.build();                               // the workers and the routes, with the stand-ins in place
//   http::Server server(app.http());
//   app.install_guards(server);
//   co_await startup::run_startup(app);  ...  co_await startup::run_shutdown(app);
//
// Every area is real; use_*() replaces a part before build() (suites that only check who tells the
// vector index or the re-analysis proposals what put recording stand-ins there). The vector index
// is the embedded store or the Chroma server, by CHROMADB_MODE.
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <memory>

#include "core/clock.hpp"
#include "core/forward.hpp"
#include "core/loops.hpp"
#include "core/runtime.hpp"
#include "http/app.hpp"

namespace ordvena::auth {
struct GuardState;
class PinAuth;
}  // namespace ordvena::auth
namespace ordvena::watch {
class WatchService;
}
namespace ordvena::netshare {
class ConnectionRegistry;
class FolderStatusRegistry;
class NetworkFolders;
class FolderSettingsService;
}  // namespace ordvena::netshare
namespace ordvena::queue {
struct Worker;
}
namespace ordvena::reanalysis {
class ReanalysisService;
class RunRunner;
}  // namespace ordvena::reanalysis
namespace ordvena::mail {
class MailService;
}
namespace ordvena::admin {
class SystemService;
class VectorMaintenance;
}  // namespace ordvena::admin
namespace ordvena::vector {
class VectorStore;
class VectorIndex;
}  // namespace ordvena::vector
namespace ordvena::chat {
class RagService;
}

namespace ordvena::startup {

class Application {
public:
  // `settings` must outlive the application; the database it names must be migrated already.
  Application(boost::asio::io_context& ioc, const config::Settings& settings,
              std::shared_ptr<Clock> clock = std::make_shared<SystemClock>(), std::size_t worker_threads = 4);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Replace a stand-in; only before build().
  void use_document_vectors(std::shared_ptr<vector::DocumentVectors> vectors);
  void use_split_stage(std::shared_ptr<split::SplitStage> stage);
  void use_proposals(std::shared_ptr<reanalysis::Proposals> proposals);
  // The vector index's side of the system page (collection count, rebuild task).
  void use_vector_maintenance(std::shared_ptr<admin::VectorMaintenance> maintenance);

  // Builds the queue worker and registers every router under /api in its fixed order, the API
  // documentation when enabled, then the web-interface fallback. Once.
  void build();
  // Fills the request guards of the server (host/origin, PIN, rate limit, security headers).
  void install_guards(http::Server& server);

  [[nodiscard]] boost::asio::io_context& ioc() noexcept { return ioc_; }
  [[nodiscard]] const config::Settings& settings() const noexcept { return settings_; }
  [[nodiscard]] Clock& clock() noexcept { return *clock_; }
  [[nodiscard]] boost::asio::thread_pool& pool() noexcept { return pool_; }
  [[nodiscard]] db::Database& db() noexcept { return *db_; }
  [[nodiscard]] const Runtime& runtime() const noexcept { return runtime_; }
  [[nodiscard]] http::App& http() noexcept { return http_; }
  [[nodiscard]] http::Router& router() noexcept { return http_.router(); }
  [[nodiscard]] LoopSet& loops() noexcept { return loops_; }

  [[nodiscard]] ai::OllamaClient& ollama() noexcept { return *ollama_; }
  [[nodiscard]] analysis::AnalysisSlot& analysis_slot() noexcept { return *analysis_slot_; }
  [[nodiscard]] intake::QueueControl& queue_control() noexcept { return *queue_control_; }
  [[nodiscard]] tasks::TaskRunner& tasks() noexcept { return *tasks_; }
  [[nodiscard]] auth::GuardState& guards() noexcept { return *guards_; }
  [[nodiscard]] auth::PinAuth& pin() noexcept { return *pin_; }
  [[nodiscard]] netshare::ConnectionRegistry& share_connections() noexcept { return *share_connections_; }
  [[nodiscard]] netshare::NetworkFolders& network_folders() noexcept { return *network_folders_; }
  [[nodiscard]] netshare::FolderSettingsService& folder_settings() noexcept { return *folder_settings_; }
  [[nodiscard]] watch::WatchService& watch() noexcept { return *watch_; }
  [[nodiscard]] mail::MailService& mail() noexcept { return *mail_; }
  [[nodiscard]] const queue::Worker& worker() const noexcept { return *worker_; }
  [[nodiscard]] vector::DocumentVectors& vectors() noexcept { return *vectors_; }
  [[nodiscard]] vector::VectorIndex& vector_index() noexcept { return *vector_index_; }
  [[nodiscard]] split::SplitStage& split_stage() noexcept { return *split_stage_; }
  // The three below exist after build().
  [[nodiscard]] reanalysis::Proposals& proposals() noexcept { return *proposals_; }
  [[nodiscard]] reanalysis::ReanalysisService& reanalysis() noexcept { return *reanalysis_; }
  [[nodiscard]] reanalysis::RunRunner& reanalysis_runner() noexcept { return *runner_; }
  // The system page's service (health report, maintenance, update check); exists after build().
  [[nodiscard]] admin::SystemService& system() noexcept { return *system_; }

private:
  boost::asio::io_context& ioc_;
  const config::Settings& settings_;
  std::shared_ptr<Clock> clock_;
  boost::asio::thread_pool pool_;
  std::unique_ptr<db::Database> db_;
  Runtime runtime_;
  http::App http_;
  LoopSet loops_;

  std::unique_ptr<ai::OllamaClient> ollama_;
  std::unique_ptr<analysis::AnalysisSlot> analysis_slot_;
  std::unique_ptr<intake::QueueControl> queue_control_;
  std::unique_ptr<tasks::TaskRunner> tasks_;
  std::unique_ptr<auth::GuardState> guards_;
  std::unique_ptr<auth::PinAuth> pin_;
  std::unique_ptr<netshare::ConnectionRegistry> share_connections_;
  std::unique_ptr<netshare::FolderStatusRegistry> folder_status_;
  std::unique_ptr<netshare::NetworkFolders> network_folders_;
  std::unique_ptr<netshare::FolderSettingsService> folder_settings_;
  std::unique_ptr<watch::WatchService> watch_;
  std::unique_ptr<mail::MailService> mail_;

  std::shared_ptr<vector::VectorStore> vector_store_;
  std::shared_ptr<vector::VectorIndex> vector_index_;
  std::shared_ptr<vector::DocumentVectors> vectors_;
  std::unique_ptr<chat::RagService> rag_;
  std::shared_ptr<split::SplitStage> split_stage_;
  std::shared_ptr<reanalysis::Proposals> proposals_;
  std::shared_ptr<admin::VectorMaintenance> vector_maintenance_;
  std::unique_ptr<admin::SystemService> system_;

  std::shared_ptr<reanalysis::ReanalysisService> reanalysis_;
  std::unique_ptr<reanalysis::RunRunner> runner_;
  std::unique_ptr<queue::Worker> worker_;
  bool built_ = false;
};

}  // namespace ordvena::startup
