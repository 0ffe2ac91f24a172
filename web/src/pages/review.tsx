import { useState } from "preact/hooks";
import { ApiError, post } from "../api";
import { formatAmount, formatDate, typeLabel } from "../format";
import { setQuery, useLocation } from "../router";
import { Empty, ErrorBox, Loading, Notice, PageHeader, useResource } from "../ui";
import { ReanalyzeBox } from "./reanalysis";

interface PendingDoc {
  id: string;
  title: string;
  document_type: string;
  has_thumbnail: boolean;
  file_type: string;
  ai_confidence: number;
  created_at: string;
  open_questions: number;
  total_questions: number;
}

interface Question {
  id: string;
  question: string;
  question_type: string | null;
  explanation: string | null;
  field_affected: string | null;
  suggested_answers: string | null;
  answer: string | null;
  is_answered: boolean;
  priority: number;
}

interface ReviewDetail {
  id: string;
  title: string;
  document_type: string;
  file_type: string;
  ai_confidence: number;
  summary: string | null;
  ocr_text: string;
  questions: Question[];
  has_proposal: boolean;
  confident_fields: {
    title: string | null;
    document_type: string | null;
    document_date: string | null;
    amount: number | null;
    currency: string | null;
    issuer: string | null;
    filing_scope: string | null;
  };
}

function QuestionCard({ q, onAnswered }: { q: Question; onAnswered: () => void }) {
  const [free, setFree] = useState("");
  const [error, setError] = useState<string>();
  const [busy, setBusy] = useState(false);
  const suggestions = (q.suggested_answers ?? "")
    .split("|")
    .map((s) => s.trim())
    .filter(Boolean);
  const answer = async (text: string) => {
    if (!text.trim()) {
      setError("Bitte eine Antwort eingeben.");
      return;
    }
    setBusy(true);
    try {
      await post(`/api/review/questions/${encodeURIComponent(q.id)}/answer`, { answer: text.trim() });
      setError(undefined);
      setFree("");
      onAnswered();
    } catch (e) {
      setError((e as ApiError).message);
    } finally {
      setBusy(false);
    }
  };
  const inputId = `answer-${q.id}`;
  return (
    <li class={q.is_answered ? "question answered" : "question"} data-testid="review-question">
      <p class="question-text">{q.question}</p>
      {q.explanation && <p class="muted">{q.explanation}</p>}
      {q.is_answered && (
        <p class="ok-text" data-testid="question-answer">
          Beantwortet: {q.answer}
        </p>
      )}
      {suggestions.length > 0 && (
        <div class="suggested" role="group" aria-label="Vorgeschlagene Antworten">
          {suggestions.map((s) => (
            <button type="button" class="btn btn-choice" disabled={busy} onClick={() => answer(s)} data-testid="suggested-answer">
              {s}
            </button>
          ))}
        </div>
      )}
      <form
        class="inline-form"
        onSubmit={(e) => {
          e.preventDefault();
          answer(free);
        }}
      >
        <label for={inputId}>Eigene Antwort</label>
        <input id={inputId} value={free} onInput={(e) => setFree((e.target as HTMLInputElement).value)} />
        <button type="submit" class="btn-small" disabled={busy}>
          Antworten
        </button>
      </form>
      {error && (
        <p class="field-error" role="alert">
          {error}
        </p>
      )}
    </li>
  );
}

function ReviewDetailView({ id, onDone }: { id: string; onDone: () => void }) {
  const detail = useResource<ReviewDetail>(`/api/review/documents/${encodeURIComponent(id)}`);
  const [error, setError] = useState<string>();
  if (detail.error) return <ErrorBox message={detail.error} onRetry={detail.reload} />;
  if (!detail.data) return <Loading />;
  const d = detail.data;
  const c = d.confident_fields;
  const release = async (action: "approve" | "accept") => {
    try {
      await post(`/api/review/documents/${encodeURIComponent(id)}/${action}`);
      onDone();
    } catch (e) {
      setError((e as ApiError).message);
    }
  };
  return (
    <article class="review-detail" aria-labelledby="review-title">
      <h2 id="review-title">{d.title || "Ohne Titel"}</h2>
      {d.has_proposal && (
        <Notice>
          Die Neu-Analyse schlägt Änderungen vor.{" "}
          <a href={`/neu-analyse?dokument=${encodeURIComponent(id)}`}>Vorschlag ansehen</a>
        </Notice>
      )}
      <div class="review-grid">
        <img
          class="review-thumb"
          src={`/api/documents/${encodeURIComponent(id)}/thumbnail`}
          alt="Vorschaubild des Dokuments"
          loading="lazy"
        />
        <dl class="facts">
          <dt>Typ</dt>
          <dd>{typeLabel(c.document_type)}</dd>
          <dt>Datum</dt>
          <dd>{formatDate(c.document_date)}</dd>
          <dt>Betrag</dt>
          <dd>{formatAmount(c.amount, c.currency)}</dd>
          <dt>Aussteller</dt>
          <dd>{c.issuer ?? "–"}</dd>
          <dt>Ablagebereich</dt>
          <dd>{c.filing_scope ?? "–"}</dd>
          <dt>Sicherheit der KI</dt>
          <dd>{Math.round((d.ai_confidence ?? 0) * 100)} %</dd>
        </dl>
      </div>
      {d.summary && <p>{d.summary}</p>}
      {d.questions.length > 0 ? (
        <ol class="questions">
          {d.questions.map((q) => (
            <QuestionCard q={q} onAnswered={detail.reload} />
          ))}
        </ol>
      ) : (
        <p class="muted">Keine Rückfragen – die KI war sich nur insgesamt unsicher.</p>
      )}
      {error && <ErrorBox message={error} />}
      <div class="form-actions">
        <button type="button" class="btn btn-primary" onClick={() => release("approve")}>
          Geprüft – freigeben
        </button>
        <button type="button" class="btn" onClick={() => release("accept")}>
          KI-Ergebnis übernehmen
        </button>
        <a class="btn" href={`/dokumente/${id}`}>
          Dokument bearbeiten
        </a>
      </div>
      <ReanalyzeBox documentId={id} hasProposal={d.has_proposal} onFinished={detail.reload} />
      {d.ocr_text && (
        <details class="ocr">
          <summary>Erkannter Text</summary>
          <pre>{d.ocr_text}</pre>
        </details>
      )}
    </article>
  );
}

interface SplitListItem {
  id: string;
  status: string;
  original_filename: string;
  page_count: number;
  proposed_parts: number;
}

// Stacks that wait for a decision in the split editor.
function SplitBatches() {
  const list = useResource<{ items: SplitListItem[]; total: number }>("/api/split?status=proposed,detecting");
  if (!list.data || list.data.total === 0) return null;
  return (
    <>
      <h2>Stapel zum Aufteilen</h2>
      <ul class="review-list">
        {list.data.items.map((b) => (
          <li>
            <a href={`/aufteilen/${b.id}`}>
              <strong>{b.original_filename}</strong>
              <span class="muted">
                {b.page_count} Seiten · vermutlich {b.proposed_parts} Dokumente
              </span>
            </a>
          </li>
        ))}
      </ul>
    </>
  );
}

export function ReviewPage() {
  const { params } = useLocation();
  const pending = useResource<{ documents: PendingDoc[]; total: number }>("/api/review/pending");
  const [released, setReleased] = useState<string>();
  const selected = params.get("dokument") ?? pending.data?.documents[0]?.id ?? null;

  return (
    <section>
      <PageHeader title="Zu prüfen" />
      {pending.error && <ErrorBox message={pending.error} onRetry={pending.reload} />}
      {!pending.data && !pending.error && <Loading />}
      {released && <Notice kind="ok">„{released}“ ist freigegeben.</Notice>}
      <SplitBatches />
      {pending.data && pending.data.total === 0 && <Empty>Nichts zu prüfen. Alles erledigt.</Empty>}
      {pending.data && pending.data.total > 0 && (
        <div class="review-layout">
          <nav aria-label="Dokumente zur Prüfung">
            <ul class="review-list">
              {pending.data.documents.map((p) => (
                <li>
                  <a
                    href={`/pruefen?dokument=${p.id}`}
                    aria-current={p.id === selected ? "true" : undefined}
                    class={p.id === selected ? "active" : ""}
                  >
                    <strong>{p.title || "Ohne Titel"}</strong>
                    <span class="muted">
                      {typeLabel(p.document_type)} · {p.open_questions} von {p.total_questions} Fragen offen
                    </span>
                  </a>
                </li>
              ))}
            </ul>
          </nav>
          {selected && (
            <ReviewDetailView
              key={selected}
              id={selected}
              onDone={() => {
                const title = pending.data?.documents.find((p) => p.id === selected)?.title;
                setQuery({});
                pending.reload();
                setReleased(title || "Dokument");
              }}
            />
          )}
        </div>
      )}
    </section>
  );
}
