import { useEffect, useState } from "preact/hooks";
import { ApiError, del, get, post, put, query } from "../api";
import { emailStatusLabel, formatDateTime, plural } from "../format";
import type {
  EmailAccount,
  EmailFetchResult,
  EmailSettingsInfo,
  EmailStats,
  EmailTestResult,
  FilingScope,
  ProcessedEmail,
  ScheduleType,
  Task,
} from "../types";
import { Empty, ErrorBox, FormField, Loading, Notice, PageHeader, described, useResource, useTask } from "../ui";
import { TaskRow } from "./tasks";

const HISTORY_PAGE = 50;

function scheduleText(a: EmailAccount, info?: EmailSettingsInfo): string {
  if (a.schedule_type === "CRON") return `Nach Zeitplan (${a.cron_expression ?? "–"})`;
  if (a.schedule_type === "IDLE") return `Regelmäßig alle ${info?.idle_interval_minutes ?? 5} Minuten`;
  return "Nur von Hand";
}

interface FormState {
  name: string;
  imap_host: string;
  imap_port: string;
  use_ssl: boolean;
  username: string;
  password: string; // empty: keep the stored password
  folder_inbox: string;
  folder_processed: string;
  schedule_type: ScheduleType;
  cron_expression: string;
  filing_scope_id: string;
  is_active: boolean;
}

function formFrom(a?: EmailAccount): FormState {
  return {
    name: a?.name ?? "",
    imap_host: a?.imap_host ?? "",
    imap_port: String(a?.imap_port ?? 993),
    use_ssl: a?.use_ssl ?? true,
    username: a?.username ?? "",
    password: "",
    folder_inbox: a?.folder_inbox ?? "INBOX",
    folder_processed: a?.folder_processed ?? "Ordvena/Verarbeitet",
    schedule_type: a?.schedule_type ?? "MANUAL",
    cron_expression: a?.cron_expression ?? "",
    filing_scope_id: a?.filing_scope_id ?? "",
    is_active: a?.is_active ?? true,
  };
}

// The API's value of a form field. A port that is no whole number goes as typed, so that the
// server's check names the field.
function apiValue(key: keyof FormState, form: FormState): unknown {
  const v = form[key];
  if (key === "imap_port") return /^\s*\d+\s*$/.test(String(v)) ? Number(v) : v;
  if (key === "cron_expression" || key === "filing_scope_id") return String(v).trim() ? String(v).trim() : null;
  return v;
}

// Texts of answers that name no field in a form the user can act on.
function fieldOf(message: string): keyof FormState | null {
  if (/Passwort/.test(message)) return "password";
  if (/CRON/.test(message)) return "cron_expression";
  if (/Ablagebereich/.test(message)) return "filing_scope_id";
  return null;
}

type Errors = Partial<Record<keyof FormState | "form", string>>;

function AccountForm({
  account,
  scopes,
  info,
  onSaved,
  onCancel,
}: {
  account?: EmailAccount;
  scopes: FilingScope[];
  info?: EmailSettingsInfo;
  onSaved: (a: EmailAccount) => void;
  onCancel: () => void;
}) {
  const base = formFrom(account);
  const [form, setForm] = useState<FormState>(base);
  const [errors, setErrors] = useState<Errors>({});
  const [busy, setBusy] = useState(false);
  const editing = !!account;
  const prefix = editing ? `acc${account!.id}` : "acc-new";

  const set = <K extends keyof FormState>(key: K, value: FormState[K]) => setForm({ ...form, [key]: value });
  const text = (key: keyof FormState, hint = false) => ({
    ...described(`${prefix}-${key}`, errors[key], hint),
    value: String(form[key]),
    onInput: (e: Event) => set(key, (e.target as HTMLInputElement).value as never),
  });

  const toggleSsl = () => {
    // The usual ports follow the switch unless the user chose another one.
    const port = form.imap_port.trim();
    const next = !form.use_ssl;
    setForm({ ...form, use_ssl: next, imap_port: port === (next ? "143" : "993") ? (next ? "993" : "143") : form.imap_port });
  };

  const save = async (e: Event) => {
    e.preventDefault();
    const body: Record<string, unknown> = {};
    for (const key of Object.keys(form) as (keyof FormState)[]) {
      if (key === "password") continue;
      if (key === "is_active" && !editing) continue;
      if (editing && form[key] === base[key]) continue;
      body[key] = apiValue(key, form);
    }
    // A typed password replaces the stored one; an empty field keeps it.
    if (form.password || !editing) body.password = form.password;
    setBusy(true);
    try {
      const saved = editing
        ? await put<EmailAccount>(`/api/email/accounts/${account!.id}`, body)
        : await post<EmailAccount>("/api/email/accounts", body);
      setErrors({});
      onSaved(saved);
    } catch (err) {
      const ae = err as ApiError;
      const next: Errors = {};
      for (const [field, msg] of Object.entries(ae.fields)) {
        const key = field in form ? (field as keyof FormState) : fieldOf(msg);
        if (key && !next[key]) next[key] = msg;
        else if (!key) next.form = msg;
      }
      if (Object.keys(next).length === 0) {
        const key = ae.status === 422 ? fieldOf(ae.message) : null;
        if (key) next[key] = ae.message;
        else next.form = ae.message;
      }
      setErrors(next);
    } finally {
      setBusy(false);
    }
  };

  return (
    <form class="edit-form" onSubmit={save} noValidate aria-label={editing ? `Konto „${account!.name}“ bearbeiten` : "Neues E-Mail-Konto"} data-testid="account-form">
      <FormField id={`${prefix}-name`} label="Name" error={errors.name} wide>
        <input {...text("name")} maxLength={200} placeholder="z. B. Familienpostfach" />
      </FormField>
      <FormField id={`${prefix}-imap_host`} label="IMAP-Server" error={errors.imap_host}>
        <input {...text("imap_host")} maxLength={500} placeholder="imap.example.de" autoComplete="off" />
      </FormField>
      <FormField id={`${prefix}-imap_port`} label="Port" error={errors.imap_port}>
        <input {...text("imap_port")} inputMode="numeric" />
      </FormField>
      <div class="field field-check field-wide">
        <label>
          <input type="checkbox" id={`${prefix}-use_ssl`} checked={form.use_ssl} onChange={toggleSsl} />
          Verschlüsselte Verbindung (SSL/TLS)
        </label>
        {errors.use_ssl && <span class="field-error">{errors.use_ssl}</span>}
      </div>
      <FormField id={`${prefix}-username`} label="Benutzername" error={errors.username}>
        <input {...text("username")} maxLength={500} autoComplete="off" />
      </FormField>
      <FormField
        id={`${prefix}-password`}
        label="Passwort"
        error={errors.password}
        hint={editing ? "Gespeichert – leer lassen zum Behalten. Bei Änderung von Server, Port, SSL oder Benutzer neu eingeben." : undefined}
      >
        <input {...text("password", editing)} type="password" autoComplete="new-password" />
      </FormField>
      <FormField id={`${prefix}-folder_inbox`} label="Posteingang" error={errors.folder_inbox}>
        <input {...text("folder_inbox")} maxLength={500} />
      </FormField>
      <FormField id={`${prefix}-folder_processed`} label="Ordner für verarbeitete E-Mails" error={errors.folder_processed}>
        <input {...text("folder_processed")} maxLength={500} />
      </FormField>
      <FormField id={`${prefix}-schedule_type`} label="Abruf" error={errors.schedule_type}>
        <select
          {...described(`${prefix}-schedule_type`, errors.schedule_type)}
          value={form.schedule_type}
          onChange={(e) => set("schedule_type", (e.target as HTMLSelectElement).value as ScheduleType)}
        >
          <option value="MANUAL">Nur von Hand</option>
          <option value="IDLE">Regelmäßig alle {info?.idle_interval_minutes ?? 5} Minuten</option>
          <option value="CRON">Nach Zeitplan (CRON)</option>
        </select>
      </FormField>
      {(form.schedule_type === "CRON" || errors.cron_expression) && (
        <FormField
          id={`${prefix}-cron_expression`}
          label="Zeitplan (Minute Stunde Tag Monat Wochentag)"
          error={errors.cron_expression}
          hint={`z. B. „0 8 * * *“ für täglich 8 Uhr (Zeitzone ${info?.timezone ?? "des Servers"})`}
        >
          <input {...text("cron_expression", true)} maxLength={100} placeholder="0 8 * * *" />
        </FormField>
      )}
      <FormField id={`${prefix}-filing_scope_id`} label="Ablagebereich der Dokumente" error={errors.filing_scope_id}>
        <select
          {...described(`${prefix}-filing_scope_id`, errors.filing_scope_id)}
          value={form.filing_scope_id}
          onChange={(e) => set("filing_scope_id", (e.target as HTMLSelectElement).value)}
        >
          <option value="">Automatisch (die KI entscheidet)</option>
          {scopes.map((s) => (
            <option value={s.id}>{s.name}</option>
          ))}
        </select>
      </FormField>
      {editing && (
        <div class="field field-check">
          <label>
            <input type="checkbox" id={`${prefix}-is_active`} checked={form.is_active} onChange={() => set("is_active", !form.is_active)} />
            Konto aktiv (automatischer Abruf)
          </label>
        </div>
      )}
      {errors.form && <ErrorBox message={errors.form} />}
      <div class="form-actions">
        <button type="submit" class="btn btn-primary" disabled={busy}>
          {busy ? "Wird gespeichert …" : editing ? "Speichern" : "Konto anlegen"}
        </button>
        <button type="button" class="btn" onClick={onCancel}>
          Abbrechen
        </button>
      </div>
    </form>
  );
}

function History({ account }: { account: EmailAccount }) {
  const [items, setItems] = useState<ProcessedEmail[]>();
  const [more, setMore] = useState(false);
  const [error, setError] = useState<string>();
  const load = async (offset: number) => {
    try {
      const page = await get<ProcessedEmail[]>(
        `/api/email/accounts/${account.id}/history${query({ limit: HISTORY_PAGE, offset })}`,
      );
      setItems([...(offset ? items ?? [] : []), ...page]);
      setMore(page.length === HISTORY_PAGE);
      setError(undefined);
    } catch (e) {
      setError((e as ApiError).message);
    }
  };
  useEffect(() => {
    load(0);
  }, [account.id]);
  if (error) return <ErrorBox message={error} onRetry={() => load(items?.length ?? 0)} />;
  if (!items) return <Loading />;
  if (items.length === 0) return <Empty>Noch keine E-Mails verarbeitet.</Empty>;
  return (
    <>
      <div class="table-wrap">
        <table>
          <thead>
            <tr>
              <th scope="col">Eingang</th>
              <th scope="col">Absender</th>
              <th scope="col">Betreff</th>
              <th scope="col">Ergebnis</th>
            </tr>
          </thead>
          <tbody>
            {items.map((m) => (
              <tr data-testid="mail-history-row">
                <td data-label="Eingang">{formatDateTime(m.received_at ?? m.created_at)}</td>
                <td data-label="Absender">{m.sender || "unbekannt"}</td>
                <td data-label="Betreff">{m.subject || "(kein Betreff)"}</td>
                <td data-label="Ergebnis">
                  <span class={`pill pill-mail-${m.status.toLowerCase()}`}>{emailStatusLabel(m.status)}</span>
                  {m.relevance_reason && <span class="muted"> {m.relevance_reason}</span>}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
      {more && (
        <button type="button" class="btn-small" onClick={() => load(items.length)}>
          Weitere laden
        </button>
      )}
    </>
  );
}

function fetchText(r: EmailFetchResult): string {
  if (r.total === 0) return "Keine neuen E-Mails.";
  const parts = [
    `${plural(r.total, "E-Mail", "E-Mails")} abgerufen`,
    `${r.relevant} übernommen`,
    `${r.irrelevant} nicht relevant`,
  ];
  if (r.skipped) parts.push(`${r.skipped} schon bekannt`);
  if (r.failed) parts.push(`${r.failed} fehlgeschlagen`);
  let text = parts.join(", ") + ".";
  if (r.remaining) text += ` ${plural(r.remaining, "weitere E-Mail wartet", "weitere E-Mails warten")} auf den nächsten Abruf.`;
  return text;
}

function AccountCard({
  account,
  stats,
  scopes,
  info,
  onChanged,
}: {
  account: EmailAccount;
  stats?: EmailStats;
  scopes: FilingScope[];
  info?: EmailSettingsInfo;
  onChanged: () => void;
}) {
  const [editing, setEditing] = useState(false);
  const [showHistory, setShowHistory] = useState(false);
  const [test, setTest] = useState<EmailTestResult>();
  const [testing, setTesting] = useState(false);
  const [error, setError] = useState<string>();
  const [saved, setSaved] = useState(false);
  const [task, follow] = useTask(() => onChanged());
  useEffect(() => {
    get<Task[]>(`/api/tasks${query({ kind: "email_fetch", key: String(account.id), active: true, limit: 1 })}`)
      .then((t) => t[0] && follow(t[0]))
      .catch(() => {});
  }, [account.id]);
  const fetching = !!task && !task.done;

  const runTest = async () => {
    setTesting(true);
    setTest(undefined);
    setError(undefined);
    try {
      setTest(await post<EmailTestResult>(`/api/email/accounts/${account.id}/test`));
    } catch (e) {
      setError((e as ApiError).message);
    } finally {
      setTesting(false);
    }
  };
  const fetchNow = async () => {
    setError(undefined);
    try {
      follow(await post<Task>(`/api/email/accounts/${account.id}/fetch`));
    } catch (e) {
      const ae = e as ApiError;
      if (ae.body?.task) follow(ae.body.task as Task);
      else setError(ae.message);
    }
  };
  const remove = async () => {
    if (!window.confirm(`Konto „${account.name}“ löschen? Bereits übernommene Dokumente bleiben erhalten.`)) return;
    try {
      await del(`/api/email/accounts/${account.id}`);
      onChanged();
    } catch (e) {
      setError((e as ApiError).message);
    }
  };

  if (editing) {
    return (
      <li class="card" data-testid="mail-account">
        <h3>Konto „{account.name}“ bearbeiten</h3>
        <AccountForm
          account={account}
          scopes={scopes}
          info={info}
          onSaved={() => {
            setEditing(false);
            setSaved(true);
            onChanged();
          }}
          onCancel={() => setEditing(false)}
        />
      </li>
    );
  }

  const scope = account.filing_scope_id ? scopes.find((s) => s.id === account.filing_scope_id)?.name ?? "Unbekannter Bereich" : null;
  const result = task?.done && task.status === "SUCCEEDED" ? (task.result as EmailFetchResult | null) : null;
  const historyId = `mail-history-${account.id}`;
  return (
    <li class="card" data-testid="mail-account">
      <div class="card-head">
        <h3 class="account-name">{account.name}</h3>
        <span>
          <span class={account.is_active ? "pill pill-succeeded" : "pill"}>{account.is_active ? "Aktiv" : "Inaktiv"}</span>
          <span class="pill">{scheduleText(account, info)}</span>
        </span>
      </div>
      <dl class="facts">
        <dt>Server</dt>
        <dd data-testid="mail-server">
          {account.imap_host}:{account.imap_port} ({account.use_ssl ? "verschlüsselt" : "unverschlüsselt"})
        </dd>
        <dt>Benutzer</dt>
        <dd>{account.username}</dd>
        <dt>Ordner</dt>
        <dd>
          {account.folder_inbox} → {account.folder_processed}
        </dd>
        <dt>Ablagebereich</dt>
        <dd>{scope ?? "Automatisch"}</dd>
        <dt>Zuletzt abgerufen</dt>
        <dd>{account.last_checked_at ? formatDateTime(account.last_checked_at) : "noch nie"}</dd>
        {stats && (
          <>
            <dt>Verarbeitet</dt>
            <dd data-testid="mail-stats">
              {stats.total_processed === 0
                ? "noch keine E-Mails"
                : `${plural(stats.total_processed, "E-Mail", "E-Mails")}: ${stats.relevant} übernommen, ${stats.irrelevant} nicht relevant, ${stats.failed} fehlgeschlagen`}
            </dd>
          </>
        )}
      </dl>
      {account.last_error && (
        <p class="field-error" data-testid="mail-last-error">
          Letzter Fehler: {account.last_error}
        </p>
      )}
      {saved && <p class="ok-text" role="status">Gespeichert.</p>}
      <div class="form-actions">
        <button type="button" class="btn" disabled={testing} onClick={runTest} data-testid="mail-test">
          {testing ? "Wird geprüft …" : "Verbindung testen"}
        </button>
        <button type="button" class="btn" disabled={fetching} onClick={fetchNow} data-testid="mail-fetch">
          Jetzt abrufen
        </button>
        <button
          type="button"
          class="btn"
          aria-expanded={showHistory}
          aria-controls={historyId}
          onClick={() => setShowHistory(!showHistory)}
        >
          Verlauf
        </button>
        <button type="button" class="btn" onClick={() => setEditing(true)} data-testid="mail-edit">
          Bearbeiten
        </button>
        <button type="button" class="btn btn-danger" onClick={remove} data-testid="mail-delete">
          Löschen
        </button>
      </div>
      <div aria-live="polite">
        {test && test.success && (
          <Notice kind="ok">
            <span data-testid="mail-test-result">Verbindung erfolgreich.</span>
          </Notice>
        )}
        {test && test.success && test.warning && <Notice kind="warn">{test.warning}</Notice>}
        {test && !test.success && (
          <div class="alert alert-error" role="alert" data-testid="mail-test-result">
            Verbindung fehlgeschlagen: {test.error ?? "unbekannter Grund"}
          </div>
        )}
      </div>
      {error && <ErrorBox message={error} />}
      {task && (
        <ul class="tasks">
          <TaskRow t={task} />
        </ul>
      )}
      {result && (
        <p class="ok-text" data-testid="mail-fetch-result">
          {fetchText(result)}
        </p>
      )}
      {showHistory && (
        <div id={historyId} class="mail-history">
          <h4>Verlauf</h4>
          <History account={account} />
        </div>
      )}
    </li>
  );
}

export function EmailPage() {
  const accounts = useResource<EmailAccount[]>("/api/email/accounts");
  const stats = useResource<EmailStats[]>("/api/email/stats");
  const info = useResource<EmailSettingsInfo>("/api/email/settings");
  const scopes = useResource<FilingScope[]>("/api/filing-scopes");
  const [creating, setCreating] = useState(false);
  const [created, setCreated] = useState<string>();
  const reload = () => {
    accounts.reload();
    stats.reload();
  };
  const i = info.data;
  return (
    <section>
      <PageHeader title="E-Mail-Konten">
        {!creating && (
          <button type="button" class="btn btn-primary" onClick={() => setCreating(true)} data-testid="mail-add">
            Konto hinzufügen
          </button>
        )}
      </PageHeader>
      <p class="muted" data-testid="mail-rules">
        Abgerufen werden nur ungelesene E-Mails{i && `, höchstens ${i.max_per_run} je Abruf`}. Die KI prüft jede E-Mail; Anhänge
        relevanter E-Mails werden wie hochgeladene Dokumente verarbeitet, die E-Mail danach in den Ordner für verarbeitete
        E-Mails verschoben.{i && ` Zeitpläne gelten in der Zeitzone ${i.timezone}.`}
      </p>
      {created && <Notice kind="ok">Das Konto „{created}“ wurde angelegt. Prüfen Sie jetzt die Verbindung.</Notice>}
      {creating && (
        <div class="card new-account">
          <h2>Neues E-Mail-Konto</h2>
          <AccountForm
            scopes={scopes.data ?? []}
            info={i}
            onSaved={(a) => {
              setCreating(false);
              setCreated(a.name);
              reload();
            }}
            onCancel={() => setCreating(false)}
          />
        </div>
      )}
      {accounts.error && <ErrorBox message={accounts.error} onRetry={accounts.reload} />}
      {!accounts.data && !accounts.error && <Loading />}
      {accounts.data && accounts.data.length === 0 && !creating && <Empty>Noch kein E-Mail-Konto eingerichtet.</Empty>}
      <ul class="cards">
        {(accounts.data ?? []).map((a) => (
          <AccountCard
            key={a.id}
            account={a}
            stats={stats.data?.find((s) => s.account_id === a.id)}
            scopes={scopes.data ?? []}
            info={i}
            onChanged={reload}
          />
        ))}
      </ul>
    </section>
  );
}
