/*
 * Serves the document upload and the status query of a job over HTTP. An upload streams each file
 * part to disk while the body arrives, collects per-file failures as rejections, and creates all
 * jobs in one transaction after the last part. Until that commit the files belong to a
 * request-local holder that deletes them on destruction, so every early exit cleans up. After the
 * commit the shared queue control is notified so that an idle worker picks the jobs up.
 */
#include "core/clock.hpp"
#include "intake/routes.hpp"

#include "core/async.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/strings.hpp"
#include "core/utc_time.hpp"
#include "db/database.hpp"
#include "db/rows.hpp"
#include "config/settings.hpp"
#include "core/runtime.hpp"
#include "http/multipart.hpp"
#include "http/router.hpp"
#include "intake/job_views.hpp"
#include "intake/queue_control.hpp"
#include "intake/upload.hpp"
#include "intake/validation.hpp"

namespace ordvena::intake {
namespace {

namespace asio = boost::asio;

// Lets the file writer pull the current part's bytes without knowing about multipart. It only
// borrows the reader, so it must not outlive it, and it is created anew for each file part.
class PartSource final : public ByteSource {
public:
  explicit PartSource(http::MultipartReader& reader) : reader_(reader) {}
  asio::awaitable<std::size_t> read(char* dst, std::size_t capacity) override {
    co_return co_await reader_.read(dst, capacity);
  }

private:
  http::MultipartReader& reader_;
};

// Trims and ignores case, so " On " is true. An empty field counts as false, and any other text
// fails the whole request instead of falling back to a default.
bool form_bool(const std::string& text) {
  auto t = str::to_lower_ascii(str::trim(text));
  if (t == "true" || t == "1" || t == "yes" || t == "on" || t == "t" || t == "y") return true;
  if (t == "false" || t == "0" || t == "no" || t == "off" || t == "f" || t == "n" || t.empty()) return false;
  throw ValidationError("bool_parsing", {Json("body"), Json("split_check")},
                        "Input should be a valid boolean, unable to interpret input");
}

Json upload_response(const db::ProcessingJob& job) {
  Json r = Json::object();
  r["job_id"] = job.id;
  r["original_filename"] = job.original_filename;
  r["status"] = std::string(db::to_db(job.status));
  r["message"] = UPLOAD_ACCEPTED_MESSAGE;
  return r;
}

Json rejection(const std::string& filename, const std::string& error) {
  Json r = Json::object();
  r["filename"] = filename;
  r["error"] = error;
  return r;
}

// The files of one request that are written but have no job yet; removed unless committed.
struct ReceivedFiles {
  std::vector<ReceivedUpload> files;
  bool committed = false;
  ReceivedFiles() = default;
  // A copy would delete the same files a second time, possibly after their jobs were committed.
  ReceivedFiles(const ReceivedFiles&) = delete;
  ReceivedFiles& operator=(const ReceivedFiles&) = delete;
  ~ReceivedFiles() {
    if (committed) return;
    for (const auto& f : files) {
      std::error_code ec;
      std::filesystem::remove(f.path, ec);
    }
  }
};

// The same bound as the usual form parsers: one request cannot fan out into unbounded files and jobs.
constexpr std::size_t MAX_FILE_PARTS = 1000;

// Problems of a single file end up in the "rejected" list and the loop goes on; problems of the
// request itself are thrown and end it, which also removes the files received so far.
asio::awaitable<http::Response> upload(const Runtime& rt, QueueControl& queue, http::Request& req) {
  auto boundary = http::multipart_boundary(req.headers.get("content-type").value_or(""));
  if (!boundary || !req.body_reader) throw ValidationError("missing", {Json("body"), Json("files")}, "Field required");
  const auto& settings = rt.settings();
  auto& pool = rt.pool();
  http::MultipartReader reader(*req.body_reader, *boundary);
  Json rejected = Json::array();
  // Files are written while the body streams in; the jobs of the whole request are committed together
  // only once the body was read completely, so a request that fails part-way leaves no job behind and a
  // "split_check" field anywhere in the form applies to every file of it.
  ReceivedFiles received;
  bool split_check = false;
  std::size_t file_parts = 0;
  try {
    while (auto part = co_await reader.next_part()) {
      if (!part->filename) {
        // If the field is sent more than once, the last value wins.
        if (part->name == "split_check") split_check = form_bool(co_await reader.read_text(64));
        continue;
      }
      if (part->name != "files") continue;
      // Counted before the name check, so nameless parts use up the limit too. Part 1000 is still
      // accepted, part 1001 fails the request.
      if (++file_parts > MAX_FILE_PARTS) {
        throw ApiError(400, "Zu viele Dateien in einer Anfrage. Maximum: " + std::to_string(MAX_FILE_PARTS));
      }
      const std::string name = *part->filename;
      if (name.empty()) {
        rejected.push_back(rejection("(unbekannt)", "Kein Dateiname"));
        continue;
      }
      PartSource source(reader);
      try {
        // On failure the callee has already deleted its own partial file, so the list holds only
        // complete, validated files.
        received.files.push_back(co_await receive_upload_stream(pool, source, name, part->declared_size, settings));
      } catch (const FileValidationError& e) {
        rejected.push_back(rejection(e.filename().empty() ? name : e.filename(), e.message()));
      } catch (const ApiError&) {
        // This and the following rethrows concern the whole request. They have to stand before the
        // std::exception handler, which would otherwise turn them into one rejected file and carry
        // on reading.
        throw;
      } catch (const ValidationError&) {
        throw;
      } catch (const http::MultipartError&) {
        throw;
      } catch (const boost::system::system_error&) {
        throw;  // the client went away: nothing to answer
      } catch (const std::exception& e) {
        logging::get("ordvena")->error("Fehler beim Upload von {}: {}: {}", str::quoted(name), exception_type_name(e),
                                       e.what());
        rejected.push_back(rejection(name, "Interner Fehler beim Upload"));
      }
    }
  } catch (const http::MultipartError& e) {
    logging::get("ordvena")->warn("Upload mit ungueltigen Multipart-Daten: {}", e.what());
    throw ApiError(400, "Ungültige Formulardaten (multipart/form-data).");
  }
  // Only a form without any "files" part fails here. If all its files were rejected, the request
  // still gets a normal answer that lists the reasons.
  if (file_parts == 0) throw ValidationError("missing", {Json("body"), Json("files")}, "Field required");

  Json uploaded = Json::array();
  if (!received.files.empty()) {
    const auto split_mode = split_check ? db::SplitMode::FORCE : db::SplitMode::AUTO;
    const auto now = rt.clock().now();
    try {
      auto jobs = co_await rt.db().session(
          pool,
          [&](db::Session& s) {
            std::vector<db::ProcessingJob> made;
            for (const auto& f : received.files) {
              made.push_back(create_job(s, now, f.path, f.stored_name, f.original_name, f.size, db::JobSource::UPLOAD,
                                        std::nullopt, split_mode));
            }
            // A throw from any create_job call skips this commit, so either all files of the
            // request get a job or none does.
            s.commit();
            return made;
          },
          db::TxMode::Immediate);
      // Set straight after the commit, before anything else that could throw: otherwise the
      // destructor would delete files that committed jobs now refer to.
      received.committed = true;
      for (const auto& job : jobs) uploaded.push_back(upload_response(job));
      queue.notify();
    } catch (const std::exception& e) {
      logging::get("ordvena")->error("Fehler beim Upload von {} Datei(en): {}: {}", received.files.size(),
                                     exception_type_name(e), e.what());
      // The commit did not happen, so every received file is reported as rejected, and the holder
      // deletes them all when the coroutine ends.
      for (const auto& f : received.files) rejected.push_back(rejection(f.original_name, "Interner Fehler beim Upload"));
    }
  }
  Json body = Json::object();
  body["uploaded"] = uploaded;
  body["rejected"] = rejected;
  co_return http::Response::json(body);
}

asio::awaitable<http::Response> job_status(const Runtime& rt, http::Request& req) {
  auto job_id = req.param("job_id");
  // The JSON is built inside the session because the split progress needs another query. A missing
  // job comes back as nullopt and becomes the 404 outside.
  auto body = co_await rt.db().session(rt.pool(), [&](db::Session& s) -> std::optional<Json> {
    auto job = db::find_processing_job(s, job_id);
    if (!job) return std::nullopt;
    return job_status_response(s, *job);
  });
  if (!body) throw ApiError(404, "Verarbeitungsauftrag nicht gefunden");
  co_return http::Response::json(*body);
}

}  // namespace

void register_intake_routes(http::Router& router, const Runtime& rt, QueueControl& queue) {
  // The handlers keep references, so the runtime and the queue control must outlive the router's
  // use of them.
  auto& up = router.post("/api/documents/upload", [&rt, &queue](http::Request& req) { return upload(rt, queue, req); });
  // upload() reads from req.body_reader and answers "Field required" when there is none.
  up.streaming_body = true;
  // The files themselves plus room for the multipart framing.
  const auto max_mb = rt.settings().MAX_UPLOAD_SIZE_MB;
  // With a limit of 50 MB this gives (50 + 5) * 1048576 = 57671680 bytes for the whole body. The
  // limit of each single file is checked while it is written.
  up.max_body_bytes = static_cast<std::uint64_t>(max_mb + MULTIPART_HEADROOM_MB) * 1048576ull;
  up.body_limit_detail = "Anfrage zu gro\u00df. Erlaubt sind Dateien bis " + std::to_string(max_mb) + " MB.";
  up.doc = {"Dokumente hochladen", "documents", nullptr, {}};
  auto& st = router.get("/api/documents/{job_id}/status", [&rt](http::Request& req) { return job_status(rt, req); });
  st.doc = {"Verarbeitungsstand eines Auftrags", "documents", nullptr, {}};
}

}  // namespace ordvena::intake
