// The one way the interface talks to the server: JSON over the public /api routes, German error texts,
// and a 401 (PIN login on, session gone) leading back to the login page.

export class ApiError extends Error {
  status: number;
  // Field name -> message, from a 422 validation answer ({"detail": [{"loc": [...], "msg": ...}]}).
  fields: Record<string, string>;
  // The whole error body, for answers that carry more than the text (a 409 names the running task).
  body: any;
  constructor(status: number, message: string, fields: Record<string, string> = {}, body: any = undefined) {
    super(message);
    this.status = status;
    this.fields = fields;
    this.body = body;
  }
}

type UnauthorizedHandler = () => void;
let unauthorized: UnauthorizedHandler = () => {};
export function onUnauthorized(handler: UnauthorizedHandler) {
  unauthorized = handler;
}

// German wording for the validator's error kinds; the server's own text where none is known.
const VALIDATION_TEXTS: Record<string, string> = {
  decimal_parsing: "Bitte einen gültigen Betrag eingeben (z. B. 1.234,50).",
  decimal_type: "Bitte einen gültigen Betrag eingeben (z. B. 1.234,50).",
  decimal_max_places: "Höchstens zwei Nachkommastellen.",
  decimal_max_digits: "Höchstens zwölf Stellen.",
  date_from_datetime_parsing: "Bitte ein gültiges Datum eingeben.",
  date_parsing: "Bitte ein gültiges Datum eingeben.",
  date_type: "Bitte ein gültiges Datum eingeben.",
  int_parsing: "Bitte eine ganze Zahl eingeben.",
  int_type: "Bitte eine ganze Zahl eingeben.",
  string_too_short: "Dieses Feld darf nicht leer sein.",
  string_too_long: "Der Text ist zu lang.",
  less_than_equal: "Der Wert ist zu groß.",
  greater_than_equal: "Der Wert ist zu klein.",
  missing: "Pflichtfeld.",
};

interface ValidationEntry {
  type?: string;
  loc?: (string | number)[];
  msg?: string;
}

function germanMessage(entry: ValidationEntry): string {
  const msg = (entry.msg ?? "").replace(/^Value error, /, "");
  // The server's own checks ("value_error") already speak German; the validator's generic kinds do not.
  if (entry.type === "value_error" || /[äöüÄÖÜß]|Feld |darf |nicht /.test(msg)) return msg;
  return (entry.type && VALIDATION_TEXTS[entry.type]) || msg || "Ungültige Eingabe.";
}

export async function errorFrom(response: Response): Promise<ApiError> {
  let body: any = undefined;
  try {
    body = await response.json();
  } catch {
    /* no JSON body */
  }
  const detail: unknown = body?.detail;
  if (Array.isArray(detail)) {
    const fields: Record<string, string> = {};
    const texts: string[] = [];
    for (const entry of detail as ValidationEntry[]) {
      const loc = entry.loc ?? [];
      const field = String(loc[loc.length - 1] ?? "");
      const text = germanMessage(entry);
      if (field && loc[0] === "body" && !fields[field]) fields[field] = text;
      texts.push(text);
    }
    return new ApiError(response.status, texts.join(" ") || "Ungültige Eingabe.", fields, body);
  }
  if (typeof detail === "string" && detail) return new ApiError(response.status, detail, {}, body);
  if (response.status === 401) return new ApiError(401, "Bitte melden Sie sich an.");
  if (response.status === 429) return new ApiError(429, "Zu viele Anfragen. Bitte kurz warten.");
  if (response.status >= 500) return new ApiError(response.status, "Der Server hat einen Fehler gemeldet.");
  return new ApiError(response.status, `Anfrage fehlgeschlagen (${response.status}).`);
}

export function query(params: Record<string, string | number | boolean | undefined | null>): string {
  const out = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) {
    if (v === undefined || v === null || v === "") continue;
    out.set(k, String(v));
  }
  const s = out.toString();
  return s ? `?${s}` : "";
}

export async function request(method: string, path: string, body?: unknown, signal?: AbortSignal): Promise<Response> {
  let response: Response;
  try {
    response = await fetch(path, {
      method,
      credentials: "same-origin",
      headers: body === undefined ? {} : { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal,
    });
  } catch {
    if (signal?.aborted) throw new ApiError(0, "Abgebrochen.");
    throw new ApiError(0, "Der Server ist nicht erreichbar.");
  }
  if (response.status === 401 && !path.startsWith("/api/auth/")) {
    unauthorized();
  }
  if (!response.ok) throw await errorFrom(response);
  return response;
}

export async function api<T>(method: string, path: string, body?: unknown, signal?: AbortSignal): Promise<T> {
  const response = await request(method, path, body, signal);
  if (response.status === 204) return undefined as T;
  const text = await response.text();
  return (text ? JSON.parse(text) : undefined) as T;
}

export const get = <T>(path: string) => api<T>("GET", path);
export const post = <T>(path: string, body?: unknown, signal?: AbortSignal) => api<T>("POST", path, body, signal);
export const patch = <T>(path: string, body?: unknown) => api<T>("PATCH", path, body);
export const put = <T>(path: string, body?: unknown) => api<T>("PUT", path, body);
export const del = <T>(path: string) => api<T>("DELETE", path);

// Saves a response body as a file; the name comes from Content-Disposition or the fallback.
export async function saveResponse(response: Response, fallback: string) {
  const disposition = response.headers.get("content-disposition") ?? "";
  const star = /filename\*=UTF-8''([^;]+)/i.exec(disposition);
  const plain = /filename="?([^";]+)"?/i.exec(disposition);
  const name = star ? decodeURIComponent(star[1]) : plain ? plain[1] : fallback;
  const blob = await response.blob();
  const url = URL.createObjectURL(blob);
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10_000);
}

// Upload of one file with progress (fetch reports no upload progress). Resolves with the parsed body.
export function uploadFile(
  file: File,
  splitCheck: boolean,
  onProgress: (fraction: number) => void,
): Promise<UploadAnswer> {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open("POST", "/api/documents/upload");
    xhr.upload.onprogress = (e) => {
      if (e.lengthComputable) onProgress(e.loaded / e.total);
    };
    xhr.onerror = () => reject(new ApiError(0, "Der Server ist nicht erreichbar."));
    xhr.onload = () => {
      if (xhr.status === 401) unauthorized();
      if (xhr.status === 413) return reject(new ApiError(413, "Die Datei ist zu groß."));
      let body: any = undefined;
      try {
        body = JSON.parse(xhr.responseText);
      } catch {
        /* not JSON */
      }
      if (xhr.status >= 200 && xhr.status < 300 && body) return resolve(body as UploadAnswer);
      const detail = typeof body?.detail === "string" ? body.detail : `Hochladen fehlgeschlagen (${xhr.status}).`;
      reject(new ApiError(xhr.status, detail));
    };
    const form = new FormData();
    form.append("files", file, file.name);
    if (splitCheck) form.append("split_check", "true");
    xhr.send(form);
  });
}

export interface UploadAnswer {
  uploaded: { job_id: string; original_filename: string; status: string; message: string }[];
  rejected: { filename: string; error: string }[];
}
