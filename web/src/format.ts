// German display of dates, amounts and the system's stored values.

export const DOCUMENT_TYPES: [string, string][] = [
  ["RECHNUNG", "Rechnung"],
  ["QUITTUNG", "Quittung"],
  ["KAUFVERTRAG", "Kaufvertrag"],
  ["GARANTIESCHEIN", "Garantieschein"],
  ["VERSICHERUNGSPOLICE", "Versicherungspolice"],
  ["KONTOAUSZUG", "Kontoauszug"],
  ["LOHNABRECHNUNG", "Lohnabrechnung"],
  ["STEUERBESCHEID", "Steuerbescheid"],
  ["MIETVERTRAG", "Mietvertrag"],
  ["HANDWERKER_RECHNUNG", "Handwerkerrechnung"],
  ["ARZTRECHNUNG", "Arztrechnung"],
  ["REZEPT", "Rezept"],
  ["AMTLICHES_SCHREIBEN", "Amtliches Schreiben"],
  ["BEDIENUNGSANLEITUNG", "Bedienungsanleitung"],
  ["SONSTIGES", "Sonstiges"],
];
const TYPE_LABEL = new Map(DOCUMENT_TYPES);
export const typeLabel = (t: string | null | undefined) => (t ? TYPE_LABEL.get(t) ?? t : "–");

export const TAX_CATEGORIES: [string, string][] = [
  ["Werbungskosten", "Werbungskosten"],
  ["Sonderausgaben", "Sonderausgaben"],
  ["Aussergewoehnliche_Belastungen", "Außergewöhnliche Belastungen"],
  ["Handwerkerleistungen", "Handwerkerleistungen"],
  ["Haushaltsnahe_Dienstleistungen", "Haushaltsnahe Dienstleistungen"],
  ["Vorsorgeaufwendungen", "Vorsorgeaufwendungen"],
  ["Keine", "Keine"],
];
const TAX_LABEL = new Map(TAX_CATEGORIES);
export const taxLabel = (t: string | null | undefined) => (t ? TAX_LABEL.get(t) ?? t : "–");

const JOB_STATUS: Record<string, string> = {
  PENDING: "Wartet",
  PROCESSING: "Wird verarbeitet",
  COMPLETED: "Archiviert",
  FAILED: "Fehlgeschlagen",
  NEEDS_REVIEW: "Zu prüfen",
  AWAITING_SPLIT: "Wartet auf Aufteilung",
  SPLIT: "Aufgeteilt",
};
export const jobStatusLabel = (s: string) => JOB_STATUS[s] ?? s;

const REVIEW_STATUS: Record<string, string> = { OK: "In Ordnung", NEEDS_REVIEW: "Zu prüfen", REVIEWED: "Geprüft" };
export const reviewLabel = (s: string) => REVIEW_STATUS[s] ?? s;

const DOC_STATUS: Record<string, string> = { ACTIVE: "Aktiv", ARCHIVED: "Archiviert", DELETED: "Gelöscht" };
export const docStatusLabel = (s: string) => DOC_STATUS[s] ?? s;

const TASK_STATUS: Record<string, string> = {
  PENDING: "Wartet",
  RUNNING: "Läuft",
  SUCCEEDED: "Fertig",
  FAILED: "Fehlgeschlagen",
};
export const taskStatusLabel = (s: string) => TASK_STATUS[s] ?? s;

const TASK_KIND: Record<string, string> = {
  backup: "Backup",
  reanalyze: "Neu-Analyse",
  reanalysis: "Neu-Analyse",
  reanalysis_run: "Neu-Analyse",
  maintenance: "Wartung",
  reanalysis_apply_all: "Vorschläge übernehmen",
  email_fetch: "E-Mail-Abruf",
  rebuild_vectors: "Vektor-Index neu aufbauen",
};
export const taskKindLabel = (s: string) => TASK_KIND[s] ?? s;

const WARRANTY_TYPE: Record<string, string> = {
  LEGAL: "Gesetzliche Gewährleistung",
  MANUFACTURER: "Herstellergarantie",
  EXTENDED: "Verlängerte Garantie",
};
export const warrantyTypeLabel = (s: string) => WARRANTY_TYPE[s] ?? s;

export function formatDate(iso: string | null | undefined): string {
  if (!iso) return "–";
  const m = /^(\d{4})-(\d{2})-(\d{2})/.exec(iso);
  if (!m) return iso;
  return `${m[3]}.${m[2]}.${m[1]}`;
}

export function formatDateTime(iso: string | null | undefined): string {
  if (!iso) return "–";
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return iso;
  return d.toLocaleString("de-DE", { dateStyle: "medium", timeStyle: "short" });
}

export function formatAmount(amount: number | string | null | undefined, currency?: string | null): string {
  if (amount === null || amount === undefined || amount === "") return "–";
  const n = typeof amount === "number" ? amount : Number(amount);
  if (Number.isNaN(n)) return String(amount);
  const text = n.toLocaleString("de-DE", { minimumFractionDigits: 2, maximumFractionDigits: 2 });
  return currency ? `${text} ${currency === "EUR" ? "€" : currency}` : text;
}

// The German form of an amount for an input field: 1234.5 -> "1.234,50".
export function amountInput(amount: number | null | undefined): string {
  if (amount === null || amount === undefined) return "";
  return amount.toLocaleString("de-DE", { minimumFractionDigits: 2, maximumFractionDigits: 2 });
}

// Reads an amount as people type it here: "1.234,50", "1234,5", "1234.50", "12 €". Returns the decimal
// text the API expects ("1234.50"), "" for an empty field, or null when the text is no amount.
export function parseGermanAmount(text: string): string | null {
  let s = text.replace(/[\s€]|EUR/gi, "");
  if (s === "") return "";
  const negative = s.startsWith("-");
  if (negative) s = s.slice(1);
  const lastComma = s.lastIndexOf(",");
  const lastDot = s.lastIndexOf(".");
  let intPart: string;
  let frac = "";
  if (lastComma >= 0 && lastComma > lastDot) {
    // German: dots group thousands, the comma separates the cents.
    intPart = s.slice(0, lastComma);
    frac = s.slice(lastComma + 1);
    if (!/^\d{1,3}(\.\d{3})*$|^\d+$/.test(intPart)) return null;
    intPart = intPart.replace(/\./g, "");
  } else if (lastDot >= 0) {
    const after = s.slice(lastDot + 1);
    const before = s.slice(0, lastDot);
    if (after.length === 3 && /^\d{1,3}(\.\d{3})*$/.test(s)) {
      // "1.234" is a thousand-separated whole amount
      intPart = s.replace(/\./g, "");
    } else {
      // an English decimal point, thousands perhaps grouped with commas
      if (!/^\d{1,3}(,\d{3})*$|^\d+$/.test(before)) return null;
      intPart = before.replace(/,/g, "");
      frac = after;
    }
  } else {
    intPart = s;
  }
  if (!/^\d+$/.test(intPart) || !/^\d*$/.test(frac)) return null;
  const value = frac ? `${intPart}.${frac}` : intPart;
  return negative ? `-${value}` : value;
}

export function formatBytes(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toLocaleString("de-DE", { maximumFractionDigits: 1 })} KB`;
  if (n < 1024 ** 3) return `${(n / 1024 ** 2).toLocaleString("de-DE", { maximumFractionDigits: 1 })} MB`;
  return `${(n / 1024 ** 3).toLocaleString("de-DE", { maximumFractionDigits: 1 })} GB`;
}

// The fields of a re-analysis proposal, in their fixed order, with their German names.
export const PROPOSAL_FIELDS: [string, string][] = [
  ["document_type", "Dokumenttyp"],
  ["title", "Titel"],
  ["issuer", "Aussteller"],
  ["document_date", "Datum"],
  ["amount", "Betrag"],
  ["currency", "Währung"],
  ["summary", "Zusammenfassung"],
  ["tax_relevant", "Steuerrelevant"],
  ["tax_category", "Steuerkategorie"],
  ["tax_year", "Steuerjahr"],
  ["recipient", "Empfänger"],
  ["reference_number", "Referenznummer"],
  ["filing_scope_id", "Ablagebereich"],
  ["tags", "Tags"],
  ["warranty", "Garantie"],
  ["ocr_text", "Erkannter Text"],
];
const FIELD_LABEL = new Map(PROPOSAL_FIELDS);
export const fieldLabel = (f: string) => FIELD_LABEL.get(f) ?? f;

const RUN_STATUS: Record<string, string> = {
  RUNNING: "Läuft",
  WAITING_AI: "Wartet auf die KI",
  PAUSED: "Pausiert",
  DONE: "Fertig",
  CANCELLED: "Abgebrochen",
};
export const runStatusLabel = (s: string) => RUN_STATUS[s] ?? s;

const HEALTH_STATUS: Record<string, string> = { ok: "In Ordnung", warning: "Eingeschränkt", error: "Fehler" };
export const healthLabel = (s: string) => HEALTH_STATUS[s] ?? s;

const EMAIL_STATUS: Record<string, string> = {
  RELEVANT: "Übernommen",
  IRRELEVANT: "Nicht relevant",
  FAILED: "Fehlgeschlagen",
};
export const emailStatusLabel = (s: string) => EMAIL_STATUS[s] ?? s;

// "1 Dokument", "2 Dokumente"
export function plural(n: number, one: string, many: string): string {
  return `${n.toLocaleString("de-DE")} ${n === 1 ? one : many}`;
}

// A duration in seconds the way people say it: "45 Sekunden", "ca. 3 Minuten", "ca. 2,5 Stunden".
export function formatDuration(seconds: number): string {
  if (seconds < 60) return plural(Math.round(seconds), "Sekunde", "Sekunden");
  if (seconds < 5400) return `ca. ${plural(Math.round(seconds / 60), "Minute", "Minuten")}`;
  const hours = Math.round((seconds / 3600) * 10) / 10;
  return `ca. ${hours.toLocaleString("de-DE")} Stunden`;
}
