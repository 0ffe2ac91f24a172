import type { ComponentChildren } from "preact";
import { useEffect, useState } from "preact/hooks";
import { ApiError, get, post, query } from "../api";
import {
  DOCUMENT_TYPES,
  fieldLabel,
  formatAmount,
  formatDate,
  formatDateTime,
  formatDuration,
  plural,
  reviewLabel,
  runStatusLabel,
  taxLabel,
  typeLabel,
  warrantyTypeLabel,
} from "../format";
import { setQuery, useLocation } from "../router";
import type {
  DocumentListItem,
  FieldChange,
  FilingScope,
  Paginated,
  Proposal,
  ProposalList,
  RunPreview,
  RunSummary,
  Task,
} from "../types";
import { Empty, ErrorBox, Loading, Notice, PageHeader, Pager, Progress, usePolling, useResource, useTask } from "../ui";
import { TaskRow } from "./tasks";

const PAGE_SIZE = 25;
const ACTIVE_RUN = new Set(["RUNNING", "WAITING_AI", "PAUSED"]);

interface Warranty {
  product_name: string | null;
  purchase_date: string | null;
  warranty_end_date: string | null;
  warranty_type: string | null;
  warranty_duration_months: number | null;
  retailer: string | null;
}

function percent(confidence: number | null | undefined): string {
  if (confidence === null || confidence === undefined) return "";
  const p = confidence <= 1 ? confidence * 100 : confidence;
  return ` (Erkennungsgüte ${Math.round(p)} %)`;
}

// A value of a proposal field, shown the way the document page shows it.
function FieldValue({ field, value }: { field: string; value: unknown }) {
  if (value === null || value === undefined || value === "") return <span class="muted">–</span>;
  switch (field) {
    case "document_type":
      return <>{typeLabel(String(value))}</>;
    case "document_date":
      return <>{formatDate(String(value))}</>;
    case "amount":
      return <>{formatAmount(value as string | number)}</>;
    case "tax_relevant":
      return <>{value ? "Ja" : "Nein"}</>;
    case "tax_category":
      return <>{taxLabel(String(value))}</>;
    case "filing_scope_id":
      return <>{(value as { name: string | null }).name ?? "Unbekannter Bereich"}</>;
    case "tags": {
      const tags = value as string[];
      if (tags.length === 0) return <span class="muted">keine</span>;
      return (
        <span>
          {tags.map((t) => (
            <span class="tag">{t}</span>
          ))}
        </span>
      );
    }
    case "warranty": {
      const w = value as Warranty;
      const parts = [
        w.product_name || "Produkt",
        w.warranty_type ? warrantyTypeLabel(w.warranty_type) : null,
        w.purchase_date ? `gekauft am ${formatDate(w.purchase_date)}` : null,
        w.warranty_end_date ? `bis ${formatDate(w.warranty_end_date)}` : null,
        w.warranty_duration_months ? plural(w.warranty_duration_months, "Monat", "Monate") : null,
        w.retailer,
      ];
      return <>{parts.filter(Boolean).join(" · ")}</>;
    }
    case "ocr_text": {
      const o = value as { text: string | null; confidence: number | null };
      const text = o.text ?? "";
      return (
        <details class="change-text">
          <summary>
            {text.length > 80 ? `${text.slice(0, 80)} …` : text || "leer"}
            {percent(o.confidence)}
          </summary>
          <pre>{text}</pre>
        </details>
      );
    }
    default:
      return <>{String(value)}</>;
  }
}

// The value "new" stands for, given whether the new date is taken over: the tax year and the warranty
// depend on the date, and the server reports what they become without it.
function effectiveNew(c: FieldChange, dateTaken: boolean): { value: unknown; note?: string } {
  const w = c.without_new_date;
  if (dateTaken || !w) return { value: c.new };
  if ("unchanged" in w) return { value: c.old, note: "bleibt ohne das neue Datum unverändert" };
  return { value: w.new, note: "berechnet mit dem bisherigen Datum" };
}

function ProposalCard({ p, onDone }: { p: Proposal; onDone: (message: string) => void }) {
  const [selected, setSelected] = useState<Set<string>>(() => new Set(p.changes.map((c) => c.field)));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string>();
  const title = p.document_title || "Ohne Titel";
  const hasDate = p.changes.some((c) => c.field === "document_date");
  const dateTaken = !hasDate || selected.has("document_date");

  const toggle = (field: string) => {
    const next = new Set(selected);
    if (next.has(field)) next.delete(field);
    else next.add(field);
    setSelected(next);
  };

  const apply = async () => {
    if (selected.size === 0) {
      setError("Bitte mindestens ein Feld auswählen – oder den Vorschlag verwerfen.");
      return;
    }
    setBusy(true);
    setError(undefined);
    try {
      const all = selected.size === p.changes.length;
      // Without a list the server takes over every change as it stands now.
      await post(
        `/api/reanalysis/proposals/${encodeURIComponent(p.document_id)}/apply`,
        all ? undefined : { fields: p.changes.map((c) => c.field).filter((f) => selected.has(f)) },
      );
      onDone(`Der Vorschlag für „${title}“ wurde übernommen.`);
    } catch (e) {
      setError((e as ApiError).message);
    } finally {
      setBusy(false);
    }
  };

  const discard = async () => {
    setBusy(true);
    setError(undefined);
    try {
      await post(`/api/reanalysis/proposals/${encodeURIComponent(p.document_id)}/discard`);
      onDone(`Der Vorschlag für „${title}“ wurde verworfen.`);
    } catch (e) {
      setError((e as ApiError).message);
    } finally {
      setBusy(false);
    }
  };

  const headingId = `proposal-${p.document_id}`;
  return (
    <li class="card proposal" data-testid="proposal" aria-labelledby={headingId}>
      <div class="card-head">
        <h3 id={headingId} class="proposal-title">
          <a href={`/dokumente/${encodeURIComponent(p.document_id)}`}>{title}</a>
        </h3>
        <span class="muted">
          {p.model} · {formatDateTime(p.created_at)}
          {p.with_ocr && " · mit neuer Texterkennung"}
        </span>
      </div>
      {p.ocr_note === "discarded_worse" && (
        <p class="muted">Die neue Texterkennung war schlechter als die bisherige; der bisherige Text wurde verwendet.</p>
      )}
      <div class="table-wrap">
        <table class="changes">
          <thead>
            <tr>
              <th scope="col">Übernehmen</th>
              <th scope="col">Bisher</th>
              <th scope="col">Neu</th>
            </tr>
          </thead>
          <tbody>
            {p.changes.map((c) => {
              const shown = effectiveNew(c, dateTaken);
              const id = `take-${p.document_id}-${c.field}`;
              return (
                <tr data-testid="change" data-field={c.field} class={selected.has(c.field) ? "" : "declined"}>
                  <td data-label="Feld">
                    <label class="check" for={id}>
                      <input id={id} type="checkbox" checked={selected.has(c.field)} onChange={() => toggle(c.field)} />
                      {c.label || fieldLabel(c.field)}
                    </label>
                  </td>
                  <td data-label="Bisher" data-testid="change-old">
                    <FieldValue field={c.field} value={c.old} />
                  </td>
                  <td data-label="Neu" data-testid="change-new">
                    <FieldValue field={c.field} value={shown.value} />
                    {shown.note && <span class="muted change-note"> ({shown.note})</span>}
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      </div>
      {error && (
        <p class="field-error" role="alert">
          {error}
        </p>
      )}
      <div class="form-actions">
        <button type="button" class="btn btn-primary" disabled={busy} onClick={apply} data-testid="proposal-apply">
          {selected.size === p.changes.length ? "Übernehmen" : `${plural(selected.size, "Feld", "Felder")} übernehmen`}
        </button>
        <button type="button" class="btn" disabled={busy} onClick={discard} data-testid="proposal-discard">
          Verwerfen
        </button>
      </div>
    </li>
  );
}

interface ApplyAllResult {
  applied: number;
  conflicts: number;
  errors: number;
}

function applyAllText(r: ApplyAllResult): string {
  const parts = [`${plural(r.applied, "Vorschlag", "Vorschläge")} übernommen`];
  if (r.conflicts) parts.push(`${r.conflicts} nicht übernommen (inzwischen geändert oder Datei fehlt)`);
  if (r.errors) parts.push(`${plural(r.errors, "Fehler", "Fehler")} – Details im Server-Log`);
  return parts.join(", ") + ".";
}

function Proposals({ reloadKey }: { reloadKey: number }) {
  const { params } = useLocation();
  const field = params.get("feld") ?? "";
  const single = params.get("dokument");
  const page = Math.max(1, Number(params.get("seite") ?? "1") || 1);
  const path = single
    ? null
    : "/api/reanalysis/proposals" + query({ field, page, page_size: PAGE_SIZE });
  const list = useResource<ProposalList>(path);
  const one = useResource<Proposal>(single ? `/api/reanalysis/proposals/${encodeURIComponent(single)}` : null);
  const [notice, setNotice] = useState<{ kind: "ok" | "warn"; text: string }>();
  const [error, setError] = useState<string>();
  const [done, setDone] = useState<Set<string>>(new Set());

  const reload = () => {
    setDone(new Set());
    list.reload();
    one.reload();
  };
  useEffect(() => {
    if (reloadKey > 0) reload();
  }, [reloadKey]);

  const [task, follow] = useTask((t: Task) => {
    if (t.status === "SUCCEEDED" && t.result && typeof t.result === "object") {
      setNotice({ kind: "ok", text: applyAllText(t.result as ApplyAllResult) });
    }
    reload();
  });
  // An apply-all started earlier (or in another window) is picked up and followed.
  useEffect(() => {
    get<Task[]>("/api/tasks?kind=reanalysis_apply_all&active=true&limit=1")
      .then((t) => t[0] && follow(t[0]))
      .catch(() => {});
  }, []);
  const running = !!task && !task.done;

  const finished = (documentId: string) => (message: string) => {
    setNotice({ kind: "ok", text: message });
    setDone(new Set(done).add(documentId));
    if (!single) list.reload();
    else one.reload();
  };

  const applyAll = async () => {
    const n = list.data?.total ?? 0;
    if (!window.confirm(`${plural(n, "Vorschlag", "Vorschläge")} vollständig übernehmen?`)) return;
    setError(undefined);
    setNotice(undefined);
    try {
      follow(await post<Task>("/api/reanalysis/proposals/apply-all", field ? { field } : undefined));
    } catch (e) {
      const ae = e as ApiError;
      if (ae.body?.task) follow(ae.body.task as Task);
      setError(ae.message);
    }
  };

  const discardAll = async () => {
    const n = list.data?.total ?? 0;
    if (!window.confirm(`${plural(n, "Vorschlag", "Vorschläge")} verwerfen? Die Dokumente bleiben, wie sie sind.`)) return;
    setError(undefined);
    try {
      const r = await post<{ discarded: number }>("/api/reanalysis/proposals/discard-all", field ? { field } : undefined);
      setNotice({ kind: "ok", text: `${plural(r.discarded, "Vorschlag", "Vorschläge")} verworfen.` });
      reload();
    } catch (e) {
      setError((e as ApiError).message);
    }
  };

  const setField = (f: string) => setQuery({ feld: f });

  let body: ComponentChildren;
  if (single) {
    body = (
      <>
        <p>
          <a href="/neu-analyse">Alle Vorschläge anzeigen</a>
        </p>
        {one.error && <Notice kind="warn">{one.error}</Notice>}
        {!one.data && !one.error && <Loading />}
        {one.data && !done.has(one.data.document_id) && (
          <ul class="cards">
            <ProposalCard key={one.data.document_id + one.data.created_at} p={one.data} onDone={finished(one.data.document_id)} />
          </ul>
        )}
      </>
    );
  } else {
    const data = list.data;
    const counts = data?.field_counts ?? {};
    const countTotal = Object.keys(counts).length;
    body = (
      <>
        {data && countTotal > 0 && (
          <div class="tabs" role="group" aria-label="Nach geändertem Feld filtern">
            <button type="button" class={field ? "tab" : "tab active"} aria-pressed={!field} onClick={() => setField("")}>
              Alle
            </button>
            {Object.entries(counts).map(([f, n]) => (
              <button
                type="button"
                class={field === f ? "tab active" : "tab"}
                aria-pressed={field === f}
                onClick={() => setField(f)}
                data-testid="field-filter"
              >
                {fieldLabel(f)} <span class="count">{n}</span>
              </button>
            ))}
          </div>
        )}
        {list.error && <ErrorBox message={list.error} onRetry={list.reload} />}
        {!data && !list.error && <Loading />}
        {data && data.total === 0 && (
          <Empty>{field ? "Keine Vorschläge, die dieses Feld ändern." : "Keine offenen Änderungsvorschläge."}</Empty>
        )}
        {data && data.total > 0 && (
          <>
            <div class="bulk-actions">
              <span data-testid="proposals-total">{plural(data.total, "Vorschlag", "Vorschläge")}</span>
              <button type="button" class="btn" disabled={running} onClick={applyAll}>
                Alle übernehmen
              </button>
              <button type="button" class="btn btn-danger" disabled={running} onClick={discardAll}>
                Alle verwerfen
              </button>
            </div>
            <ul class="cards">
              {data.items
                .filter((p) => !done.has(p.document_id))
                .map((p) => (
                  <ProposalCard key={p.document_id + p.created_at} p={p} onDone={finished(p.document_id)} />
                ))}
            </ul>
            <Pager page={page} pageSize={PAGE_SIZE} total={data.total} onPage={(n) => setQuery({ feld: field, seite: n > 1 ? n : "" }, false)} />
          </>
        )}
      </>
    );
  }

  return (
    <section aria-labelledby="proposals-title">
      <h2 id="proposals-title">Änderungsvorschläge</h2>
      <p class="muted">
        Eine Neu-Analyse ändert kein Dokument von selbst: Sie entscheiden je Feld, was übernommen wird. Felder, die Sie selbst
        bearbeitet haben, werden nie vorgeschlagen.
      </p>
      {notice && (
        <Notice kind={notice.kind}>
          <span data-testid="proposal-notice">{notice.text}</span>
        </Notice>
      )}
      {error && <ErrorBox message={error} />}
      {task && (
        <ul class="tasks">
          <TaskRow t={task} />
        </ul>
      )}
      {body}
    </section>
  );
}

// ---- bulk runs ----

function DocumentPicker({ selected, onChange }: { selected: Set<string>; onChange: (s: Set<string>) => void }) {
  const [type, setType] = useState("");
  const [scope, setScope] = useState("");
  const [year, setYear] = useState("");
  const [page, setPage] = useState(1);
  const list = useResource<Paginated<DocumentListItem>>(
    "/api/documents" +
      query({
        page,
        page_size: PAGE_SIZE,
        document_type: type,
        filing_scope_id: scope,
        date_from: year ? `${year}-01-01` : "",
        date_to: year ? `${year}-12-31` : "",
      }),
  );
  const scopes = useResource<FilingScope[]>("/api/filing-scopes");
  const thisYear = new Date().getFullYear();
  const years = Array.from({ length: 12 }, (_, i) => thisYear + 1 - i);
  const items = list.data?.items ?? [];
  const toggle = (id: string) => {
    const next = new Set(selected);
    if (next.has(id)) next.delete(id);
    else next.add(id);
    onChange(next);
  };
  const filter = (set: (v: string) => void) => (e: Event) => {
    set((e.target as HTMLSelectElement).value);
    setPage(1);
  };
  return (
    <fieldset class="picker">
      <legend>Dokumente auswählen</legend>
      <div class="filters">
        <label>
          Dokumenttyp
          <select value={type} onChange={filter(setType)}>
            <option value="">Alle</option>
            {DOCUMENT_TYPES.map(([v, l]) => (
              <option value={v}>{l}</option>
            ))}
          </select>
        </label>
        <label>
          Ablagebereich
          <select value={scope} onChange={filter(setScope)}>
            <option value="">Alle</option>
            {(scopes.data ?? []).map((s) => (
              <option value={s.id}>{s.name}</option>
            ))}
          </select>
        </label>
        <label>
          Jahr
          <select value={year} onChange={filter(setYear)}>
            <option value="">Alle</option>
            {years.map((y) => (
              <option value={String(y)}>{y}</option>
            ))}
          </select>
        </label>
      </div>
      <div class="bulk-actions">
        <span role="status" data-testid="picker-count">
          {plural(selected.size, "Dokument", "Dokumente")} ausgewählt
        </span>
        <button
          type="button"
          class="btn-small"
          disabled={items.length === 0}
          onClick={() => onChange(new Set([...selected, ...items.map((d) => d.id)]))}
        >
          Alle auf dieser Seite
        </button>
        <button type="button" class="btn-small" disabled={selected.size === 0} onClick={() => onChange(new Set())}>
          Auswahl aufheben
        </button>
      </div>
      {list.error && <ErrorBox message={list.error} onRetry={list.reload} />}
      {!list.data && !list.error && <Loading />}
      {list.data && items.length === 0 && <Empty>Keine Dokumente für diese Filter.</Empty>}
      <ul class="pick-list">
        {items.map((d) => (
          <li data-testid="pick-document">
            <label class="check">
              <input type="checkbox" checked={selected.has(d.id)} onChange={() => toggle(d.id)} />
              <span>
                <strong>{d.title || d.original_filename}</strong>
                <span class="muted">
                  {" "}
                  {typeLabel(d.document_type)} · {formatDate(d.document_date)}
                  {d.review_status === "REVIEWED" && ` · ${reviewLabel(d.review_status)} – wird nicht neu analysiert`}
                </span>
              </span>
            </label>
          </li>
        ))}
      </ul>
      {list.data && <Pager page={page} pageSize={PAGE_SIZE} total={list.data.total} onPage={setPage} />}
    </fieldset>
  );
}

function RunCard({ run, onChange }: { run: RunSummary; onChange: (r: RunSummary) => void }) {
  const [error, setError] = useState<string>();
  const [busy, setBusy] = useState(false);
  const act = async (action: "pause" | "resume" | "cancel") => {
    if (action === "cancel" && !window.confirm("Den Lauf abbrechen? Bereits erstellte Vorschläge bleiben erhalten.")) return;
    setBusy(true);
    setError(undefined);
    try {
      onChange(await post<RunSummary>(`/api/reanalysis/runs/${encodeURIComponent(run.id)}/${action}`));
    } catch (e) {
      setError((e as ApiError).message);
      get<RunSummary>("/api/reanalysis/runs/current").then(onChange).catch(() => {});
    } finally {
      setBusy(false);
    }
  };
  const active = ACTIVE_RUN.has(run.status);
  const value = run.total ? (100 * run.done) / run.total : 0;
  return (
    <article class="card run" data-testid="run" aria-labelledby="run-title">
      <div class="card-head">
        <h3 id="run-title">{active ? "Aktueller Lauf" : "Letzter Lauf"}</h3>
        <span class={`pill pill-run-${run.status.toLowerCase()}`} data-testid="run-status">
          {runStatusLabel(run.status)}
        </span>
      </div>
      <p>
        <span data-testid="run-done">
          {run.done} von {plural(run.total, "Dokument", "Dokumenten")}
        </span>{" "}
        · Modell {run.model}
        {run.with_ocr && " · mit neuer Texterkennung"} · gestartet {formatDateTime(run.created_at)}
        {run.finished_at && ` · beendet ${formatDateTime(run.finished_at)}`}
      </p>
      <Progress value={value} label="Fortschritt des Laufs" />
      <ul class="run-counts" data-testid="run-counts">
        <li>
          <strong>{run.proposed}</strong> mit Vorschlag
        </li>
        <li>
          <strong>{run.unchanged}</strong> unverändert
        </li>
        <li>
          <strong>{run.failed}</strong> fehlgeschlagen
        </li>
        <li>
          <strong>{run.skipped}</strong> übersprungen
        </li>
      </ul>
      {run.status === "WAITING_AI" && run.last_error && (
        <Notice kind="warn">
          Die KI ist gerade nicht verfügbar: {run.last_error} Der Lauf wartet und versucht es von selbst erneut.
        </Notice>
      )}
      {run.status === "PAUSED" && <p class="muted">Pausiert: Es werden keine weiteren Dokumente analysiert.</p>}
      {run.failures.length > 0 && (
        <details class="run-failures">
          <summary>{plural(run.failures.length, "Dokument", "Dokumente")} mit Hinweis</summary>
          <ul>
            {run.failures.map((f) => (
              <li>
                <a href={`/dokumente/${encodeURIComponent(f.document_id)}`}>{f.title || "Ohne Titel"}</a>: {f.error}
              </li>
            ))}
          </ul>
        </details>
      )}
      {error && <ErrorBox message={error} />}
      {active && (
        <div class="form-actions">
          {run.status === "PAUSED" ? (
            <button type="button" class="btn" disabled={busy} onClick={() => act("resume")}>
              Fortsetzen
            </button>
          ) : (
            <button type="button" class="btn" disabled={busy} onClick={() => act("pause")}>
              Pausieren
            </button>
          )}
          <button type="button" class="btn btn-danger" disabled={busy} onClick={() => act("cancel")}>
            Abbrechen
          </button>
        </div>
      )}
      {!active && run.proposed > 0 && <p>Die Vorschläge dieses Laufs stehen oben zur Entscheidung bereit.</p>}
    </article>
  );
}

function NewRun({ onStarted }: { onStarted: (r: RunSummary) => void }) {
  const [mode, setMode] = useState<"outdated" | "ids">("outdated");
  const [ids, setIds] = useState<Set<string>>(new Set());
  const [withOcr, setWithOcr] = useState(false);
  const [preview, setPreview] = useState<RunPreview>();
  const [error, setError] = useState<string>();
  const [busy, setBusy] = useState(false);
  const selectionKey = `${mode}|${withOcr}|${[...ids].sort().join(",")}`;
  // A preview belongs to exactly one selection.
  useEffect(() => setPreview(undefined), [selectionKey]);

  const body = () => (mode === "outdated" ? { outdated: true, with_ocr: withOcr } : { document_ids: [...ids], with_ocr: withOcr });

  const showPreview = async (e: Event) => {
    e.preventDefault();
    if (mode === "ids" && ids.size === 0) {
      setError("Bitte mindestens ein Dokument auswählen.");
      return;
    }
    setBusy(true);
    setError(undefined);
    try {
      setPreview(await post<RunPreview>("/api/reanalysis/runs/preview", body()));
    } catch (err) {
      setError((err as ApiError).message);
    } finally {
      setBusy(false);
    }
  };

  const start = async () => {
    setBusy(true);
    setError(undefined);
    try {
      onStarted(await post<RunSummary>("/api/reanalysis/runs", body()));
    } catch (err) {
      const ae = err as ApiError;
      // Another run is active (started elsewhere): show it.
      if (ae.status === 409 && ae.body?.run) onStarted(ae.body.run as RunSummary);
      setError(ae.message);
    } finally {
      setBusy(false);
    }
  };

  return (
    <form class="settings-form run-form" onSubmit={showPreview} noValidate aria-labelledby="new-run-title">
      <h3 id="new-run-title">Neuen Lauf vorbereiten</h3>
      <fieldset>
        <legend>Welche Dokumente?</legend>
        <label class="check">
          <input type="radio" name="run-mode" value="outdated" checked={mode === "outdated"} onChange={() => setMode("outdated")} />
          Alle, die noch nicht mit dem aktuellen Modell analysiert wurden
        </label>
        <label class="check">
          <input type="radio" name="run-mode" value="ids" checked={mode === "ids"} onChange={() => setMode("ids")} />
          Ausgewählte Dokumente
        </label>
      </fieldset>
      {mode === "ids" && <DocumentPicker selected={ids} onChange={setIds} />}
      <label class="check">
        <input type="checkbox" checked={withOcr} onChange={() => setWithOcr(!withOcr)} />
        Text neu erkennen (OCR) – dauert etwa doppelt so lange
      </label>
      {error && <ErrorBox message={error} />}
      <div class="form-actions">
        <button type="submit" class="btn" disabled={busy}>
          Vorschau
        </button>
      </div>
      {preview && (
        <div class="preview" data-testid="run-preview" role="status">
          <p>
            <strong data-testid="run-eligible">{plural(preview.eligible, "Dokument", "Dokumente")}</strong>{" "}
            {preview.eligible === 1 ? "wird" : "werden"} mit dem Modell{" "}
            {preview.model} neu analysiert
            {preview.eligible > 0 && `, geschätzte Dauer ${formatDuration(preview.estimate_seconds)}`}.
          </p>
          {(preview.reviewed_excluded > 0 || preview.no_text_excluded > 0 || preview.deleted_or_missing > 0) && (
            <ul>
              {preview.reviewed_excluded > 0 && (
                <li>{plural(preview.reviewed_excluded, "geprüftes Dokument bleibt", "geprüfte Dokumente bleiben")} unberührt.</li>
              )}
              {preview.no_text_excluded > 0 && (
                <li>{plural(preview.no_text_excluded, "Dokument hat", "Dokumente haben")} keinen erkannten Text (dafür „Text neu erkennen“ wählen).</li>
              )}
              {preview.deleted_or_missing > 0 && (
                <li>{plural(preview.deleted_or_missing, "Dokument wurde", "Dokumente wurden")} nicht gefunden oder gelöscht.</li>
              )}
            </ul>
          )}
          <p class="muted">Neue Dokumente haben Vorrang: Der Lauf arbeitet nur, wenn die Warteschlange leer ist.</p>
          <button type="button" class="btn btn-primary" disabled={busy || preview.eligible === 0} onClick={start} data-testid="run-start">
            Lauf starten
          </button>
        </div>
      )}
    </form>
  );
}

function Runs({ onFinished }: { onFinished: () => void }) {
  const [run, setRun] = useState<RunSummary | null | undefined>(undefined);
  const [error, setError] = useState<string>();
  const load = async () => {
    try {
      setRun(await get<RunSummary>("/api/reanalysis/runs/current"));
      setError(undefined);
    } catch (e) {
      const ae = e as ApiError;
      if (ae.status === 404) setRun(null);
      else setError(ae.message);
    }
  };
  useEffect(() => {
    load();
  }, []);
  const active = !!run && ACTIVE_RUN.has(run.status);
  usePolling(
    async () => {
      const fresh = await get<RunSummary>("/api/reanalysis/runs/current");
      setRun(fresh);
      const over = !ACTIVE_RUN.has(fresh.status);
      if (over && fresh.proposed > 0) onFinished();
      return over;
    },
    active,
  );
  return (
    <section aria-labelledby="runs-title">
      <h2 id="runs-title">Neu-Analyse vieler Dokumente</h2>
      <p class="muted">
        Ein Lauf analysiert Dokumente nacheinander neu, zum Beispiel nach dem Wechsel auf ein besseres Modell, und legt für
        jedes Dokument mit Änderungen einen Vorschlag an.
      </p>
      {error && <ErrorBox message={error} onRetry={load} />}
      {run === undefined && !error && <Loading />}
      {run && <RunCard run={run} onChange={setRun} />}
      {run !== undefined && !active && <NewRun onStarted={setRun} />}
    </section>
  );
}

export function ReanalysisPage() {
  const [reloadKey, setReloadKey] = useState(0);
  return (
    <section>
      <PageHeader title="Neu-Analyse" />
      <Proposals reloadKey={reloadKey} />
      <Runs onFinished={() => setReloadKey((k) => k + 1)} />
    </section>
  );
}

// The re-analysis of one document, offered on the document page and at the review desk: starts the
// background task, follows it and points to the proposal it made.
export function ReanalyzeBox({
  documentId,
  hasProposal,
  analysisModel,
  onFinished,
}: {
  documentId: string;
  hasProposal: boolean;
  analysisModel?: string | null;
  onFinished: () => void;
}) {
  const [withOcr, setWithOcr] = useState(false);
  const [error, setError] = useState<string>();
  const [task, follow] = useTask(() => onFinished());
  useEffect(() => {
    get<Task[]>(`/api/tasks${query({ kind: "reanalyze", key: documentId, active: true, limit: 1 })}`)
      .then((t) => t[0] && follow(t[0]))
      .catch(() => {});
  }, [documentId]);
  const running = !!task && !task.done;
  const start = async () => {
    setError(undefined);
    try {
      follow(await post<Task>(`/api/review/documents/${encodeURIComponent(documentId)}/reanalyze`, { with_ocr: withOcr }));
    } catch (e) {
      const ae = e as ApiError;
      if (ae.body?.task) follow(ae.body.task as Task);
      else setError(ae.message);
    }
  };
  const ocrId = `reanalyze-ocr-${documentId}`;
  return (
    <div class="reanalyze" data-testid="reanalyze">
      <h2>Neu-Analyse</h2>
      {analysisModel && <p class="muted">Zuletzt analysiert mit {analysisModel}.</p>}
      {hasProposal && task?.done && (
        <Notice>
          Für dieses Dokument liegt ein Änderungsvorschlag vor.{" "}
          <a href={`/neu-analyse?dokument=${encodeURIComponent(documentId)}`} data-testid="proposal-link">
            Vorschlag ansehen
          </a>
        </Notice>
      )}
      <div class="form-actions">
        <label class="check" for={ocrId}>
          <input id={ocrId} type="checkbox" checked={withOcr} onChange={() => setWithOcr(!withOcr)} />
          Text neu erkennen (OCR)
        </label>
        <button type="button" class="btn" disabled={running} onClick={start} data-testid="reanalyze-start">
          Neu analysieren
        </button>
      </div>
      {error && <ErrorBox message={error} />}
      {task && (
        <ul class="tasks">
          <TaskRow t={task} />
        </ul>
      )}
    </div>
  );
}
