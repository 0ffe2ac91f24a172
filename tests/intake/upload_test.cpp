#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "config/settings.hpp"
#include "core/regex.hpp"
#include "http/multipart.hpp"
#include "intake/file_types.hpp"
#include "intake/upload.hpp"
#include "intake/validation.hpp"
#include "support/app/test_server.hpp"

namespace ordvena::intake {
namespace {

namespace fs = std::filesystem;

const std::string kPdf = "%PDF-1.4\n1 0 obj\n<<>>\nendobj\ntrailer\n<<>>\n%%EOF\n";
const std::string kTiffLe = std::string("II*\0", 4) + std::string(64, '\0');

struct FilePart {
  std::string filename;
  std::string content;
};

std::string multipart_body(const std::string& boundary, const std::vector<FilePart>& files,
                           const std::vector<std::pair<std::string, std::string>>& fields = {}) {
  std::string body;
  for (const auto& [name, value] : fields) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  }
  for (const auto& f : files) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"" + f.filename +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + f.content + "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return body;
}

test::TestResponse upload(test::TestServer& server, const std::vector<FilePart>& files,
                          const std::vector<std::pair<std::string, std::string>>& fields = {}) {
  const std::string boundary = "----ordvenaGrenze7MA4YWxk";
  return server.request("POST", "/api/documents/upload", multipart_body(boundary, files, fields),
                        {{"content-type", "multipart/form-data; boundary=" + boundary}});
}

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
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
  int n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

TEST(FileRules, NamesTypesAndMessages) {
  struct NameCase {
    std::string in, out;
  };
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
  EXPECT_TRUE(Regex("[0-9a-f]{12}_passwd\\.pdf").full_match(stored)) << stored;

  EXPECT_EQ(get_file_extension("scan.TIF"), "tif");
  EXPECT_EQ(get_file_extension(".bashrc"), "");
  EXPECT_EQ(get_file_extension("datei."), "");
  EXPECT_EQ(normalize_file_type(".TIF"), "tiff");
  EXPECT_EQ(normalize_file_type("jpeg"), "jpeg");
  EXPECT_EQ(mime_type_for("tif"), "image/tiff");
  EXPECT_EQ(mime_type_for("gif"), "application/octet-stream");
  EXPECT_TRUE(magic_matches(kTiffLe, "tif"));
  EXPECT_TRUE(magic_matches("MM\0*", "tiff") == false);  // a literal of two bytes before the NUL
  EXPECT_TRUE(magic_matches(std::string("MM\0*", 4), "tiff"));

  config::Settings s;
  auto message = [&](const std::string& name, std::optional<std::uint64_t> size) -> std::string {
    try {
      validate_file_metadata(name, size, s);
    } catch (const FileValidationError& e) {
      return e.message();
    }
    return "";
  };
  EXPECT_EQ(message("virus.exe", std::nullopt), "Dateityp '.exe' nicht erlaubt. Erlaubt: pdf, jpg, jpeg, png, tiff, bmp");
  EXPECT_EQ(message("ohne_endung", std::nullopt), "Dateityp '.' nicht erlaubt. Erlaubt: pdf, jpg, jpeg, png, tiff, bmp");
  EXPECT_EQ(message("scan.TIF", std::nullopt), "");
  EXPECT_EQ(message("gross.pdf", 52428801), "Datei zu gro\u00df (50.0 MB). Maximum: 50 MB");
  EXPECT_EQ(message("genau.pdf", 52428800), "");

  // Allowed by the setting but not in the table: the content check always fails.
  test::TempDir dir;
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
  auto res = upload(server, {{"rechnung.pdf", kPdf}, {"notiz.pdf", "nur Text, kein PDF"}, {"scan.TIF", kTiffLe},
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

  auto stored = files_in(server.settings().UPLOAD_DIR);
  ASSERT_EQ(stored.size(), 2u);
  for (const auto& name : stored) EXPECT_EQ(name.find("notiz"), std::string::npos);
  EXPECT_EQ(count_rows(server, "SELECT COUNT(*) FROM processing_jobs"), 2);
  EXPECT_EQ(count_rows(server, "SELECT COUNT(*) FROM processing_jobs WHERE file_type = 'tiff' AND status = 'PENDING' "
                               "AND split_mode = 'AUTO' AND source = 'UPLOAD'"),
            1);

  // The status route reads the job back.
  auto id = body["uploaded"][1]["job_id"].get<std::string>();
  auto status = server.get("/api/documents/" + id + "/status").json();
  EXPECT_EQ(status["id"], id);
  EXPECT_EQ(status["file_type"], "tiff");
  EXPECT_EQ(status["file_size_bytes"], kTiffLe.size());
  EXPECT_EQ(status["split_progress"], nullptr);
  EXPECT_EQ(status["analysis_result"], nullptr);
  EXPECT_TRUE(Regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00)").full_match(status["created_at"].get<std::string>()));
  std::vector<std::string> keys;
  for (const auto& [k, v] : status.items()) keys.push_back(k);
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
  auto res = upload(server, {{"../../etc/passwd.pdf", kPdf}}, {{"split_check", "true"}});
  ASSERT_EQ(res.status, 200);
  auto stored = files_in(server.settings().UPLOAD_DIR);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(Regex("[0-9a-f]{12}_passwd\\.pdf").full_match(stored[0]));
  EXPECT_EQ(res.json()["uploaded"][0]["original_filename"], "../../etc/passwd.pdf");
  EXPECT_EQ(count_rows(server, "SELECT COUNT(*) FROM processing_jobs WHERE split_mode = 'FORCE'"), 1);

  auto none = server.request("POST", "/api/documents/upload", "{}", {{"content-type", "application/json"}});
  EXPECT_EQ(none.status, 422);
  EXPECT_EQ(none.json()["detail"][0]["loc"], (Json{"body", "files"}));
}

TEST(Upload, StreamedPartOverTheLimitIsRejectedAndRemoved) {
  test::TestServer server([](config::Settings& s) { s.MAX_UPLOAD_SIZE_MB = 1; });
  std::string big = kPdf + std::string(2 * 1048576, 'x');  // no declared size: counted while streaming
  auto res = upload(server, {{"gross.pdf", big}, {"klein.pdf", kPdf}});
  ASSERT_EQ(res.status, 200);
  auto body = res.json();
  ASSERT_EQ(body["rejected"].size(), 1u);
  EXPECT_EQ(body["rejected"][0]["error"], "Datei zu gro\u00df. Maximum: 1 MB");
  EXPECT_EQ(body["uploaded"].size(), 1u);
  EXPECT_EQ(files_in(server.settings().UPLOAD_DIR).size(), 1u);
}

TEST(Upload, ClientDisconnectLeavesNoFileAndNoJob) {
  test::TestServer server;
  const std::string boundary = "grenze";
  std::string head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"a.pdf\"\r\n\r\n" +
                     kPdf + std::string(3 * 1048576, 'x');
  std::string raw = "POST /api/documents/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; "
                    "boundary=" + boundary + "\r\nContent-Length: 20000000\r\n\r\n" + head;
  (void)server.raw(raw, 300);  // sends part of the body, then hangs up
  // The server notices the closed connection asynchronously; wait (bounded) until it has cleaned up.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!files_in(server.settings().UPLOAD_DIR).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(files_in(server.settings().UPLOAD_DIR).empty());
  EXPECT_EQ(count_rows(server, "SELECT COUNT(*) FROM processing_jobs"), 0);
}

TEST(JobFiles, RemovalStaysInsideTheJobArea) {
  test::TempDir dir;
  config::Settings s = test::test_settings(dir.path());
  auto archived = dir.write("data/archive/privat/a.pdf", "x");
  EXPECT_FALSE(remove_job_file(archived, s));
  EXPECT_TRUE(fs::exists(archived));

  auto part1 = dir.write("data/split/batch1/teil-01.pdf", "x");
  auto part2 = dir.write("data/split/batch1/teil-02.pdf", "x");
  EXPECT_TRUE(remove_job_file(part1, s));
  EXPECT_TRUE(fs::exists(dir.path() / "data/split/batch1"));  // still holds a file
  EXPECT_TRUE(remove_job_file(part2, s));
  EXPECT_FALSE(fs::exists(dir.path() / "data/split/batch1"));
  EXPECT_TRUE(fs::exists(dir.path() / "data/split"));
  EXPECT_TRUE(remove_job_file(dir.path() / "data/uploads/fehlt.pdf", s));  // missing counts as removed
  EXPECT_FALSE(is_job_file_location(dir.path() / "data/uploads/../archive/x.pdf", s));
}

// The multipart reader must not depend on how the body is cut into reads.
class TrickleBody final : public http::BodyReader {
public:
  TrickleBody(std::string data, std::size_t step) : data_(std::move(data)), step_(step) {}
  boost::asio::awaitable<std::size_t> read(char* dst, std::size_t capacity) override {
    auto n = std::min({capacity, step_, data_.size() - pos_});
    std::memcpy(dst, data_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

private:
  std::string data_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

TEST(Multipart, PartsSurviveAnyReadSize) {
  std::string body = "preamble\r\n" +
                     multipart_body("b0undary", {{"a.pdf", "eins\r\n--b0und"}, {"b.png", std::string(70000, 'z')}},
                                    {{"split_check", "1"}});
  for (std::size_t step : {1u, 3u, 7u, 64u, 1000u, 1u << 20}) {
    boost::asio::io_context ioc;
    auto fut = boost::asio::co_spawn(
        ioc,
        [&]() -> boost::asio::awaitable<std::vector<std::string>> {
          TrickleBody src(body, step);
          http::MultipartReader reader(src, "b0undary");
          std::vector<std::string> seen;
          while (auto part = co_await reader.next_part()) {
            auto text = co_await reader.read_text(1 << 20);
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
  EXPECT_EQ(http::multipart_boundary("multipart/form-data; boundary=\"abc def\""), std::optional<std::string>("abc def"));
  EXPECT_EQ(http::multipart_boundary("application/json"), std::nullopt);
}

}  // namespace
}  // namespace ordvena::intake
