#pragma once
// Uploads as the browser's form sends them: multipart/form-data with the files in the "files" field.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/loopback.hpp"

namespace ordvena::test {

struct FormFile {
  std::string filename;
  std::string content;
  std::string content_type = "application/octet-stream";
};

// The form body: the plain fields first, then the files.
[[nodiscard]] std::string multipart_body(const std::string& boundary, const std::vector<FormFile>& files,
                                         const std::vector<std::pair<std::string, std::string>>& fields = {});

// POST /api/documents/upload with the form to the server on 127.0.0.1:port. Throws like
// loopback_request when the connection fails.
TestResponse upload_files(std::uint16_t port, const std::vector<FormFile>& files,
                          const std::vector<std::pair<std::string, std::string>>& fields = {});

}  // namespace ordvena::test
