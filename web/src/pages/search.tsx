import { useEffect, useRef, useState } from "preact/hooks";
import { ApiError, del, get, post, query } from "../api";
import { formatAmount, formatDate, typeLabel } from "../format";
import { navigate, setQuery, useLocation } from "../router";
import { Empty, ErrorBox, Loading, PageHeader, Pager, useResource } from "../ui";

interface SearchItem {
  id: string;
  title: string;
  document_type: string;
  document_date: string | null;
  amount: number | null;
  currency: string;
  issuer: string | null;
  tags: string[];
  tax_relevant: boolean;
  highlight: string;
}

interface SearchAnswer {
  results: SearchItem[];
  total: number;
  page: number;
  page_size: number;
  facets: {
    document_types: Record<string, number>;
    years: Record<string, number>;
    top_issuers: Record<string, number>;
    filing_scopes: { id: string; name: string; count: number }[];
  };
}

interface SavedSearch {
  id: string;
  name: string;
  query_params: Record<string, string> | string;
  created_at: string;
}

// The search parameters that live in the address bar (same names as the API's).
const KEYS = ["q", "document_type", "date_from", "date_to", "issuer", "tax_relevant", "filing_scope_id", "sort_by", "page"];
const PAGE_SIZE = 20;

// The server marks each hit in a snippet with U+0002 ... U+0003; they become <mark> elements here.
// The text itself is never parsed as HTML.
export function Highlight({ text }: { text: string }) {
  const parts: preact.JSX.Element[] = [];
  const re = /\u0002([^\u0003]*)\u0003/g;
  let last = 0;
  let m: RegExpExecArray | null;
  while ((m = re.exec(text))) {
    if (m.index > last) parts.push(<>{text.slice(last, m.index)}</>);
    parts.push(<mark>{m[1]}</mark>);
    last = m.index + m[0].length;
  }
  if (last < text.length) parts.push(<>{text.slice(last).replace(/[\u0002\u0003]/g, "")}</>);
  return <>{parts}</>;
}

function Facet({
  title,
  entries,
  active,
  onPick,
}: {
  title: string;
  entries: [string, string, number][];
  active: string;
  onPick: (value: string) => void;
}) {
  if (entries.length === 0) return null;
  return (
    <div class="facet">
      <h3>{title}</h3>
      <ul>
        {entries.map(([value, label, count]) => (
          <li>
            <button
              type="button"
              class={active === value ? "facet-btn active" : "facet-btn"}
              aria-pressed={active === value}
              onClick={() => onPick(active === value ? "" : value)}
              data-testid="facet"
            >
              <span>{label}</span> <span class="count">{count}</span>
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}

export function SearchPage() {
  const { params } = useLocation();
  const current: Record<string, string> = {};
  for (const k of KEYS) current[k] = params.get(k) ?? "";
  const page = Math.max(1, Number(current.page) || 1);
  const hasQuery = KEYS.some((k) => k !== "page" && k !== "sort_by" && current[k]);
  const path = hasQuery ? "/api/search" + query({ ...current, page, page_size: PAGE_SIZE }) : null;
  const result = useResource<SearchAnswer>(path);
  const saved = useResource<SavedSearch[]>("/api/saved-searches");

  const [text, setText] = useState(current.q);
  const [suggestions, setSuggestions] = useState<string[]>([]);
  const [activeSuggestion, setActiveSuggestion] = useState(-1);
  const [saveName, setSaveName] = useState("");
  const [saveError, setSaveError] = useState<string>();
  const typed = useRef(false);

  useEffect(() => setText(current.q), [current.q]);

  // Suggestions while typing, a moment after the last key.
  useEffect(() => {
    if (!typed.current || text.trim().length < 2) {
      setSuggestions([]);
      return;
    }
    const timer = window.setTimeout(() => {
      get<{ suggestions: string[] }>("/api/search/suggest" + query({ q: text.trim() }))
        .then((s) => {
          // a search started meanwhile closes the list for good
          if (!typed.current) return;
          setSuggestions(s.suggestions);
          setActiveSuggestion(-1);
        })
        .catch(() => setSuggestions([]));
    }, 200);
    return () => window.clearTimeout(timer);
  }, [text]);

  const apply = (change: Record<string, string>) => {
    const next = { ...current, ...change };
    if (!("page" in change)) next.page = "";
    setQuery(next, false);
  };

  const submit = (q: string) => {
    typed.current = false;
    setSuggestions([]);
    apply({ q });
  };

  const onKey = (e: KeyboardEvent) => {
    if (suggestions.length === 0) return;
    if (e.key === "ArrowDown") {
      e.preventDefault();
      setActiveSuggestion((i) => (i + 1) % suggestions.length);
    } else if (e.key === "ArrowUp") {
      e.preventDefault();
      setActiveSuggestion((i) => (i <= 0 ? suggestions.length - 1 : i - 1));
    } else if (e.key === "Escape") {
      setSuggestions([]);
    } else if (e.key === "Enter" && activeSuggestion >= 0) {
      e.preventDefault();
      setText(suggestions[activeSuggestion]);
      submit(suggestions[activeSuggestion]);
    }
  };

  const saveSearch = async (e: Event) => {
    e.preventDefault();
    const params: Record<string, string> = {};
    for (const k of KEYS) if (k !== "page" && current[k]) params[k] = current[k];
    try {
      await post("/api/saved-searches", { name: saveName.trim(), query_params: params });
      setSaveName("");
      setSaveError(undefined);
      saved.reload();
    } catch (err) {
      const ae = err as ApiError;
      setSaveError(ae.fields.name ?? ae.message);
    }
  };

  const openSaved = (s: SavedSearch) => {
    const params = typeof s.query_params === "object" && s.query_params ? s.query_params : {};
    const out = new URLSearchParams();
    for (const k of KEYS) if (params[k]) out.set(k, String(params[k]));
    navigate(`/suche?${out.toString()}`);
  };

  const facets = result.data?.facets;
  const yearActive = current.date_from.slice(0, 4);
  return (
    <section>
      <PageHeader title="Suche" />
      <form
        class="search-form"
        role="search"
        onSubmit={(e) => {
          e.preventDefault();
          submit(text.trim());
        }}
      >
        <div class="combo">
          <label for="search-q" class="visually-hidden">
            Suchbegriff
          </label>
          <input
            id="search-q"
            type="search"
            placeholder="Suchen, z. B. Stromrechnung 2024"
            value={text}
            autoComplete="off"
            role="combobox"
            aria-expanded={suggestions.length > 0}
            aria-controls="search-suggestions"
            aria-autocomplete="list"
            aria-activedescendant={activeSuggestion >= 0 ? `suggestion-${activeSuggestion}` : undefined}
            onInput={(e) => {
              typed.current = true;
              setText((e.target as HTMLInputElement).value);
            }}
            onKeyDown={onKey}
            onBlur={() => window.setTimeout(() => setSuggestions([]), 150)}
          />
          {suggestions.length > 0 && (
            <ul id="search-suggestions" class="suggestions" role="listbox" aria-label="Vorschläge">
              {suggestions.map((s, i) => (
                <li
                  id={`suggestion-${i}`}
                  role="option"
                  aria-selected={i === activeSuggestion}
                  class={i === activeSuggestion ? "active" : ""}
                  onMouseDown={(e) => {
                    e.preventDefault();
                    setText(s);
                    submit(s);
                  }}
                >
                  {s}
                </li>
              ))}
            </ul>
          )}
        </div>
        <button type="submit" class="btn btn-primary">
          Suchen
        </button>
      </form>

      <div class="search-layout">
        <aside class="facets" aria-label="Eingrenzen">
          {facets && (
            <>
              <Facet
                title="Dokumenttyp"
                entries={Object.entries(facets.document_types).map(([k, n]) => [k, typeLabel(k), n])}
                active={current.document_type}
                onPick={(v) => apply({ document_type: v })}
              />
              <Facet
                title="Jahr"
                entries={Object.entries(facets.years).map(([k, n]) => [k, k, n])}
                active={yearActive}
                onPick={(v) => apply({ date_from: v ? `${v}-01-01` : "", date_to: v ? `${v}-12-31` : "" })}
              />
              <Facet
                title="Aussteller"
                entries={Object.entries(facets.top_issuers).map(([k, n]) => [k, k, n])}
                active={current.issuer}
                onPick={(v) => apply({ issuer: v })}
              />
              <Facet
                title="Ablagebereich"
                entries={facets.filing_scopes.map((s) => [s.id, s.name, s.count])}
                active={current.filing_scope_id}
                onPick={(v) => apply({ filing_scope_id: v })}
              />
            </>
          )}
          <div class="facet">
            <h3>Gespeicherte Suchen</h3>
            {saved.data && saved.data.length === 0 && <p class="muted">Noch keine.</p>}
            <ul>
              {(saved.data ?? []).map((s) => (
                <li class="saved">
                  <button type="button" class="linklike" onClick={() => openSaved(s)}>
                    {s.name}
                  </button>
                  <button
                    type="button"
                    class="btn-small btn-quiet"
                    aria-label={`Gespeicherte Suche „${s.name}“ löschen`}
                    onClick={() => del(`/api/saved-searches/${s.id}`).then(saved.reload, () => saved.reload())}
                  >
                    ✕
                  </button>
                </li>
              ))}
            </ul>
            {hasQuery && (
              <form class="inline-form" onSubmit={saveSearch}>
                <label for="save-name">Diese Suche speichern als</label>
                <input
                  id="save-name"
                  value={saveName}
                  required
                  maxLength={200}
                  onInput={(e) => setSaveName((e.target as HTMLInputElement).value)}
                  aria-invalid={!!saveError}
                  aria-describedby={saveError ? "save-error" : undefined}
                />
                <button type="submit" class="btn-small">
                  Speichern
                </button>
                {saveError && (
                  <span id="save-error" class="field-error">
                    {saveError}
                  </span>
                )}
              </form>
            )}
          </div>
        </aside>
        <div class="results">
          {!hasQuery && <Empty>Suchbegriff eingeben, um im Text aller Dokumente zu suchen.</Empty>}
          {result.error && <ErrorBox message={result.error} onRetry={result.reload} />}
          {hasQuery && !result.data && !result.error && <Loading />}
          {result.data && (
            <>
              <p class="muted" aria-live="polite" data-testid="search-total">
                {result.data.total === 1 ? "1 Treffer" : `${result.data.total} Treffer`}
              </p>
              {result.data.results.length === 0 && <Empty>Nichts gefunden.</Empty>}
              <ol class="hits">
                {result.data.results.map((r) => (
                  <li class="hit" data-testid="search-hit">
                    <a href={`/dokumente/${r.id}`} class="hit-title">
                      {r.title || "Ohne Titel"}
                    </a>
                    <div class="hit-meta">
                      {typeLabel(r.document_type)} · {formatDate(r.document_date)} · {formatAmount(r.amount, r.currency)}
                      {r.issuer && <> · {r.issuer}</>}
                    </div>
                    {r.highlight && (
                      <p class="snippet">
                        <Highlight text={r.highlight} />
                      </p>
                    )}
                  </li>
                ))}
              </ol>
              <Pager
                page={page}
                pageSize={PAGE_SIZE}
                total={result.data.total}
                onPage={(p) => apply({ page: String(p) })}
              />
            </>
          )}
        </div>
      </div>
    </section>
  );
}
