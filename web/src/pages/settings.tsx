import { useEffect, useState } from "preact/hooks";
import { ApiError, post, put } from "../api";
import { ErrorBox, Loading, Notice, PageHeader, useResource } from "../ui";

interface FolderSettings {
  watch_dir: string;
  export_dir: string;
  watch_dir_host: string;
  export_dir_host: string;
  restart_required: boolean;
  watch_dir_net_user: string;
  export_dir_net_user: string;
  watch_poll_interval: number;
  deployment_mode: string;
  watch_dir_net_password_set: boolean;
  export_dir_net_password_set: boolean;
  network_folders_supported: boolean;
  scanner_share: ScannerShare | null;
}

// The local share the installer may have set up for a network scanner (only on Windows).
interface ScannerShare {
  configured: boolean;
  exists: boolean;
  unc_path: string;
  user: string;
  path: string;
  matches_watch_dir: boolean;
}

function ScannerShareBox({ share, onUse }: { share: ScannerShare; onUse: (path: string) => void }) {
  if (!share.configured && !share.exists) return null;
  return (
    <fieldset class="scanner-share" data-testid="scanner-share">
      <legend>Scanner-Freigabe</legend>
      {share.exists ? (
        <p>
          Ihr Netzwerkscanner kann in die Freigabe <strong>{share.unc_path}</strong> speichern
          {share.user && <> (Benutzer {share.user})</>}.
        </p>
      ) : (
        <Notice kind="warn">Die bei der Installation eingerichtete Freigabe {share.unc_path} gibt es nicht mehr.</Notice>
      )}
      {share.exists && share.path && !share.matches_watch_dir && (
        <Notice kind="warn">
          Der Ordner der Freigabe ({share.path}) ist nicht der Watch-Ordner: Gescannte Dateien werden so nicht übernommen.{" "}
          <button type="button" class="btn-small" onClick={() => onUse(share.path)}>
            Als Watch-Ordner eintragen
          </button>
        </Notice>
      )}
      {share.exists && share.matches_watch_dir && <p class="ok-text">Die Freigabe ist der Watch-Ordner.</p>}
    </fieldset>
  );
}

interface TestResult {
  ok: boolean;
  kind: string;
  message: string;
  suggested_paths: string[];
}

type Target = "watch" | "export";

interface FolderForm {
  dir: string;
  host: string;
  user: string;
  password: string; // empty: keep the stored password
}

function FolderFields({
  target,
  label,
  form,
  onChange,
  settings,
  errors,
}: {
  target: Target;
  label: string;
  form: FolderForm;
  onChange: (f: FolderForm) => void;
  settings: FolderSettings;
  errors: Record<string, string>;
}) {
  const [test, setTest] = useState<TestResult | undefined>();
  const [testError, setTestError] = useState<string>();
  const [testing, setTesting] = useState(false);
  const prefix = `${target}_dir`;
  const docker = settings.deployment_mode === "docker";
  const passwordSet = target === "watch" ? settings.watch_dir_net_password_set : settings.export_dir_net_password_set;
  const runTest = async () => {
    setTesting(true);
    setTestError(undefined);
    try {
      setTest(
        await post<TestResult>("/api/system/settings/test-folder", {
          target,
          path: docker && form.host ? form.host : form.dir,
          net_user: form.user,
          net_password: form.password ? form.password : null,
        }),
      );
    } catch (e) {
      setTest(undefined);
      setTestError((e as ApiError).message);
    } finally {
      setTesting(false);
    }
  };
  const err = (name: string) => errors[name];
  return (
    <fieldset class="folder">
      <legend>{label}</legend>
      <div class="field field-wide">
        <label for={`${prefix}`}>{docker ? "Ordner im Container" : "Ordner"}</label>
        <input id={prefix} value={form.dir} onInput={(e) => onChange({ ...form, dir: (e.target as HTMLInputElement).value })} />
        {err(prefix) && <span class="field-error">{err(prefix)}</span>}
      </div>
      {docker && (
        <div class="field field-wide">
          <label for={`${prefix}_host`}>Ordner auf dem Rechner</label>
          <input
            id={`${prefix}_host`}
            value={form.host}
            onInput={(e) => onChange({ ...form, host: (e.target as HTMLInputElement).value })}
          />
          {err(`${prefix}_host`) && <span class="field-error">{err(`${prefix}_host`)}</span>}
        </div>
      )}
      {settings.network_folders_supported && (
        <>
          <div class="field">
            <label for={`${prefix}_net_user`}>Benutzer der Freigabe</label>
            <input
              id={`${prefix}_net_user`}
              value={form.user}
              autoComplete="off"
              onInput={(e) => onChange({ ...form, user: (e.target as HTMLInputElement).value })}
            />
          </div>
          <div class="field">
            <label for={`${prefix}_net_password`}>Passwort der Freigabe</label>
            <input
              id={`${prefix}_net_password`}
              type="password"
              autoComplete="new-password"
              placeholder={passwordSet ? "gespeichert – leer lassen zum Behalten" : ""}
              value={form.password}
              onInput={(e) => onChange({ ...form, password: (e.target as HTMLInputElement).value })}
            />
          </div>
        </>
      )}
      <div class="form-actions">
        <button type="button" class="btn" disabled={testing} onClick={runTest}>
          {testing ? "Wird geprüft …" : "Ordner prüfen"}
        </button>
        {test && (
          <span class={test.ok ? "ok-text" : "field-error"} role="status">
            {test.message}
          </span>
        )}
        {testError && <span class="field-error">{testError}</span>}
      </div>
      {test && test.suggested_paths.length > 0 && (
        <div>
          Vorschläge:{" "}
          {test.suggested_paths.map((p) => (
            <button type="button" class="btn-small" onClick={() => onChange({ ...form, dir: p })}>
              {p}
            </button>
          ))}
        </div>
      )}
    </fieldset>
  );
}

export function SettingsPage() {
  const res = useResource<FolderSettings>("/api/system/settings");
  const [settings, setSettings] = useState<FolderSettings | undefined>();
  const [watch, setWatch] = useState<FolderForm>({ dir: "", host: "", user: "", password: "" });
  const [exp, setExp] = useState<FolderForm>({ dir: "", host: "", user: "", password: "" });
  const [interval, setInterval] = useState("30");
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [error, setError] = useState<string>();
  const [saved, setSaved] = useState(false);
  const [busy, setBusy] = useState(false);

  const adopt = (s: FolderSettings) => {
    setSettings(s);
    setWatch({ dir: s.watch_dir, host: s.watch_dir_host, user: s.watch_dir_net_user, password: "" });
    setExp({ dir: s.export_dir, host: s.export_dir_host, user: s.export_dir_net_user, password: "" });
    setInterval(String(s.watch_poll_interval));
  };
  useEffect(() => {
    if (res.data) adopt(res.data);
  }, [res.data]);

  if (res.error) return <ErrorBox message={res.error} onRetry={res.reload} />;
  if (!settings) return <Loading />;

  const save = async (e: Event) => {
    e.preventDefault();
    const n = Number(interval);
    if (!Number.isInteger(n) || n < 10 || n > 600) {
      setErrors({ watch_poll_interval: "Bitte eine ganze Zahl von 10 bis 600 eingeben." });
      return;
    }
    setBusy(true);
    setSaved(false);
    try {
      const answer = await put<FolderSettings>("/api/system/settings", {
        watch_dir: watch.dir,
        export_dir: exp.dir,
        watch_dir_host: watch.host,
        export_dir_host: exp.host,
        watch_dir_net_user: watch.user,
        export_dir_net_user: exp.user,
        // null keeps a stored password; a typed one replaces it
        watch_dir_net_password: watch.password ? watch.password : null,
        export_dir_net_password: exp.password ? exp.password : null,
        watch_poll_interval: n,
      });
      adopt(answer);
      setErrors({});
      setError(undefined);
      setSaved(true);
    } catch (err) {
      const ae = err as ApiError;
      setErrors(ae.fields);
      setError(Object.keys(ae.fields).length ? undefined : ae.message);
    } finally {
      setBusy(false);
    }
  };

  return (
    <section>
      <PageHeader title="Einstellungen" />
      <form class="settings-form" onSubmit={save} noValidate>
        <p class="muted">
          Dateien im Watch-Ordner werden automatisch übernommen; in den Export-Ordner legt das System eine Kopie jedes
          archivierten Dokuments.
        </p>
        {settings.scanner_share && (
          <ScannerShareBox share={settings.scanner_share} onUse={(path) => setWatch({ ...watch, dir: path })} />
        )}
        <FolderFields target="watch" label="Watch-Ordner" form={watch} onChange={setWatch} settings={settings} errors={errors} />
        <FolderFields target="export" label="Export-Ordner" form={exp} onChange={setExp} settings={settings} errors={errors} />
        <div class="field">
          <label for="watch_poll_interval">Prüfabstand des Watch-Ordners (Sekunden)</label>
          <input
            id="watch_poll_interval"
            inputMode="numeric"
            value={interval}
            onInput={(e) => setInterval((e.target as HTMLInputElement).value)}
            aria-invalid={!!errors.watch_poll_interval}
          />
          {errors.watch_poll_interval && <span class="field-error">{errors.watch_poll_interval}</span>}
        </div>
        {error && <ErrorBox message={error} />}
        {settings.restart_required && <Notice kind="warn">Die Änderung wirkt nach einem Neustart des Dienstes.</Notice>}
        <div class="form-actions">
          <button type="submit" class="btn btn-primary" disabled={busy}>
            Speichern
          </button>
          {saved && <span class="ok-text">Gespeichert.</span>}
        </div>
      </form>
    </section>
  );
}
