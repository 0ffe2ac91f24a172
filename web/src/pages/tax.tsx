import { useState } from "preact/hooks";
import { ApiError, request } from "../api";
import { saveResponse } from "../api";
import { formatAmount, formatDate } from "../format";
import { setQuery, useLocation } from "../router";
import type { FilingScope } from "../types";
import { Empty, ErrorBox, Loading, Notice, PageHeader, useResource } from "../ui";

interface TaxSummary {
  year: number;
  total_documents: number;
  total_amount: number;
  categories: { category: string; label: string; document_count: number; total_amount: number }[];
  non_eur_documents: { id: string; title: string; document_date: string | null; amount: number | null; currency: string }[];
  warnings: string[];
}

interface TaxValidation {
  year: number;
  total_documents: number;
  warnings: string[];
  ready: boolean;
}

export function TaxPage() {
  const { params } = useLocation();
  const years = useResource<{ years: number[] }>("/api/tax/years");
  const scopes = useResource<FilingScope[]>("/api/filing-scopes");
  const year = params.get("jahr") ?? (years.data?.years[0] ? String(years.data.years[0]) : String(new Date().getFullYear()));
  const scope = params.get("bereich") ?? "";
  const suffix = scope ? `?filing_scope_id=${encodeURIComponent(scope)}` : "";
  const summary = useResource<TaxSummary>(`/api/tax/summary/${year}${suffix}`);
  const validation = useResource<TaxValidation>(`/api/tax/validate/${year}${suffix}`);
  const [withPdf, setWithPdf] = useState(true);
  const [withCsv, setWithCsv] = useState(true);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string>();
  const [done, setDone] = useState(false);

  const choices = new Set<number>(years.data?.years ?? []);
  choices.add(new Date().getFullYear());
  choices.add(Number(year));
  const yearList = [...choices].sort((a, b) => b - a);

  const download = async () => {
    setBusy(true);
    setError(undefined);
    setDone(false);
    try {
      const response = await request("POST", "/api/tax/export", {
        year: Number(year),
        include_overview_pdf: withPdf,
        include_csv: withCsv,
        filing_scope_id: scope || null,
      });
      await saveResponse(response, `Steuerpaket_${year}.zip`);
      setDone(true);
    } catch (e) {
      setError((e as ApiError).message);
    } finally {
      setBusy(false);
    }
  };

  const s = summary.data;
  const warnings = [...new Set([...(s?.warnings ?? []), ...(validation.data?.warnings ?? [])])];
  return (
    <section>
      <PageHeader title="Steuer" />
      <form class="filters" onSubmit={(e) => e.preventDefault()}>
        <label>
          Steuerjahr
          <select
            value={year}
            onChange={(e) => setQuery({ jahr: (e.target as HTMLSelectElement).value, bereich: scope })}
            data-testid="tax-year"
          >
            {yearList.map((y) => (
              <option value={String(y)}>{y}</option>
            ))}
          </select>
        </label>
        <label>
          Ablagebereich
          <select value={scope} onChange={(e) => setQuery({ jahr: year, bereich: (e.target as HTMLSelectElement).value })}>
            <option value="">Alle</option>
            {(scopes.data ?? []).map((sc) => (
              <option value={sc.id}>{sc.name}</option>
            ))}
          </select>
        </label>
      </form>
      {summary.error && <ErrorBox message={summary.error} onRetry={summary.reload} />}
      {!s && !summary.error && <Loading />}
      {s && (
        <>
          <p class="lead" data-testid="tax-summary">
            {s.total_documents} steuerrelevante Dokumente, zusammen {formatAmount(s.total_amount, "EUR")}
          </p>
          {s.categories.length > 0 ? (
            <div class="table-wrap">
              <table>
                <thead>
                  <tr>
                    <th scope="col">Kategorie</th>
                    <th scope="col" class="num">
                      Dokumente
                    </th>
                    <th scope="col" class="num">
                      Summe
                    </th>
                  </tr>
                </thead>
                <tbody>
                  {s.categories.map((c) => (
                    <tr>
                      <td>{c.label}</td>
                      <td class="num">{c.document_count}</td>
                      <td class="num">{formatAmount(c.total_amount, "EUR")}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </div>
          ) : (
            <Empty>Für dieses Jahr gibt es keine steuerrelevanten Dokumente.</Empty>
          )}
          {warnings.length > 0 && (
            <div class="alert alert-warn" role="status">
              <strong>Hinweise</strong>
              <ul>
                {warnings.map((w) => (
                  <li>{w}</li>
                ))}
              </ul>
            </div>
          )}
          {s.non_eur_documents.length > 0 && (
            <>
              <h2>Dokumente in fremder Währung</h2>
              <ul>
                {s.non_eur_documents.map((d) => (
                  <li>
                    <a href={`/dokumente/${d.id}`}>{d.title || "Ohne Titel"}</a> ({formatDate(d.document_date)},{" "}
                    {formatAmount(d.amount, d.currency)})
                  </li>
                ))}
              </ul>
            </>
          )}
          <h2>Steuerpaket</h2>
          <div class="export-box">
            <label class="check">
              <input type="checkbox" checked={withPdf} onChange={() => setWithPdf(!withPdf)} />
              Übersicht als PDF
            </label>
            <label class="check">
              <input type="checkbox" checked={withCsv} onChange={() => setWithCsv(!withCsv)} />
              Tabelle als CSV
            </label>
            <button
              type="button"
              class="btn btn-primary"
              disabled={busy || s.total_documents === 0}
              onClick={download}
              data-testid="tax-download"
            >
              {busy ? "Paket wird erstellt …" : `Steuerpaket ${year} herunterladen`}
            </button>
          </div>
          {error && <ErrorBox message={error} />}
          {done && <Notice kind="ok">Das Steuerpaket wurde heruntergeladen.</Notice>}
        </>
      )}
    </section>
  );
}
