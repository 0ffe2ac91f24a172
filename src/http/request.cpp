/*
 * Implements the plain request and response objects and the percent-coding they rely on. Header
 * lookups ignore ASCII case, while query names must match exactly. The static Response builders
 * set status, content type and body or file, and leave the sending to the server. parse_query()
 * splits the raw text before url_decode() runs, so an encoded '&' or '=' stays part of its value.
 */
#include "http/request.hpp"

#include <boost/url/decode_view.hpp>
#include <boost/url/pct_string_view.hpp>

#include <cctype>
#include <filesystem>

#include "core/errors.hpp"
#include "core/strings.hpp"

namespace ordvena::http {

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [k, v] : items) {
    if (str::iequals_ascii(k, name)) return v;
  }
  return std::nullopt;
}

void Headers::set(std::string name, std::string value) {
  // Must come before the move below, which empties name.
  remove(name);
  items.emplace_back(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(items, [&](const auto& kv) { return str::iequals_ascii(kv.first, name); });
}

std::optional<std::string> Request::query(std::string_view name) const {
  for (const auto& [k, v] : query_params) {
    if (k == name) return v;
  }
  return std::nullopt;
}

const std::string& Request::param(const std::string& name) const {
  // A missing parameter yields a reference to this static string, so the result stays valid
  // without a copy but cannot be told from an empty value.
  static const std::string empty;
  auto it = path_params.find(name);
  return it == path_params.end() ? empty : it->second;
}

Json Request::json() const {
  try {
    return Json::parse(body);
  } catch (const nlohmann::json::parse_error& e) {
    // The parser counts bytes from 1, the error location from 0: a fault at the first byte is
    // reported as 0. The check keeps a byte of 0 from wrapping around.
    auto pos = e.byte > 0 ? e.byte - 1 : 0;
    throw ValidationError("json_invalid", {Json("body"), Json(pos)}, "JSON decode error",
                          Json{{"error", "Invalid JSON"}});
  }
}

Response Response::json(const Json& value, int status) {
  Response r;
  r.status = status;
  // With the replace handler, invalid UTF-8 in a string becomes the replacement character; the
  // default handler would throw while the answer is being built.
  r.body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  r.headers.set("content-type", "application/json");
  return r;
}

Response Response::text(std::string body, std::string content_type, int status) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers.set("content-type", std::move(content_type));
  return r;
}

Response Response::send_file(std::string path, std::string content_type, std::optional<std::string> download_name) {
  Response r;
  r.file = FileBody{std::move(path)};
  r.headers.set("content-type", std::move(content_type));
  if (download_name) {
    // RFC 6266/5987: an ASCII fallback plus the UTF-8 name.
    std::string ascii;
    for (unsigned char c : *download_name) {
      // Works on bytes, so a two-byte umlaut becomes two underscores: "Büro.pdf" gives "B__ro.pdf"
      // here and B%C3%BCro.pdf in filename*. Quotes, backslashes and control characters are
      // replaced because they would break the quoted string or the header line.
      ascii += (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') ? static_cast<char>(c) : '_';
    }
    r.headers.set("content-disposition",
                  "attachment; filename=\"" + ascii + "\"; filename*=utf-8''" + url_encode(*download_name));
  }
  return r;
}

Response Response::no_content() {
  Response r;
  r.status = 204;
  return r;
}

std::string url_encode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High half first: '/' is 0x2F, so 2 and 15 give %2F.
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string url_decode(std::string_view s, bool plus_is_space) {
  // A '%' that starts no escape stays as sent (Boost.URL refuses such text): it is escaped first.
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  std::string checked;
  checked.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both hex digits must lie within s. "100%" becomes "100%25" and decodes back to "100%", while
    // "%41" passes through and decodes to "A".
    const bool escape = s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) && hex(s[i + 2]);
    checked += (s[i] == '%' && !escape) ? std::string_view("%25") : s.substr(i, 1);
  }
  boost::urls::encoding_opts opts;
  opts.space_as_plus = plus_is_space;
  const auto pct = boost::urls::make_pct_string_view(checked);
  if (!pct) return std::string(s);  // not reached: every '%' is an escape now
  std::string out;
  out.reserve(pct->decoded_size());
  for (char c : boost::urls::decode_view(*pct, opts)) out += c;
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  // "a=1&&b" gives (a, 1) and (b, empty): empty pieces are dropped, and a name without '=' gets an
  // empty value. Splitting at the first '=' keeps later ones in the value.
  while (start <= query.size()) {
    auto amp = query.find('&', start);
    auto piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!piece.empty()) {
      auto eq = piece.find('=');
      if (eq == std::string_view::npos) {
        out.emplace_back(url_decode(piece, true), "");
      } else {
        out.emplace_back(url_decode(piece.substr(0, eq), true), url_decode(piece.substr(eq + 1), true));
      }
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

}  // namespace ordvena::http
