// Wraps PCRE2: the constructor compiles the pattern, and searching, splitting and replacing come
// down to one helper that runs it and copies the match offsets out. A match holds those offsets, a
// view of the subject and a shared name table, so it may outlive the Regex but not the subject's
// text. Match data is created per call, so concurrent searches share no result buffer. Splitting
// and replacing gather all matches before they build output. The code unit width must be defined
// before pcre2.h is included, since it selects the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "core/regex.hpp"

#include <pcre2.h>

#include <map>
#include <stdexcept>

namespace ordvena {

using NameTable = std::map<std::string, size_t, std::less<>>;

struct Regex::Impl {
  // Null until compilation succeeds; the destructor also runs when the Regex constructor throws
  // over a bad pattern.
  pcre2_code* code = nullptr;
  std::shared_ptr<NameTable> names = std::make_shared<NameTable>();
  ~Impl() {
    if (code) pcre2_code_free(code);
  }
};

namespace {

// Owns one match block, sized from the pattern so that there is an offset pair for every group.
// Copying is disabled because two owners would free it twice.
struct MatchData {
  pcre2_match_data* data;
  explicit MatchData(const pcre2_code* code) : data(pcre2_match_data_create_from_pattern(code, nullptr)) {
    if (!data) throw std::bad_alloc();
  }
  ~MatchData() { pcre2_match_data_free(data); }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
};

std::string pcre_error_text(int code) {
  PCRE2_UCHAR buf[256];
  pcre2_get_error_message(code, buf, sizeof buf);
  return reinterpret_cast<const char*>(buf);
}

}  // namespace

bool RegexMatch::matched(size_t group) const noexcept {
  // The range test comes first, so a group number the pattern does not have counts as unmatched.
  return group < spans_.size() && spans_[group].first != std::string_view::npos;
}
std::string_view RegexMatch::view(size_t group) const noexcept {
  if (!matched(group)) return {};
  return subject_.substr(spans_[group].first, spans_[group].second - spans_[group].first);
}
size_t RegexMatch::start(size_t group) const noexcept {
  return group < spans_.size() ? spans_[group].first : std::string_view::npos;
}
size_t RegexMatch::end(size_t group) const noexcept {
  return group < spans_.size() ? spans_[group].second : std::string_view::npos;
}
std::optional<std::string_view> RegexMatch::named(std::string_view name) const {
  // The header holds the table as a void pointer, so this cast depends on run() passing a
  // NameTable. A default-constructed match has no table.
  auto table = std::static_pointer_cast<const NameTable>(names_);
  if (!table) return std::nullopt;
  auto it = table->find(name);
  if (it == table->end() || !matched(it->second)) return std::nullopt;
  return view(it->second);
}

Regex::Regex(std::string_view pattern, unsigned flags) : pattern_(pattern), impl_(std::make_unique<Impl>()) {
  uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (flags & kCaseless) options |= PCRE2_CASELESS;
  if (flags & kMultiline) options |= PCRE2_MULTILINE;
  if (flags & kDotAll) options |= PCRE2_DOTALL;
  if (flags & kExtended) options |= PCRE2_EXTENDED;
  int err = 0;
  PCRE2_SIZE offset = 0;
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern_.data()), pattern_.size(), options, &err,
                              &offset, nullptr);
  if (!impl_->code) {
    throw std::invalid_argument("Ungueltiger regulaerer Ausdruck an Position " + std::to_string(offset) + ": " +
                                pcre_error_text(err));
  }
  pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);  // optional speed-up; falls back silently

  uint32_t count = 0, entry_size = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(impl_->code, PCRE2_INFO_NAMECOUNT, &count);
  pcre2_pattern_info(impl_->code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
  pcre2_pattern_info(impl_->code, PCRE2_INFO_NAMETABLE, &table);
  for (uint32_t i = 0; i < count; ++i) {
    const unsigned char* e = table + static_cast<size_t>(i) * entry_size;
    // An entry starts with the group number in two bytes, high byte first, followed by the
    // zero-terminated name: bytes 1 and 4 mean group 260.
    size_t group = (static_cast<size_t>(e[0]) << 8) | e[1];
    (*impl_->names)[std::string(reinterpret_cast<const char*>(e + 2))] = group;
  }
}

// Defined here because deleting Impl through unique_ptr needs the complete type. A moved-from
// Regex has no impl_ and must not be used for matching.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

namespace {

std::optional<RegexMatch> run(const pcre2_code* code, const std::shared_ptr<NameTable>& names,
                              std::string_view subject, size_t start, uint32_t options) {
  // A start equal to the size is allowed, since an empty match can lie at the very end.
  if (start > subject.size()) return std::nullopt;
  MatchData md(code);
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, options,
                       md.data, nullptr);
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  // Other negative codes are real failures, such as an exceeded match limit, and must not pass for
  // "no match".
  if (rc < 0) throw std::runtime_error("Regex-Fehler: " + pcre_error_text(rc));
  uint32_t pairs = pcre2_get_ovector_count(md.data);
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.data);
  std::vector<std::pair<size_t, size_t>> spans;
  spans.reserve(pairs);
  for (uint32_t i = 0; i < pairs; ++i) {
    if (ov[2 * i] == PCRE2_UNSET) {
      spans.emplace_back(std::string_view::npos, std::string_view::npos);
    } else {
      spans.emplace_back(ov[2 * i], ov[2 * i + 1]);
    }
  }
  return RegexMatch(subject, std::move(spans), names);
}

// Byte offset of the next character. UTF-8 continuation bytes look like 10xxxxxx and are skipped,
// so from offset 0 of a two-byte character the result is 2.
size_t next_char(std::string_view s, size_t pos) {
  ++pos;
  while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
  return pos;
}

}  // namespace

std::optional<RegexMatch> Regex::search(std::string_view subject, size_t start) const {
  return run(impl_->code, impl_->names, subject, start, 0);
}

std::optional<RegexMatch> Regex::full_match(std::string_view subject) const {
  // Both anchors let the matcher backtrack to a full-length match: a|ab on "ab" succeeds through
  // the second alternative, where checking the length of a plain search result would see only "a".
  return run(impl_->code, impl_->names, subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
  std::vector<RegexMatch> out;
  size_t pos = 0;
  while (pos <= subject.size()) {
    auto m = run(impl_->code, impl_->names, subject, pos, 0);
    if (!m) break;
    size_t s = m->start(), e = m->end();
    out.push_back(std::move(*m));
    // An empty match would be found again at the same place, so the search moves on by one
    // character. a* on "ba" gives an empty match at 0, "a" at 1 and an empty match at 2.
    pos = (e == s) ? next_char(subject, e) : e;
  }
  return out;
}

std::string Regex::replace_all(std::string_view subject,
                               const std::function<std::string(const RegexMatch&)>& fn) const {
  std::string out;
  size_t last = 0;
  for (const auto& m : find_all(subject)) {
    out.append(subject.substr(last, m.start() - last));
    out.append(fn(m));
    last = m.end();
  }
  out.append(subject.substr(last));
  return out;
}

// Expands the replacement text anew for each match. Groups that are unknown or did not take part
// insert nothing, and a "$" that starts no reference stays as text.
std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
  return replace_all(subject, [&](const RegexMatch& m) {
    std::string r;
    for (size_t i = 0; i < replacement.size(); ++i) {
      char c = replacement[i];
      if (c != '$' || i + 1 >= replacement.size()) {
        r += c;
        continue;
      }
      char n = replacement[i + 1];
      if (n == '$') {
        r += '$';
        ++i;
      } else if (n >= '0' && n <= '9') {
        // Takes all digits that follow, so $12 means group 12; group 1 followed by a 2 is written
        // ${1}2.
        size_t j = i + 1, g = 0;
        while (j < replacement.size() && replacement[j] >= '0' && replacement[j] <= '9') g = g * 10 + (replacement[j++] - '0');
        r += m.view(g);
        // Stop on the last digit, because the loop header advances once more.
        i = j - 1;
      } else if (n == '{') {
        auto close = replacement.find('}', i + 2);
        if (close == std::string_view::npos) {
          // Without a closing brace the "$" is kept, and the following passes copy the rest.
          r += c;
          continue;
        }
        auto name = replacement.substr(i + 2, close - i - 2);
        if (!name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos) {
          r += m.view(std::stoul(std::string(name)));
        } else if (auto v = m.named(name)) {
          r += *v;
        }
        i = close;
      } else {
        r += c;
      }
    }
    return r;
  });
}

std::vector<std::string> Regex::split(std::string_view subject) const {
  std::vector<std::string> out;
  size_t last = 0;
  for (const auto& m : find_all(subject)) {
    // Empty matches do not split: x* on "axb" gives "a" and "b".
    if (m.end() == m.start()) continue;
    out.emplace_back(subject.substr(last, m.start() - last));
    last = m.end();
  }
  // The tail is added even when empty, so an empty subject gives one empty piece.
  out.emplace_back(subject.substr(last));
  return out;
}

std::string Regex::escape(std::string_view literal) {
  std::string out;
  for (char c : literal) {
    // Besides the usual metacharacters this covers "-", which forms ranges in a class, and "#" and
    // the space, which extended mode would drop. A backslash before punctuation makes it literal,
    // so extra escapes do no harm.
    if (std::string_view("\\^$.|?*+()[]{}-/#&~ ").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace ordvena
