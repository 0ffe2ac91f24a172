/*
 * Exercises the HTTP layer from the outside: error bodies, size limits, health report, web files
 * and API docs are checked through a TestServer, whose constructor takes an optional callback that
 * edits the settings. Helpers that need no connection, such as query parsing, percent encoding,
 * the storage and status rules and route matching, are called directly. JSON answers are often
 * compared as whole objects, so an extra field fails the test as well as a wrong one. Servers are
 * local to their test, so changed settings, added routes or a destroyed database do not reach the
 * next one.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/errors.hpp"
#include "db/database.hpp"
#include "startup/application.hpp"
#include "http/query.hpp"
#include "http/request.hpp"
#include "http/router.hpp"
#include "http/validation.hpp"
#include "startup/health.hpp"
#include "support/app/test_server.hpp"

namespace ordvena::http {
namespace {

using test::TestServer;

TEST(ErrorContract, UnknownApiPathAndValidationAndUnexpectedErrors) {
  TestServer server;
  // Both routes must be in place before the first request below.
  server.on_loop([&] {
    server.app().router().post("/api/test/secret", [](Request& req) -> boost::asio::awaitable<Response> {
      // An absent count becomes 1, but a count that is sent must be at least 1, so 0 is rejected
      // rather than replaced by the default.
      auto body = validate_json_body(req, {FieldRule::string("name").length(1, 10), FieldRule::string("password"),
                                           FieldRule::integer("count").optional(1).range_ge(1)});
      co_return Response::json(body);
    });
    server.app().router().get("/api/test/boom", [](Request&) -> boost::asio::awaitable<Response> {
      throw std::runtime_error("/home/anna/geheim.db kaputt");
      // Never reached, yet it makes the lambda a coroutine. Without it the exception would leave
      // the plain call, before there is an awaitable, instead of surfacing while the handler is
      // awaited.
      co_return Response::json(nullptr);
    });
  });

  auto missing = server.get("/api/gibt-es-nicht");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json(), (Json{{"detail", "Not Found"}}));

  // The password is in the body, but no entry echoes the input.
  auto invalid = server.post_json("/api/test/secret", Json{{"password", "hunter2"}, {"count", 0}});
  ASSERT_EQ(invalid.status, 422);
  EXPECT_EQ(invalid.body.find("hunter2"), std::string::npos);
  auto entries = invalid.json()["detail"];
  // Two entries because name is absent and count is 0; password passes. This has to be an ASSERT,
  // since the lines below index into the list.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (Json{{"type", "missing"}, {"loc", {"body", "name"}}, {"msg", "Field required"}}));
  EXPECT_EQ(entries[1]["type"], "greater_than_equal");
  EXPECT_EQ(entries[1]["ctx"], (Json{{"ge", 1}}));
  for (const auto& e : entries) {
    EXPECT_FALSE(e.contains("input"));
    EXPECT_FALSE(e.contains("url"));
  }

  auto ok = server.post_json("/api/test/secret", Json{{"name", "Anna"}, {"password", "x"}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.json()["count"], 1);

  // Text that is not JSON at all gets the same 422 and the same detail list as a failed field
  // rule, told apart by the type.
  auto broken = server.request("POST", "/api/test/secret", "{nicht json", {{"content-type", "application/json"}});
  EXPECT_EQ(broken.status, 422);
  EXPECT_EQ(broken.json()["detail"][0]["type"], "json_invalid");

  auto boom = server.get("/api/test/boom");
  EXPECT_EQ(boom.status, 500);
  // Comparing the whole body proves that the path in the exception text did not reach the client.
  EXPECT_EQ(boom.json(), (Json{{"detail", "Interner Serverfehler"}}));
}

TEST(ErrorContract, InternalErrorMessageNamesOnlyTheType) {
  std::out_of_range e("/home/anna/x");
  // The type appears without its std:: prefix, and nothing of the exception's own text is
  // repeated.
  EXPECT_EQ(internal_error_message(e), "Interner Fehler (out_of_range) \u2014 Details im Server-Log.");
}

TEST(QueryHelpers, EnumListsAndEmptyValues) {
  EXPECT_EQ(empty_to_none(std::string("  ")), std::nullopt);
  EXPECT_EQ(empty_to_none(std::string("5")), std::optional<std::string>("5"));
  // Pieces are trimmed and upper-cased before duplicates are dropped, so the first two collapse
  // into one RECHNUNG. The empty piece after the last comma is ignored.
  EXPECT_EQ(parse_document_types(std::string("rechnung,RECHNUNG, quittung ,")),
            (std::vector<std::string>{"RECHNUNG", "QUITTUNG"}));
  EXPECT_TRUE(parse_document_types(std::nullopt).empty());
  try {
    (void)parse_document_types(std::string("rechnung,RECHNUNG,foo, bar "));
    FAIL();
  } catch (const ApiError& e) {
    EXPECT_EQ(e.status(), 422);
    // One unknown name rejects the whole list, even beside valid ones. Unknown names are all
    // reported, trimmed but in the spelling the caller used.
    EXPECT_EQ(e.detail(), "Unbekannter Dokumenttyp: foo, bar");
  }
}

TEST(QueryHelpers, PercentEncodingRoundTrips) {
  const std::pair<std::string, std::string> cases[] = {
      {"Steuerpaket_2025.zip", "Steuerpaket_2025.zip"},
      {"Rechnung März.pdf", "Rechnung%20M%C3%A4rz.pdf"},
      {"a/b?c=d&e\"f", "a%2Fb%3Fc%3Dd%26e%22f"},
      {"", ""},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(url_encode(plain), encoded);
    EXPECT_EQ(url_decode(encoded, true), plain);
  }
  // A download's name as the browser gets it: an ASCII fallback and the exact UTF-8 name.
  EXPECT_EQ(Response::send_file("/x", "application/pdf", "März.pdf").headers.get("content-disposition"),
            "attachment; filename=\"M__rz.pdf\"; filename*=utf-8''M%C3%A4rz.pdf");
}

TEST(BodyLimit, DeclaredAndCountedBodies) {
  TestServer server([](config::Settings& s) { s.MAX_UPLOAD_SIZE_MB = 1; });
  // 5000 bytes are far below the 1 MB upload setting, so this shows that the login path has a
  // tighter limit of its own.
  auto login = server.request("POST", "/api/auth/login", std::string(5000, 'x'), {{"content-type", "application/json"}});
  EXPECT_EQ(login.status, 413);
  EXPECT_EQ(login.json(), (Json{{"detail", "Anfrage zu gro\u00df."}}));
  EXPECT_EQ(login.header("connection"), "close");

  // A chunked body without a declared length is counted while it is read.
  std::string chunk(100000, 'a');
  std::string raw = "POST /api/irgendwas HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  // 186a0 is hexadecimal for 100000 and must match the length of chunk. Three chunks make 300000
  // bytes, and the refusal wins although no such route is registered here.
  for (int i = 0; i < 3; ++i) raw += "186a0\r\n" + chunk + "\r\n";
  raw += "0\r\n\r\n";
  auto answer = server.raw(raw);
  EXPECT_NE(answer.find("413"), std::string::npos);
  EXPECT_NE(answer.find("Anfrage zu gro\u00df."), std::string::npos);

  auto upload = server.request("POST", "/api/documents/upload", std::string(7 * 1048576, 'x'));
  EXPECT_EQ(upload.status, 413);
  EXPECT_EQ(upload.json()["detail"], "Anfrage zu gro\u00df. Erlaubt sind Dateien bis 1 MB.");

  // A client waiting for "100 Continue" gets it before its body is read, and then the answer; a body
  // over the declared limit is refused at once without the interim answer.
  auto waited = server.raw(
      "POST /api/notifications/read-all HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
      "Content-Length: 2\r\nConnection: close\r\n\r\n{}");
  // rfind with position 0 tests for a prefix: the interim answer must come first, directly
  // followed by the final one.
  EXPECT_EQ(waited.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK", 0), 0U) << waited;
  auto refused = server.raw(
      "POST /api/documents/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
      "Content-Length: 9000000\r\n\r\n");
  EXPECT_EQ(refused.rfind("HTTP/1.1 413", 0), 0U) << refused;
}

TEST(Health, FullShapeAndStatusRules) {
  TestServer server;
  auto res = server.get("/api/health");
  auto body = res.json();
  for (const char* key : {"status", "api", "database", "storage", "ollama"}) EXPECT_TRUE(body.contains(key)) << key;
  EXPECT_EQ(body["api"], (Json{{"status", "ok"}, {"message", nullptr}}));
  EXPECT_EQ(body["ollama"]["status"], "warning");
  EXPECT_EQ(body["ollama"]["message"], "Der KI-Dienst (Ollama) ist nicht erreichbar.");
  EXPECT_EQ(body["database"], (Json{{"status", "ok"}, {"message", nullptr}}));
  EXPECT_EQ(body["status"], "warning");  // a warning keeps 200
  EXPECT_EQ(res.status, 200);

  // Database unreachable: "error" and 503, the other components still reported. The file is
  // overwritten in place while the pool keeps its connections open: a pooled connection rereads the
  // changed file header at its next transaction and finds no database either.
  std::ofstream(server.settings().sqlite_db_path(), std::ios::binary | std::ios::trunc) << std::string(8192, 'x');
  // The temporary stream above was closed at the end of its statement, so the overwritten bytes
  // are in the file before this request.
  auto down = server.get("/api/health");
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.json()["database"], (Json{{"status", "error"}, {"message", "Datenbankfehler"}}));
  EXPECT_EQ(down.json()["status"], "error");
  EXPECT_EQ(down.json()["storage"]["status"], "ok");

  config::Settings s;
  // 1073741824 is 2^30, the size of one GB here. The double nearest 0.95 lies slightly below it,
  // so one decimal gives 0.9 and not 1.0.
  auto low = startup::storage_component(s, 0.95 * 1073741824.0);
  EXPECT_EQ(low.status, "warning");
  EXPECT_EQ(low.message, "Weniger als 1 GB freier Speicher (0.9 GB)");
  auto plenty = startup::storage_component(s, 12.34 * 1073741824.0);
  EXPECT_EQ(plenty.message, "12.3 GB frei");
  // The worst component decides: error outranks warning, which outranks ok.
  EXPECT_EQ(startup::overall_status({{"ok", {}}, {"warning", {}}}), "warning");
  EXPECT_EQ(startup::overall_status({{"warning", {}}, {"error", {}}}), "error");
}

TEST(WebInterface, AssetsFallbackAndConfinement) {
  test::TempDir outside;
  outside.write("secret.txt", "geheim");
  TestServer server([&](config::Settings& s) {
    // The web folder is filled inside the callback because its place is derived from the server's
    // own ARCHIVE_DIR.
    auto web = std::filesystem::path(s.ARCHIVE_DIR).parent_path() / "web";
    std::filesystem::create_directories(web / "assets");
    std::ofstream(web / "index.html") << "<html>index</html>";
    std::ofstream(web / "assets" / "app.js") << "console.log(1)";
    std::ofstream(web / "robots.txt") << "robots";
    std::filesystem::create_symlink(outside.path() / "secret.txt", web / "link.txt");
    s.FRONTEND_DIST_DIR = web.string();
  });
  EXPECT_EQ(server.get("/").body, "<html>index</html>");
  // A path that matches no file gets the index page, so links into the interface work when opened
  // directly.
  EXPECT_EQ(server.get("/dokumente/123").body, "<html>index</html>");
  auto js = server.get("/assets/app.js");
  EXPECT_EQ(js.body, "console.log(1)");
  EXPECT_EQ(js.header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(server.get("/robots.txt").body, "robots");
  // Below /assets a missing file is a 404; the index page would otherwise arrive where a script is
  // expected.
  EXPECT_EQ(server.get("/assets/fehlt.js").status, 404);
  EXPECT_EQ(server.get("/api/unbekannt").json(), (Json{{"detail", "Not Found"}}));
  EXPECT_EQ(server.get("/api").status, 404);
  // The link lies inside the web folder but its target does not, so it is treated like a file that
  // does not exist.
  EXPECT_EQ(server.get("/link.txt").body, "<html>index</html>");
  // %2e%2e decodes to "..". Climbing out ends in the index page here and in a 404 below /assets,
  // as for other missing names.
  EXPECT_EQ(server.get("/%2e%2e/%2e%2e/%2e%2e/etc/passwd").body, "<html>index</html>");
  EXPECT_EQ(server.get("/assets/%2e%2e/%2e%2e/secret.txt").status, 404);
}

TEST(ApiDocs, OnlyWhenEnabled) {
  {
    // The inner block ends this server before the second one starts.
    TestServer server;
    EXPECT_EQ(server.get("/openapi.json").status, 404);
    EXPECT_EQ(server.get("/docs").status, 404);
  }
  TestServer server([](config::Settings& s) { s.ENABLE_API_DOCS = true; });
  auto spec = server.get("/openapi.json").json();
  EXPECT_EQ(spec["info"]["title"], "Ordvena");
  EXPECT_TRUE(spec["paths"].contains("/api/health"));
  EXPECT_EQ(server.get("/docs").status, 200);
  EXPECT_EQ(server.get("/redoc").status, 200);
}

TEST(Router, TemplatesMethodsAndDecoding) {
  Router router;
  auto noop = [](Request&) -> boost::asio::awaitable<Response> { co_return Response::no_content(); };
  router.get("/api/documents/{document_id}", noop);
  router.get("/api/documents/{document_id}/file", noop);
  router.del("/api/documents/{document_id}", noop);
  // The longer template must win, and the parameter covers one segment only, handed over decoded:
  // a%20b becomes "a b".
  auto m = router.match("GET", "/api/documents/a%20b/file");
  ASSERT_TRUE(m.route);
  EXPECT_EQ(m.route->path, "/api/documents/{document_id}/file");
  EXPECT_EQ(m.params["document_id"], "a b");
  // An empty segment does not satisfy a parameter.
  EXPECT_FALSE(router.match("GET", "/api/documents/").route);
  auto wrong = router.match("POST", "/api/documents/1");
  EXPECT_FALSE(wrong.route);
  // The flag separates a known path with the wrong method from an unknown path; route is empty in
  // both cases.
  EXPECT_TRUE(wrong.path_matched_other_method);
}

}  // namespace
}  // namespace ordvena::http
