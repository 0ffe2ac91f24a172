/*
 * Runs the folder watch as one long-lived coroutine that builds a pass, checks it periodically
 * and, when the folder fails, tears it down and tries again after a growing delay. Within a pass,
 * observer events and directory scans both end in schedule(), which starts one task per file; the
 * task waits for stability, imports, and then deletes or moves the original. File access goes to
 * the worker pool, while the pass state stays on the event loop. The stop has a fixed order:
 * refuse new files, end the observer, cancel waiting tasks, let running imports finish, then
 * release the connection.
 */
#include "watch/watch_folder.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <date/tz.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <thread>

#include "config/settings.hpp"
#include "core/async.hpp"
#include "core/cancellation.hpp"
#include "core/log.hpp"
#include "core/strings.hpp"
#include "core/unicode.hpp"
#include "core/utc_time.hpp"
#include "db/database.hpp"
#include "db/settings_store.hpp"
#include "core/loops.hpp"
#include "core/periodic_loop.hpp"
#include "core/runtime.hpp"
#include "intake/queue_control.hpp"
#include "intake/upload.hpp"
#include "intake/validation.hpp"
#include "watch/files.hpp"
#include "watch/observer.hpp"
#include "watch/stability.hpp"

namespace ordvena::watch {

namespace asio = boost::asio;
namespace fs = std::filesystem;

using netshare::ERROR_NETNAME_DELETED;
using netshare::ERROR_SEM_TIMEOUT;
using netshare::FolderStatusUpdate;
using netshare::Lease;
using netshare::NetworkCredential;
using netshare::ShareConnections;
using netshare::ShareError;
using netshare::UncPathError;
using netshare::WATCH;
using netshare::find_remote_link;
using netshare::is_unc;
using netshare::remote_link_message;

namespace {

auto log() { return logging::get("ordvena.watch_folder"); }

constexpr int ERROR_PATH_NOT_FOUND = 3;

// A folder that cannot be used right now (a file-system error with our own German text).
class FolderUnavailable : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

std::string iso_utc(Clock::WallTime t) { return UtcTime::from(t).to_iso(); }

// Local-time stamp in the form YYYYMMDD-HHMMSS, handed to the moves into the subfolders. Without a
// configured zone, or when the conversion throws, the same instant is formatted unconverted, so a
// zone problem does not stop a move.
std::string local_stamp(const config::Settings& settings, Clock::WallTime t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  try {
    if (const auto* tz = settings.local_tz()) return date::format("%Y%m%d-%H%M%S", date::make_zoned(tz, secs));
  } catch (const std::exception&) {
  }
  return date::format("%Y%m%d-%H%M%S", secs);
}

// How this task watches its folder.
struct WatchSpec {
  WatchTarget target;
  bool own_connection = false;  // network mode: a connection of our own, status "verbinde"
  bool polling = false;
  std::string mode;            // "lokal" / "netzwerk"
  std::string status_path;
  // Written to the folder status by run() after a failed pass, for as long as it waits for the
  // next attempt.
  std::string failure_state;   // "getrennt" / "fehler"
  std::chrono::seconds check_interval{LOCAL_CHECK_INTERVAL};
};

// Shared between Pass::tasks and the coroutine. The cancellation slot bound in schedule() refers
// to the signal inside, so the object has to outlive the task's completion handler.
struct ImportTask {
  asio::cancellation_signal signal;
  bool importing = false;  // past the stability wait: never cancelled
};

// One watch pass: observer, handler state and checks, until a failure or cancellation ends it.
struct Pass {
  Pass(WatchService& svc, WatchSpec s, const config::Settings& cfg)
      : rt(&svc.runtime()),
        service(&svc),
        spec(std::move(s)),
        settings(cfg),
        drain_timer(svc.runtime().ioc()),
        stop_timer(svc.runtime().ioc()) {}

  // Both pointers are borrowed: the service and its runtime must outlive every pass, including one
  // whose imports are still running.
  const Runtime* rt;
  WatchService* service;
  WatchSpec spec;
  config::Settings settings;
  // Borrowed from the service and null until start_pass() sets it.
  ShareConnections* conns = nullptr;
  fs::path folder;           // the folder as accessed (the access path in network mode)
  fs::path resolved_folder;  // for the candidate rule
  bool default_folder = false;
  bool acquired = false;
  std::shared_ptr<FolderObserver> observer;
  // Network mode only: open for as long as the observer runs, so the connection cannot be dropped
  // underneath its reads. stop_pass() closes it or hands it on.
  Lease observer_lease;
  Clock::MonoTime last_scan{};
  bool rescan_requested = false;

  // Handler state, touched on the event loop only.
  std::set<std::string> in_flight;
  // Signatures of files that were imported but could not be cleared away, by path. Without them
  // each rescan would import the same file again. They belong to the pass, so a new pass starts
  // with none.
  std::map<std::string, FileSignature> left_signatures;
  std::map<std::uint64_t, std::shared_ptr<ImportTask>> tasks;
  std::uint64_t next_task_id = 0;
  // Falls in the completion handler itself, one step before the entry in `tasks` is erased. For
  // that reason stop_pass() waits on this counter and not on the size of the map.
  std::size_t running = 0;
  bool closed = false;

  // Used as a wake-up as much as a time limit: the completion handler that brings `running` to 0
  // cancels it, which ends the wait in stop_pass() early.
  asio::steady_timer drain_timer;
  bool stop_started = false;
  bool stopped = false;
  asio::steady_timer stop_timer;
};

// --- access runner -----------------------------------------------------------------------------

// Every blocking file-system call of a pass runs on a worker thread; in network mode under a lease
// of its own, so the connection stays up until the call is done even if its awaiter was cancelled.
//
// Callers pass named lambdas (lvalues): GCC 12 destroys a capturing lambda twice when it is handed to
// a coroutine as a prvalue argument inside a co_await expression.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_io(std::shared_ptr<Pass> pass, F fn) {
  using R = std::invoke_result_t<F&>;
  // Without an own connection the pointer stays null and fn runs without a lease. The worker gets
  // the pointer and fn but no reference to the pass.
  auto& pool = pass->rt->pool();
  ShareConnections* conns = pass->spec.own_connection ? pass->conns : nullptr;
  auto guarded = [conns, fn = std::move(fn)]() mutable {
    Lease lease;
    if (conns) lease = conns->open_lease(WATCH);
    return fn();
  };
  if constexpr (std::is_void_v<R>) {
    co_await offload(pool, std::move(guarded));
  } else {
    R result = co_await offload(pool, std::move(guarded));
    co_return result;
  }
}

// run_io() with a fixed signature, so that import_file() can wrap it in the runner it hands to the
// intake.
asio::awaitable<std::uint64_t> run_io_counted(std::shared_ptr<Pass> pass, std::function<std::uint64_t()> fn) {
  const std::uint64_t n = co_await run_io(std::move(pass), std::move(fn));
  co_return n;
}

// Blocking work with a time limit (the pool thread finishes on its own if the limit passes).
asio::awaitable<void> offload_within(asio::thread_pool& pool, std::function<void()> fn,
                                     std::chrono::steady_clock::duration limit) {
  // The timer carries both outcomes. The worker posts its result back to this executor and cancels
  // the timer; if the timer runs out first, the limit has passed.
  auto exec = co_await asio::this_coro::executor;
  struct State {
    explicit State(asio::any_io_executor e) : timer(std::move(e)) {}
    asio::steady_timer timer;
    bool done = false;
    std::exception_ptr error;
  };
  // Shared with the worker, which may finish long after this coroutine has given up and then still
  // needs a live State to write to.
  auto state = std::make_shared<State>(exec);
  state->timer.expires_after(limit);
  // The error is caught on the pool thread, since an exception must not escape there, and carried
  // over to the waiting coroutine.
  asio::post(pool, [state, fn = std::move(fn), exec]() {
    std::exception_ptr error;
    try {
      fn();
    } catch (...) {
      error = std::current_exception();
    }
    // Posted back instead of set directly, so done, error and the timer are touched on the
    // coroutine's executor and need no lock.
    asio::post(exec, [state, error] {
      state->done = true;
      state->error = error;
      state->timer.cancel();
    });
  });
  boost::system::error_code ec;
  co_await state->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // `done` decides, not the timer's error code: a result that arrived just as the timer ran out
  // still counts. If it is not set, an aborted wait means this coroutine was cancelled, and a
  // normal expiry means the limit passed and becomes a ShareError.
  if (!state->done) {
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    throw ShareError(ERROR_SEM_TIMEOUT);
  }
  if (state->error) std::rethrow_exception(state->error);
}

// Reads one entry of the network folder (under a lease) within 20 s.
asio::awaitable<void> probe(std::shared_ptr<Pass> pass) {
  ShareConnections* conns = pass->conns;
  const fs::path folder = pass->folder;
  // Captures the pointer and a copy of the path, not the pass, because this call may still be
  // running after the time limit has passed.
  std::function<void()> read_one = [conns, folder] {
        Lease lease = conns->open_lease(WATCH);
        try {
          // Constructing the iterator already opens the folder and reads up to its first entry, so
          // no loop is needed. An empty folder passes as well.
          fs::directory_iterator it(folder);
          (void)it;
        } catch (const fs::filesystem_error& e) {
          // A missing folder gets its own message; other read errors are reported as a lost
          // connection. Both are ShareErrors, so failure_reason() finds a text for them and run()
          // tries again.
          if (e.code() == std::errc::no_such_file_or_directory || e.code() == std::errc::not_a_directory) {
            throw ShareError(ERROR_PATH_NOT_FOUND, FOLDER_MISSING_ON_SHARE_MESSAGE);
          }
          throw ShareError(ERROR_NETNAME_DELETED);
        }
      };
  co_await offload_within(pass->rt->pool(), read_one, PROBE_TIMEOUT);
}

// --- handler ------------------------------------------------------------------------------------

asio::awaitable<void> file_task(std::shared_ptr<Pass> pass, fs::path path, std::shared_ptr<ImportTask> task);

// Single entry point for new files, from events and scans alike. It must run on the event loop, as
// it changes the handler state without a lock.
void schedule(const std::shared_ptr<Pass>& pass, const fs::path& path) {
  if (pass->closed) return;
  const std::string key = path.string();
  // One file often raises several events, and a scan may find it as well. While its task is
  // running, further calls for the same path end here.
  if (!pass->in_flight.insert(key).second) return;
  log()->info("Neue Datei erkannt: {}", key);
  // The map is keyed by number and not by path: the path is free again in the completion handler,
  // but the entry is erased a step later. A second task for the same path has another number, so
  // the late erase cannot hit it.
  const auto id = ++pass->next_task_id;
  auto task = std::make_shared<ImportTask>();
  pass->tasks[id] = task;
  ++pass->running;
  auto& ioc = pass->rt->ioc();
  asio::co_spawn(ioc, file_task(pass, path, task),
                 asio::bind_cancellation_slot(task->signal.slot(), [pass, id, key, &ioc](std::exception_ptr e) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const boost::system::system_error& se) {
                       // An aborted operation is how a task ends when stop_pass() cancels it, so
                       // it is not logged as an error.
                       if (se.code() != asio::error::operation_aborted) {
                         log()->error("Fehler bei Verarbeitung von Watch-Ordner-Datei: {}\n{}", key, se.what());
                       }
                     } catch (const std::exception& ex) {
                       log()->error("Fehler bei Verarbeitung von Watch-Ordner-Datei: {}\n{}", key, ex.what());
                     } catch (...) {
                     }
                   }
                   // From here on the path can be scheduled again, which is how a file left lying
                   // gets another try at the next scan.
                   pass->in_flight.erase(key);
                   if (pass->running > 0) --pass->running;
                   if (pass->running == 0) pass->drain_timer.cancel();
                   // The task's signal is still in use while this handler runs: drop it afterwards.
                   asio::post(ioc, [pass, id] { pass->tasks.erase(id); });
                 }));
}

asio::awaitable<std::optional<FileSignature>> read_signature_io(std::shared_ptr<Pass> pass, fs::path path) {
  auto read = [path] { return read_signature(path); };
  std::optional<FileSignature> sig = co_await run_io(std::move(pass), read);
  co_return sig;
}

// An exception from the check passes through to wait_until_stable(), which turns it into
// check_failed.
asio::awaitable<bool> held_open_io(std::shared_ptr<Pass> pass, fs::path path) {
  auto check = [path] { return is_held_open(path); };
  const bool held = co_await run_io(std::move(pass), check);
  co_return held;
}

// Decides what happens to the original after a failed intake: `unavailable` leaves it for another
// try, `validation` and `other` both move it aside and differ in the log entry.
enum class Failure { none, unavailable, validation, other };

// Takes a file that has been found stable and sees it through to the end: lease, link test, intake
// in a transaction, then clearing the original. The caller must have set `importing` before, since
// a cancellation between commit and clearing would leave an imported file without a remembered
// signature.
asio::awaitable<ImportOutcome> import_file(std::shared_ptr<Pass> pass, fs::path path, std::uint64_t size) {
  const Runtime& rt = *pass->rt;
  auto& pool = rt.pool();
  const auto& settings = pass->settings;
  const std::string name = path.filename().string();

  // The whole import holds a lease, so the connection is not dropped between commit and clearing.
  Lease lease;
  if (pass->spec.own_connection) {
    bool leased = true;
    try {
      ShareConnections* conns = pass->conns;
      // Opened on the pool because it may block. A ShareError here only skips the file; the
      // folder's failure itself is noticed by check_pass().
      lease = co_await offload(pool, [conns] { return conns->open_lease(WATCH); });
    } catch (const ShareError&) {
      leased = false;
    }
    if (!leased) {
      log()->warn("Keine Verbindung zum Netzwerk-Watch-Ordner – {} bleibt liegen", path.string());
      co_return ImportOutcome::skipped;
    }
  }

  // Links are never followed.
  auto link_test = [path] { return is_link(path); };
  // Checked again although scan() skips symlinks, because files reported by observer events reach
  // this point without that test.
  const bool linked = co_await run_io(pass, link_test);
  if (linked) {
    log()->warn("Verlinkte Datei im Watch-Ordner ignoriert: {}", path.string());
    co_return ImportOutcome::skipped;
  }

  // Intake and commit in a fresh session.
  Failure failure = Failure::none;
  // co_await is not allowed inside a catch handler. The handlers therefore only note the kind of
  // failure and its text, and the moves that follow from it happen further down.
  std::string message;
  std::optional<db::ProcessingJob> job;
  bool committed = false;
  {
    // The block limits the session's lifetime: it is gone before the original is moved or deleted,
    // so slow file work does not keep it open.
    auto session = rt.db().open_session(db::TxMode::Immediate);
    // Work the intake passes to this runner goes through the pass's access runner and so gets its
    // own lease in network mode.
    intake::IoRunner io = [pass](std::function<std::uint64_t()> fn) { return run_io_counted(pass, std::move(fn)); };
    try {
      job = co_await intake::process_upload(pool, path, name, size, db::JobSource::WATCH_FOLDER, settings, session,
                                            rt.clock().now(), io);
      committed = true;
    } catch (const intake::FileValidationError& e) {
      failure = Failure::validation;
      message = e.message();
    } catch (const intake::SourceUnavailableError& e) {
      failure = Failure::unavailable;
      message = e.what();
    } catch (const ShareError& e) {
      failure = Failure::unavailable;
      message = e.what();
    } catch (const std::exception& e) {
      failure = Failure::other;
      message = std::string(typeid(e).name()) + ": " + e.what();
    }
    // Covers each of the handlers above, so none of them needs a rollback of its own.
    if (!committed) session.rollback();
  }
  if (!committed && job) {
    const db::ProcessingJob discarded = *job;
    auto discard = [discarded] { intake::discard_upload(discarded); };
    co_await offload(pool, discard);
  }

  ImportOutcome outcome = ImportOutcome::skipped;
  if (committed) {
    // Told only after the commit, when the new job can be seen by other sessions.
    pass->service->queue_control().notify();
    // Clear the original away.
    bool gone = false;
    // In the default folder the original is deleted after the import; in a folder chosen by the
    // user it is kept and moved to the processed subfolder.
    if (pass->default_folder) {
      auto remove = [path] {
        std::error_code ec;
        // The overload with an error code does not throw. A file that has already vanished is no
        // error for it and counts as gone.
        fs::remove(path, ec);
        if (ec) log()->warn("Quelldatei konnte nicht entfernt werden: {}", path.string());
        return !ec;
      };
      gone = co_await run_io(pass, remove);
    } else {
      const fs::path folder = pass->folder;
      const std::string stamp = local_stamp(settings, rt.clock().now());
      auto move = [folder, path, stamp] { return move_into_subfolder(folder, path, PROCESSED_DIR, stamp); };
      auto dest = co_await run_io(pass, move);
      if (dest) log()->info("Original verschoben nach {}: {}", PROCESSED_DIR, dest->string());
      gone = dest.has_value();
    }
    log()->info("Watch-Ordner-Datei eingereicht: {}", path.string());
    // imported_left makes file_task() remember the signature, so the file that stayed behind is
    // not imported a second time.
    outcome = gone ? ImportOutcome::imported : ImportOutcome::imported_left;
  } else if (failure == Failure::unavailable) {
    // Try again at the next scan.
    log()->warn("Watch-Ordner-Datei {} vorübergehend nicht lesbar, bleibt liegen: {}", path.string(), message);
    outcome = ImportOutcome::skipped;
  } else {
    // Rejected by validation or failed otherwise: moved aside, never deleted.
    if (failure == Failure::validation) {
      log()->warn("Datei abgelehnt: {} - {}", name, message);
    } else {
      log()->error("Fehler bei Verarbeitung von Watch-Ordner-Datei: {}\n{}", path.string(), message);
    }
    const fs::path folder = pass->folder;
    // The stamp is made on the event loop and captured by value, so the worker needs neither the
    // clock nor the settings.
    const std::string stamp = local_stamp(settings, rt.clock().now());
    auto move = [folder, path, stamp] { return move_into_subfolder(folder, path, REJECTED_DIR, stamp); };
    (void)co_await run_io(pass, move);
    // The result of the move is not looked at: the outcome is `rejected` either way.
    outcome = ImportOutcome::rejected;
  }
  // Close the lease off the loop (closing the last one may disconnect).
  if (pass->spec.own_connection) {
    // A pointer to a local is enough here, because the coroutine frame stays in place until the
    // awaited close is done.
    auto* held = &lease;
    co_await offload(pool, [held] { held->close(); });
  }
  co_return outcome;
}

// Life of one file: wait until stable, import, remember the result. The path stays in in_flight
// for the whole time, so scans in between do not start it twice.
asio::awaitable<void> file_task(std::shared_ptr<Pass> pass, fs::path path, std::shared_ptr<ImportTask> task) {
  const std::string key = path.string();
  std::optional<FileSignature> left;
  // Read before the wait: if the file still has the signature under which it was imported, the
  // stability check answers already_imported right after its first read.
  if (auto it = pass->left_signatures.find(key); it != pass->left_signatures.end()) left = it->second;
  SignatureReader reader = [pass, path] { return read_signature_io(pass, path); };
  HeldCheck held = [pass, path] { return held_open_io(pass, path); };
  const auto result = co_await wait_until_stable(pass->rt->clock(), path, reader, held, left);
  // The other states leave the file where it is; a later scan schedules it again if it is still
  // there.
  if (result.state != Stability::stable) co_return;
  // Set without a suspension between the stable result and the import, so stop_pass() sees the
  // task either as waiting and cancels it, or as importing and lets it finish.
  task->importing = true;
  const auto outcome = co_await import_file(pass, path, result.signature.size);
  if (outcome == ImportOutcome::imported_left) {
    pass->left_signatures[key] = result.signature;
  } else {
    // A file that is gone, skipped or rejected must not keep an old signature, or a later file of
    // the same name could be compared with it.
    pass->left_signatures.erase(key);
  }
}

// --- scans, start, check, stop -----------------------------------------------------------------

asio::awaitable<void> scan(std::shared_ptr<Pass> pass) {
  const fs::path folder = pass->folder;
  const fs::path resolved = pass->resolved_folder;
  const config::Settings* settings = &pass->settings;
  auto list = [folder, resolved, settings] {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(folder)) {
      std::error_code ec;
      auto st = entry.symlink_status(ec);
      // The entry's own status is used, so a symlink is seen as a link and not as its target.
      // Entries whose status cannot be read are passed over without failing the scan.
      if (ec || fs::is_symlink(st) || !fs::is_regular_file(st)) continue;
      if (is_candidate(entry.path(), resolved, *settings)) out.push_back(entry.path());
    }
    return out;
  };
  std::vector<fs::path> files = co_await run_io(pass, list);
  // Taken after the listing, so the rescan interval counts from its end and a slow share is not
  // listed again straight away.
  pass->last_scan = pass->rt->clock().monotonic();
  pass->rescan_requested = false;
  if (!files.empty()) log()->info("Watch-Ordner einlesen: {} Datei(en) gefunden", files.size());
  // Lists everything, including files already being handled: schedule() drops those in flight, and
  // the stability check sorts out those left after an import.
  for (const auto& f : files) schedule(pass, f);
}

// Compares two UNC paths as text, without touching the network. Slashes become backslashes,
// trailing ones are dropped and case is folded: //Srv/Scans/ and \\srv\scans both end up as
// \\srv\scans. The length check keeps the two leading backslashes.
bool same_unc(const std::string& a, const std::string& b) {
  auto norm = [](std::string s) {
    for (auto& c : s) {
      if (c == '/') c = '\\';
    }
    while (s.size() > 2 && s.back() == '\\') s.pop_back();
    return uni::casefold(s);
  };
  return norm(a) == norm(b);
}

// Brings up a pass in three variants: a share with an own connection, a local folder, or a share
// used as it is. If it throws halfway, the pass is only partly set up, and stop_pass() copes with
// that by looking at `observer` and `acquired`.
asio::awaitable<void> start_pass(std::shared_ptr<Pass> pass) {
  const Runtime& rt = *pass->rt;
  auto& pool = rt.pool();
  const auto& spec = pass->spec;
  const auto& settings = pass->settings;
  pass->conns = &pass->service->share_connections();
  ShareConnections* conns = pass->conns;
  const std::string path_text = spec.target.path;
  const bool network = spec.target.network;
  const fs::path watch_dir = settings.WATCH_DIR;
  fs::path folder(path_text);
  NetworkCredential cred;
  std::string root;

  if (spec.own_connection) {
    // Network mode: credentials, connection, access path, probe.
    cred = netshare::credential_for(spec.target.config, settings, rt.clock().now());
    root = netshare::parse_unc(path_text).root();
    pass->acquired = true;  // from here on a stop releases the purpose, even after a failed acquire
    auto acquire = [conns, root, cred] { return conns->acquire(WATCH, root, cred); };
    (void)co_await offload(pool, acquire);
    auto access = [conns, path_text] { return fs::path(conns->access_path(WATCH, path_text)); };
    folder = co_await offload(pool, access);
    // Set before the probe, which reads the folder from the pass.
    pass->folder = folder;
    co_await probe(pass);
  } else if (!network) {
    // Local mode: no link to a share; create the folder if missing.
    pass->folder = folder;
    auto prepare = [folder] {
      // The link test comes before create_directories(), so nothing gets created on a share that a
      // local path leads to.
      if (auto link = find_remote_link(folder)) throw FolderUnavailable(remote_link_message(*link));
      fs::create_directories(folder);
    };
    co_await run_io(pass, prepare);
  } else {
    // A share used without an own connection (expert switch): its path as it is.
    pass->folder = folder;
  }
  // Finds out whether this is the default folder, which later decides between deleting and moving
  // originals. Shares are compared as UNC text, local folders after resolving both, so a relative
  // and an absolute spelling of the same directory match. A share never equals a local default.
  auto locate = [folder, watch_dir, network, path_text] {
    fs::path r = resolve_dir(folder);
    bool def = false;
    if (network) {
      def = is_unc(watch_dir.string()) && same_unc(path_text, watch_dir.string());
    } else {
      def = !is_unc(watch_dir.string()) && r == resolve_dir(watch_dir);
    }
    return std::pair<fs::path, bool>(std::move(r), def);
  };
  std::pair<fs::path, bool> where = co_await run_io(pass, locate);
  pass->resolved_folder = where.first;
  pass->default_folder = where.second;

  // Handler and observer. Events travel to the event loop; the pass may be gone by then.
  std::weak_ptr<Pass> weak = pass;
  asio::io_context* ioc = &rt.ioc();
  // The observer may outlive the pass (an unresponsive one is left to end on its own).
  auto settings_ptr = std::make_shared<const config::Settings>(pass->settings);
  // Called by the observer, so it touches no pass state itself and only posts to the event loop.
  // The weak pointer keeps late events from extending the pass's life: if it has ended, the posted
  // handler does nothing.
  EventSink sink = [weak, ioc, settings_ptr](FsEvent ev, const fs::path& p) {
    if (ev == FsEvent::overflow) {
      // After an overflow it is unknown which files were missed. The flag makes the next
      // check_pass() list the folder regardless of the interval.
      asio::post(*ioc, [weak] {
        if (auto live = weak.lock()) live->rescan_requested = true;
      });
      return;
    }
    // Both observers report only names directly in the folder; the name rules decide the rest.
    if (!is_candidate_name(p.filename().string(), *settings_ptr)) return;
    asio::post(*ioc, [weak, p] {
      if (auto live = weak.lock()) schedule(live, p);
    });
  };
  if (spec.polling) {
    const auto interval = std::chrono::milliseconds(std::chrono::seconds(spec.target.poll_interval));
    FolderLister lister = list_regular_files;
    if (spec.own_connection) {
      // Never read the share with the machine's own account: a vanished connection stops the observer.
      lister = [conns](const fs::path& folder) {
        conns->check_connected(WATCH);
        // One lease per listing, in addition to the one held for the observer as a whole.
        Lease lease = conns->open_lease(WATCH);
        return list_regular_files(folder);
      };
    }
    pass->observer = std::make_shared<PollingObserver>(pass->folder, interval, sink, lister);
  } else {
    pass->observer = std::make_shared<InotifyObserver>(pass->folder, sink);
  }
  // The observer's lease, then the observer.
  if (spec.own_connection) {
    pass->observer_lease = co_await offload(pool, [conns] { return conns->open_lease(WATCH); });
  }
  auto observer = pass->observer;
  auto start = [observer] { observer->start(); };
  // Started and awaited on the pool; an exception from it ends start_pass() and reaches run() as a
  // failure of the pass.
  co_await offload(pool, start);
  // Only now the files already there: one arriving meanwhile raises an event instead of being missed.
  co_await scan(pass);
}

// Returns normally while the folder is usable and throws otherwise; the exception ends the
// periodic checks and takes run() to its retry. The order matters: the folder and the observer are
// checked before a scan is attempted.
asio::awaitable<void> check_pass(std::shared_ptr<Pass> pass) {
  const auto& spec = pass->spec;
  if (spec.own_connection) {
    ShareConnections* conns = pass->conns;
    (void)co_await offload(pass->rt->pool(), [conns] { return conns->check_connected(WATCH); });
    co_await probe(pass);
  } else {
    const fs::path folder = pass->folder;
    const bool local = !spec.target.network;
    auto still_there = [folder, local] {
      if (local) {
        // Tested at each check, because a local path can be turned into a link to a share while
        // the watch is running.
        if (auto link = find_remote_link(folder)) throw FolderUnavailable(remote_link_message(*link));
      }
      std::error_code ec;
      // With an error code, is_directory() answers false when the status cannot be read, so that
      // case counts as a vanished folder too.
      if (!fs::is_directory(folder, ec)) throw FolderUnavailable(FOLDER_GONE_MESSAGE);
    };
    co_await run_io(pass, still_there);
  }
  // A dead observer ends the pass even if the folder looks fine, since new files would no longer
  // raise events.
  if (!pass->observer || !pass->observer->alive()) {
    if (spec.own_connection) throw ShareError(ERROR_NETNAME_DELETED);
    throw FolderUnavailable(OBSERVER_STOPPED_MESSAGE);
  }
  // The regular rescan is also the retry for files that were skipped, still being written or not
  // readable before.
  if (pass->rescan_requested || pass->rt->clock().monotonic() - pass->last_scan >= RESCAN_INTERVAL) {
    co_await scan(pass);
  }
}

// Also has to work for a pass that never got fully started. Run it through stop_pass_shielded(),
// which makes sure it happens once.
asio::awaitable<void> stop_pass(std::shared_ptr<Pass> pass) {
  const Runtime& rt = *pass->rt;
  auto& pool = rt.pool();
  // Set first: events already posted to the loop may still arrive during the waits below, and
  // schedule() then ignores them.
  pass->closed = true;
  // The observer; its lease is closed once its threads have ended.
  if (auto observer = pass->observer) {
    observer->stop();
    auto join = [observer] {
      return observer->join_for(std::chrono::duration_cast<std::chrono::milliseconds>(OBSERVER_JOIN_TIMEOUT));
    };
    // Waits on the pool and for a limited time, so a hanging read on a share blocks neither the
    // event loop nor the stop.
    const bool ended = co_await offload(pool, join);
    if (ended) {
      auto* lease = &pass->observer_lease;
      co_await offload(pool, [lease] { lease->close(); });
    } else {
      log()->warn("Watch-Observer reagiert nicht – Verbindung wird erst nach seinem Ende freigegeben");
      // Moved out of the pass, because otherwise the pass's end would close the lease while the
      // observer may still be reading. The detached thread owns both until the join returns, at
      // the latest after 24 × 365 = 8760 hours.
      auto lease = std::make_shared<Lease>(std::move(pass->observer_lease));
      std::thread([observer, lease] {
        observer->join_for(std::chrono::hours(24 * 365));
        lease->close();
        log()->info("Watch-Observer beendet – Verbindung freigegeben");
      }).detach();
    }
  }
  // Files still waiting to become stable are left for the next pass; imports under way may finish.
  for (auto& [id, task] : pass->tasks) {
    // A task cancelled here may complete at any time, but its map entry is erased by a separately
    // posted handler, so the loop does not lose its place.
    if (!task->importing) task->signal.emit(asio::cancellation_type::all);
  }
  // There is no suspension between this test and the wait, so the last task cannot finish
  // unnoticed in between.
  if (pass->running > 0) {
    pass->drain_timer.expires_after(DRAIN_TIMEOUT);
    boost::system::error_code ec;
    // Expiry and cancel both just end the wait; the counter afterwards tells which of them it was.
    co_await pass->drain_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (pass->running > 0) log()->warn("{} Watch-Ordner-Import(e) laufen beim Trennen noch weiter", pass->running);
  // The watch connection.
  if (pass->spec.own_connection && pass->acquired) {
    // Comes last, since running imports use the connection until they are done.
    ShareConnections* conns = pass->conns;
    co_await offload(pool, [conns] { conns->release(WATCH); });
  }
}

// Runs the stop once, on its own task, so that a cancellation of the caller cannot cut it short; the
// caller may wait again after a cancellation.
asio::awaitable<void> stop_pass_shielded(std::shared_ptr<Pass> pass) {
  // A second caller finds the flag set and only waits for the stop already under way.
  if (!pass->stop_started) {
    pass->stop_started = true;
    // Never expires by itself; it serves as an event that the completion handler below triggers by
    // cancelling it.
    pass->stop_timer.expires_at(asio::steady_timer::time_point::max());
    asio::co_spawn(pass->rt->ioc(), stop_pass(pass), [pass](std::exception_ptr e) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          log()->error("Watch-Durchgang nicht sauber beendet: {}", ex.what());
        } catch (...) {
        }
      }
      // Set after an error as well, or the callers would wait forever.
      pass->stopped = true;
      pass->stop_timer.cancel();
    });
  }
  // The wait can end for other reasons than the finished stop, so the flag is tested and not the
  // error code.
  while (!pass->stopped) {
    boost::system::error_code ec;
    co_await pass->stop_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// One round of the pass's checks; the next one follows after the check interval.
asio::awaitable<std::optional<Clock::Duration>> check_round(std::shared_ptr<Pass> pass) {
  co_await check_pass(std::move(pass));
  co_return std::nullopt;
}

// The reason shown for a failure of a pass; none for failures of another kind.
std::optional<std::string> failure_reason(std::exception_ptr error) {
  // Sorts failures for run(): with a text the folder is tried again, without one the task ends. A
  // cancellation matches none of the named types and so gives no text. The pointer must not be
  // null.
  try {
    std::rethrow_exception(error);
  } catch (const ShareError& e) {
    return std::string(e.what());
  } catch (const UncPathError& e) {
    return std::string(e.what());
  } catch (const FolderUnavailable& e) {
    return "Ordner nicht verfügbar (" + std::string(e.what()) + ").";
  } catch (const fs::filesystem_error& e) {
    std::string text = e.code().message();
    if (text.empty()) text = e.what();
    if (text.empty()) text = "filesystem_error";
    return "Ordner nicht verfügbar (" + text + ").";
  } catch (...) {
  }
  return std::nullopt;
}

WatchSpec make_spec(const WatchTarget& target, const config::Settings& settings) {
  WatchSpec spec;
  spec.target = target;
  const bool creds = !target.config.user.empty() || !target.config.token.empty();
  // A share gets an own connection unless the expert switch is on and no credentials are given.
  // With the switch on and a user set, creds is true, the inner condition is false and
  // own_connection becomes true.
  spec.own_connection = target.network && !(settings.ALLOW_NETWORK_FOLDERS && !creds);
  // Shares are always polled; for a local folder the setting can force it in place of inotify.
  spec.polling = target.network || settings.WATCH_FORCE_POLLING;
  spec.mode = target.network ? "netzwerk" : "lokal";
  spec.failure_state = spec.own_connection ? "getrennt" : "fehler";
  spec.check_interval = spec.own_connection ? std::chrono::seconds(target.poll_interval) : LOCAL_CHECK_INTERVAL;
  if (spec.own_connection || target.network) {
    spec.status_path = target.path;
  } else {
    // Makes a relative path readable in the status: with /srv/app as the working directory,
    // in/../scans becomes /srv/app/scans. If that fails, the configured text is shown.
    std::error_code ec;
    auto abs = fs::absolute(target.path, ec);
    spec.status_path = ec ? target.path : abs.lexically_normal().string();
  }
  return spec;
}

}  // namespace

// --- public -------------------------------------------------------------------------------------

std::string resolve_watch_dir(db::Session& session, const config::Settings& settings) {
  return netshare::load_folder_config(session, WATCH, settings).path;
}

WatchTarget resolve_watch_target(db::Session& session, const config::Settings& settings) {
  WatchTarget t;
  t.config = netshare::load_folder_config(session, WATCH, settings);
  // Trimmed before it is copied and tested, so a leading blank cannot make a UNC path look like a
  // local one.
  t.config.path = str::trim(t.config.path);
  t.path = t.config.path;
  t.network = is_unc(t.path);
  const std::string stored = db::get_db_setting(session, POLL_INTERVAL_KEY, "");
  // A blank stored value falls back to the setting. Both ways go through the clamp, so the
  // interval stays in its range whatever the source.
  t.poll_interval =
      str::trim(stored).empty() ? netshare::clamp_poll_interval(static_cast<long long>(settings.WATCH_POLL_INTERVAL))
                                : netshare::clamp_poll_interval(std::string_view(stored));
  // Ends the transaction the reads took place in. A caller with uncommitted changes in this
  // session would lose them.
  session.rollback();
  return t;
}

WatchService::WatchService(const Runtime& rt, LoopSet& loops, intake::QueueControl& queue,
                           netshare::ShareConnections& shares, netshare::FolderStatusRegistry& status)
    : rt_(rt), loops_(loops), queue_(queue), shares_(shares), status_(status) {}

asio::awaitable<void> WatchService::run() {
  const Runtime& rt = rt_;
  auto& clock = rt.clock();
  // Settings and target are read once per run; a changed folder takes effect through restart().
  const config::Settings settings = rt.settings();
  auto& status = status_;
  auto now_iso = [&clock] { return iso_utc(clock.now()); };

  const WatchTarget target =
      co_await rt.db().session(rt.pool(), [&settings](db::Session& s) { return resolve_watch_target(s, settings); });
  const WatchSpec spec = make_spec(target, settings);

  FolderStatusUpdate fields;
  fields.mode = spec.mode;
  fields.path = spec.status_path;
  fields.user = spec.own_connection ? target.config.user : std::string();
  fields.poll_interval = spec.polling ? std::optional<int>(target.poll_interval) : std::nullopt;
  status.update(WATCH, fields, now_iso());

  const std::string polling_note = spec.polling ? " (alle " + std::to_string(target.poll_interval) + " s)" : "";
  std::chrono::seconds backoff = BACKOFF_START;
  bool after_failure = false;
  std::string last_logged_reason;
  std::optional<Clock::MonoTime> last_logged_at;

  std::shared_ptr<Pass> pass;
  std::exception_ptr ended_by;
  try {
    for (;;) {
      if (spec.own_connection) {
        FolderStatusUpdate connecting;
        connecting.state = "verbinde";
        connecting.next_retry_at = std::string();
        status.update(WATCH, connecting, now_iso());
      }
      std::exception_ptr failure;
      try {
        // Each attempt gets a fresh pass, so no handler state, timer or observer of a failed one
        // is carried over.
        pass = std::make_shared<Pass>(*this, spec, settings);
        co_await start_pass(pass);
        FolderStatusUpdate ok;
        ok.state = "ok";
        status.update(WATCH, ok, now_iso());
        if (after_failure) {
          log()->info("Watch-Ordner wieder erreichbar: {}", spec.status_path);
        } else {
          log()->info("Watch-Ordner wird überwacht{}: {}", polling_note, spec.status_path);
        }
        after_failure = false;
        // Reset once a start has succeeded. Until then the waits double, from BACKOFF_START to
        // twice and four times that value and on up to BACKOFF_MAX.
        backoff = BACKOFF_START;
        // The checks end only by a failure (handled below) or the cancellation.
        PeriodicLoop checks;
        checks.name = "Watch-Ordner";
        checks.period = spec.check_interval;
        checks.first_round_at_once = false;
        checks.round = [pass] { return check_round(pass); };
        co_await run_periodic(clock, std::move(checks));
      } catch (...) {
        // Only stored here, because the stop below has to be awaited and that is not possible
        // inside a handler.
        failure = std::current_exception();
      }
      const auto reason = failure_reason(failure);
      // Leaves for the outer handler with `pass` still set, so the pass is stopped there.
      if (!reason) std::rethrow_exception(failure);  // cancellation or a failure of another kind
      co_await stop_pass_shielded(pass);
      // Dropped only after the stop is complete. If a cancellation interrupts that wait, the
      // pointer is still set and the end of run() waits for the same stop again.
      pass.reset();
      FolderStatusUpdate failed;
      failed.state = spec.failure_state;
      failed.reason = *reason;
      failed.next_retry_at = iso_utc(clock.now() + backoff);
      status.update(WATCH, failed, now_iso());
      const auto mono = clock.monotonic();
      // The status is updated at each failure, but the log repeats an unchanged reason only after
      // FAILURE_LOG_REPEAT, so a share that is down for long does not flood it.
      if (*reason != last_logged_reason || !last_logged_at || mono - *last_logged_at >= FAILURE_LOG_REPEAT) {
        log()->warn("Watch-Ordner {} nicht erreichbar: {} — neuer Versuch in {} s", spec.status_path, *reason,
                    backoff.count());
        last_logged_reason = *reason;
        last_logged_at = mono;
      }
      after_failure = true;
      co_await clock.sleep_for(backoff);
      backoff = std::min(backoff * 2, BACKOFF_MAX);
    }
  } catch (...) {
    ended_by = std::current_exception();
  }

  if (is_cancellation(ended_by)) {
    // Nothing may interrupt the clean stop from here on.
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    log()->info("Watch-Ordner-Überwachung wird beendet");
    // Null when the cancellation came during the backoff sleep, as there is nothing left to stop
    // then.
    if (pass) co_await stop_pass_shielded(pass);
    co_return;
  }
  // A failure of another kind ends the task; the pass is still stopped and its connection released.
  if (pass) {
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    co_await stop_pass_shielded(pass);
  }
  std::rethrow_exception(ended_by);
}

void WatchService::start() {
  // The pointer is kept so that stop() and restart() can cancel this task.
  task_ = &loops_.launch("watch-folder", [this] { return run(); });
}

asio::awaitable<void> WatchService::stop() {
  // Does nothing if start() was never called.
  if (task_) co_await loops_.cancel(*task_);
}

asio::awaitable<void> WatchService::restart() {
  auto main_log = logging::get("ordvena");
  if (task_) co_await loops_.cancel(*task_);
  // Tested after the cancel has been awaited, because the shutdown may have begun during that
  // wait; a task started then would run into the shutdown.
  if (shutting_down_) {
    main_log->info("Dienst wird beendet – Watch-Task wird nicht neu gestartet");
    co_return;
  }
  start();
  main_log->info("Watch-Ordner-Task neu gestartet");
}

}  // namespace ordvena::watch
