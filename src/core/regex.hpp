#pragma once
// PCRE2 in UTF mode with Unicode character properties (\w, \d, \b and case-insensitivity follow
// Unicode). Patterns are compiled once (JIT where available) and are safe to share between threads.
// Subjects that are not valid UTF-8 still match (invalid sequences never match a character).
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ordvena {

class RegexMatch {
public:
  RegexMatch() = default;
  RegexMatch(std::string_view subject, std::vector<std::pair<size_t, size_t>> spans,
             std::shared_ptr<const void> names)
      : subject_(subject), spans_(std::move(spans)), names_(std::move(names)) {}

  [[nodiscard]] bool matched(size_t group = 0) const noexcept;
  [[nodiscard]] std::string_view view(size_t group = 0) const noexcept;  // empty when the group did not take part
  [[nodiscard]] std::string str(size_t group = 0) const { return std::string(view(group)); }
  [[nodiscard]] size_t start(size_t group = 0) const noexcept;   // byte offsets; npos when unmatched
  [[nodiscard]] size_t end(size_t group = 0) const noexcept;
  [[nodiscard]] size_t size() const noexcept { return spans_.size(); }
  // Named groups: (?<name>...)
  [[nodiscard]] std::optional<std::string_view> named(std::string_view name) const;

private:
  std::string_view subject_;
  std::vector<std::pair<size_t, size_t>> spans_;  // npos pairs for groups that did not take part
  std::shared_ptr<const void> names_;             // the owning Regex's name table
};

class Regex {
public:
  enum Flags : unsigned {
    kNone = 0,
    kCaseless = 1u << 0,
    kMultiline = 1u << 1,
    kDotAll = 1u << 2,
    kExtended = 1u << 3,
  };

  explicit Regex(std::string_view pattern, unsigned flags = kNone);  // throws std::invalid_argument
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Search from byte offset `start`.
  [[nodiscard]] std::optional<RegexMatch> search(std::string_view subject, size_t start = 0) const;
  [[nodiscard]] bool contains(std::string_view subject) const { return search(subject).has_value(); }
  // The whole subject must match.
  [[nodiscard]] std::optional<RegexMatch> full_match(std::string_view subject) const;
  [[nodiscard]] std::vector<RegexMatch> find_all(std::string_view subject) const;
  // Replacement text with $1, ${name}, $$ (PCRE2 substitute syntax).
  [[nodiscard]] std::string replace_all(std::string_view subject, std::string_view replacement) const;
  [[nodiscard]] std::string replace_all(std::string_view subject,
                                        const std::function<std::string(const RegexMatch&)>& fn) const;
  // The pieces between the matches (the matched text itself is dropped).
  [[nodiscard]] std::vector<std::string> split(std::string_view subject) const;
  [[nodiscard]] const std::string& pattern() const noexcept { return pattern_; }

  // Escape a literal for use inside a pattern.
  [[nodiscard]] static std::string escape(std::string_view literal);

private:
  struct Impl;
  std::string pattern_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ordvena
