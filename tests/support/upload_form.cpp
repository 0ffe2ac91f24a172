/*
 * Assembles a multipart form in memory and posts it to the upload route.
 */
#include "support/upload_form.hpp"

namespace ordvena::test {

// Nothing is escaped: names must hold no quotes or line breaks, and no content may contain the
// delimiter line.
std::string multipart_body(const std::string& boundary, const std::vector<FormFile>& files,
                           const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  }
  for (const auto& f : files) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"" + f.filename +
            "\"\r\nContent-Type: " + f.content_type + "\r\n\r\n" + f.content + "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return body;
}

TestResponse upload_files(std::uint16_t port, const std::vector<FormFile>& files,
                          const std::vector<std::pair<std::string, std::string>>& fields) {
  const std::string boundary = "----ordvenaGrenze7MA4YWxk";
  // The header names the boundary without the two dashes that start a delimiter line; the closing
  // delimiter has two more at its end.
  return loopback_request(port, "POST", "/api/documents/upload", multipart_body(boundary, files, fields),
                          {{"content-type", "multipart/form-data; boundary=" + boundary}});
}

}  // namespace ordvena::test
