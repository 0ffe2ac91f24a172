/*
 * These tests follow a file from its name and first bytes to a stored copy and a row in
 * processing_jobs, and later to its removal. The upload tests talk HTTP to a test server of their
 * own and then compare three views of the result: the response, the files in UPLOAD_DIR and the
 * rows read through a separate SQLite connection. The rule they share is that files and jobs go
 * together: a rejected part leaves neither, and a request that fails as a whole leaves nothing at
 * all. Further tests call the name and type rules, the intake of existing source files, the
 * clean-up functions and the multipart reader directly.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "config/settings.hpp"
#include "db/database.hpp"
#include "core/regex.hpp"
#include "http/multipart.hpp"
#include "intake/file_types.hpp"
#include "intake/upload.hpp"
#include "intake/validation.hpp"
#include "startup/application.hpp"
#include "support/app/test_server.hpp"
#include "support/log_capture.hpp"
#include "support/trickle_body.hpp"
#include "support/upload_form.hpp"

namespace ordvena::intake {
namespace {

namespace fs = std::filesystem;

// Starts with the PDF signature, which is what the content check looks for, but has no pages.
const std::string kPdf = "%PDF-1.4\n1 0 obj\n<<>>\nendobj\ntrailer\n<<>>\n%%EOF\n";
// The explicit length 4 keeps the NUL that belongs to the little-endian TIFF signature; with the
// 64 zero bytes the file is 68 bytes long.
const std::string kTiffLe = std::string("II*\0", 4) + std::string(64, '\0');

// Lists one level of the folder. With the error code a folder that does not exist yet gives an
// empty list instead of an exception, and sorting makes the result independent of the directory
// order.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

int count_rows(const test::TestServer& server, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(server.settings().sqlite_db_path().c_str(), &db);
  // The running queue may be writing at this moment.
  sqlite3_busy_timeout(db, 10000);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
  // A statement that cannot be prepared or yields no row gives -1, so a broken query cannot pass
  // for an expected count of 0.
  int n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

TEST(FileRules, NamesTypesAndMessages) {
  struct NameCase {
    std::string in, out;
  };
  // The path before the last separator is dropped, forbidden and control characters become
  // underscores, and runs of underscores shrink to one. Dots and spaces are trimmed at both ends,
  // and a name with nothing left becomes "unnamed".
  for (const auto& c : std::vector<NameCase>{{"../../etc/passwd.pdf", "passwd.pdf"},
                                             {"Rechnung März.pdf", "Rechnung März.pdf"},
                                             {"a<b>c:d|e?.pdf", "a_b_c_d_e_.pdf"},
                                             {"x__\x01__y.png", "x_y.png"},
                                             {" ...  ", "unnamed"},
                                             {"..", "unnamed"},
                                             {"  .Scan 1. ", "Scan 1"}}) {
    EXPECT_EQ(sanitize_filename(c.in), c.out) << c.in;
  }
  auto stored = generate_stored_filename("../../etc/passwd.pdf");
  // Twelve hex digits come before the sanitized name, not before the raw one, so no path part of
  // the client's name reaches the disk.
  EXPECT_TRUE(Regex("[0-9a-f]{12}_passwd\\.pdf").full_match(stored)) << stored;

  EXPECT_EQ(get_file_extension("scan.TIF"), "tif");
  // A single leading dot marks a hidden file, not an extension, and a trailing dot has nothing
  // after it; both give an empty string.
  EXPECT_EQ(get_file_extension(".bashrc"), "");
  EXPECT_EQ(get_file_extension("datei."), "");
  // The leading dot goes, case is folded and tif becomes tiff, while jpeg keeps its own spelling.
  EXPECT_EQ(normalize_file_type(".TIF"), "tiff");
  EXPECT_EQ(normalize_file_type("jpeg"), "jpeg");
  EXPECT_EQ(mime_type_for("tif"), "image/tiff");
  EXPECT_EQ(mime_type_for("gif"), "application/octet-stream");
  EXPECT_TRUE(magic_matches(kTiffLe, "tif"));
  EXPECT_TRUE(magic_matches("MM\0*", "tiff") == false);  // a literal of two bytes before the NUL
  EXPECT_TRUE(magic_matches(std::string("MM\0*", 4), "tiff"));

  config::Settings s;
  // Returns the text of the validation error, or an empty string when the name and size are
  // accepted.
  auto message = [&](const std::string& name, std::optional<std::uint64_t> size) -> std::string {
    try {
      validate_file_metadata(name, size, s);
    } catch (const FileValidationError& e) {
      return e.message();
    }
    return "";
  };
  EXPECT_EQ(message("virus.exe", std::nullopt), "Dateityp '.exe' nicht erlaubt. Erlaubt: pdf, jpg, jpeg, png, tiff, bmp");
  // A name without an extension fails the same type check, so the message shows a bare dot.
  EXPECT_EQ(message("ohne_endung", std::nullopt), "Dateityp '.' nicht erlaubt. Erlaubt: pdf, jpg, jpeg, png, tiff, bmp");
  EXPECT_EQ(message("scan.TIF", std::nullopt), "");
  // 50 MB is 50 * 1048576 = 52428800 bytes. One byte more is refused even though the message
  // rounds the size to 50.0; exactly the limit passes.
  EXPECT_EQ(message("gross.pdf", 52428801), "Datei zu gro\u00df (50.0 MB). Maximum: 50 MB");
  EXPECT_EQ(message("genau.pdf", 52428800), "");

  // Allowed by the setting but not in the table: the content check always fails.
  test::TempDir dir;
  // The messages above list the default types, and the lambda refers to this same object, so the
  // setting may change only after them.
  s.ALLOWED_FILE_TYPES = "pdf, gif";
  auto gif = dir.write("bild.gif", "GIF89a....");
  try {
    validate_file(gif, "bild.gif", 10, s);
    FAIL();
  } catch (const FileValidationError& e) {
    EXPECT_EQ(e.message(), "Dateiinhalt stimmt nicht mit Dateityp '.gif' \u00fcberein");
  }
}

TEST(Upload, MixedBatchKeepsGoodFilesAndLeavesNoRejectedFile) {
  test::TestServer server;
  // Two parts are good, one has the wrong content and one has no name. A bad part does not fail
  // the request: the status stays 200 and each part is reported in one of the two lists.
  auto res = test::upload_files(server.port(), {{"rechnung.pdf", kPdf},
                                                {"notiz.pdf", "nur Text, kein PDF"},
                                                {"scan.TIF", kTiffLe},
                                                {"", "ohne Namen"}});
  ASSERT_EQ(res.status, 200) << res.body;
  auto body = res.json();
  ASSERT_EQ(body["uploaded"].size(), 2u);
  EXPECT_EQ(body["uploaded"][0]["original_filename"], "rechnung.pdf");
  EXPECT_EQ(body["uploaded"][0]["status"], "PENDING");
  EXPECT_EQ(body["uploaded"][0]["message"], "Dokument wurde zum Verarbeiten eingereicht.");
  ASSERT_EQ(body["rejected"].size(), 2u);
  EXPECT_EQ(body["rejected"][0], (Json{{"filename", "notiz.pdf"},
                                       {"error", "Dateiinhalt stimmt nicht mit Dateityp '.pdf' \u00fcberein"}}));
  EXPECT_EQ(body["rejected"][1], (Json{{"filename", "(unbekannt)"}, {"error", "Kein Dateiname"}}));

  // The folder is read directly, because the response alone would not show a rejected file that
  // was left on disk.
  auto stored = files_in(server.settings().UPLOAD_DIR);
  ASSERT_EQ(stored.size(), 2u);
  for (const auto& name : stored) EXPECT_EQ(name.find("notiz"), std::string::npos);
  EXPECT_EQ(count_rows(server, "SELECT COUNT(*) FROM processing_jobs"), 2);
  // The extension .TIF is stored in its normalized form, and without the split_check field the
  // split mode is AUTO.
  EXPECT_EQ(count_rows(server, "SELECT COUNT(*) FROM processing_jobs WHERE file_type = 'tiff' AND status = 'PENDING' "
                               "AND split_mode = 'AUTO' AND source = 'UPLOAD'"),
            1);

  // The status route reads the job back.
  auto id = body["uploaded"][1]["job_id"].get<std::string>();
  // Both lists keep the order of the parts, so the second uploaded entry is the TIFF.
  auto status = server.get("/api/documents/" + id + "/status").json();
  EXPECT_EQ(status["id"], id);
  EXPECT_EQ(status["file_type"], "tiff");
  EXPECT_EQ(status["file_size_bytes"], kTiffLe.size());
  EXPECT_EQ(status["split_progress"], nullptr);
  EXPECT_EQ(status["analysis_result"], nullptr);
  // Timestamps are in UTC with the offset written as +00:00, not Z; the fraction of a second is
  // optional.
  EXPECT_TRUE(Regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00)").full_match(status["created_at"].get<std::string>()));
  std::vector<std::string> keys;
  for (const auto& [k, v] : status.items()) keys.push_back(k);
  // Compares the order of the fields as well as their names, so adding, dropping or moving a field
  // in the status answer fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "original_filename", "file_type", "file_size_bytes", "source", "status",
                                            "error_message", "error_code", "retry_count", "document_id",
                                            "split_batch_id", "split_role", "page_from", "page_to", "split_progress",
                                            "created_at", "updated_at", "ocr_text", "ocr_confidence",
                                            "analysis_result"}));
  auto missing = server.get("/api/documents/gibt-es-nicht/status");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json()["detail"], "Verarbeitungsauftrag nicht gefunden");
}

TEST(Upload, SanitizedNamesSplitCheckAndMissingFiles) {
  test::TestServer server;
  auto res = test::upload_files(server.port(), {{"../../etc/passwd.pdf", kPdf}}, {{"split_check", "true"}});
  ASSERT_EQ(res.status, 200);
  auto stored = files_in(server.settings().UPLOAD_DIR);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(Regex("[0-9a-f]{12}_passwd\\.pdf").full_match(stored[0]));
  // The client gets back the name it sent; only the name on disk is sanitized.
  EXPECT_EQ(res.json()["uploaded"][0]["original_filename"], "../../etc/passwd.pdf");
  // split_check=true is stored as the split mode FORCE.
  EXPECT_EQ(count_rows(server, "SELECT COUNT(*) FROM processing_jobs WHERE split_mode = 'FORCE'"), 1);

  // A body that is not multipart counts as a missing files field and is answered with 422, not
  // with an empty batch.
  auto none = server.request("POST", "/api/documents/upload", "{}", {{"content-type", "application/json"}});
  EXPECT_EQ(none.status, 422);
  EXPECT_EQ(none.json()["detail"][0]["loc"], (Json{"body", "files"}));
}

TEST(Upload, StreamedPartOverTheLimitIsRejectedAndRemoved) {
  test::TestServer server([](config::Settings& s) { s.MAX_UPLOAD_SIZE_MB = 1; });
  std::string big = kPdf + std::string(2 * 1048576, 'x');  // no declared size: counted while streaming
  // The small file comes after the large one on purpose: the rest of the refused part has to be
  // skipped so that the next part is still found.
  auto res = test::upload_files(server.port(), {{"gross.pdf", big}, {"klein.pdf", kPdf}});
  ASSERT_EQ(res.status, 200);
  auto body = res.json();
  ASSERT_EQ(body["rejected"].size(), 1u);
  // This message names no file size, unlike the one from the metadata check, because reading stops
  // mattering once the limit is passed.
  EXPECT_EQ(body["rejected"][0]["error"], "Datei zu gro\u00df. Maximum: 1 MB");
  EXPECT_EQ(body["uploaded"].size(), 1u);
  // The bytes of the large part written before the limit was reached must be gone; what remains is
  // the small file.
  EXPECT_EQ(files_in(server.settings().UPLOAD_DIR).size(), 1u);
}

TEST(Upload, ClientDisconnectLeavesNoFileAndNoJob) {
  test::TestServer server;
  const std::string boundary = "grenze";
  std::string head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"a.pdf\"\r\n\r\n" +
                     kPdf + std::string(3 * 1048576, 'x');
  // The header announces 20000000 bytes but only about 3 MB follow, so the server is still waiting
  // for the rest of the file when the connection closes.
  std::string raw = "POST /api/documents/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; "
                    "boundary=" + boundary + "\r\nContent-Length: 20000000\r\n\r\n" + head;
  (void)server.raw(raw, 300);  // sends part of the body, then hangs up
  // The server notices the closed connection asynchronously; wait (bounded) until it has cleaned up.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls every 20 ms and gives up after 10 seconds, so a copy that is never removed fails the
  // check below instead of hanging the test.
  while (!files_in(server.settings().UPLOAD_DIR).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(files_in(server.settings().UPLOAD_DIR).empty());
  EXPECT_EQ(count_rows(server, "SELECT COUNT(*) FROM processing_jobs"), 0);
}

TEST(Upload, TooManyFilePartsAreRefusedAndNothingIsStored) {
  test::TestServer server;
  // One part more than the limit of 1000.
  std::vector<test::FormFile> parts(1001, test::FormFile{"a.pdf", kPdf});
  auto res = test::upload_files(server.port(), parts);
  EXPECT_EQ(res.status, 400) << res.body.substr(0, 300);
  EXPECT_EQ(res.json()["detail"], "Zu viele Dateien in einer Anfrage. Maximum: 1000");
  // The limit refuses the whole request: the first 1000 parts are valid on their own, yet none of
  // them may be kept.
  EXPECT_TRUE(files_in(server.settings().UPLOAD_DIR).empty());
  EXPECT_EQ(count_rows(server, "SELECT COUNT(*) FROM processing_jobs"), 0);

  parts.pop_back();  // exactly the limit is fine
  auto ok = test::upload_files(server.port(), parts);
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.json()["uploaded"].size(), 1000u);
  EXPECT_EQ(count_rows(server, "SELECT COUNT(*) FROM processing_jobs"), 1000);
}

// A request that fails after some of its files were written leaves no file and no job: a client that
// sends it again does not get duplicates.
TEST(Upload, RequestFailingLateLeavesNothingBehind) {
  const std::string b = "grenzeXY";
  // Builds one file part with its opening delimiter but without the closing one, so that each case
  // can decide how the body ends.
  auto file_part = [&](const std::string& name, const std::string& content) {
    return "--" + b + "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"" + name + "\"\r\n\r\n" +
           content + "\r\n";
  };
  const std::string two_files = file_part("eins.pdf", kPdf) + file_part("zwei.pdf", kPdf);
  // Encodes a body in pieces of at most 65536 bytes. Each has its size in hex in front, 10000 for
  // a full piece, and a piece of size 0 ends the body.
  auto chunked = [](const std::string& body) {
    std::string out;
    for (std::size_t pos = 0; pos < body.size(); pos += 65536) {
      auto piece = body.substr(pos, 65536);
      char head[32];
      std::snprintf(head, sizeof head, "%zx\r\n", piece.size());
      out += head + piece + "\r\n";
    }
    return out + "0\r\n\r\n";
  };
  std::string over_limit = two_files;
  while (over_limit.size() < 7u * 1048576) over_limit += file_part("fuell.pdf", kPdf + std::string(900000, 'x'));
  // Each filler file is about 900 kB and so under the 1 MB limit for a single file. Nine of them
  // bring the body to about 8.1 million bytes, so it is the limit on the whole request that is
  // hit.
  over_limit += "--" + b + "--\r\n";

  struct Case {
    std::string what;
    std::string request;
    int status;
  };
  // The declared length is the true length of the body, so a case built with it fails because of
  // its content and not because of missing bytes.
  auto with_length = [&](const std::string& body) {
    return "POST /api/documents/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: "
           "multipart/form-data; boundary=" + b + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // In all three cases two valid files come first and the fault follows. The chunked request
  // declares no length, so its size shows only while it is being read.
  for (const auto& c : std::vector<Case>{
           {"body without closing boundary", with_length(two_files + "--" + b + "\r\nContent-Disp"), 400},
           {"bad split_check after the files",
            with_length(two_files + "--" + b + "\r\nContent-Disposition: form-data; name=\"split_check\"\r\n\r\nvielleicht\r\n--" +
                        b + "--\r\n"),
            422},
           {"chunked body over the limit",
            "POST /api/documents/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: "
            "multipart/form-data; boundary=" + b + "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(over_limit),
            413},
       }) {
    // Each case gets its own server, so files or jobs left by one cannot be blamed on another.
    test::TestServer server([](config::Settings& s) { s.MAX_UPLOAD_SIZE_MB = 1; });
    auto answer = server.raw(c.request, 5000);
    // The first 12 characters are "HTTP/1.1", a space and the three digits of the status.
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << c.what << "\n" << answer.substr(0, 300);
    EXPECT_TRUE(files_in(server.settings().UPLOAD_DIR).empty()) << c.what;
    EXPECT_EQ(count_rows(server, "SELECT COUNT(*) FROM processing_jobs"), 0) << c.what;
  }
}

TEST(Upload, SplitCheckAfterTheFilesAppliesToEveryFile) {
  // The queue stays paused: a running worker would take up the first job at once and, finding no
  // readable page count in the stand-in PDF, turn its split mode off before the count below.
  test::TestServer server;
  // The body is put together by hand because test::multipart_body places fields before files, and
  // here the field has to come last.
  const std::string b = "grenzeSC";
  std::string body;
  for (const char* name : {"a.pdf", "b.pdf", "c.pdf"}) {
    body += "--" + b + "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"" + name + "\"\r\n\r\n" + kPdf +
            "\r\n";
  }
  body += "--" + b + "\r\nContent-Disposition: form-data; name=\"split_check\"\r\n\r\ntrue\r\n--" + b + "--\r\n";
  auto res = server.request("POST", "/api/documents/upload", body,
                            {{"content-type", "multipart/form-data; boundary=" + b}});
  ASSERT_EQ(res.status, 200) << res.body;
  ASSERT_EQ(res.json()["uploaded"].size(), 3u);
  // The value is known only after all three files have been read, yet it must reach each of their
  // jobs.
  EXPECT_EQ(count_rows(server, "SELECT COUNT(*) FROM processing_jobs WHERE split_mode = 'FORCE'"), 3);
}

TEST(Upload, ClientFileNamesCannotForgeLogLines) {
  // Created before the server so that it also records the start and outlives the server.
  test::LogCapture logs;
  test::TestServer server;
  const std::string b = "grenzeLOG";
  // The filename* form carries percent-encoded bytes: %0A is a line feed and %0D a carriage
  // return. Decoded, the rest of the name looks like a log entry of its own.
  std::string body = "--" + b +
                     "\r\nContent-Disposition: form-data; name=\"files\"; filename*=UTF-8''x%0A2026-01-01%20%5BINFO%5D%20"
                     "gefaelscht%0D.pdf\r\n\r\n" + kPdf + "\r\n--" + b + "--\r\n";
  auto res = server.request("POST", "/api/documents/upload", body,
                            {{"content-type", "multipart/form-data; boundary=" + b}});
  ASSERT_EQ(res.status, 200) << res.body;
  ASSERT_EQ(res.json()["uploaded"].size(), 1u);
  // The log shows the line breaks as a backslash and a letter, which keeps the whole name inside
  // one entry.
  EXPECT_TRUE(logs.contains("Dokument eingereicht: 'x\\n2026-01-01 [INFO] gefaelscht\\r.pdf' -> ")) << logs.dump();
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find_first_of("\n\r"), std::string::npos) << line;
    // rfind with position 0 tests for a prefix: it gives 0 only if the line starts with the date
    // from the file name.
    EXPECT_NE(line.rfind("2026-01-01", 0), 0u) << line;
  }
}

// Existing source files (watch folder): opened once without following a link, regular files only.
TEST(Upload, ExistingSourceIsReadOnlyAsARegularFileNotThroughALink) {
  test::TestServer server;
  const auto& dir = server.dir();
  auto target = dir.write("woanders/geheim.pdf", kPdf);
  auto link = dir.path() / "eingang" / "link.pdf";
  fs::create_directories(link.parent_path());
  fs::create_symlink(target, link);
  auto fifo = dir.path() / "eingang" / "rohr.pdf";
  // A plain open of a FIFO for reading waits until a writer appears. None does here, so a blocking
  // open would hang this test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto plain = dir.write("eingang/echt.pdf", kPdf);

  // Runs process_upload to its end on a private io_context and turns the outcome into text: "ok "
  // with the path of the copy, or "unavailable " with the reason. Only the successful path commits
  // the session.
  auto run = [&](const fs::path& source) -> std::string {
    auto session = server.app().db().open_session(db::TxMode::Immediate);
    boost::asio::io_context ioc;
    auto fut = boost::asio::co_spawn(
        ioc,
        [&]() -> boost::asio::awaitable<std::string> {
          try {
            auto job = co_await process_upload(server.app().pool(), source, source.filename().string(), kPdf.size(),
                                               db::JobSource::WATCH_FOLDER, server.settings(), session,
                                               server.app().runtime().clock().now());
            session.commit();
            co_return "ok " + job.file_path;
          } catch (const SourceUnavailableError& e) {
            co_return std::string("unavailable ") + e.what();
          }
        },
        boost::asio::use_future);
    // The coroutine uses source and session by reference, so it has to finish before the lambda
    // returns. After run() the future is ready and get() does not wait.
    ioc.run();
    return fut.get();
  };
  for (const auto& source : {link, fifo}) {
    auto outcome = run(source);
    // Both sources have to be refused as unavailable, and nothing may have been copied by then.
    EXPECT_EQ(outcome.rfind("unavailable ", 0), 0u) << source << ": " << outcome;
    EXPECT_TRUE(files_in(server.settings().UPLOAD_DIR).empty()) << source;
  }
  EXPECT_EQ(count_rows(server, "SELECT COUNT(*) FROM processing_jobs"), 0);

  // A regular file is copied with its modification time.
  fs::last_write_time(plain, fs::last_write_time(plain) - std::chrono::hours(48));
  auto outcome = run(plain);
  ASSERT_EQ(outcome.rfind("ok ", 0), 0u) << outcome;
  // Cuts off the three characters of "ok " to get the path.
  const fs::path copy = outcome.substr(3);
  EXPECT_EQ(fs::file_size(copy), kPdf.size());
  // The source was dated back by 48 hours, so a copy that simply got the current time would not
  // match.
  EXPECT_EQ(fs::last_write_time(copy), fs::last_write_time(plain));
  EXPECT_EQ(count_rows(server, "SELECT COUNT(*) FROM processing_jobs"), 1);
}

TEST(JobFiles, RemovalStaysInsideTheJobArea) {
  test::TempDir dir;
  config::Settings s = test::test_settings(dir.path());
  auto archived = dir.write("data/archive/privat/a.pdf", "x");
  // The archive lies under the same data folder but is not part of the job area: the call returns
  // false and leaves the file alone.
  EXPECT_FALSE(remove_job_file(archived, s));
  EXPECT_TRUE(fs::exists(archived));

  auto part1 = dir.write("data/split/batch1/teil-01.pdf", "x");
  auto part2 = dir.write("data/split/batch1/teil-02.pdf", "x");
  // Removing a part also removes its batch folder, but only once that is empty. The first call
  // leaves it because of teil-02.pdf, the second clears it, and the split folder above stays.
  EXPECT_TRUE(remove_job_file(part1, s));
  EXPECT_TRUE(fs::exists(dir.path() / "data/split/batch1"));  // still holds a file
  EXPECT_TRUE(remove_job_file(part2, s));
  EXPECT_FALSE(fs::exists(dir.path() / "data/split/batch1"));
  EXPECT_TRUE(fs::exists(dir.path() / "data/split"));
  EXPECT_TRUE(remove_job_file(dir.path() / "data/uploads/fehlt.pdf", s));  // missing counts as removed
  // The path starts inside uploads, but its .. leads to the archive; the decision has to rest on
  // where the path ends up.
  EXPECT_FALSE(is_job_file_location(dir.path() / "data/uploads/../archive/x.pdf", s));
}

// At start, copies no job needs are cleared from the upload folder: one whose job was never committed
// (the process died first) and the working copy of a job that was archived before the process died.
// Files of waiting, running or failed jobs, sub-folders and links stay.
TEST(JobFiles, StartSweepRemovesOnlyCopiesNoJobNeeds) {
  test::TestServer server;
  const fs::path up = server.settings().UPLOAD_DIR;
  struct Case {
    std::string file;
    std::optional<std::string> job_status;  // none: no job refers to the file
    bool stays;
  };
  // A job that needs review counts as archived here, just like a completed one. Three entries are
  // expected to go, which is the number checked after the sweep.
  const std::vector<Case> cases = {
      {"ohne-auftrag.pdf", std::nullopt, false}, {"wartet.pdf", "PENDING", true},
      {"laeuft.pdf", "PROCESSING", true},       {"fehlgeschlagen.pdf", "FAILED", true},
      {"archiviert.pdf", "COMPLETED", false},   {"pruefen.pdf", "NEEDS_REVIEW", false},
  };
  int n = 0;
  server.app().db().run([&](db::Session& s) {
    for (const auto& c : cases) {
      fs::create_directories(up);
      std::ofstream(up / c.file, std::ios::binary) << kPdf;
      // The file is already on disk at this point; without a status it simply gets no job row.
      if (!c.job_status) continue;
      auto q = s.statement(
          "INSERT INTO processing_jobs (id, original_filename, stored_filename, file_path, file_type, file_size_bytes, "
          "source, status, retry_count, split_mode) VALUES (?, ?, ?, ?, 'pdf', 1, 'UPLOAD', ?, 0, 'AUTO')");
      // The id is the primary handle of a row, so each inserted job takes the next number, from
      // job-1 to job-5.
      q.bind(1, "job-" + std::to_string(++n));
      q.bind(2, c.file);
      q.bind(3, c.file);
      q.bind(4, (up / c.file).string());
      q.bind(5, *c.job_status);
      q.exec();
    }
    // One commit covers all rows, so the sweep below sees the finished set.
    s.commit();
  });
  fs::create_directories(up / "unterordner");
  std::ofstream(up / "unterordner/bleibt.pdf", std::ios::binary) << kPdf;
  const auto outside = server.dir().write("anderswo.pdf", kPdf);
  // The link lies in the upload folder but points outside it, so the sweep could do harm by
  // deleting either the link or its target.
  fs::create_symlink(outside, up / "verweis.pdf");

  const int removed = server.app().db().run([&](db::Session& s) { return remove_orphaned_uploads(s, server.settings()); });
  // Counts removed files only; the sub-folder and the link add nothing.
  EXPECT_EQ(removed, 3);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(up / c.file), c.stays) << c.file;
  EXPECT_TRUE(fs::exists(up / "unterordner/bleibt.pdf"));
  // is_symlink looks at the link itself, whereas exists would follow it; the target is checked
  // separately.
  EXPECT_TRUE(fs::is_symlink(up / "verweis.pdf"));
  EXPECT_TRUE(fs::exists(outside));
}

// The multipart reader must not depend on how the body is cut into reads.
TEST(Multipart, PartsSurviveAnyReadSize) {
  // The text before the first delimiter has to be skipped. The first file ends with the beginning
  // of a delimiter, which must come back as data, and the second is longer than 64 KiB.
  std::string body = "preamble\r\n" +
                     test::multipart_body("b0undary", {{"a.pdf", "eins\r\n--b0und"}, {"b.png", std::string(70000, 'z')}},
                                    {{"split_check", "1"}});
  // With small steps the delimiter and the part headers are split across reads, down to one byte
  // at a time; the last step is larger than the whole body.
  for (std::size_t step : {1u, 3u, 7u, 64u, 1000u, 1u << 20}) {
    boost::asio::io_context ioc;
    auto fut = boost::asio::co_spawn(
        ioc,
        [&]() -> boost::asio::awaitable<std::vector<std::string>> {
          test::TrickleBody src(body, step);
          http::MultipartReader reader(src, "b0undary");
          std::vector<std::string> seen;
          while (auto part = co_await reader.next_part()) {
            auto text = co_await reader.read_text(1 << 20);
            // Each part is noted as name, file name or a dash, length and first 12 characters. The
            // first file has 4 + 2 + 7 = 13 bytes, so its last character is missing from the
            // excerpt.
            seen.push_back(part->name + ":" + part->filename.value_or("-") + ":" + std::to_string(text.size()) + ":" +
                           text.substr(0, 12));
          }
          co_return seen;
        },
        boost::asio::use_future);
    ioc.run();
    EXPECT_EQ(fut.get(), (std::vector<std::string>{"split_check:-:1:1", "files:a.pdf:13:eins\r\n--b0un",
                                                   "files:b.png:70000:zzzzzzzzzzzz"}))
        << "step " << step;
  }
  // The quotes are removed but the space inside them stays. A type other than multipart has no
  // boundary.
  EXPECT_EQ(http::multipart_boundary("multipart/form-data; boundary=\"abc def\""), std::optional<std::string>("abc def"));
  EXPECT_EQ(http::multipart_boundary("application/json"), std::nullopt);
}

}  // namespace
}  // namespace ordvena::intake
