import { useEffect, useState } from "preact/hooks";
import { ApiError, del, get, patch, post } from "../api";
import {
  DOCUMENT_TYPES,
  TAX_CATEGORIES,
  amountInput,
  docStatusLabel,
  formatBytes,
  formatDate,
  formatDateTime,
  parseGermanAmount,
  reviewLabel,
  warrantyTypeLabel,
} from "../format";
import { navigate } from "../router";
import type { DocumentDetail, FilingScope } from "../types";
import { ErrorBox, Loading, Notice, PageHeader, useResource } from "../ui";
import { ReanalyzeBox } from "./reanalysis";

// The edit form holds texts; they are turned into the API's values when saved.
interface FormState {
  title: string;
  document_type: string;
  document_date: string;
  amount: string;
  currency: string;
  issuer: string;
  recipient: string;
  reference_number: string;
  summary: string;
  tax_relevant: boolean;
  tax_year: string;
  tax_category: string;
  filing_scope_id: string;
}

function formFrom(d: DocumentDetail): FormState {
  return {
    title: d.title ?? "",
    document_type: d.document_type ?? "SONSTIGES",
    document_date: d.document_date ?? "",
    amount: amountInput(d.amount),
    currency: d.currency ?? "EUR",
    issuer: d.issuer ?? "",
    recipient: d.recipient ?? "",
    reference_number: d.reference_number ?? "",
    summary: d.summary ?? "",
    tax_relevant: d.tax_relevant,
    tax_year: d.tax_year ? String(d.tax_year) : "",
    tax_category: d.tax_category ?? "",
    filing_scope_id: d.filing_scope_id ?? "",
  };
}

type Errors = Partial<Record<keyof FormState | "form", string>>;

// Only the fields the user changed are sent, each in the form the API expects.
function changes(before: FormState, after: FormState): { body: Record<string, unknown>; errors: Errors } {
  const body: Record<string, unknown> = {};
  const errors: Errors = {};
  for (const key of Object.keys(after) as (keyof FormState)[]) {
    if (after[key] === before[key]) continue;
    const v = after[key];
    if (key === "amount") {
      const parsed = parseGermanAmount(String(v));
      if (parsed === null) errors.amount = "Bitte einen gültigen Betrag eingeben (z. B. 1.234,50).";
      else body.amount = parsed;
    } else if (key === "tax_year") {
      const t = String(v).trim();
      if (t && !/^\d{4}$/.test(t)) errors.tax_year = "Bitte ein Jahr mit vier Ziffern eingeben.";
      else body.tax_year = t ? Number(t) : "";
    } else {
      body[key] = v;
    }
  }
  return { body, errors };
}

function Field({
  id,
  label,
  error,
  children,
  wide,
}: {
  id: string;
  label: string;
  error?: string;
  children: preact.ComponentChildren;
  wide?: boolean;
}) {
  return (
    <div class={wide ? "field field-wide" : "field"}>
      <label for={id}>{label}</label>
      {children}
      {error && (
        <span id={`${id}-error`} class="field-error" role="alert" data-testid={`error-${id}`}>
          {error}
        </span>
      )}
    </div>
  );
}

export function DocumentPage({ id }: { id: string }) {
  const doc = useResource<DocumentDetail>(`/api/documents/${encodeURIComponent(id)}`);
  const scopes = useResource<FilingScope[]>("/api/filing-scopes");
  const [form, setForm] = useState<FormState | undefined>();
  const [base, setBase] = useState<FormState | undefined>();
  const [errors, setErrors] = useState<Errors>({});
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState(false);
  const [tagName, setTagName] = useState("");
  const [tagError, setTagError] = useState<string>();
  const [deleted, setDeleted] = useState(false);
  const [actionError, setActionError] = useState<string>();
  const [current, setCurrent] = useState<DocumentDetail | undefined>();

  useEffect(() => {
    if (doc.data) {
      setCurrent(doc.data);
      setForm(formFrom(doc.data));
      setBase(formFrom(doc.data));
    }
  }, [doc.data]);

  if (doc.error) return <ErrorBox message={doc.error} onRetry={doc.reload} />;
  if (deleted)
    return (
      <section>
        <PageHeader title="Dokument gelöscht" />
        <Notice kind="ok">Das Dokument wurde gelöscht.</Notice>
        <p>
          <a href="/dokumente">Zurück zur Liste</a>
        </p>
      </section>
    );
  if (!current || !form || !base) return <Loading />;
  const d = current;

  const set = (key: keyof FormState, value: string | boolean) => {
    setForm({ ...form, [key]: value });
    setSaved(false);
  };
  const text = (key: keyof FormState) => ({
    id: `f-${key}`,
    value: String(form[key]),
    "aria-invalid": errors[key] ? true : undefined,
    "aria-describedby": errors[key] ? `f-${key}-error` : undefined,
    onInput: (e: Event) => set(key, (e.target as HTMLInputElement).value),
  });

  const save = async (e: Event) => {
    e.preventDefault();
    const { body, errors: local } = changes(base, form);
    if (Object.keys(local).length) {
      setErrors(local);
      return;
    }
    if (Object.keys(body).length === 0) {
      setErrors({});
      setSaved(true);
      return;
    }
    setSaving(true);
    try {
      const updated = await patch<DocumentDetail>(`/api/documents/${encodeURIComponent(d.id)}`, body);
      setCurrent(updated);
      setForm(formFrom(updated));
      setBase(formFrom(updated));
      setErrors({});
      setSaved(true);
    } catch (err) {
      const ae = err as ApiError;
      const next: Errors = {};
      for (const [field, msg] of Object.entries(ae.fields)) next[field as keyof FormState] = msg;
      if (Object.keys(next).length === 0) next.form = ae.message;
      setErrors(next);
    } finally {
      setSaving(false);
    }
  };

  const addTag = async (e: Event) => {
    e.preventDefault();
    try {
      const updated = await post<DocumentDetail>(`/api/documents/${encodeURIComponent(d.id)}/tags`, { name: tagName });
      setCurrent(updated);
      setTagName("");
      setTagError(undefined);
    } catch (err) {
      const ae = err as ApiError;
      setTagError(ae.fields.name ?? ae.message);
    }
  };

  const removeTag = async (tagId: number) => {
    try {
      await del(`/api/documents/${encodeURIComponent(d.id)}/tags/${tagId}`);
      setCurrent({ ...d, tags: d.tags.filter((t) => t.id !== tagId) });
    } catch (err) {
      setTagError((err as ApiError).message);
    }
  };

  const remove = async () => {
    if (!window.confirm(`„${d.title || d.original_filename}“ wirklich löschen?`)) return;
    try {
      await del(`/api/documents/${encodeURIComponent(d.id)}`);
      setDeleted(true);
    } catch (err) {
      setActionError((err as ApiError).message);
    }
  };

  const splitDocument = async () => {
    try {
      const batch = await post<{ id?: string; batch_id?: string }>(`/api/documents/${encodeURIComponent(d.id)}/split`);
      const batchId = batch.id ?? batch.batch_id;
      if (batchId) navigate(`/aufteilen/${batchId}`);
    } catch (err) {
      setActionError((err as ApiError).message);
    }
  };

  const fileUrl = `/api/documents/${encodeURIComponent(d.id)}/file`;
  const isPdf = d.file_type.toLowerCase() === "pdf";
  const isImage = ["jpg", "jpeg", "png", "gif", "webp", "bmp"].includes(d.file_type.toLowerCase());
  const openQuestions = d.review_questions.filter((q) => !q.is_answered).length;

  return (
    <section>
      <PageHeader title={d.title || d.original_filename}>
        <a class="btn" href={fileUrl} download={d.original_filename}>
          Herunterladen
        </a>
        {isPdf && (
          <button type="button" class="btn" onClick={splitDocument}>
            Aufteilen
          </button>
        )}
        <button type="button" class="btn btn-danger" onClick={remove}>
          Löschen
        </button>
      </PageHeader>
      {actionError && <ErrorBox message={actionError} />}
      {d.review_status === "NEEDS_REVIEW" && (
        <Notice kind="warn">
          Dieses Dokument muss geprüft werden
          {openQuestions > 0 && ` (${openQuestions} offene ${openQuestions === 1 ? "Frage" : "Fragen"})`}.{" "}
          <a href={`/pruefen?dokument=${d.id}`}>Jetzt prüfen</a>
        </Notice>
      )}
      {d.has_proposal && (
        <Notice>
          Die Neu-Analyse schlägt Änderungen an diesem Dokument vor.{" "}
          <a href={`/neu-analyse?dokument=${encodeURIComponent(d.id)}`}>Vorschlag ansehen</a>
        </Notice>
      )}
      <div class="doc-layout">
        <div class="doc-view">
          {/* The thumbnail opens the file in the browser's own viewer; on wide screens the PDF or
              image is also shown inline (phone browsers rarely render PDFs inside a page). */}
          <a class={isPdf || isImage ? "doc-thumb-link has-inline" : "doc-thumb-link"} href={fileUrl} target="_blank" rel="noopener">
            <img
              class="doc-thumb"
              src={`/api/documents/${encodeURIComponent(d.id)}/thumbnail`}
              alt={`Vorschaubild: ${d.title || d.original_filename} – in voller Größe öffnen`}
            />
          </a>
          {isPdf && <iframe class="pdf-frame" src={fileUrl} title={`Dokument: ${d.original_filename}`} />}
          {isImage && <img class="doc-image" src={fileUrl} alt={`Dokument: ${d.title || d.original_filename}`} />}
          <dl class="facts">
            <dt>Datei</dt>
            <dd>
              {d.original_filename} ({formatBytes(d.file_size_bytes)})
            </dd>
            <dt>Status</dt>
            <dd>
              {docStatusLabel(d.status)} · {reviewLabel(d.review_status)}
            </dd>
            <dt>Eingang</dt>
            <dd>{formatDateTime(d.created_at)}</dd>
            <dt>Zuletzt geändert</dt>
            <dd>{formatDateTime(d.updated_at)}</dd>
            {d.warranty_info && (
              <>
                <dt>Garantie</dt>
                <dd>
                  {d.warranty_info.product_name}: {warrantyTypeLabel(d.warranty_info.warranty_type)} bis{" "}
                  {formatDate(d.warranty_info.warranty_end_date)}
                  {d.warranty_info.is_expired && " (abgelaufen)"}
                </dd>
              </>
            )}
            {d.split_source_filename && (
              <>
                <dt>Aus Stapel</dt>
                <dd>
                  {d.split_source_filename}
                  {d.split_part_index !== null && d.split_part_count && ` (Teil ${d.split_part_index + 1} von ${d.split_part_count})`}
                </dd>
              </>
            )}
          </dl>
        </div>
        <div class="doc-edit">
          <form class="edit-form" onSubmit={save} noValidate aria-label="Angaben bearbeiten">
            <Field id="f-title" label="Titel" error={errors.title} wide>
              <input {...text("title")} maxLength={500} />
            </Field>
            <Field id="f-document_type" label="Dokumenttyp" error={errors.document_type}>
              <select {...text("document_type")} onChange={(e) => set("document_type", (e.target as HTMLSelectElement).value)}>
                {DOCUMENT_TYPES.map(([v, l]) => (
                  <option value={v}>{l}</option>
                ))}
              </select>
            </Field>
            <Field id="f-document_date" label="Datum" error={errors.document_date}>
              <input type="date" {...text("document_date")} />
            </Field>
            <Field id="f-amount" label="Betrag" error={errors.amount}>
              <input {...text("amount")} inputMode="decimal" placeholder="z. B. 1.234,50" />
            </Field>
            <Field id="f-currency" label="Währung" error={errors.currency}>
              <input {...text("currency")} maxLength={3} />
            </Field>
            <Field id="f-issuer" label="Aussteller" error={errors.issuer}>
              <input {...text("issuer")} maxLength={500} />
            </Field>
            <Field id="f-recipient" label="Empfänger" error={errors.recipient}>
              <input {...text("recipient")} maxLength={500} />
            </Field>
            <Field id="f-reference_number" label="Aktenzeichen / Nummer" error={errors.reference_number}>
              <input {...text("reference_number")} maxLength={200} />
            </Field>
            <Field id="f-filing_scope_id" label="Ablagebereich" error={errors.filing_scope_id}>
              <select
                {...text("filing_scope_id")}
                onChange={(e) => set("filing_scope_id", (e.target as HTMLSelectElement).value)}
              >
                <option value="">Kein Bereich</option>
                {(scopes.data ?? []).map((s) => (
                  <option value={s.id}>{s.name}</option>
                ))}
              </select>
            </Field>
            <div class="field field-check">
              <label>
                <input
                  type="checkbox"
                  id="f-tax_relevant"
                  checked={form.tax_relevant}
                  onChange={() => set("tax_relevant", !form.tax_relevant)}
                />
                Steuerrelevant
              </label>
              {errors.tax_relevant && <span class="field-error">{errors.tax_relevant}</span>}
            </div>
            <Field id="f-tax_year" label="Steuerjahr" error={errors.tax_year}>
              <input {...text("tax_year")} inputMode="numeric" maxLength={4} />
            </Field>
            <Field id="f-tax_category" label="Steuerkategorie" error={errors.tax_category}>
              <select {...text("tax_category")} onChange={(e) => set("tax_category", (e.target as HTMLSelectElement).value)}>
                <option value="">Keine Angabe</option>
                {TAX_CATEGORIES.map(([v, l]) => (
                  <option value={v}>{l}</option>
                ))}
              </select>
            </Field>
            <Field id="f-summary" label="Zusammenfassung" error={errors.summary} wide>
              <textarea {...text("summary")} rows={4} />
            </Field>
            {errors.form && <ErrorBox message={errors.form} />}
            <div class="form-actions">
              <button type="submit" class="btn btn-primary" disabled={saving}>
                {saving ? "Wird gespeichert …" : "Speichern"}
              </button>
              {saved && (
                <span class="ok-text" role="status">
                  Gespeichert.
                </span>
              )}
            </div>
          </form>

          <h2>Schlagwörter</h2>
          <ul class="tag-list">
            {d.tags.map((t) => (
              <li class="tag">
                {t.name}
                <button type="button" class="tag-remove" aria-label={`Schlagwort „${t.name}“ entfernen`} onClick={() => removeTag(t.id)}>
                  ✕
                </button>
              </li>
            ))}
            {d.tags.length === 0 && <li class="muted">Keine Schlagwörter.</li>}
          </ul>
          <form class="inline-form" onSubmit={addTag}>
            <label for="new-tag">Neues Schlagwort</label>
            <input
              id="new-tag"
              value={tagName}
              maxLength={100}
              onInput={(e) => setTagName((e.target as HTMLInputElement).value)}
              aria-invalid={!!tagError}
            />
            <button type="submit" class="btn-small">
              Hinzufügen
            </button>
            {tagError && <span class="field-error">{tagError}</span>}
          </form>

          <ReanalyzeBox
            documentId={d.id}
            hasProposal={d.has_proposal}
            analysisModel={d.analysis_model}
            onFinished={() =>
              // Only the proposal flag and the model can have changed; the form keeps what is typed.
              get<DocumentDetail>(`/api/documents/${encodeURIComponent(d.id)}`)
                .then((fresh) => setCurrent((c) => (c ? { ...c, has_proposal: fresh.has_proposal, analysis_model: fresh.analysis_model } : c)))
                .catch(() => {})
            }
          />

          {d.ocr_text && (
            <details class="ocr">
              <summary>Erkannter Text</summary>
              <pre>{d.ocr_text}</pre>
            </details>
          )}
        </div>
      </div>
    </section>
  );
}
