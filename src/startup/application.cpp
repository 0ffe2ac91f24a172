/*
 * Wires the process together in two phases: the constructor creates the base services, then
 * build() adds the worker, re-analysis and system services and registers the routes. Between the
 * two, the use_*() setters may swap a part; build() passes on whatever is in place at that moment,
 * which is why a later swap throws. Request guards are attached to the server separately, from the
 * same guard and PIN objects that the auth routes receive.
 */
#include "startup/application.hpp"

#include <stdexcept>

#include "admin/backup_routes.hpp"
#include "admin/system_health.hpp"
#include "admin/system_routes.hpp"
#include "admin/vector_maintenance.hpp"
#include "ai/ollama_client.hpp"
#include "analysis/slot.hpp"
#include "archive/scope_routes.hpp"
#include "auth/guards.hpp"
#include "auth/pin_auth.hpp"
#include "auth/routes.hpp"
#include "chat/rag_service.hpp"
#include "chat/routes.hpp"
#include "config/install_layout.hpp"
#include "config/settings.hpp"
#include "core/http_client.hpp"
#include "db/database.hpp"
#include "documents/routes.hpp"
#include "http/openapi.hpp"
#include "http/server.hpp"
#include "http/web.hpp"
#include "intake/queue_control.hpp"
#include "intake/routes.hpp"
#include "mail/routes.hpp"
#include "mail/service.hpp"
#include "netshare/connections.hpp"
#include "netshare/folder_settings.hpp"
#include "netshare/folders.hpp"
#include "netshare/platform.hpp"
#include "netshare/routes.hpp"
#include "notifications/routes.hpp"
#include "queue/routes.hpp"
#include "queue/worker.hpp"
#include "reanalysis/proposals.hpp"
#include "reanalysis/routes.hpp"
#include "reanalysis/runs.hpp"
#include "reanalysis/service.hpp"
#include "review/routes.hpp"
#include "search/routes.hpp"
#include "split/ai_pass.hpp"
#include "split/detection.hpp"
#include "split/routes.hpp"
#include "startup/health.hpp"
#include "startup/paths.hpp"
#include "tasks/routes.hpp"
#include "tasks/task_runner.hpp"
#include "tax/routes.hpp"
#include "core/http_client.hpp"
#include "vector/document_vectors.hpp"
#include "vector/rebuild.hpp"
#include "vector/vectorize_service.hpp"
#include "warranty/routes.hpp"
#include "watch/watch_folder.hpp"

namespace ordvena::startup {

namespace {

// The system page's view of the vector index: its chunk count and the start of a full rebuild.
class IndexMaintenance final : public admin::VectorMaintenance {
public:
  // Keeps bare references, so runner and index must outlive it. Application declares both members
  // ahead of vector_maintenance_ and therefore destroys them after releasing it.
  IndexMaintenance(tasks::TaskRunner& runner, vector::VectorIndex& index) : runner_(runner), index_(index) {}
  boost::asio::awaitable<std::optional<std::int64_t>> collection_count() override {
    return index_.get_collection_count();
  }
  boost::asio::awaitable<db::BackgroundTask> start_rebuild() override {
    return vector::start_vector_rebuild(runner_, index_);
  }

private:
  tasks::TaskRunner& runner_;
  vector::VectorIndex& index_;
};

}  // namespace

// Members are initialised in the order the class declares them, not in the order of this list, and
// entries use earlier ones: runtime_ dereferences db_ and clock_, and vectors_, rag_ and
// vector_maintenance_ need vector_index_. Moving a declaration in the header above something it
// depends on would dereference a pointer that is not yet set. proposals_, system_, reanalysis_,
// runner_ and worker_ stay null until build().
Application::Application(boost::asio::io_context& ioc, const config::Settings& settings, std::shared_ptr<Clock> clock,
                         std::size_t worker_threads)
    : ioc_(ioc),
      settings_(settings),
      clock_(std::move(clock)),
      pool_(worker_threads),
      db_(std::make_unique<db::Database>(settings.sqlite_db_path())),
      runtime_(ioc, pool_, *db_, *clock_, settings),
      http_(ioc, settings),
      loops_(ioc),
      ollama_(std::make_unique<ai::OllamaClient>(*clock_)),
      analysis_slot_(std::make_unique<analysis::AnalysisSlot>()),
      queue_control_(std::make_unique<intake::QueueControl>()),
      tasks_(std::make_unique<tasks::TaskRunner>(runtime_)),
      guards_(std::make_unique<auth::GuardState>(*clock_)),
      pin_(std::make_unique<auth::PinAuth>(*clock_)),
      share_connections_(std::make_unique<netshare::ConnectionRegistry>(netshare::linux_platform())),
      folder_status_(std::make_unique<netshare::FolderStatusRegistry>()),
      network_folders_(std::make_unique<netshare::NetworkFolders>(*share_connections_, *folder_status_, *clock_)),
      folder_settings_(std::make_unique<netshare::FolderSettingsService>(
          settings, *network_folders_, *clock_,
          netshare::FolderSettingsService::Options{settings.deployment_mode(), config::native_install_dir()})),
      watch_(std::make_unique<watch::WatchService>(runtime_, loops_, *queue_control_, *share_connections_,
                                                   *folder_status_)),
      mail_(std::make_unique<mail::MailService>(runtime_, *ollama_)),
      vector_store_(vector::make_vector_store(settings, pool_, std::make_shared<HttpClient>(), *clock_)),
      vector_index_(std::make_shared<vector::VectorIndex>(settings, *db_, pool_, *ollama_, vector_store_)),
      vectors_(vector::make_document_vectors(vector_index_)),
      rag_(std::make_unique<chat::RagService>(settings, *db_, pool_, *ollama_, *vector_index_)),
      split_stage_(split::detection_stage(
          settings, *clock_, split::model_call_on_loop(ioc.get_executor(), *ollama_, *analysis_slot_, settings))),
      vector_maintenance_(std::make_shared<IndexMaintenance>(*tasks_, *vector_index_)) {}

// Members are destroyed in reverse declaration order, so pool_, declared near the top, would
// outlive worker_, the vector index and db_. Without this explicit join, pool threads could still
// be running tasks while those objects disappear.
Application::~Application() {
  // Work still queued on the pool refers to the services: it ends before they go.
  pool_.join();
}

// Reaches only what build() wires from vectors_: the worker, the re-analysis service and several
// routes. rag_ and vector_maintenance_ were given vector_index_ in the constructor and keep using
// the real index.
void Application::use_document_vectors(std::shared_ptr<vector::DocumentVectors> vectors) {
  if (built_) throw std::logic_error("stand-ins are replaced before build()");
  vectors_ = std::move(vectors);
}

// Drops this object's hold on the detection stage made in the constructor; the worker takes its
// reference to the stage only in build().
void Application::use_split_stage(std::shared_ptr<split::SplitStage> stage) {
  if (built_) throw std::logic_error("stand-ins are replaced before build()");
  split_stage_ = std::move(stage);
}

void Application::use_proposals(std::shared_ptr<reanalysis::Proposals> proposals) {
  if (built_) throw std::logic_error("stand-ins are replaced before build()");
  proposals_ = std::move(proposals);
}

// system_ takes its reference to this part in build(), so the swap has to come first.
void Application::use_vector_maintenance(std::shared_ptr<admin::VectorMaintenance> maintenance) {
  if (built_) throw std::logic_error("stand-ins are replaced before build()");
  vector_maintenance_ = std::move(maintenance);
}

void Application::build() {
  if (built_) throw std::logic_error("the application is built once");
  // Set before anything is created: if a later step throws, build() cannot be repeated and the
  // setters stay locked as well.
  built_ = true;
  // The worker gets the services dereferenced and the network folders as a raw pointer; ownership
  // stays here. Being declared after them, worker_ is destroyed before them.
  worker_ = std::make_unique<queue::Worker>(
      queue::Worker{runtime_, *ollama_, *analysis_slot_, *queue_control_, *split_stage_, *vectors_,
                    network_folders_.get()});
  reanalysis_ = std::make_shared<reanalysis::ReanalysisService>(runtime_, *ollama_, *analysis_slot_, *vectors_);
  if (!proposals_) proposals_ = reanalysis_;
  runner_ = std::make_unique<reanalysis::RunRunner>(runtime_, *reanalysis_, *queue_control_, *analysis_slot_);
  // The version is passed as a callable, so it is read when the service invokes it, whereas the
  // API documentation below gets a value read once at registration.
  system_ = std::make_unique<admin::SystemService>(admin::SystemService::Deps{
      runtime_, *ollama_, network_folders_->status(), *vector_maintenance_, std::make_shared<HttpClient>(),
      [] { return read_app_version(); }});

  auto& router = http_.router();
  const auto& rt = runtime_;
  // Routers in their fixed order; the web-interface fallback comes last so API paths always win.
  auth::register_auth_routes(router, rt, *pin_, *guards_);
  register_health_routes(router, rt, *ollama_);
  archive::register_filing_scope_routes(router, rt, *vectors_);
  intake::register_intake_routes(router, rt, *queue_control_);
  documents::register_document_routes(router, rt, *vectors_, *proposals_);
  queue::register_job_routes(router, rt, *queue_control_);
  search::register_search_routes(router, rt);
  chat::register_chat_routes(router, rt, *rag_);
  tax::register_tax_routes(router, rt);
  warranty::register_warranty_routes(router, rt);
  notifications::register_notification_routes(router, rt);
  review::register_review_routes(router, review::ReviewServices{rt, *tasks_, *vectors_, *proposals_});
  // Unlike the neighbouring calls, this one passes the shared pointer to the vectors itself, next
  // to a non-owning pointer to the queue control.
  split::register_split_routes(router, rt, {vectors_, queue_control_.get()});
  reanalysis::register_reanalysis_routes(router, *reanalysis_, *runner_, *tasks_);
  admin::register_backup_routes(router, rt, *tasks_);
  mail::register_email_routes(router, rt, *tasks_, *mail_);
  tasks::register_task_routes(router, rt);
  netshare::register_folder_settings_routes(router, rt, *folder_settings_, *watch_, *guards_);
  admin::register_system_routes(router, rt, *system_);
  if (settings_.ENABLE_API_DOCS) http::register_api_docs(router, read_app_version());
  http::register_web_interface(router, settings_);
}

// Uses only members made in the constructor, so it does not depend on build() having run.
void Application::install_guards(http::Server& server) {
  auth::install_request_guards(server, settings_, *guards_, *pin_);
}

}  // namespace ordvena::startup
