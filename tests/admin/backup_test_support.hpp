#pragma once
// Helpers of the backup suites: file times, ZIP reading, a log collector.
#include <spdlog/sinks/base_sink.h>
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

#include "core/log.hpp"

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

class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::string line(buf.data(), buf.size());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    lines_.push_back(std::move(line));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

// Collects the log lines written while it lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<LineSink>()) {
    logging::configure("INFO");
    logging::add_sink(sink_);
  }
  ~LogCapture() { logging::remove_sink(sink_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  [[nodiscard]] bool contains(const std::string& text) const {
    for (const auto& l : sink_->lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  [[nodiscard]] std::string dump() const {
    std::string out;
    for (const auto& l : sink_->lines()) out += l + "\n";
    return out;
  }

 private:
  std::shared_ptr<LineSink> sink_;
};

}  // namespace ordvena::admin::bt
