#pragma once
// Helpers of the backup suites: file times, ZIP reading, the log collector.
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/log_capture.hpp"

namespace ordvena::admin::bt {

using SysTime = std::chrono::system_clock::time_point;

inline SysTime utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  using namespace std::chrono;
  return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss};
}

inline void set_mtime(const std::filesystem::path& p, SysTime t) {
  std::filesystem::last_write_time(p, std::chrono::file_clock::from_sys(t));
}

// Writes `content` to `p` and stamps it with the modification time `t`.
inline std::filesystem::path put_file(const std::filesystem::path& p, SysTime t, const std::string& content = "x") {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  set_mtime(p, t);
  return p;
}

struct ZipEntry {
  std::string data;
  int compression = 0;
};

// Every entry of a ZIP with its content and compression method.
inline std::map<std::string, ZipEntry> read_zip(const std::filesystem::path& path) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!za) throw std::runtime_error("cannot open zip " + path.string());
  std::map<std::string, ZipEntry> out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    std::string data(static_cast<std::size_t>(st.size), '\0');
    if (st.size > 0) zip_fread(f, data.data(), st.size);
    zip_fclose(f);
    out[st.name] = ZipEntry{std::move(data), static_cast<int>(st.comp_method)};
  }
  zip_discard(za);
  return out;
}

using LogCapture = ::ordvena::test::LogCapture;

}  // namespace ordvena::admin::bt
