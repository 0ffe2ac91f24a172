import { useEffect, useState } from "preact/hooks";
import { ApiError, get, post } from "../api";
import { jobStatusLabel } from "../format";
import { ErrorBox, Loading, Notice, PageHeader, Progress, usePolling, useResource } from "../ui";
import { partsFrom } from "../split_parts";

interface SplitPageRecord {
  n: number;
  blank: boolean;
  blank_kind: string | null;
}

interface SplitBatch {
  id: string;
  origin: string;
  status: string;
  version: number;
  original_filename: string;
  page_count: number;
  pages_done: number;
  pages: SplitPageRecord[];
  boundaries: { after_page: number; decision: string; score: number }[];
  excluded: number[] | null;
  parts: { index: number; pages: number[]; job_id: string | null; job_status: string | null; document_id: string | null; error_message: string | null }[] | null;
  error_message: string | null;
  can_undo: boolean;
  undo_blocked_reason: string | null;
}

const STATUS: Record<string, string> = {
  DETECTING: "Seiten werden erkannt",
  PROPOSED: "Wartet auf Ihre Entscheidung",
  SPLITTING: "Wird aufgeteilt",
  DONE: "Aufgeteilt",
  DONE_WITH_ERRORS: "Aufgeteilt, mit Fehlern",
  KEPT_WHOLE: "Als ein Dokument behalten",
  DISCARDED: "Verworfen",
  UNDONE: "Rückgängig gemacht",
  FAILED: "Fehlgeschlagen",
};
const MOVING = new Set(["DETECTING", "SPLITTING"]);

export function SplitPage({ id }: { id: string }) {
  const res = useResource<SplitBatch>(`/api/split/${encodeURIComponent(id)}`);
  const [batch, setBatch] = useState<SplitBatch | undefined>();
  const [cuts, setCuts] = useState<Set<number>>(new Set());
  const [excluded, setExcluded] = useState<Set<number>>(new Set());
  const [error, setError] = useState<string>();
  const [message, setMessage] = useState<string>();
  const [busy, setBusy] = useState(false);

  const adopt = (b: SplitBatch) => {
    setBatch(b);
    setCuts(new Set(b.boundaries.filter((x) => x.decision === "cut").map((x) => x.after_page)));
    setExcluded(new Set(b.excluded ?? b.pages.filter((p) => p.blank && p.blank_kind === "separator").map((p) => p.n)));
  };
  useEffect(() => {
    if (res.data) adopt(res.data);
  }, [res.data]);

  usePolling(
    async () => {
      const fresh = await get<SplitBatch>(`/api/split/${encodeURIComponent(id)}`);
      adopt(fresh);
      return !MOVING.has(fresh.status);
    },
    !!batch && MOVING.has(batch.status),
  );

  if (res.error) return <ErrorBox message={res.error} onRetry={res.reload} />;
  if (!batch) return <Loading />;
  const b = batch;
  const editable = b.status === "PROPOSED";
  const parts = partsFrom(b.page_count, cuts, excluded);

  const act = async (path: string, body: unknown, done: string) => {
    setBusy(true);
    setError(undefined);
    try {
      await post(`/api/split/${encodeURIComponent(id)}/${path}`, body);
      setMessage(done);
      adopt(await get<SplitBatch>(`/api/split/${encodeURIComponent(id)}`));
    } catch (e) {
      setError((e as ApiError).message);
    } finally {
      setBusy(false);
    }
  };
  const toggle = (set: Set<number>, n: number, update: (s: Set<number>) => void) => {
    const next = new Set(set);
    if (next.has(n)) next.delete(n);
    else next.add(n);
    update(next);
  };

  return (
    <section>
      <PageHeader title={`Stapel aufteilen: ${b.original_filename}`} />
      <p>
        <span class="pill">{STATUS[b.status] ?? b.status}</span> {b.page_count} Seiten
      </p>
      {b.status === "DETECTING" && (
        <Progress value={b.page_count ? (100 * b.pages_done) / b.page_count : undefined} label="Seiten werden erkannt" />
      )}
      {b.error_message && <ErrorBox message={b.error_message} />}
      {error && <ErrorBox message={error} />}
      {message && <Notice kind="ok">{message}</Notice>}
      {editable && (
        <p class="muted">
          Schere zwischen zwei Seiten schneidet dort. Ausgeschlossene Seiten (z. B. leere Trennblätter) werden nicht übernommen.
          Ergebnis: {parts.length === 1 ? "1 Dokument" : `${parts.length} Dokumente`}.
        </p>
      )}
      <ol class="split-pages">
        {b.pages.map((p) => (
          <li class={excluded.has(p.n) ? "split-page excluded" : "split-page"}>
            <figure>
              <img
                src={`/api/split/${encodeURIComponent(id)}/pages/${p.n}/thumbnail`}
                alt={`Seite ${p.n}${p.blank ? " (leer)" : ""}`}
                loading="lazy"
              />
              <figcaption>
                Seite {p.n}
                {editable && (
                  <label class="check">
                    <input type="checkbox" checked={excluded.has(p.n)} onChange={() => toggle(excluded, p.n, setExcluded)} />
                    ausschließen
                  </label>
                )}
              </figcaption>
            </figure>
            {p.n < b.page_count && (
              <button
                type="button"
                class={cuts.has(p.n) ? "cut active" : "cut"}
                aria-pressed={cuts.has(p.n)}
                disabled={!editable}
                onClick={() => toggle(cuts, p.n, setCuts)}
                aria-label={`Nach Seite ${p.n} schneiden`}
              >
                ✂
              </button>
            )}
          </li>
        ))}
      </ol>
      <div class="form-actions">
        {editable && (
          <>
            <button
              type="button"
              class="btn btn-primary"
              disabled={busy || parts.length === 0}
              onClick={() =>
                act(
                  "confirm",
                  { version: b.version, parts: parts.map((pages) => ({ pages })), excluded: [...excluded].sort((x, y) => x - y) },
                  "Der Stapel wird aufgeteilt.",
                )
              }
            >
              In {parts.length} {parts.length === 1 ? "Dokument" : "Dokumente"} aufteilen
            </button>
            <button type="button" class="btn" disabled={busy} onClick={() => act("keep-whole", { version: b.version }, "Der Stapel bleibt ein Dokument.")}>
              Als ein Dokument behalten
            </button>
            <button type="button" class="btn btn-danger" disabled={busy} onClick={() => act("discard", { version: b.version }, "Der Stapel wurde verworfen.")}>
              Verwerfen
            </button>
          </>
        )}
        {(b.status === "DONE" || b.status === "DONE_WITH_ERRORS") &&
          (b.can_undo ? (
            <button type="button" class="btn" disabled={busy} onClick={() => act("undo", { version: b.version }, "Die Aufteilung wurde rückgängig gemacht.")}>
              Aufteilung rückgängig machen
            </button>
          ) : (
            b.undo_blocked_reason && <p class="muted">{b.undo_blocked_reason}</p>
          ))}
        {b.status === "DONE_WITH_ERRORS" && (
          <button type="button" class="btn" disabled={busy} onClick={() => act("retry-failed", undefined, "Die fehlgeschlagenen Teile werden erneut verarbeitet.")}>
            Fehlgeschlagene Teile wiederholen
          </button>
        )}
      </div>
      {b.parts && b.parts.length > 0 && !editable && (
        <>
          <h2>Teile</h2>
          <ol>
            {b.parts.map((part) => (
              <li>
                Seiten {part.pages.join(", ")}: {part.job_status ? jobStatusLabel(part.job_status) : "–"}
                {part.document_id && (
                  <>
                    {" "}
                    <a href={`/dokumente/${part.document_id}`}>öffnen</a>
                  </>
                )}
                {part.error_message && <span class="field-error"> {part.error_message}</span>}
              </li>
            ))}
          </ol>
        </>
      )}
    </section>
  );
}
