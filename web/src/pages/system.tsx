import { useEffect, useState } from "preact/hooks";
import { ApiError, get, post, put } from "../api";
import { formatBytes, formatDate, formatDateTime, healthLabel, plural } from "../format";
import type { HealthComponent, HealthReport, SplitSettings, Task, UpdateCheck } from "../types";
import { ErrorBox, FormField, Loading, Notice, PageHeader, described, useResource, useTask } from "../ui";
import { TaskRow } from "./tasks";

const COMPONENT_NAMES: Record<string, string> = {
  backend: "Server",
  database: "Datenbank",
  ollama: "KI-Server (Ollama)",
  chromadb: "Vektor-Index (Chroma)",
  watch_folder: "Watch-Ordner",
  export_folder: "Export-Ordner",
};

const MODES: Record<string, string> = { native: "als Dienst installiert", docker: "im Container", dev: "Entwicklung" };
const PURPOSES: Record<string, string> = { llm: "Analyse und Chat", embedding: "Einbettung (Vektor-Index)" };
const FOLDER_STATES: Record<string, string> = { verbinde: "verbindet", ok: "erreichbar", getrennt: "getrennt", fehler: "Fehler" };

function StatusPill({ status }: { status: string }) {
  return (
    <span class={`pill pill-health-${status}`} data-testid="health-status">
      {healthLabel(status)}
    </span>
  );
}

function OllamaDetails({ c }: { c: HealthComponent }) {
  const calls = Object.entries(c.last_calls ?? {});
  return (
    <>
      <dl class="facts">
        <dt>Version</dt>
        <dd>
          {c.version ?? "unbekannt"}
          {c.min_version && <span class="muted"> (mindestens {c.min_version})</span>}
        </dd>
      </dl>
      {(c.configured_models ?? []).length > 0 && (
        <ul class="plain-list">
          {(c.configured_models ?? []).map((m) => (
            <li>
              <strong>{m.name}</strong> <span class="muted">{PURPOSES[m.purpose] ?? m.purpose}</span>:{" "}
              {m.available ? (
                <span class="ok-text">installiert</span>
              ) : m.downloading ? (
                <span>wird heruntergeladen …</span>
              ) : (
                <span class="field-error">fehlt</span>
              )}
            </li>
          ))}
        </ul>
      )}
      {calls.length > 0 && (
        <ul class="plain-list">
          {calls.map(([purpose, o]) => (
            <li>
              Letzter Aufruf ({PURPOSES[purpose] ?? purpose}): {formatDateTime(o.at)},{" "}
              {o.ok ? <span class="ok-text">erfolgreich</span> : <span class="field-error">fehlgeschlagen{o.error ? `: ${o.error}` : ""}</span>}
            </li>
          ))}
        </ul>
      )}
    </>
  );
}

function FolderDetails({ c }: { c: HealthComponent }) {
  return (
    <dl class="facts">
      {c.path && (
        <>
          <dt>Pfad</dt>
          <dd>{c.path}</dd>
        </>
      )}
      {c.mode && (
        <>
          <dt>Art</dt>
          <dd>
            {c.mode === "netzwerk" ? "Netzwerkordner" : "lokal"}
            {c.user && ` (Benutzer ${c.user})`}
          </dd>
        </>
      )}
      {c.state && (
        <>
          <dt>Zustand</dt>
          <dd>{FOLDER_STATES[c.state] ?? c.state}</dd>
        </>
      )}
      {c.last_ok_at && (
        <>
          <dt>Zuletzt erreichbar</dt>
          <dd>{formatDateTime(c.last_ok_at)}</dd>
        </>
      )}
      {c.next_retry_at && (
        <>
          <dt>Nächster Versuch</dt>
          <dd>{formatDateTime(c.next_retry_at)}</dd>
        </>
      )}
    </dl>
  );
}

function Health() {
  const health = useResource<HealthReport>("/api/system/health");
  const r = health.data;
  return (
    <section aria-labelledby="health-title">
      <div class="section-head">
        <h2 id="health-title">Zustand</h2>
        <button type="button" class="btn-small" disabled={health.loading} onClick={health.reload}>
          Neu prüfen
        </button>
      </div>
      {health.error && <ErrorBox message={health.error} onRetry={health.reload} />}
      {!r && !health.error && <Loading />}
      {r && (
        <>
          <p data-testid="health-overall">
            Gesamt: <StatusPill status={r.status} /> · Ordvena {r.app_version}, {MODES[r.deployment_mode] ?? r.deployment_mode}
            {r.install_path && ` · installiert in ${r.install_path}`}
          </p>
          <ul class="cards components">
            {Object.entries(r.components).map(([key, c]) => (
              <li class={`card component component-${c.status}`} data-testid="component" data-component={key}>
                <div class="card-head">
                  <h3>{COMPONENT_NAMES[key] ?? key}</h3>
                  <StatusPill status={c.status} />
                </div>
                {c.message && <p class={c.status === "ok" ? "muted" : ""}>{c.message}</p>}
                {key === "ollama" && <OllamaDetails c={c} />}
                {key === "chromadb" && c.vectors !== undefined && (
                  <p class="muted" data-testid="vector-count">
                    {plural(c.vectors, "Eintrag", "Einträge")} im Index
                  </p>
                )}
                {(key === "watch_folder" || key === "export_folder") && <FolderDetails c={c} />}
              </li>
            ))}
          </ul>
          <h3 class="sub">Speicher</h3>
          <dl class="facts" data-testid="storage">
            <dt>Dokumente</dt>
            <dd data-testid="total-documents">{r.statistics.total_documents.toLocaleString("de-DE")}</dd>
            <dt>Datenbank</dt>
            <dd>{formatBytes(r.statistics.database_size_bytes)}</dd>
            <dt>Archiv</dt>
            <dd>{formatBytes(r.statistics.archive_size_bytes)}</dd>
            <dt>Uploads</dt>
            <dd>{formatBytes(r.statistics.upload_size_bytes)}</dd>
            <dt>Datenträger</dt>
            <dd>
              {r.statistics.disk_total_bytes > 0
                ? `${formatBytes(r.statistics.disk_used_bytes)} von ${formatBytes(r.statistics.disk_total_bytes)} belegt, ${formatBytes(r.statistics.disk_free_bytes)} frei`
                : "nicht lesbar"}
            </dd>
          </dl>
          {r.statistics.disk_total_bytes > 0 && (
            <progress
              class="disk"
              max={r.statistics.disk_total_bytes}
              value={r.statistics.disk_used_bytes}
              aria-label="Belegung des Datenträgers"
            />
          )}
        </>
      )}
    </section>
  );
}

// One maintenance action answered at once: its button, then the server's message.
function MaintenanceAction({
  path,
  label,
  busyLabel,
  description,
  testid,
}: {
  path: string;
  label: string;
  busyLabel: string;
  description: string;
  testid: string;
}) {
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<{ kind: "ok" | "warn" | "error"; text: string }>();
  const run = async () => {
    setBusy(true);
    setResult(undefined);
    try {
      const r = await post<{ message: string }>(path);
      setResult({ kind: "ok", text: r.message });
    } catch (e) {
      const ae = e as ApiError;
      // 409: another maintenance step is running; nothing is wrong, it only has to wait.
      setResult({ kind: ae.status === 409 ? "warn" : "error", text: ae.message });
    } finally {
      setBusy(false);
    }
  };
  return (
    <li class="card maintenance">
      <div class="card-head">
        <h3>{label}</h3>
        <button type="button" class="btn" disabled={busy} onClick={run} data-testid={testid}>
          {busy ? busyLabel : label}
        </button>
      </div>
      <p class="muted">{description}</p>
      {busy && (
        <p role="status">
          <span class="spinner" aria-hidden="true" /> {busyLabel}
        </p>
      )}
      {result && (
        <div class={`alert alert-${result.kind}`} role={result.kind === "error" ? "alert" : "status"} data-testid={`${testid}-result`}>
          {result.text}
        </div>
      )}
    </li>
  );
}

interface VectorRebuildResult {
  total: number;
  processed: number;
  chunks: number;
  failed: number;
}

function VectorRebuild() {
  const [message, setMessage] = useState<{ kind: "warn" | "error"; text: string }>();
  const [task, follow] = useTask();
  useEffect(() => {
    get<Task[]>("/api/tasks?kind=rebuild_vectors&active=true&limit=1")
      .then((t) => t[0] && follow(t[0]))
      .catch(() => {});
  }, []);
  const running = !!task && !task.done;
  const result = task?.status === "SUCCEEDED" && task.result ? (task.result as VectorRebuildResult) : null;
  const start = async () => {
    setMessage(undefined);
    try {
      follow(await post<Task>("/api/system/maintenance/rebuild-vectors"));
    } catch (e) {
      const ae = e as ApiError;
      if (ae.body?.task) follow(ae.body.task as Task);
      setMessage({ kind: ae.status === 409 ? "warn" : "error", text: ae.message });
    }
  };
  return (
    <li class="card maintenance">
      <div class="card-head">
        <h3>Vektor-Index neu aufbauen</h3>
        <button type="button" class="btn" disabled={running} onClick={start} data-testid="rebuild-vectors">
          Vektor-Index neu aufbauen
        </button>
      </div>
      <p class="muted">
        Berechnet die Einbettungen aller Dokumente neu, etwa nach dem Wechsel des Einbettungsmodells. Der Chat findet währenddessen
        weniger. Läuft im Hintergrund.
      </p>
      {message && (
        <div class={`alert alert-${message.kind}`} role={message.kind === "error" ? "alert" : "status"}>
          {message.text}
        </div>
      )}
      {task && (
        <ul class="tasks">
          <TaskRow t={task} />
        </ul>
      )}
      {result && (
        <p class={result.failed ? "field-error" : "ok-text"} data-testid="vector-result">
          {result.processed} von {plural(result.total, "Dokument", "Dokumenten")} eingebettet ({plural(result.chunks, "Abschnitt", "Abschnitte")}
          {result.failed > 0 && `, ${result.failed} fehlgeschlagen`}).
        </p>
      )}
    </li>
  );
}

function Maintenance() {
  return (
    <section aria-labelledby="maintenance-title">
      <h2 id="maintenance-title">Wartung</h2>
      <ul class="cards">
        <MaintenanceAction
          path="/api/system/maintenance/optimize-db"
          label="Datenbank optimieren"
          busyLabel="Wird optimiert …"
          description="Verdichtet die Datenbankdatei und gibt freien Platz zurück. Während der Optimierung können keine Änderungen gespeichert werden."
          testid="optimize-db"
        />
        <MaintenanceAction
          path="/api/system/maintenance/rebuild-index"
          label="Volltextindex neu aufbauen"
          busyLabel="Wird neu aufgebaut …"
          description="Baut den Suchindex aus den gespeicherten Texten neu auf, falls die Suche Dokumente nicht findet."
          testid="rebuild-index"
        />
        <VectorRebuild />
      </ul>
    </section>
  );
}

function SplitSettingsForm() {
  const res = useResource<SplitSettings>("/api/system/split-settings");
  const [settings, setSettings] = useState<SplitSettings>();
  const [minPages, setMinPages] = useState("");
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [error, setError] = useState<string>();
  const [saved, setSaved] = useState(false);
  const [busy, setBusy] = useState(false);
  const adopt = (s: SplitSettings) => {
    setSettings(s);
    setMinPages(String(s.min_pages));
  };
  useEffect(() => {
    if (res.data) adopt(res.data);
  }, [res.data]);
  if (res.error) return <ErrorBox message={res.error} onRetry={res.reload} />;
  if (!settings) return <Loading />;

  const save = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setSaved(false);
    try {
      const text = minPages.trim();
      adopt(
        await put<SplitSettings>("/api/system/split-settings", {
          auto_enabled: settings.auto_enabled,
          // typed text that is no whole number goes as it is: the server's check names the field
          min_pages: /^\d+$/.test(text) ? Number(text) : text,
          use_llm: settings.use_llm,
        }),
      );
      setErrors({});
      setError(undefined);
      setSaved(true);
    } catch (err) {
      const ae = err as ApiError;
      if (Object.keys(ae.fields).length) {
        setErrors(ae.fields);
        setError(undefined);
      } else if (ae.status === 422) {
        // the upper page limit comes as a plain text
        setErrors({ min_pages: ae.message });
        setError(undefined);
      } else {
        setErrors({});
        setError(ae.message);
      }
    } finally {
      setBusy(false);
    }
  };
  return (
    <form class="settings-form" onSubmit={save} noValidate aria-labelledby="split-title">
      <h2 id="split-title">Stapel-Trennung</h2>
      <fieldset>
        <legend>Mehrere Dokumente in einem Scan</legend>
        <label class="check">
          <input
            type="checkbox"
            id="split-auto"
            checked={settings.auto_enabled}
            onChange={() => setSettings({ ...settings, auto_enabled: !settings.auto_enabled })}
          />
          Eingehende PDFs automatisch auf mehrere Dokumente prüfen
        </label>
        <FormField
          id="split-min-pages"
          label="Automatisch prüfen ab Seitenzahl"
          error={errors.min_pages}
          hint={`Von 2 bis ${settings.max_pages}; längere Stapel werden nicht geprüft.`}
        >
          <input
            {...described("split-min-pages", errors.min_pages, true)}
            inputMode="numeric"
            value={minPages}
            onInput={(e) => setMinPages((e.target as HTMLInputElement).value)}
          />
        </FormField>
        <label class="check">
          <input
            type="checkbox"
            id="split-llm"
            checked={settings.use_llm}
            onChange={() => setSettings({ ...settings, use_llm: !settings.use_llm })}
          />
          Bei unsicheren Trennstellen zusätzlich die KI fragen
        </label>
      </fieldset>
      {error && <ErrorBox message={error} />}
      <div class="form-actions">
        <button type="submit" class="btn btn-primary" disabled={busy} data-testid="split-save">
          Speichern
        </button>
        {saved && (
          <span class="ok-text" role="status">
            Gespeichert.
          </span>
        )}
      </div>
    </form>
  );
}

function UpdateCheckBox() {
  const [state, setState] = useState<UpdateCheck>();
  const [error, setError] = useState<string>();
  const [busy, setBusy] = useState(false);
  const load = async (force = false) => {
    setBusy(true);
    try {
      setState(await get<UpdateCheck>(`/api/system/update-check${force ? "?force=true" : ""}`));
      setError(undefined);
    } catch (e) {
      setError((e as ApiError).message);
    } finally {
      setBusy(false);
    }
  };
  useEffect(() => {
    load();
  }, []);
  const toggle = async () => {
    if (!state) return;
    setBusy(true);
    try {
      setState(await put<UpdateCheck>("/api/system/update-check", { enabled: !state.enabled }));
      setError(undefined);
    } catch (e) {
      setError((e as ApiError).message);
    } finally {
      setBusy(false);
    }
  };
  return (
    <section class="settings-form" aria-labelledby="update-title">
      <h2 id="update-title">Updates</h2>
      <fieldset>
        <legend>Nach neuen Versionen suchen</legend>
        {!state && !error && <Loading />}
        {state && (
          <>
            <label class="switch">
              <input type="checkbox" role="switch" checked={state.enabled} disabled={busy} onChange={toggle} data-testid="update-switch" />
              Update-Prüfung {state.enabled ? "eingeschaltet" : "ausgeschaltet"}
            </label>
            <p class="muted">
              Abgerufen wird nur eine kleine Versionsdatei vom Server des Herstellers; es werden keine Daten über Sie oder Ihre
              Dokumente gesendet.
            </p>
            <p data-testid="current-version">Installierte Version: {state.current_version}</p>
            {state.enabled && (
              <div aria-live="polite">
                {state.error && <Notice kind="warn">{state.error}</Notice>}
                {!state.error && state.update_available && (
                  <Notice kind="info">
                    Version {state.latest_version} ist verfügbar
                    {state.published_at && ` (veröffentlicht ${formatDate(state.published_at)})`}.{" "}
                    {state.release_url && (
                      <a href={state.release_url} target="_blank" rel="noopener noreferrer">
                        Zur Veröffentlichung
                      </a>
                    )}
                  </Notice>
                )}
                {!state.error && state.latest_version && !state.update_available && (
                  <p class="ok-text">Ordvena ist aktuell (neueste Version {state.latest_version}).</p>
                )}
                {state.notes && state.update_available && <p class="update-notes">{state.notes}</p>}
                {state.checked_at && (
                  <p class="muted">
                    Geprüft {formatDateTime(state.checked_at)}
                    {state.cached && " (gespeichertes Ergebnis)"}
                  </p>
                )}
                <button type="button" class="btn-small" disabled={busy} onClick={() => load(true)}>
                  {busy ? "Wird geprüft …" : "Jetzt prüfen"}
                </button>
              </div>
            )}
          </>
        )}
        {error && <ErrorBox message={error} onRetry={() => load()} />}
      </fieldset>
    </section>
  );
}

export function SystemPage() {
  return (
    <section>
      <PageHeader title="System" />
      <Health />
      <Maintenance />
      <div class="system-settings">
        <SplitSettingsForm />
        <UpdateCheckBox />
      </div>
    </section>
  );
}
