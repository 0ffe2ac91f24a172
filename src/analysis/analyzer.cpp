/*
 * Turns a document into an analysis result: analyze_document waits for a slot, obtains the text,
 * loads past user corrections and hands both to analyze_text. That function shortens and defuses
 * the text, asks the model for everything in one call, and falls back to four smaller calls when
 * the first gives no readable object. A doubtful result then goes through verify_result, whose
 * findings become review questions. Ollama failures and missing text come back as results instead
 * of exceptions, while cancellation travels up to the caller.
 */
#include "analysis/analyzer.hpp"

#include <SQLiteCpp/Statement.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <set>

#include "ai/ollama_client.hpp"
#include "analysis/rules.hpp"
#include "analysis/schemas.hpp"
#include "analysis/json_tolerant.hpp"
#include "analysis/prompt_safety.hpp"
#include "config/settings.hpp"
#include "core/async.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "db/database.hpp"

namespace ordvena::analysis {

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get("ordvena.analysis"); }

// Tabs and carriage returns do not count, so shorten_for_model cuts only at a space or a newline.
bool is_break(char32_t c) { return c == U' ' || c == U'\n'; }

// Decodes to code points so that Unicode spaces count as well as ASCII ones. An empty string is
// blank, which lets analyze_document treat empty and whitespace-only text alike.
bool blank_text(std::string_view s) {
  for (char32_t c : uni::decode(s))
    if (!uni::is_space(c)) return false;
  return true;
}

// One step of the sequential fallback.
struct Step {
  const char* name;
  const char* tmpl;
  const Json& (*schema)();
  std::vector<const char*> keys;  // empty: the whole object becomes "warranty_info"
};

// The key lists do not overlap, so answers can be merged into one flat object without overwriting
// each other. A key added here must match both the step's schema and what result_from_answer
// reads.
const std::vector<Step>& steps() {
  static const std::vector<Step> s{
      {"classify_document", "classify_document.txt", &classify_schema, {"document_type", "confidence"}},
      {"extract_metadata",
       "extract_metadata.txt",
       &metadata_schema,
       {"title", "sender", "recipient", "document_date", "amount", "currency", "reference_number", "tags", "summary"}},
      {"assess_tax_relevance", "assess_tax_relevance.txt", &tax_schema, {"tax_relevant", "tax_category", "tax_year"}},
      {"extract_warranty_info", "extract_warranty_info.txt", &warranty_schema, {}},
  };
  return s;
}

// Lets the catch blocks tell a cancelled coroutine from an ordinary I/O failure. Swallowing a
// cancellation would let the analysis run on after its caller gave up.
bool is_cancellation(const boost::system::system_error& e) {
  return e.code() == boost::asio::error::operation_aborted;
}

}  // namespace

// Keeps the start and the end of a long text and puts a marker where the middle was dropped.
// Limits count code points, not bytes, so an umlaut counts once and is never split. The tail
// offset relies on MODEL_TEXT_TAIL not exceeding MODEL_TEXT_LIMIT, otherwise the unsigned
// subtraction would wrap.
std::string shorten_for_model(std::string_view text) {
  if (uni::length(text) <= MODEL_TEXT_LIMIT) return std::string(text);
  const std::u32string cps = uni::decode(text);
  if (cps.size() <= MODEL_TEXT_LIMIT) return std::string(text);

  std::u32string head = cps.substr(0, MODEL_TEXT_HEAD);
  std::size_t cut = std::u32string::npos;
  // Searches backwards for the last break so the head does not end in the middle of a word. The
  // condition tests before decrementing, which keeps the unsigned index from wrapping at zero.
  for (std::size_t i = head.size(); i-- > 0;) {
    if (is_break(head[i])) {
      cut = i;
      break;
    }
  }
  // A break at index 1500 leaves 1500 characters and drops the break itself. A last break at 999
  // is ignored and the full head stays, since cutting there could lose most of it.
  if (cut != std::u32string::npos && cut >= 1000) head.resize(cut);

  std::u32string tail = cps.substr(cps.size() - MODEL_TEXT_TAIL);
  // Only the first break matters: at index 40 the first 41 characters go, removing the partial
  // word and the break. At index 1001 nothing is removed, so one very long word cannot eat up the
  // tail.
  for (std::size_t i = 0; i < tail.size(); ++i) {
    if (is_break(tail[i])) {
      if (i <= 1000) tail.erase(0, i + 1);
      break;
    }
  }
  return uni::encode(head) + "\n\n" + std::string(SHORTENED_MARKER) + "\n\n" + uni::encode(tail);
}

// With no scopes the prompt gets an explicit sentence instead of an empty list. A scope without
// keywords is listed by name alone.
std::string filing_scopes_text(const std::vector<FilingScopeInfo>& scopes) {
  if (scopes.empty()) return "Keine Ablagebereiche konfiguriert.";
  std::string out = "Verfuegbare Ablagebereiche:";
  for (const auto& s : scopes) {
    out += "\n  - \"" + s.name + "\"";
    if (!s.keywords.empty()) {
      std::string joined;
      for (const auto& k : s.keywords) {
        if (!joined.empty()) joined += ", ";
        joined += k;
      }
      out += " (Schluesselwoerter: " + joined + ")";
    }
  }
  return out;
}

// Returns an empty string when there are no examples, so the placeholder vanishes from the prompt
// without leaving a heading over nothing.
std::string corrections_text(const std::vector<CorrectionExample>& examples) {
  if (examples.empty()) return {};
  std::string out =
      "Lerneffekt aus frueheren Benutzer-Korrekturen — bitte beachten und aehnliche Faelle entsprechend behandeln:";
  for (const auto& e : examples) {
    out += fmt::format("\n  - Feld \"{}\": KI-erkannt \"{}\" -> Benutzer-korrigiert \"{}\" ({}x korrigiert)", e.field,
                       e.original_value, e.corrected_value, e.occurrence_count);
  }
  return out;
}

std::vector<CorrectionExample> load_correction_examples(db::Session& session) {
  // A read transaction opened here is ended again at once: the analysis must not hold even a shared
  // lock while it waits for the model, or writers would stall behind it.
  const bool had_transaction = session.in_transaction();
  // The destructor also runs when the query throws. A transaction the caller had already open is
  // left alone, because rolling it back would discard the caller's work. It is declared before the
  // statement and so destroyed after it, which means the statement is finalized before the
  // rollback.
  struct EndRead {
    db::Session& s;
    bool keep;
    ~EndRead() {
      if (!keep) s.rollback();
    }
  } end_read{session, had_transaction};

  std::vector<CorrectionExample> out;
  // A correction made only once is left out. The most frequent come first and the newest wins a
  // tie, so the limit drops the weakest examples.
  SQLite::Statement q(session.db(),
                      "SELECT field, original_value, corrected_value, occurrence_count FROM correction_mappings "
                      "WHERE occurrence_count >= 2 ORDER BY occurrence_count DESC, updated_at DESC LIMIT ?");
  q.bind(1, static_cast<std::int64_t>(MAX_CORRECTION_EXAMPLES));
  while (q.executeStep()) {
    CorrectionExample e;
    e.field = q.getColumn(0).getString();
    e.original_value = q.getColumn(1).getString();
    e.corrected_value = q.getColumn(2).getString();
    e.occurrence_count = q.getColumn(3).getInt64();
    out.push_back(std::move(e));
  }
  return out;
}

// Fills in two passes because the OCR block is itself a template: the first pass inserts the
// block, the second fills the placeholders it brought along. The document text goes in last, so no
// later pass runs over it.
std::string render_analysis_prompt(const std::string& template_name, const std::string& prepared_text,
                                   const ai::PromptValues& values) {
  const std::string tmpl = ai::load_prompt_template(template_name);
  const std::string block = ai::load_prompt_template(OCR_BLOCK_TEMPLATE);
  const std::string with_block = ai::fill_prompt(tmpl, {{"document_ocr_block", block}});
  ai::PromptValues second = values;
  // Set after copying the caller's values, so an "ocr_text" entry among them is replaced by the
  // prepared text.
  second["ocr_text"] = prepared_text;
  return ai::fill_prompt(with_block, second);
}

// Shows the model only the first VERIFIER_EXCERPT_CHARS characters next to the extracted fields,
// which keeps this second call small. Expects text that analyze_text has already defused.
std::string verifier_prompt(const AnalysisResult& result, std::string_view prepared_text) {
  std::string block = ai::fill_prompt(ai::load_prompt_template(OCR_BLOCK_TEMPLATE),
                                      {{"ocr_text", uni::substr(prepared_text, 0, VERIFIER_EXCERPT_CHARS)}});
  while (!block.empty() && (block.back() == '\n' || block.back() == '\r')) block.pop_back();
  // Field values come from the model reading the document; they get the same tag defusing.
  auto value = [](const std::optional<std::string>& v) -> std::string {
    if (!v) return "(nicht erkannt)";
    return neutralize_prompt_tags(*v, {TAG_DOCUMENT_OCR});
  };
  std::string p =
      "Du bist ein Validator fuer KI-extrahierte Beleg-Felder. Pruefe ob die folgenden Werte zum Dokumentinhalt "
      "passen.\n"
      "Antworte ausschliesslich mit einem JSON-Objekt, dessen Feld \"issues\" ein Array von Texten ist, zum Beispiel "
      "{\"issues\": [\"...\"]}. Wenn alles plausibel ist, leeres Array.\n"
      "Formuliere jedes Problem als konkrete Frage an den Benutzer auf Deutsch, mit Umlauten und in der Sie-Form, "
      "zum Beispiel: \"Ist der Betrag von 84,50 € korrekt?\"\n\n";
  p += block;
  p += "\n\nExtrahierte Felder:\n";
  p += "document_type = " + result.document_type + "\n";
  p += "sender = " + value(result.sender) + "\n";
  p += "document_date = " + value(result.document_date) + "\n";
  // An amount without a currency is shown in EUR, so 84.50 with no currency reads as an amount in
  // EUR. Without an amount the currency is left out too.
  p += "amount = " +
       (result.amount ? result.amount->to_string() + " " + result.currency.value_or("EUR") : "(nicht erkannt)") + "\n";
  p += std::string("tax_relevant = ") + (result.tax_relevant ? "True" : "False") + "\n";
  p += "tax_category = " + value(result.tax_category);
  return p;
}

// The check is optional, so a missing answer, unreadable JSON, an absent "issues" key or an
// exception all yield an empty list and leave the result as it was. Only cancellation is passed
// on. Result and text are taken by value because the coroutine uses them across a suspension.
boost::asio::awaitable<std::vector<std::string>> verify_result(ai::OllamaClient& client,
                                                               const config::Settings& settings,
                                                               AnalysisResult result, std::string prepared_text) {
  std::vector<std::string> issues;
  try {
    std::string prompt = verifier_prompt(result, prepared_text);
    const Json schema = verifier_schema();
    std::optional<std::string> answer =
        co_await ai::call_llm(client, std::move(prompt), settings, std::nullopt, schema);
    if (!answer) co_return issues;
    std::optional<Json> obj = parse_json_object_tolerant(*answer);
    if (!obj) co_return issues;
    auto it = obj->find("issues");
    if (it == obj->end()) co_return issues;
    issues = list_rule(*it, false);
    if (issues.size() > MAX_VERIFIER_ISSUES) issues.resize(MAX_VERIFIER_ISSUES);
  } catch (const boost::system::system_error& e) {
    // This handler must stand before the std::exception one, which would otherwise catch the
    // cancellation as well.
    if (is_cancellation(e)) throw;
    log()->warn("Verifier-Pass fehlgeschlagen: {}", e.what());
    issues.clear();
  } catch (const std::exception& e) {
    log()->warn("Verifier-Pass fehlgeschlagen: {}", e.what());
    issues.clear();
  }
  co_return issues;
}

// Two optionals steer the flow: `failure` holds an Ollama error and ends the analysis, `result`
// holds a usable answer. With both empty after the combined call, the sequential steps run. The
// client and settings references must outlive the coroutine.
boost::asio::awaitable<AnalysisResult> analyze_text(ai::OllamaClient& client, const config::Settings& settings,
                                                    std::string full_text, std::string label,
                                                    std::vector<FilingScopeInfo> filing_scopes,
                                                    std::vector<CorrectionExample> examples) {
  // Shortening comes first, so the defusing covers exactly the text that is sent, including the
  // joins around the marker.
  const std::string prepared = neutralize_prompt_tags(shorten_for_model(full_text), {TAG_DOCUMENT_OCR});
  std::optional<AnalysisResult> result;
  std::optional<ai::OllamaError> failure;

  // Combined call: one request for everything.
  std::optional<std::string> combined_template;
  // A missing combined template is not fatal: neither optional gets set, so the sequential steps
  // take over.
  try {
    combined_template = ai::load_prompt_template(COMBINED_TEMPLATE);
  } catch (const ai::PromptTemplateNotFound&) {
    log()->warn("Kombiniertes Prompt-Template nicht gefunden");
  }
  if (combined_template) {
    ai::PromptValues values;
    values["filing_scopes"] = filing_scopes_text(filing_scopes);
    values["corrections"] = corrections_text(examples);
    std::string prompt = render_analysis_prompt(COMBINED_TEMPLATE, prepared, values);
    const Json schema = combined_schema();
    std::string answer;
    try {
      answer = co_await ai::chat_json(client, std::move(prompt), settings, std::nullopt, schema);
    } catch (const ai::OllamaError& e) {
      // Copied out of the handler because the error is needed after the catch block has ended.
      failure = e;
    }
    if (!failure) {
      if (std::optional<Json> obj = parse_json_object_tolerant(answer)) {
        result = result_from_answer(*obj, settings.CONFIDENCE_THRESHOLD, false);
      }
    }
  }

  // Sequential fallback, only for an unreadable combined answer. A transport failure ends the
  // analysis instead: four more calls would only wait for the same time-out again.
  if (!result && !failure) {
    std::vector<std::string> prompts;
    // Renders all prompts before the first request, so a missing step template throws before any
    // model time is spent.
    for (const auto& step : steps()) prompts.push_back(render_analysis_prompt(step.tmpl, prepared));
    Json merged = Json::object();
    for (std::size_t i = 0; i < steps().size() && !failure; ++i) {
      const Step& step = steps()[i];
      const Json schema = step.schema();
      std::string answer;
      try {
        answer = co_await ai::chat_json(client, prompts[i], settings, std::nullopt, schema);
      } catch (const ai::OllamaError& e) {
        failure = e;
      }
      if (failure) break;
      std::optional<Json> obj = parse_json_object_tolerant(answer);
      // One unreadable step does not spoil the others. Its keys stay absent from the merged
      // object, whereas a readable answer lacking a key gets an explicit null below.
      if (!obj) {
        log()->warn("Sequentielle Analyse: {} lieferte kein JSON", step.name);
        continue;
      }
      if (step.keys.empty()) {
        merged["warranty_info"] = *obj;
      } else {
        for (const char* key : step.keys) {
          auto it = obj->find(key);
          merged[key] = it == obj->end() ? Json(nullptr) : *it;
        }
      }
    }
    if (!failure) {
      AnalysisResult fallback = result_from_answer(merged, settings.CONFIDENCE_THRESHOLD, true);
      // Type SONSTIGES without a title counts as no usable answer and ends in failure_result.
      // SONSTIGES with a title is kept, as is any other type without one.
      if (fallback.document_type != "SONSTIGES" || fallback.title) result = std::move(fallback);
    }
  }

  if (failure) {
    log()->warn("LLM-Analyse fehlgeschlagen fuer {}: {}", label, failure->what());
    co_return failure_result(&*failure, settings.OLLAMA_MODEL);
  }
  if (!result) {
    log()->warn("LLM-Analyse lieferte keine verwertbare Antwort fuer: {}", label);
    co_return failure_result(nullptr, settings.OLLAMA_MODEL);
  }

  // The threshold is inclusive: at 0.8, a confidence of 0.8 is verified and 0.81 is not, unless
  // the result is already marked for review.
  if (settings.LLM_USE_VERIFIER &&
      (result->needs_review || result->confidence <= settings.LLM_VERIFIER_THRESHOLD)) {
    std::vector<std::string> issues = co_await verify_result(client, settings, *result, prepared);
    if (!issues.empty()) {
      log()->info("Verifier hat {} Probleme gefunden", issues.size());
      result->needs_review = true;
      std::set<std::string> known;
      for (const auto& q : result->review_questions) known.insert(question_text(q));
      for (auto& issue : issues) {
        // The set starts with the existing questions and grows with each new issue, so repeats
        // within the verifier's own list are dropped too. The insert copies the text, which makes
        // the later move harmless.
        if (known.insert(issue).second) result->review_questions.emplace_back(std::move(issue));
      }
    }
  }

  // Runs after the verifier so that it sees the questions added above.
  ensure_at_least_one_question(*result);
  co_return std::move(*result);
}

boost::asio::awaitable<AnalysisOutcome> analyze_document(ai::OllamaClient& client, AnalysisSlot& slot,
                                                         const config::Settings& settings, AnalysisRequest request) {
  // Taken before any OCR and held in a local until the coroutine ends, so text recognition and
  // model calls both happen under the slot.
  AnalysisSlot::Lease lease = co_await slot.acquire();
  const std::string label = request.file_path.string();

  AnalysisOutcome outcome;
  // The sources are tried in a fixed order: supplied text, supplied pages, then a fresh OCR run.
  // Blank supplied text falls through to the next source, but pages that yield no text do not
  // trigger an OCR run.
  if (request.pre_ocr_text && !blank_text(*request.pre_ocr_text)) {
    log()->info("OCR uebersprungen (pre_ocr_text vorhanden, {} Zeichen)", uni::length(*request.pre_ocr_text));
    DocumentText text;
    text.full_text = *request.pre_ocr_text;
    text.average_confidence = 1.0;
    text.page_count = 0;
    outcome.ocr = std::move(text);
  } else if (request.pre_ocr_pages) {
    outcome.ocr = request.pre_ocr_pages();
  } else if (request.run_ocr) {
    outcome.ocr = co_await request.run_ocr(request.file_path, request.file_type);
  }
  if (!outcome.ocr || blank_text(outcome.ocr->full_text)) {
    log()->warn("OCR hat keinen Text extrahiert fuer: {}", label);
    outcome.result = ocr_failure_result();
    co_return outcome;
  }

  std::vector<CorrectionExample> examples;
  // Corrections only improve the prompt, so a failed load is logged and the analysis goes on
  // without them. Without a session the step is skipped.
  if (request.session != nullptr) {
    try {
      if (request.pool != nullptr) {
        db::Session* session = request.session;
        // Moves the blocking query off the event loop. The session must stay alive and unused by
        // others until the await returns, since the worker reaches it through the captured
        // pointer.
        examples = co_await offload(*request.pool, [session] { return load_correction_examples(*session); });
      } else {
        examples = load_correction_examples(*request.session);
      }
    } catch (const boost::system::system_error& e) {
      if (is_cancellation(e)) throw;
      log()->warn("Korrekturen konnten nicht geladen werden: {}", e.what());
      examples.clear();
    } catch (const std::exception& e) {
      log()->warn("Korrekturen konnten nicht geladen werden: {}", e.what());
      examples.clear();
    }
    if (!examples.empty()) log()->info("Few-Shot-Pipeline: {} Korrektur-Beispiele injiziert", examples.size());
  }

  // The text is copied rather than moved because the outcome still has to carry it back to the
  // caller.
  outcome.result = co_await analyze_text(client, settings, outcome.ocr->full_text, label,
                                         std::move(request.filing_scopes), std::move(examples));
  co_return outcome;
}

}  // namespace ordvena::analysis
