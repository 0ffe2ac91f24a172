/*
 * Proposes where a scanned batch should be cut into documents. Page records are sorted by number,
 * checked for a duplex pattern and for header lines that repeat across the batch. Each transition
 * between neighbouring pages then collects weighted evidence, which a sigmoid turns into a
 * probability and two thresholds into cut, uncertain or none. A last step leaves at most one
 * proposed cut per run of blank pages. build_proposal drives this sequence, and the JSON functions
 * store and reload its result. The weights and thresholds come from split/weights.hpp.
 */
#include "split/scoring.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "core/json_optional.hpp"
#include "split/weights.hpp"

namespace ordvena::split {

namespace w = split_weights;

namespace {


// Works on a copy, so callers may pass pages in any order. The stable sort keeps records with
// equal numbers in their input order, which makes the result repeatable.
std::vector<PageRecord> sorted_by_number(const std::vector<PageRecord>& pages) {
  std::vector<PageRecord> out = pages;
  std::stable_sort(out.begin(), out.end(), [](const PageRecord& l, const PageRecord& r) { return l.n < r.n; });
  return out;
}

// For every transition idx (page idx to idx + 1 in the sorted list): the index of the last non-blank
// page at or before idx and of the first non-blank page at or after idx + 1 (-1 when there is none).
struct TextNeighbours {
  std::vector<int> before;  // per page index: last non-blank index <= i
  std::vector<int> after;   // per page index: first non-blank index >= i
};

// Two passes, one forward and one backward, give the nearest text page on either side in linear
// time. For text, blank, blank, text the result is before = 0, 0, 0, 3 and after = 0, 3, 3, 3. The
// indices refer to the list passed in, so it must already be sorted.
TextNeighbours text_neighbours(const std::vector<PageRecord>& pages) {
  TextNeighbours t;
  const int count = static_cast<int>(pages.size());
  t.before.assign(pages.size(), -1);
  t.after.assign(pages.size(), -1);
  int last = -1;
  for (int i = 0; i < count; ++i) {
    if (!pages[i].blank) last = i;
    t.before[i] = last;
  }
  int next = -1;
  for (int i = count - 1; i >= 0; --i) {
    if (!pages[i].blank) next = i;
    t.after[i] = next;
  }
  return t;
}

// Accepts exactly the form YYYY-MM-DD and returns nothing for other input. The digits are checked
// before atoi, which would otherwise read a malformed part as some number without reporting it.
std::optional<std::chrono::sys_days> iso_day(std::string_view s) {
  using namespace std::chrono;
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  int y = 0, m = 0, d = 0;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  }
  y = std::atoi(std::string(s.substr(0, 4)).c_str());
  m = std::atoi(std::string(s.substr(5, 2)).c_str());
  d = std::atoi(std::string(s.substr(8, 2)).c_str());
  year_month_day ymd{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
  // Refuses days the calendar does not have, such as 2023-02-30, which pass the digit check.
  if (!ymd.ok()) return std::nullopt;
  return sys_days{ymd};
}

bool is_landscape(const PageRecord& p) {
  double width = p.w, height = p.h;
  // Width and height are stored without regard to rotation, so a quarter turn swaps them. Adding
  // 180 before the second modulo also maps negative angles: -90 gives 90, as do 90 and 270. A 595
  // x 842 page with rotation 90 thus counts as landscape.
  if (((p.rot % 180) + 180) % 180 == 90) std::swap(width, height);
  return width > height;
}

// Blank pages between two text pages may or may not have been counted by the printed numbering, so
// both steps are accepted. With two blanks after "page 2", either 3 (step 1) or 5 (step 3)
// continues the counter, but 4 does not. Totals have to agree only when both pages state one.
bool counter_continues(const std::optional<PageCounter>& ca, const std::optional<PageCounter>& cb, int blanks) {
  if (!ca || !cb) return false;
  // Computed in long long so that extreme counter values cannot overflow the subtraction.
  const long long step = static_cast<long long>(cb->x) - ca->x;
  if (step != 1 && step != 1LL + blanks) return false;
  return !ca->y || !cb->y || *ca->y == *cb->y;
}

bool shares_any(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (const auto& x : a) {
    if (std::find(b.begin(), b.end(), x) != b.end()) return true;
  }
  return false;
}

// One piece of evidence for a transition. The flag marks evidence from page counters, which lets
// the score also be summed up without it.
struct Term {
  double weight;
  bool counter;
};

}  // namespace

// ---- JSON -----------------------------------------------------------------------------------------

void to_json(Json& j, const Boundary& b) {
  j = Json::object();
  j["after_page"] = b.after_page;
  j["score"] = optional_json(b.score);
  j["score_without_counter"] = optional_json(b.score_without_counter);
  j["p"] = optional_json(b.p);
  j["decision"] = b.decision;
  j["reasons"] = b.reasons;
  j["llm"] = b.llm;
  j["inside_counter"] = optional_json(b.inside_counter);
}

// Resets the target first, so a reused object carries no old values over. Input that is no object
// leaves the defaults, and missing fields fall back to theirs.
void from_json(const Json& j, Boundary& b) {
  b = {};
  if (!j.is_object()) return;
  b.after_page = value_or(j, "after_page", 0);
  b.score = optional_from<double>(j, "score");
  b.score_without_counter = optional_from<double>(j, "score_without_counter");
  b.p = optional_from<double>(j, "p");
  b.decision = value_or(j, "decision", std::string(DECISION_NONE));
  b.reasons = value_or(j, "reasons", std::vector<std::string>{});
  b.llm = value_or(j, "llm", false);
  b.inside_counter = optional_from<PageCounter>(j, "inside_counter");
}

void to_json(Json& j, const Proposal& p) {
  j = Json::object();
  j["boundaries"] = p.boundaries;
  j["duplex"] = p.duplex;
  j["duplex_conf"] = p.duplex_conf;
  j["partial_from"] = optional_json(p.partial_from);
  Json kinds = Json::object();
  // JSON object keys are strings, so page numbers are written as text; from_json turns them back
  // into integers.
  for (const auto& [page, kind] : p.blank_kinds) kinds[std::to_string(page)] = kind;
  j["blank_kinds"] = std::move(kinds);
  // Written only when set, so a reader can tell "not known" from false.
  if (p.llm_unavailable) j["llm_unavailable"] = *p.llm_unavailable;
}

void from_json(const Json& j, Proposal& p) {
  p = {};
  if (!j.is_object()) return;
  p.boundaries = value_or(j, "boundaries", std::vector<Boundary>{});
  p.duplex = value_or(j, "duplex", false);
  p.duplex_conf = value_or(j, "duplex_conf", 0.0);
  p.partial_from = optional_from<int>(j, "partial_from");
  if (auto it = j.find("blank_kinds"); it != j.end() && it->is_object()) {
    for (const auto& [key, kind] : it->items()) {
      if (!kind.is_string()) continue;
      char* end = nullptr;
      long page = std::strtol(key.c_str(), &end, 10);
      // The whole key must be a number: "12" is taken, while "12a" and an empty key are skipped.
      // One odd entry therefore does not discard the rest of the map.
      if (end == key.c_str() || *end != '\0') continue;
      p.blank_kinds[static_cast<int>(page)] = kind.get<std::string>();
    }
  }
  p.llm_unavailable = optional_from<bool>(j, "llm_unavailable");
}

// ---- Small rules -----------------------------------------------------------------------------------

double sigmoid(double score) noexcept {
  // Both branches compute the same function, but each calls exp with an argument that is not
  // positive. That way exp cannot overflow for large scores of either sign. A score of 0 gives
  // 0.5.
  if (score >= 0) return 1.0 / (1.0 + std::exp(-score));
  double e = std::exp(score);
  return e / (1.0 + e);
}

// Both thresholds are inclusive, and what lies strictly between them is uncertain.
std::string_view decision_for(double p) noexcept {
  if (p >= w::P_CUT) return DECISION_CUT;
  if (p <= w::P_NO_CUT) return DECISION_NONE;
  return DECISION_UNCERTAIN;
}

// Infinity and NaN are returned unchanged, since there is nothing to round. The largest double has
// 309 digits before the point, so the buffer leaves ample room for sign, point and the few
// decimals used here.
double round_to(double value, int digits) {
  if (!std::isfinite(value)) return value;
  // printf rounds the exact binary value correctly (ties to even), as does the stored form's reader.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", digits, value);
  return std::strtod(buf, nullptr);
}

// Finds header entries so common in this batch that sharing them says nothing about two pages
// belonging together, such as a letterhead on all letters. Blank pages and pages without header
// entries do not count towards the total.
std::set<std::string> boilerplate_lines(const std::vector<PageRecord>& pages) {
  std::map<std::string, int> counts;
  int text_pages = 0;
  for (const auto& page : pages) {
    if (page.blank || !page.sig || page.sig->header.empty()) continue;
    ++text_pages;
    // The set makes an entry count once per page, however often that page repeats it.
    std::set<std::string> seen(page.sig->header.begin(), page.sig->header.end());
    for (const auto& h : seen) ++counts[h];
  }
  std::set<std::string> out;
  if (text_pages == 0) return out;
  // The share is rounded up and never falls below the fixed minimum, which protects small batches.
  // If the share were 0.5, for example, 7 text pages would need 4 occurrences, as 3.5 is rounded
  // up.
  const int needed = std::max(w::BOILERPLATE_MIN_PAGES, static_cast<int>(std::ceil(text_pages * w::BOILERPLATE_SHARE)));
  for (const auto& [hash, count] : counts) {
    if (count >= needed) out.insert(hash);
  }
  return out;
}

// Looks for the size pattern of sheets scanned on both sides: the two pages of a pair match, while
// the size changes from one sheet to the next. Pairs are formed by position, and an odd last page
// has no partner in the matching test. Fewer than two pairs give no evidence.
DuplexResult detect_duplex(const std::vector<PageRecord>& pages_in) {
  auto pages = sorted_by_number(pages_in);
  const size_t pairs = pages.size() / 2;
  if (pairs < 2) return {};
  size_t matching = 0;
  for (size_t k = 0; k < pairs; ++k) {
    const auto& front = pages[2 * k];
    const auto& back = pages[2 * k + 1];
    if (std::abs(front.h - back.h) <= w::DUPLEX_PAIR_TOLERANCE_PT &&
        std::abs(front.w - back.w) <= w::DUPLEX_PAIR_TOLERANCE_PT) {
      ++matching;
    }
  }
  size_t steps = pairs - 1, changing = 0;
  for (size_t k = 0; k + 1 < pairs; ++k) {
    // Compares the back of one sheet with the front of the next. If the sizes hardly change there,
    // matching pairs prove nothing, because a single-sided stack of equal pages would match just
    // as well. The result is then confidence 0.
    if (std::abs(pages[2 * k + 1].h - pages[2 * k + 2].h) > w::DUPLEX_PAIR_TOLERANCE_PT) ++changing;
  }
  if (steps == 0 || changing == 0 ||
      static_cast<double>(changing) / static_cast<double>(steps) < w::DUPLEX_MIN_SHEET_CHANGES) {
    return {};
  }
  // The share of pairs whose sides agree: 2 of 3 pairs give 0.667. The threshold is applied to the
  // rounded value, which is also the one passed on to score_boundaries, so both reach the same
  // verdict.
  double confidence = round_to(static_cast<double>(matching) / static_cast<double>(pairs), 3);
  return {confidence >= w::DUPLEX_MIN_CONF, confidence};
}

// ---- Scoring ---------------------------------------------------------------------------------------

ScoredBoundaries score_boundaries(const std::vector<PageRecord>& pages_in, double duplex_conf,
                                  std::optional<int> partial_from) {
  const auto pages = sorted_by_number(pages_in);
  const auto boilerplate = boilerplate_lines(pages);
  const bool duplex = duplex_conf >= w::DUPLEX_MIN_CONF;
  const auto neighbours = text_neighbours(pages);
  const PageFeatures no_features;

  ScoredBoundaries out;
  for (size_t idx = 0; idx + 1 < pages.size(); ++idx) {
    const PageRecord& cur = pages[idx];
    const PageRecord& next = pages[idx + 1];
    Boundary b;
    b.after_page = cur.n;

    // A transition counts as unread as soon as its following page does: with partial_from 5, the
    // one after page 4 is already affected. It gets a reason but no score, and the decision "none"
    // keeps it out of the blank-gap step.
    if (partial_from && next.n >= *partial_from) {
      b.decision = DECISION_NONE;
      b.reasons.push_back(fmt::format("Ab Seite {} ohne Texterkennung", *partial_from));
      out.boundaries.push_back(std::move(b));
      continue;
    }

    // Evidence is compared between the nearest text pages, not the direct neighbours, so all
    // transitions inside one blank run see the same pair. At the start or end of the batch one
    // side can be missing, and the content rules below are then skipped.
    const int ai = neighbours.before[idx];
    const int bi = neighbours.after[idx + 1];
    const PageRecord* a = ai >= 0 ? &pages[static_cast<size_t>(ai)] : nullptr;
    const PageRecord* bp = bi >= 0 ? &pages[static_cast<size_t>(bi)] : nullptr;
    // Numbers lying between the two text pages: pages 3 and 6 give 6 - 3 - 1 = 2. A missing side
    // is replaced by the position just outside the batch.
    const int blanks = (bp ? bp->n : pages.back().n + 1) - (a ? a->n : 0) - 1;

    std::vector<Term> terms;
    // Keeps the score and its explanation together: each weight added here also leaves a reason
    // for the user.
    auto add = [&](double weight, bool counter, std::string reason) {
      terms.push_back({weight, counter});
      b.reasons.push_back(std::move(reason));
    };

    if (a && bp) {
      // A page without features (not read) contributes none of its own.
      const PageFeatures& fa = a->sig ? *a->sig : no_features;
      const PageFeatures& fb = bp->sig ? *bp->sig : no_features;
      const auto& ca = fa.counter;
      const auto& cb = fb.counter;
      const bool continues = counter_continues(ca, cb, blanks);

      if (cb && cb->x == 1) add(w::COUNTER_RESTART, true, "Seitenzähler beginnt neu: Seite 1");
      // The previous page states its own total as its number, as in "page 3 of 3".
      if (ca && ca->y && ca->x == *ca->y) {
        add(w::COUNTER_LAST, true, fmt::format("Vorherige Seite ist die letzte (Seite {} von {})", ca->x, *ca->y));
      }
      if (continues) {
        add(w::COUNTER_CONTINUES, true, fmt::format("Seitenzähler läuft weiter (Seite {} → {})", ca->x, cb->x));
        // Kept so that later steps can see that this transition lies within a running page count.
        b.inside_counter = cb;
      }

      if (fb.addr && fb.salut) {
        add(w::ADDRESS_SALUTATION, false, fmt::format("Anschrift und Anrede auf Seite {}", bp->n));
      } else if (fb.addr) {
        add(w::ADDRESS_ONLY, false, fmt::format("Anschrift auf Seite {}", bp->n));
      }

      // Both sides need references: a page without any supports neither sameness nor difference.
      // One common entry is enough to count as the same.
      if (!fa.refs.empty() && !fb.refs.empty()) {
        if (shares_any(fa.refs, fb.refs)) {
          add(w::SAME_REFERENCE, false, "Gleiche Referenznummer wie auf der vorherigen Seite");
        } else {
          add(w::DIFFERENT_REFERENCES, false, "Andere Referenznummern als auf der vorherigen Seite");
        }
      }

      if (!fa.ibans.empty() && !fb.ibans.empty() && !shares_any(fa.ibans, fb.ibans)) {
        add(w::SENDER_ID_CHANGES, false, "Bankverbindung oder USt-ID wechselt");
      }

      // Repeated lines are removed before comparing, as they would make unrelated pages look
      // alike.
      std::set<std::string> ha, hb;
      for (const auto& h : fa.header) {
        if (!boilerplate.contains(h)) ha.insert(h);
      }
      for (const auto& h : fb.header) {
        if (!boilerplate.contains(h)) hb.insert(h);
      }
      if (!ha.empty() && !hb.empty()) {
        size_t shared = 0;
        for (const auto& h : ha) shared += hb.count(h);
        // Size of the union, with shared entries counted once. Sets of 3 and 2 with 1 in common
        // give 1 / (3 + 2 - 1) = 0.25. Neither set is empty here, so the divisor is at least 1.
        const size_t united = ha.size() + hb.size() - shared;
        const double jaccard = static_cast<double>(shared) / static_cast<double>(united);
        if (jaccard >= w::HEADER_SIMILAR_MIN) {
          add(w::HEADER_SIMILAR, false, "Ähnliche Kopfzeilen");
        } else if (shared == 0 && !ca && !cb) {
          add(w::HEADER_DISJOINT_NO_COUNTER, false, "Keine gemeinsamen Kopfzeilen");
        }
      }

      if (!fa.dates.empty() && !fb.dates.empty()) {
        // Uses the first date of each page. An unreadable one drops the rule instead of counting
        // as a gap.
        auto da = iso_day(fa.dates.front());
        auto db = iso_day(fb.dates.front());
        if (da && db && std::abs((*da - *db).count()) > w::DATE_GAP_DAYS) {
          add(w::DATE_GAP, false, "Datum liegt mehr als einen Monat auseinander");
        }
      }

      if (std::abs(a->w - bp->w) > w::FORMAT_TOLERANCE_PT || is_landscape(*a) != is_landscape(*bp)) {
        add(w::FORMAT_CHANGE, false, "Seitenformat wechselt");
      }

      if (fa.margin && fb.margin && fa.margin->n != fb.margin->n) {
        add(w::MARGIN_CODE_CHANGES, false, "Anderer Sendungscode im Rand");
      }

      // Applies to transitions leading into or through a blank run, not to the one leaving it.
      // That difference in weight lets otherwise equal transitions around one blank page be told
      // apart.
      if (next.blank) {
        std::optional<std::string_view> kind;
        if (continues) {
          add(w::BLANK_BACK, false, "Leere Rückseite – der Seitenzähler läuft über sie weiter");
          kind = BLANK_KIND_BACK;
        } else if (fb.addr || (cb && cb->x == 1)) {
          add(w::BLANK_SEPARATOR, false, "Leerseite als Trennblatt?");
          kind = BLANK_KIND_SEPARATOR;
        }
        if (kind) {
          // Labels the rest of the run, not just the next page. Later transitions in the same run
          // derive the same kind from the same two text pages, so writing it again changes
          // nothing.
          for (size_t j = idx + 1; j < pages.size() && pages[j].blank; ++j) {
            out.blank_kinds[pages[j].n] = std::string(*kind);
          }
        }
      }
    }

    // An odd page is the front of a sheet, so a cut after page 3 would part it from its back, page
    // 4. This rule needs no text and therefore also applies where a neighbour is missing.
    if (duplex && cur.n % 2 == 1)
      add(w::DUPLEX_SPLITS_SHEET, false, "Würde Vorder- und Rückseite eines Blatts trennen");

    double score = w::BASE, without_counter = w::BASE;
    for (const auto& t : terms) {
      score += t.weight;
      if (!t.counter) without_counter += t.weight;
    }
    // The probability and the decision use the unrounded score. Only the stored figures are
    // rounded, so a stored value may look equal to a threshold that was not quite reached.
    const double p = sigmoid(score);
    b.score = round_to(score, 2);
    b.score_without_counter = round_to(without_counter, 2);
    b.p = round_to(p, 4);
    b.decision = decision_for(p);
    out.boundaries.push_back(std::move(b));
  }

  // Has to run after the loop, since it compares finished transitions with each other.
  resolve_blank_gaps(out.boundaries, pages);
  return out;
}

// Groups the transitions that lie between the same two text pages, as they compete for one cut.
// With text on pages 1 and 4 and blanks on 2 and 3, the group is 1, 2, 3. Blank runs at either end
// of the batch form no group, because one text page is missing there.
std::vector<std::vector<int>> blank_gaps(const std::vector<PageRecord>& pages_in) {
  const auto pages = sorted_by_number(pages_in);
  const auto neighbours = text_neighbours(pages);
  std::vector<std::vector<int>> groups;
  std::pair<int, int> current_key{-1, -1};
  std::vector<int> current;
  auto close = [&] {
    if (current.size() >= 2) groups.push_back(current);
    current.clear();
  };
  for (size_t idx = 0; idx + 1 < pages.size(); ++idx) {
    const int ai = neighbours.before[idx];
    const int bi = neighbours.after[idx + 1];
    // A distance below 2 means the text pages are direct neighbours with no blank page between
    // them, so there is nothing to choose from.
    if (ai < 0 || bi < 0 || pages[static_cast<size_t>(bi)].n - pages[static_cast<size_t>(ai)].n < 2) {
      close();
      current_key = {-1, -1};
      continue;
    }
    std::pair<int, int> key{ai, bi};
    if (key != current_key) {
      close();
      current_key = key;
    }
    current.push_back(pages[idx].n);
  }
  // The last group is still open when the loop ends and would be lost without this call.
  close();
  return groups;
}

// Without this step one blank page could yield two cuts, before and after it, and so a part
// holding nothing but the blank page. Scores stay untouched; the losing transitions change to
// "none" and name the winner in a reason.
void resolve_blank_gaps(std::vector<Boundary>& boundaries, const std::vector<PageRecord>& pages) {
  std::map<int, size_t> by_page;
  for (size_t i = 0; i < boundaries.size(); ++i) by_page.emplace(boundaries[i].after_page, i);
  for (const auto& group : blank_gaps(pages)) {
    std::vector<size_t> live;
    for (int after : group) {
      auto it = by_page.find(after);
      if (it != by_page.end() && boundaries[it->second].decision != DECISION_NONE) live.push_back(it->second);
    }
    // With one candidate or none left there is no conflict, and the existing decisions stand.
    if (live.size() < 2) continue;
    // Ranked by: "cut" first, then the higher score (a null score counts as 0.0); ties keep the earliest.
    size_t keep = live.front();
    auto rank = [&](size_t i) {
      return std::make_pair(boundaries[i].decision == DECISION_CUT ? 1 : 0, boundaries[i].score.value_or(0.0));
    };
    for (size_t i : live) {
      if (rank(i) > rank(keep) || (rank(i) == rank(keep) && boundaries[i].after_page < boundaries[keep].after_page)) {
        keep = i;
      }
    }
    for (size_t i : live) {
      if (i == keep) continue;
      boundaries[i].decision = DECISION_NONE;
      boundaries[i].reasons.push_back(fmt::format("Schnitt nach Seite {} vorgeschlagen", boundaries[keep].after_page));
    }
  }
}

// The duplex check runs first because its confidence feeds the scoring. Both the verdict and the
// confidence are kept, so a weak pattern below the threshold remains visible in the stored
// proposal.
Proposal build_proposal(const std::vector<PageRecord>& pages, std::optional<int> partial_from) {
  const auto duplex = detect_duplex(pages);
  auto scored = score_boundaries(pages, duplex.confidence, partial_from);
  Proposal p;
  p.boundaries = std::move(scored.boundaries);
  p.duplex = duplex.duplex;
  p.duplex_conf = duplex.confidence;
  p.partial_from = partial_from;
  p.blank_kinds = std::move(scored.blank_kinds);
  return p;
}

}  // namespace ordvena::split
