import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { ApiError, del, get, post } from "../api";
import { formatDate, formatDateTime, plural, typeLabel } from "../format";
import type { ChatAnswer, ChatHistory, ChatMessage, ChatSource, FilingScope } from "../types";
import { Empty, ErrorBox, Loading, PageHeader, useResource } from "../ui";

const HISTORY_PAGE = 50; // an even number: questions and answers are stored in pairs
const MAX_QUESTION = 2000;

// One question with its answer, fresh from the server or opened from the history.
interface Exchange {
  key: string;
  question: string | null;
  answer: string;
  sources: ChatSource[];
  scopeId: string | null;
  at: string | null;
}

// The history comes as single messages, oldest first; each answer follows its question.
function pairUp(messages: ChatMessage[]): Exchange[] {
  const out: Exchange[] = [];
  let question: ChatMessage | null = null;
  for (const m of messages) {
    if (m.role === "user") {
      question = m;
      continue;
    }
    out.push({
      key: m.id,
      question: question ? question.content : null,
      answer: m.content,
      sources: m.sources,
      scopeId: m.filing_scope_id,
      at: question?.created_at ?? m.created_at,
    });
    question = null;
  }
  return out;
}

// The answer cites documents as "[Dok. n]"; n is the position in the source list, so each citation
// becomes a link to its document.
function AnswerText({ text, sources }: { text: string; sources: ChatSource[] }) {
  const parts: ComponentChildren[] = [];
  const re = /\[Dok\.\s*(\d+)\]/g;
  let last = 0;
  let m: RegExpExecArray | null;
  while ((m = re.exec(text)) !== null) {
    const source = sources[Number(m[1]) - 1];
    if (!source) continue;
    parts.push(text.slice(last, m.index));
    parts.push(
      <a href={`/dokumente/${encodeURIComponent(source.document_id)}`} title={source.title ?? undefined}>
        {m[0]}
      </a>,
    );
    last = m.index + m[0].length;
  }
  parts.push(text.slice(last));
  return (
    <p class="chat-answer-text" data-testid="chat-answer">
      {parts}
    </p>
  );
}

function Sources({ sources }: { sources: ChatSource[] }) {
  if (sources.length === 0) return <p class="muted">Keine Quellen.</p>;
  return (
    <ol class="chat-sources" aria-label="Quellen">
      {sources.map((s) => (
        <li data-testid="chat-source">
          <a href={`/dokumente/${encodeURIComponent(s.document_id)}`}>{s.title || "Ohne Titel"}</a>
          <span class="muted">
            {" "}
            {[typeLabel(s.document_type), s.document_date ? formatDate(s.document_date) : null, s.issuer]
              .filter(Boolean)
              .join(" · ")}
          </span>
        </li>
      ))}
    </ol>
  );
}

export function ChatPage() {
  const scopes = useResource<FilingScope[]>("/api/filing-scopes");
  const [question, setQuestion] = useState("");
  const [scopeId, setScopeId] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string>();
  const [fieldErrors, setFieldErrors] = useState<Record<string, string>>({});
  const [shown, setShown] = useState<Exchange>();
  const [messages, setMessages] = useState<ChatMessage[]>();
  const [total, setTotal] = useState(0);
  const [historyError, setHistoryError] = useState<string>();
  const [loadingOlder, setLoadingOlder] = useState(false);
  const abort = useRef<AbortController | null>(null);
  const answerHeading = useRef<HTMLHeadingElement>(null);

  const loadHistory = async () => {
    try {
      const h = await get<ChatHistory>(`/api/chat/history?limit=${HISTORY_PAGE}`);
      setMessages(h.messages);
      setTotal(h.total);
      setHistoryError(undefined);
    } catch (e) {
      setHistoryError((e as ApiError).message);
    }
  };
  useEffect(() => {
    loadHistory();
    return () => abort.current?.abort();
  }, []);

  const loadOlder = async () => {
    if (!messages) return;
    setLoadingOlder(true);
    try {
      const h = await get<ChatHistory>(`/api/chat/history?limit=${HISTORY_PAGE}&offset=${messages.length}`);
      setMessages([...h.messages, ...messages]);
      setTotal(h.total);
    } catch (e) {
      setHistoryError((e as ApiError).message);
    } finally {
      setLoadingOlder(false);
    }
  };

  const scopeName = (id: string | null) => (id ? scopes.data?.find((s) => s.id === id)?.name ?? "Unbekannter Bereich" : null);

  const ask = async (e?: Event) => {
    e?.preventDefault();
    if (busy) return;
    const q = question.trim();
    if (!q) {
      setFieldErrors({ question: "Bitte eine Frage eingeben." });
      return;
    }
    setBusy(true);
    setError(undefined);
    setFieldErrors({});
    const controller = new AbortController();
    abort.current = controller;
    try {
      const answer = await post<ChatAnswer>("/api/chat", { question: q, filing_scope_id: scopeId || null }, controller.signal);
      setShown({ key: `neu-${Date.now()}`, question: q, answer: answer.answer, sources: answer.sources, scopeId: scopeId || null, at: new Date().toISOString() });
      setQuestion("");
      loadHistory();
      window.setTimeout(() => answerHeading.current?.focus(), 0);
    } catch (err) {
      const ae = err as ApiError;
      if (controller.signal.aborted) return;
      if (ae.fields.question || ae.fields.filing_scope_id) setFieldErrors(ae.fields);
      // An unknown filing scope is refused with a plain text: it belongs to the scope field.
      else if (ae.status === 422 && scopeId) setFieldErrors({ filing_scope_id: ae.message });
      else setError(ae.message);
    } finally {
      if (abort.current === controller) abort.current = null;
      setBusy(false);
    }
  };

  const cancel = () => {
    abort.current?.abort();
    abort.current = null;
    setBusy(false);
  };

  const clearHistory = async () => {
    if (!window.confirm("Den gesamten Chatverlauf löschen?")) return;
    try {
      await del("/api/chat/history");
      setMessages([]);
      setTotal(0);
      setShown(undefined);
      setHistoryError(undefined);
    } catch (e) {
      setHistoryError((e as ApiError).message);
    }
  };

  const open = (x: Exchange) => {
    setShown(x);
    window.setTimeout(() => answerHeading.current?.focus(), 0);
  };

  const exchanges = messages ? pairUp(messages).reverse() : [];

  return (
    <section>
      <PageHeader title="Fragen an die Dokumente" />
      <div class="chat-layout">
        <div class="chat-main">
          <form class="chat-form" onSubmit={ask} noValidate>
            <div class="field">
              <label for="chat-question">Ihre Frage</label>
              <textarea
                id="chat-question"
                rows={3}
                maxLength={MAX_QUESTION}
                value={question}
                placeholder="z. B. Wie viel habe ich 2024 für Strom bezahlt?"
                aria-invalid={fieldErrors.question ? true : undefined}
                aria-describedby={fieldErrors.question ? "chat-question-error" : "chat-question-hint"}
                onInput={(e) => setQuestion((e.target as HTMLTextAreaElement).value)}
                onKeyDown={(e) => {
                  if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) ask(e);
                }}
              />
              {fieldErrors.question ? (
                <span id="chat-question-error" class="field-error" role="alert">
                  {fieldErrors.question}
                </span>
              ) : (
                <span id="chat-question-hint" class="muted hint">
                  Strg + Enter schickt die Frage ab.
                </span>
              )}
            </div>
            <div class="field">
              <label for="chat-scope">Nur in diesem Ablagebereich suchen</label>
              <select
                id="chat-scope"
                value={scopeId}
                aria-invalid={fieldErrors.filing_scope_id ? true : undefined}
                onChange={(e) => setScopeId((e.target as HTMLSelectElement).value)}
              >
                <option value="">Alle Bereiche</option>
                {(scopes.data ?? []).map((s) => (
                  <option value={s.id}>{s.name}</option>
                ))}
              </select>
              {fieldErrors.filing_scope_id && (
                <span class="field-error" role="alert">
                  {fieldErrors.filing_scope_id}
                </span>
              )}
            </div>
            <div class="form-actions">
              <button type="submit" class="btn btn-primary" disabled={busy}>
                Fragen
              </button>
              {busy && (
                <>
                  <span class="spinner" aria-hidden="true" />
                  <span role="status">Die KI durchsucht Ihre Dokumente …</span>
                  <button type="button" class="btn-small" onClick={cancel}>
                    Abbrechen
                  </button>
                </>
              )}
            </div>
          </form>
          {error && <ErrorBox message={error} onRetry={() => ask()} />}
          <div aria-live="polite">
            {shown && (
              <article class="chat-exchange" aria-labelledby="chat-answer-title">
                <h2 id="chat-answer-title" tabIndex={-1} ref={answerHeading}>
                  Antwort
                </h2>
                {shown.question && (
                  <p class="chat-question" data-testid="chat-question">
                    <span class="visually-hidden">Frage: </span>
                    {shown.question}
                  </p>
                )}
                <p class="muted chat-meta">
                  {formatDateTime(shown.at)}
                  {shown.scopeId && ` · Bereich: ${scopeName(shown.scopeId)}`}
                </p>
                <AnswerText text={shown.answer} sources={shown.sources} />
                <h3>Quellen</h3>
                <Sources sources={shown.sources} />
              </article>
            )}
          </div>
        </div>
        <aside class="chat-history" aria-labelledby="chat-history-title">
          <div class="card-head">
            <h2 id="chat-history-title">Verlauf</h2>
            {exchanges.length > 0 && (
              <button type="button" class="btn-small btn-danger" onClick={clearHistory}>
                Verlauf löschen
              </button>
            )}
          </div>
          {historyError && <ErrorBox message={historyError} onRetry={loadHistory} />}
          {!messages && !historyError && <Loading />}
          {messages && exchanges.length === 0 && <Empty>Noch keine Fragen gestellt.</Empty>}
          <ul class="chat-history-list">
            {exchanges.map((x) => (
              <li data-testid="chat-history-item" class={shown?.key === x.key ? "active" : ""}>
                <button type="button" class="linklike" onClick={() => open(x)} aria-current={shown?.key === x.key ? "true" : undefined}>
                  {x.question ?? "(Frage nicht geladen)"}
                </button>
                <span class="muted">
                  {formatDateTime(x.at)} · {plural(x.sources.length, "Quelle", "Quellen")}
                  {x.scopeId && ` · ${scopeName(x.scopeId)}`}
                </span>
              </li>
            ))}
          </ul>
          {messages && messages.length < total && (
            <button type="button" class="btn-small" disabled={loadingOlder} onClick={loadOlder}>
              Ältere laden
            </button>
          )}
        </aside>
      </div>
    </section>
  );
}
