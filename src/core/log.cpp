/*
 * Hands out named spdlog loggers that all write through one shared distributing sink, so a sink
 * added or removed later affects every logger made here. The shared state holds that sink and the
 * current level; get() gives the level to new loggers and configure() changes it for existing
 * ones. Two custom pattern flags shape each line: one writes the level name, the other the escaped
 * message.
 */
#include "core/log.hpp"

#include <spdlog/details/registry.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <mutex>
#include <string_view>

#include "core/strings.hpp"

namespace ordvena::logging {
namespace {

// Level names in the usual upper-case form ("WARNING", not spdlog's "warning").
class LevelFlag final : public spdlog::custom_flag_formatter {
public:
  // Trace has no name of its own and appears as DEBUG.
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::trace:
      case spdlog::level::debug: name = "DEBUG"; break;
      case spdlog::level::info: name = "INFO"; break;
      case spdlog::level::warn: name = "WARNING"; break;
      case spdlog::level::err: name = "ERROR"; break;
      case spdlog::level::critical: name = "CRITICAL"; break;
      default: name = "NOTSET"; break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  // spdlog clones a formatter for each sink it is handed to, and the custom flags have to be
  // cloned with it.
  [[nodiscard]] std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

// The message itself with every control character written as an escape ("\n", "\r", "\x1b" ...), so
// that one entry is always one line: a text from outside (a file name, a header) that reaches a
// message can never start a line of its own that looks like another entry. Tabs stay as they are.
class EscapedMessageFlag final : public spdlog::custom_flag_formatter {
public:
  // Copies unchanged stretches in one piece and breaks only at control characters. For "a", line
  // feed, "b" it appends "a", then a backslash and "n", and the final append adds "b".
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    static constexpr char hex[] = "0123456789abcdef";
    const char* p = msg.payload.data();
    const char* end = p + msg.payload.size();
    const char* run = p;  // start of the characters not yet copied
    auto put = [&dest](std::string_view s) { dest.append(s.data(), s.data() + s.size()); };
    for (; p != end; ++p) {
      // Plain char may be signed; without the cast, UTF-8 bytes from 0x80 up could turn negative,
      // be taken for control characters and index `hex` out of range.
      const auto c = static_cast<unsigned char>(*p);
      if ((c >= 0x20 && c != 0x7f) || c == '\t') continue;
      dest.append(run, p);
      if (c == '\n') {
        put("\\n");
      } else if (c == '\r') {
        put("\\r");
      } else {
        // The two hex digits are the high and low half of the byte: 0x1b gives '1' and 'b'.
        const char esc[4] = {'\\', 'x', hex[c >> 4], hex[c & 0xf]};
        put(std::string_view(esc, 4));
      }
      run = p + 1;
    }
    dest.append(run, end);
  }
  [[nodiscard]] std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<EscapedMessageFlag>();
  }
};

struct State {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::atomic<spdlog::level::level_enum> level{spdlog::level::info};
  std::atomic<bool> configured{false};

  // The formatter is set after the stderr sink is added because the distributing sink passes it to
  // the sinks it holds at that moment.
  State() {
    auto stderr_sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    dist->add_sink(stderr_sink);
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    // The flags must be registered before set_pattern, which compiles the pattern with the flags
    // known by then.
    formatter->add_flag<LevelFlag>('*').add_flag<EscapedMessageFlag>('~').set_pattern(
        "%Y-%m-%d %H:%M:%S,%e [%*] %n: %~");
    dist->set_formatter(std::move(formatter));
  }
};

// Built on first use, so loggers can be requested during static initialisation.
State& state() {
  static State s;
  return s;
}

// Ignores case and surrounding blanks; an unknown or empty name means info.
spdlog::level::level_enum level_from_name(std::string_view name) {
  auto upper = str::to_upper_ascii(str::trim_view(name));
  if (upper == "DEBUG" || upper == "TRACE") return spdlog::level::debug;
  if (upper == "WARNING" || upper == "WARN") return spdlog::level::warn;
  if (upper == "ERROR") return spdlog::level::err;
  if (upper == "CRITICAL" || upper == "FATAL") return spdlog::level::critical;
  return spdlog::level::info;
}

}  // namespace

// The lock spans lookup and registration. Otherwise two threads could both miss the name, and
// register_logger throws on a duplicate. Warnings and above are flushed at once.
std::shared_ptr<spdlog::logger> get(const std::string& name) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name, s.dist);
  logger->set_level(s.level.load());
  logger->flush_on(spdlog::level::warn);
  spdlog::register_logger(logger);
  return logger;
}

// Stores the level for loggers created later and applies it to those already registered.
void configure(std::string_view level_name) {
  auto& s = state();
  auto level = level_from_name(level_name);
  s.level = level;
  spdlog::apply_all([level](const std::shared_ptr<spdlog::logger>& l) { l->set_level(level); });
  s.configured = true;
}

bool is_configured() { return state().configured.load(); }

// Replaces the sink's formatter with one that omits the time, before the sink can receive a
// message.
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  auto& s = state();
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<LevelFlag>('*').add_flag<EscapedMessageFlag>('~').set_pattern("[%*] %n: %~");
  sink->set_formatter(std::move(formatter));
  s.dist->add_sink(std::move(sink));
}

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) { state().dist->remove_sink(sink); }

}  // namespace ordvena::logging
