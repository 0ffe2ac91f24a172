/*
 * Puts doubtful page transitions of a scanned stack to a language model and folds its verdicts
 * back into the heuristic boundaries. llm_refine drives the pass: it picks transitions, cuts text
 * excerpts around them, renders one prompt for all of them, runs the ModelCall it was given,
 * parses the JSON answer and applies it to the proposal. The boundaries stay untouched until a
 * usable answer has been parsed; without one they merely gain a reason marking the model as
 * unavailable. model_call_on_loop builds a ModelCall that hands the request to an event loop and
 * blocks for the result, so the pass itself is plain synchronous code.
 */
#include "split/ai_pass.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cmath>
#include <set>

#include "ai/llm_service.hpp"
#include "ai/ollama_client.hpp"
#include "analysis/slot.hpp"
#include "analysis/prompt_safety.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"

namespace ordvena::split {

namespace asio = boost::asio;

namespace {

auto logger() { return logging::get("ordvena.split"); }

// The page text without boilerplate header lines: its cleaned lines joined by line breaks.
std::string text_without_boilerplate(const std::string& text, const std::set<std::string>& boilerplate) {
  // The boilerplate set holds short hashes of normalized lines, so a line has to be normalized and
  // hashed the same way before the lookup. A line without a normal form is kept.
  std::string out;
  for (const auto& line : text_lines(text)) {
    if (!boilerplate.empty()) {
      if (auto normal = normalize_header_line(line); normal && boilerplate.count(short_hash(*normal)) > 0) continue;
    }
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

bool has_text(std::string_view s) {
  for (char32_t cp : uni::decode(s)) {
    if (!uni::is_space(cp)) return true;
  }
  return false;
}

// Trimmed of Unicode white space at both ends.
std::string trim_unicode(std::string_view s) {
  std::u32string cps = uni::decode(s);
  std::size_t b = 0, e = cps.size();
  while (b < e && uni::is_space(cps[b])) ++b;
  while (e > b && uni::is_space(cps[e - 1])) --e;
  return uni::encode(std::u32string_view(cps).substr(b, e - b));
}

// White-space runs to one blank, trimmed; longer than the limit: cut with "…".
std::string one_line(std::string_view s) {
  std::u32string out;
  // A blank is written only once the next visible character arrives, which drops leading and
  // trailing white space without a separate trim.
  bool space = false;
  for (char32_t cp : uni::decode(s)) {
    if (uni::is_space(cp)) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out.push_back(U' ');
    space = false;
    out.push_back(cp);
  }
  // The limit counts code points, not bytes, and the ellipsis is part of it: an overlong text ends
  // up exactly MAX_REASON_CHARS long.
  if (out.size() > MAX_REASON_CHARS) {
    out.resize(MAX_REASON_CHARS - 1);
    out.push_back(U'…');
  }
  return uni::encode(out);
}

// Accepts a JSON number or a string that is a number as a whole: "0.9" gives 0.9, while "90%" is
// refused because stod stops after two of three characters. stod also reads "nan" and "inf", so
// callers have to handle those values.
std::optional<double> as_number(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::string t = trim_unicode(v.get<std::string>());
    if (t.empty()) return std::nullopt;
    try {
      std::size_t used = 0;
      const double d = std::stod(t, &used);
      if (used != t.size()) return std::nullopt;
      return d;
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Distance of the probability from 0.5; the smaller it is, the more undecided the transition and
// the earlier it is asked. Candidates inside a page counter are measured by the score they would
// have without that counter.
double priority(const Boundary& b, bool inside_counter) {
  const std::optional<double>& s = inside_counter ? b.score_without_counter : b.score;
  return std::fabs(sigmoid(s.value_or(0.0)) - 0.5);
}

std::string percent_text(double confidence) {
  return std::to_string(static_cast<long long>(std::nearbyint(confidence * 100.0)));
}

bool has_reason(const Boundary& b, std::string_view reason) {
  return std::find(b.reasons.begin(), b.reasons.end(), reason) != b.reasons.end();
}

}  // namespace

// Parsed once on first use and kept until the program ends, so the returned reference stays valid.
// parse_answer checks each field again and does not rely on the model having followed the schema.
const Json& response_schema() {
  static const Json schema = Json::parse(R"({
    "type": "object",
    "required": ["boundaries"],
    "properties": {
      "boundaries": {
        "type": "array",
        "items": {
          "type": "object",
          "required": ["after_page", "new_document", "confidence", "reason"],
          "properties": {
            "after_page": {"type": "integer"},
            "new_document": {"type": "boolean"},
            "confidence": {"type": "number", "minimum": 0, "maximum": 1},
            "reason": {"type": "string"}
          }
        }
      }
    }
  })");
  return schema;
}

// Returns the transitions to ask about, most undecided first. Boundaries without a score are left
// out. The inside_counter flag of a selection later decides whether a verdict may move the score
// or merely raise a question.
std::vector<Selection> select_candidates(const std::vector<Boundary>& boundaries, bool forced) {
  std::vector<const Boundary*> scored;
  for (const auto& b : boundaries) {
    if (b.score) scored.push_back(&b);
  }
  const bool any_cut = std::any_of(scored.begin(), scored.end(), [](const Boundary* b) { return b->decision == DECISION_CUT; });
  std::vector<std::pair<const Boundary*, bool>> chosen;
  std::set<int> regular;
  for (const Boundary* b : scored) {
    // Normally just the uncertain transitions are taken. A forced run without a single cut takes
    // every scored one; as soon as one cut exists, forcing changes nothing here.
    const bool take = (forced && !any_cut) ? b->decision != DECISION_CUT : b->decision == DECISION_UNCERTAIN;
    if (take) {
      chosen.emplace_back(b, false);
      regular.insert(b->after_page);
    }
  }
  // Second group: transitions ruled out while inside a page counter, although their score without
  // it is not negative. A forced run may already have taken them as regular candidates, and the
  // check against regular keeps a page from being asked twice.
  for (const Boundary* b : scored) {
    if (b->decision == DECISION_NONE && b->inside_counter && b->score_without_counter &&
        *b->score_without_counter >= 0.0 && regular.count(b->after_page) == 0) {
      chosen.emplace_back(b, true);
    }
  }
  std::stable_sort(chosen.begin(), chosen.end(), [](const auto& x, const auto& y) {
    const double px = priority(*x.first, x.second), py = priority(*y.first, y.second);
    if (px != py) return px < py;
    return x.first->after_page < y.first->after_page;
  });
  // Cutting after the sort is what makes the limit drop the most clear-cut transitions:
  // probabilities 0.45 and 0.7 have distances 0.05 and 0.2, so 0.7 goes first.
  if (chosen.size() > MAX_CANDIDATES) chosen.resize(MAX_CANDIDATES);
  std::vector<Selection> out;
  out.reserve(chosen.size());
  for (const auto& [b, inside] : chosen) out.push_back({b->after_page, inside});
  return out;
}

std::vector<Candidate> build_candidates(const std::vector<Selection>& selection, const std::vector<PageRecord>& pages,
                                        const std::map<int, std::string>& texts) {
  std::vector<Candidate> out;
  if (selection.empty()) return out;
  const auto boilerplate = boilerplate_lines(pages);
  // All excerpts share MAX_INPUT_CHARS, so each one shrinks as the selection grows. The early
  // return for an empty selection also protects this division.
  const int budget = std::min(TAIL_CHARS + HEAD_CHARS, MAX_INPUT_CHARS / static_cast<int>(selection.size()));
  // The budget is split in the ratio of TAIL_CHARS to HEAD_CHARS; at a ratio of 2:1, a budget of
  // 300 gives 200 characters of tail and 100 of head. Both parts keep at least one character.
  const int tail_len = std::max(1, static_cast<int>(std::lround(budget * static_cast<double>(TAIL_CHARS) /
                                                                static_cast<double>(TAIL_CHARS + HEAD_CHARS))));
  const int head_len = std::max(1, budget - tail_len);

  std::map<int, const PageRecord*> by_number;
  int last_page = 0;
  for (const auto& p : pages) {
    by_number[p.n] = &p;
    last_page = std::max(last_page, p.n);
  }
  // The text of page n when it is a text page: not blank and with non-blank text.
  auto text_page = [&](int n) -> const std::string* {
    // A page without a record is not treated as blank; its text alone decides.
    auto rec = by_number.find(n);
    if (rec != by_number.end() && rec->second->blank) return nullptr;
    auto t = texts.find(n);
    if (t == texts.end() || !has_text(t->second)) return nullptr;
    return &t->second;
  };

  for (const auto& sel : selection) {
    std::string before, after;
    // Blank or textless pages are skipped backwards: if page 4 is blank, the excerpt for
    // after_page 4 comes from the end of page 3. The search stops at the first text page even if
    // removing its boilerplate leaves nothing.
    for (int n = sel.after_page; n >= 1; --n) {
      if (const std::string* t = text_page(n)) {
        const std::string clean = text_without_boilerplate(*t, boilerplate);
        const std::size_t len = uni::length(clean);
        // The length test keeps the unsigned subtraction from wrapping around on a short page.
        before = len > static_cast<std::size_t>(tail_len) ? uni::substr(clean, len - tail_len) : clean;
        break;
      }
    }
    for (int n = sel.after_page + 1; n <= last_page; ++n) {
      if (const std::string* t = text_page(n)) {
        after = uni::substr(text_without_boilerplate(*t, boilerplate), 0, static_cast<std::size_t>(head_len));
        break;
      }
    }
    // With no text on either side there is nothing to judge, so the result can be shorter than the
    // selection.
    if (!has_text(before) && !has_text(after)) continue;
    out.push_back({sel.after_page, sel.inside_counter, trim_unicode(before), trim_unicode(after)});
  }
  return out;
}

// Candidates arrive in order of doubt but are shown in page order. The headings name the pages
// next to the transition, even when the text was taken from a page further away.
std::string render_excerpts(const std::vector<Candidate>& candidates) {
  std::vector<const Candidate*> sorted;
  for (const auto& c : candidates) sorted.push_back(&c);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Candidate* a, const Candidate* b) { return a->after_page < b->after_page; });
  std::string out;
  for (const Candidate* c : sorted) {
    const int i = c->after_page;
    if (!out.empty()) out += "\n\n";
    out += "### Uebergang after_page=" + std::to_string(i) + " (Seite " + std::to_string(i) + " -> Seite " +
           std::to_string(i + 1) + ")\n";
    out += "[Ende von Seite " + std::to_string(i) + "]\n";
    // Page text is document content, so it passes through neutralize_prompt_tags for the excerpt
    // tag before it joins the prompt.
    out += c->before.empty() ? std::string("(kein Text)")
                             : analysis::neutralize_prompt_tags(c->before, {analysis::TAG_PAGE_EXCERPTS});
    out += "\n[Anfang von Seite " + std::to_string(i + 1) + "]\n";
    out += c->after.empty() ? std::string("(kein Text)")
                            : analysis::neutralize_prompt_tags(c->after, {analysis::TAG_PAGE_EXCERPTS});
  }
  return out;
}

std::string render_prompt(const std::vector<Candidate>& candidates, int page_count, const std::vector<int>& known_cuts,
                          const std::string& tmpl) {
  // Sorted copy, rendered for example as "nach Seite 3, nach Seite 7", or "keine" without cuts.
  std::vector<int> cuts = known_cuts;
  std::sort(cuts.begin(), cuts.end());
  std::string cut_text;
  for (int n : cuts) {
    if (!cut_text.empty()) cut_text += ", ";
    cut_text += "nach Seite " + std::to_string(n);
  }
  if (cut_text.empty()) cut_text = "keine";
  return ai::fill_prompt(tmpl, {{"page_count", std::to_string(page_count)},
                                {"known_cuts", cut_text},
                                {"excerpts", render_excerpts(candidates)}});
}

// Returns nullopt when the answer as a whole is unusable, which llm_refine reports as an
// unavailable model. Malformed entries are skipped one by one, so an empty list is still a valid
// answer.
std::optional<std::vector<Verdict>> parse_answer(const std::optional<std::string>& raw) {
  if (!raw || !has_text(*raw)) return std::nullopt;
  // With exceptions switched off, broken JSON comes back as a discarded value.
  const Json answer = Json::parse(*raw, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) return std::nullopt;
  auto list = answer.find("boundaries");
  if (list == answer.end() || !list->is_array()) return std::nullopt;
  std::vector<Verdict> out;
  for (const auto& item : *list) {
    if (!item.is_object()) continue;
    auto page = item.find("after_page");
    auto is_new = item.find("new_document");
    auto conf = item.find("confidence");
    if (page == item.end() || !page->is_number_integer()) continue;
    if (is_new == item.end() || !is_new->is_boolean()) continue;
    if (conf == item.end()) continue;
    auto confidence = as_number(*conf);
    // NaN has to go here, because the clamp below would let it through; infinity is simply clamped
    // to 1 or 0.
    if (!confidence || std::isnan(*confidence)) continue;
    Verdict v;
    v.after_page = page->get<int>();
    v.new_document = is_new->get<bool>();
    v.confidence = std::clamp(*confidence, 0.0, 1.0);
    auto reason = item.find("reason");
    if (reason != item.end() && !reason->is_null()) {
      // A reason that is not a string is kept as its JSON text; the replace handler keeps invalid
      // UTF-8 from throwing.
      v.reason = one_line(reason->is_string() ? reason->get<std::string>()
                                              : reason->dump(-1, ' ', false, Json::error_handler_t::replace));
    }
    out.push_back(std::move(v));
  }
  return out;
}

// Applies verdicts in place and returns how many matched. Verdicts for pages that were not asked
// about are ignored, and the first one for a page wins.
int apply_answer(std::vector<Boundary>& boundaries, const std::vector<Candidate>& candidates,
                 const std::vector<Verdict>& verdicts, const std::vector<PageRecord>& pages) {
  std::map<int, bool> asked;  // after_page -> inside-counter candidate
  for (const auto& c : candidates) asked.emplace(c.after_page, c.inside_counter);
  std::set<int> rated;
  int applied = 0;
  for (const auto& v : verdicts) {
    auto ask = asked.find(v.after_page);
    if (ask == asked.end() || rated.count(v.after_page) > 0) continue;
    auto b = std::find_if(boundaries.begin(), boundaries.end(), [&](const Boundary& x) { return x.after_page == v.after_page; });
    if (b == boundaries.end()) continue;
    rated.insert(v.after_page);
    ++applied;
    b->llm = true;
    std::string note = std::string(v.new_document ? "KI: neues Dokument (" : "KI: gleiches Dokument (") +
                       percent_text(v.confidence) + " %)";
    if (!v.reason.empty()) note += " – " + v.reason;
    if (ask->second) {
      // Inside a running counter the model may only raise a question; the user decides.
      if (v.new_document && v.confidence >= INSIDE_COUNTER_MIN_CONF && b->decision == DECISION_NONE) {
        b->decision = std::string(DECISION_UNCERTAIN);
        std::string label;
        // Gives "Seite 2/5" for x = 2 and y = 5, or "Seite 2" when the total is unknown.
        if (b->inside_counter) {
          label = "Seite " + std::to_string(b->inside_counter->x);
          if (b->inside_counter->y) label += "/" + std::to_string(*b->inside_counter->y);
        } else {
          label = "Seite " + std::to_string(b->after_page + 1);
        }
        b->reasons.push_back("Neues Dokument innerhalb von " + label + "? – bitte prüfen");
      }
      // The model's note is recorded even when the decision stays as it was.
      b->reasons.push_back(std::move(note));
      continue;
    }
    // The verdict shifts the score in proportion to its confidence: with a weight of 2, a score of
    // 0.5 and "new document" at 0.8 give 2.1, "same document" gives -1.1. Zero confidence changes
    // nothing.
    const double score = b->score.value_or(0.0) + (v.new_document ? LLM_WEIGHT : -LLM_WEIGHT) * v.confidence;
    const double p = sigmoid(score);
    b->score = round_to(score, 2);
    b->p = round_to(p, 4);
    // Decided from the unrounded probability, so rounding the stored values cannot tip a decision.
    std::string decision(decision_for(p));
    // A running page counter contradicts a cut, so the result is capped at uncertain.
    if (decision == DECISION_CUT && b->inside_counter) decision = std::string(DECISION_UNCERTAIN);
    b->decision = std::move(decision);
    b->reasons.push_back(std::move(note));
  }
  // Runs after all verdicts, since it works on the updated decisions.
  resolve_blank_gaps(boundaries, pages);
  return applied;
}

// The returned call keeps references to client, slot and settings, which must outlive it. It
// blocks its thread, so it must not run on the loop's only thread: the coroutine could then never
// finish.
ModelCall model_call_on_loop(const asio::any_io_executor& loop, ai::OllamaClient& client,
                             analysis::AnalysisSlot& slot, const config::Settings& settings) {
  return [loop, &client, &slot, &settings](const std::string& prompt, const Json& schema) -> std::optional<std::string> {
    auto done = asio::co_spawn(
        loop,
        [&client, &slot, &settings, prompt, schema]() -> asio::awaitable<std::optional<std::string>> {
          // The lease lives until the coroutine ends, so the slot stays taken for the whole model
          // call.
          auto lease = co_await slot.acquire();
          co_return co_await ai::call_llm(client, prompt, settings, std::nullopt, schema);
        },
        asio::use_future);
    // Rethrows whatever the coroutine threw; llm_refine catches it as a failed pass.
    return done.get();
  };
}

// Returns true when at least one verdict was applied. False covers a failure as well as having
// nothing to ask; llm_unavailable tells a failed model call apart.
bool llm_refine(Proposal& proposal, const std::vector<PageRecord>& pages, const std::vector<PageTextEntry>& texts,
                const ModelCall& call, bool forced) {
  try {
    const auto selection = select_candidates(proposal.boundaries, forced);
    std::map<int, std::string> by_page;
    for (const auto& t : texts) by_page[t.page] = t.text;
    const auto candidates = build_candidates(selection, pages, by_page);
    if (candidates.empty()) return false;

    std::vector<int> known_cuts;
    for (const auto& b : proposal.boundaries) {
      if (b.decision == DECISION_CUT) known_cuts.push_back(b.after_page);
    }
    int page_count = 0;
    for (const auto& p : pages) page_count = std::max(page_count, p.n);
    // The larger of the highest page number and the record count, so gaps in the numbering do not
    // lower it.
    page_count = std::max(page_count, static_cast<int>(pages.size()));

    std::optional<std::vector<Verdict>> verdicts;
    // This inner try turns a failing template, prompt or model call into a missing answer, so that
    // the proposal gets marked below rather than left without a hint.
    try {
      const std::string tmpl = ai::load_prompt_template(PROMPT_FILE);
      const std::string prompt = render_prompt(candidates, page_count, known_cuts, tmpl);
      verdicts = parse_answer(call(prompt, response_schema()));
    } catch (const std::exception& e) {
      logger()->warn("KI-Pass der Aufteilung fehlgeschlagen: {}", e.what());
      verdicts.reset();
    }

    if (!verdicts) {
      logger()->warn("KI-Pass der Aufteilung: keine verwertbare Antwort — heuristisches Ergebnis bleibt");
      proposal.llm_unavailable = true;
      for (const auto& c : candidates) {
        for (auto& b : proposal.boundaries) {
          // The has_reason check keeps repeated runs from adding the marker twice.
          if (b.after_page == c.after_page && !has_reason(b, UNAVAILABLE)) b.reasons.emplace_back(UNAVAILABLE);
        }
      }
      return false;
    }
    const int applied = apply_answer(proposal.boundaries, candidates, *verdicts, pages);
    // Clears the flag an earlier failed run may have left.
    proposal.llm_unavailable = false;
    logger()->info("KI-Pass der Aufteilung: {} Uebergaenge angefragt, {} bewertet", candidates.size(), applied);
    return applied > 0;
  } catch (const std::exception& e) {
    // The pass never fails the job; whatever went wrong, the heuristic proposal stands.
    logger()->warn("KI-Pass der Aufteilung fehlgeschlagen: {}", e.what());
    return false;
  }
}

}  // namespace ordvena::split
