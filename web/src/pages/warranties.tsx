import { useState } from "preact/hooks";
import { ApiError, patch } from "../api";
import { formatDate, warrantyTypeLabel } from "../format";
import { setQuery, useLocation } from "../router";
import { Empty, ErrorBox, Loading, PageHeader, useResource } from "../ui";

interface Warranty {
  id: string;
  document_id: string;
  product_name: string;
  product_category: string | null;
  purchase_date: string;
  warranty_end_date: string;
  warranty_type: string;
  warranty_duration_months: number;
  retailer: string | null;
  is_expired: boolean;
  reminder_sent: boolean;
  notes: string | null;
  document_title: string;
  days_remaining: number;
}

interface WarrantyStats {
  total: number;
  active: number;
  expiring_soon: number;
  expired: number;
}

function NotesEditor({ w, onSaved }: { w: Warranty; onSaved: () => void }) {
  const [notes, setNotes] = useState(w.notes ?? "");
  const [error, setError] = useState<string>();
  const [saved, setSaved] = useState(false);
  const id = `notes-${w.id}`;
  return (
    <form
      class="inline-form"
      onSubmit={async (e) => {
        e.preventDefault();
        try {
          await patch(`/api/warranties/${encodeURIComponent(w.id)}`, { notes: notes.trim() || null });
          setError(undefined);
          setSaved(true);
          onSaved();
        } catch (err) {
          const ae = err as ApiError;
          setError(ae.fields.notes ?? ae.message);
        }
      }}
    >
      <label for={id}>Notiz</label>
      <input id={id} value={notes} onInput={(e) => { setNotes((e.target as HTMLInputElement).value); setSaved(false); }} />
      <button type="submit" class="btn-small">
        Speichern
      </button>
      {saved && <span class="ok-text">Gespeichert.</span>}
      {error && <span class="field-error">{error}</span>}
    </form>
  );
}

export function WarrantiesPage() {
  const { params } = useLocation();
  const status = params.get("status") ?? "";
  const list = useResource<Warranty[]>(`/api/warranties${status ? `?status=${status}` : ""}`);
  const stats = useResource<WarrantyStats>("/api/warranties/stats");
  const tabs: [string, string, number | undefined][] = [
    ["", "Alle", stats.data?.total],
    ["active", "Aktiv", stats.data?.active],
    ["expiring", "Enden bald", stats.data?.expiring_soon],
    ["expired", "Abgelaufen", stats.data?.expired],
  ];
  return (
    <section>
      <PageHeader title="Garantien" />
      <div class="tabs" role="group" aria-label="Garantien filtern">
        {tabs.map(([value, label, count]) => (
          <button
            type="button"
            class={status === value ? "tab active" : "tab"}
            aria-pressed={status === value}
            onClick={() => setQuery({ status: value })}
          >
            {label} {count !== undefined && <span class="count">{count}</span>}
          </button>
        ))}
      </div>
      {list.error && <ErrorBox message={list.error} onRetry={list.reload} />}
      {!list.data && !list.error && <Loading />}
      {list.data && list.data.length === 0 && <Empty>Keine Garantien.</Empty>}
      <ul class="cards">
        {(list.data ?? []).map((w) => (
          <li class={w.is_expired ? "card expired" : w.days_remaining <= 90 ? "card expiring" : "card"}>
            <div class="card-head">
              <strong>{w.product_name}</strong>
              <span class={w.is_expired ? "pill pill-failed" : w.days_remaining <= 90 ? "pill pill-needs_review" : "pill pill-completed"}>
                {w.is_expired ? "Abgelaufen" : w.days_remaining === 1 ? "Noch 1 Tag" : `Noch ${w.days_remaining} Tage`}
              </span>
            </div>
            <dl class="facts">
              <dt>Art</dt>
              <dd>{warrantyTypeLabel(w.warranty_type)} ({w.warranty_duration_months} Monate)</dd>
              <dt>Gekauft</dt>
              <dd>
                {formatDate(w.purchase_date)}
                {w.retailer && ` bei ${w.retailer}`}
              </dd>
              <dt>Endet</dt>
              <dd>{formatDate(w.warranty_end_date)}</dd>
              <dt>Erinnerung</dt>
              <dd>{w.reminder_sent ? "verschickt" : "noch nicht verschickt"}</dd>
              <dt>Beleg</dt>
              <dd>
                <a href={`/dokumente/${w.document_id}`}>{w.document_title || "Dokument öffnen"}</a>
              </dd>
            </dl>
            <NotesEditor w={w} onSaved={list.reload} />
          </li>
        ))}
      </ul>
    </section>
  );
}
