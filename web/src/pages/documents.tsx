import { query } from "../api";
import { DOCUMENT_TYPES, docStatusLabel, formatAmount, formatDate, reviewLabel, typeLabel } from "../format";
import { setQuery, useLocation } from "../router";
import type { DocumentListItem, FilingScope, Paginated } from "../types";
import { Empty, ErrorBox, Loading, PageHeader, Pager, useResource } from "../ui";

const SORTS: [string, string][] = [
  ["created_at", "Eingangsdatum"],
  ["document_date", "Dokumentdatum"],
  ["title", "Titel"],
  ["amount", "Betrag"],
  ["document_type", "Dokumenttyp"],
];

const PAGE_SIZE = 25;

export function DocumentsPage() {
  const { params } = useLocation();
  const f = {
    document_type: params.get("typ") ?? "",
    filing_scope_id: params.get("bereich") ?? "",
    year: params.get("jahr") ?? "",
    tax_relevant: params.get("steuer") ?? "",
    status: params.get("status") ?? "",
    sort_by: params.get("sortierung") ?? "created_at",
    sort_order: params.get("reihenfolge") ?? "desc",
    page: Math.max(1, Number(params.get("seite") ?? "1") || 1),
  };
  const path =
    "/api/documents" +
    query({
      page: f.page,
      page_size: PAGE_SIZE,
      document_type: f.document_type,
      filing_scope_id: f.filing_scope_id,
      date_from: f.year ? `${f.year}-01-01` : "",
      date_to: f.year ? `${f.year}-12-31` : "",
      tax_relevant: f.tax_relevant,
      status: f.status,
      sort_by: f.sort_by,
      sort_order: f.sort_order,
    });
  const list = useResource<Paginated<DocumentListItem>>(path);
  const scopes = useResource<FilingScope[]>("/api/filing-scopes");

  // Filters live in the address, so a filtered view can be bookmarked and survives going back.
  const change = (key: string, value: string | number) => {
    const next: Record<string, string | number> = {
      typ: f.document_type,
      bereich: f.filing_scope_id,
      jahr: f.year,
      steuer: f.tax_relevant,
      status: f.status,
      sortierung: f.sort_by === "created_at" ? "" : f.sort_by,
      reihenfolge: f.sort_order === "desc" ? "" : f.sort_order,
      seite: f.page === 1 ? "" : f.page,
    };
    next[key] = value;
    if (key !== "seite") next.seite = "";
    setQuery(next, key !== "seite");
  };

  const thisYear = new Date().getFullYear();
  const years = Array.from({ length: 12 }, (_, i) => thisYear + 1 - i);

  return (
    <section>
      <PageHeader title="Dokumente" />
      <form class="filters" onSubmit={(e) => e.preventDefault()} aria-label="Filter">
        <label>
          Dokumenttyp
          <select value={f.document_type} onChange={(e) => change("typ", (e.target as HTMLSelectElement).value)}>
            <option value="">Alle</option>
            {DOCUMENT_TYPES.map(([v, l]) => (
              <option value={v}>{l}</option>
            ))}
          </select>
        </label>
        <label>
          Ablagebereich
          <select value={f.filing_scope_id} onChange={(e) => change("bereich", (e.target as HTMLSelectElement).value)}>
            <option value="">Alle</option>
            {(scopes.data ?? []).map((s) => (
              <option value={s.id}>{s.name}</option>
            ))}
          </select>
        </label>
        <label>
          Jahr
          <select value={f.year} onChange={(e) => change("jahr", (e.target as HTMLSelectElement).value)}>
            <option value="">Alle</option>
            {years.map((y) => (
              <option value={String(y)}>{y}</option>
            ))}
          </select>
        </label>
        <label>
          Steuer
          <select value={f.tax_relevant} onChange={(e) => change("steuer", (e.target as HTMLSelectElement).value)}>
            <option value="">Alle</option>
            <option value="true">Steuerrelevant</option>
            <option value="false">Nicht steuerrelevant</option>
          </select>
        </label>
        <label>
          Status
          <select value={f.status} onChange={(e) => change("status", (e.target as HTMLSelectElement).value)}>
            <option value="">Alle</option>
            <option value="ACTIVE">Aktiv</option>
            <option value="ARCHIVED">Archiviert</option>
          </select>
        </label>
        <label>
          Sortieren nach
          <select value={f.sort_by} onChange={(e) => change("sortierung", (e.target as HTMLSelectElement).value)}>
            {SORTS.map(([v, l]) => (
              <option value={v}>{l}</option>
            ))}
          </select>
        </label>
        <label>
          Reihenfolge
          <select value={f.sort_order} onChange={(e) => change("reihenfolge", (e.target as HTMLSelectElement).value)}>
            <option value="desc">Absteigend</option>
            <option value="asc">Aufsteigend</option>
          </select>
        </label>
      </form>
      {list.error && <ErrorBox message={list.error} onRetry={list.reload} />}
      {!list.data && !list.error && <Loading />}
      {list.data && (
        <>
          <p class="muted" aria-live="polite" data-testid="documents-total">
            {list.data.total === 1 ? "1 Dokument" : `${list.data.total} Dokumente`}
          </p>
          {list.data.items.length === 0 ? (
            <Empty>Keine Dokumente gefunden.</Empty>
          ) : (
            <div class="table-wrap">
              <table class="doc-table">
                <thead>
                  <tr>
                    <th scope="col">Titel</th>
                    <th scope="col">Typ</th>
                    <th scope="col">Datum</th>
                    <th scope="col" class="num">
                      Betrag
                    </th>
                    <th scope="col">Aussteller</th>
                    <th scope="col">Status</th>
                  </tr>
                </thead>
                <tbody>
                  {list.data.items.map((d) => (
                    <tr key={d.id} data-testid="document-row">
                      <td data-label="Titel">
                        <a href={`/dokumente/${d.id}`}>{d.title || d.original_filename}</a>
                        {d.tax_relevant && <span class="pill pill-tax">Steuer</span>}
                        {d.tags.length > 0 && (
                          <span class="tag-line">
                            {d.tags.map((t) => (
                              <span class="tag">{t.name}</span>
                            ))}
                          </span>
                        )}
                      </td>
                      <td data-label="Typ">{typeLabel(d.document_type)}</td>
                      <td data-label="Datum">{formatDate(d.document_date)}</td>
                      <td data-label="Betrag" class="num">
                        {formatAmount(d.amount, d.currency)}
                      </td>
                      <td data-label="Aussteller">{d.issuer ?? "–"}</td>
                      <td data-label="Status">
                        {d.review_status === "NEEDS_REVIEW" ? (
                          <span class="pill pill-needs_review">{reviewLabel(d.review_status)}</span>
                        ) : (
                          docStatusLabel(d.status)
                        )}
                      </td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </div>
          )}
          <Pager page={f.page} pageSize={PAGE_SIZE} total={list.data.total} onPage={(p) => change("seite", p)} />
        </>
      )}
    </section>
  );
}
