// Small building blocks shared by the pages.
import type { ComponentChildren } from "preact";
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { ApiError, get } from "./api";
import type { Task } from "./types";

export interface Resource<T> {
  data: T | undefined;
  error: string | undefined;
  loading: boolean;
  reload: () => void;
}

// Loads a GET route; a new path reloads, and an answer to an older path is dropped.
export function useResource<T>(path: string | null): Resource<T> {
  const [data, setData] = useState<T | undefined>(undefined);
  const [error, setError] = useState<string | undefined>(undefined);
  const [loading, setLoading] = useState(path !== null);
  const [tick, setTick] = useState(0);
  const latest = useRef(0);
  useEffect(() => {
    if (path === null) return;
    const ticket = ++latest.current;
    setLoading(true);
    get<T>(path)
      .then((d) => {
        if (ticket !== latest.current) return;
        setData(d);
        setError(undefined);
      })
      .catch((e: ApiError) => {
        if (ticket !== latest.current) return;
        setError(e.message);
      })
      .finally(() => {
        if (ticket === latest.current) setLoading(false);
      });
  }, [path, tick]);
  const reload = useCallback(() => setTick((t) => t + 1), []);
  return { data, error, loading, reload };
}

// Repeats `fn` with a growing pause (from `first` up to `max` ms) until it returns true or the
// component goes away. Used for job and task status.
export function usePolling(fn: () => Promise<boolean>, active: boolean, first = 1000, max = 10000) {
  const fnRef = useRef(fn);
  fnRef.current = fn;
  useEffect(() => {
    if (!active) return;
    let stopped = false;
    let delay = first;
    let timer: number | undefined;
    const step = async () => {
      let done = false;
      try {
        done = await fnRef.current();
      } catch {
        /* keep polling: the next round may succeed */
      }
      if (stopped || done) return;
      timer = window.setTimeout(step, delay);
      delay = Math.min(max, Math.round(delay * 1.5));
    };
    timer = window.setTimeout(step, 300);
    return () => {
      stopped = true;
      window.clearTimeout(timer);
    };
  }, [active, first, max]);
}

// Follows one background task: polled with the growing pause while it runs; `onDone` once it ends.
// `follow` takes a task record (a fresh start, or the running task a 409 answer names).
export function useTask(onDone?: (t: Task) => void): [Task | undefined, (t: Task | undefined) => void] {
  const [task, setTask] = useState<Task | undefined>();
  const done = useRef(onDone);
  done.current = onDone;
  usePolling(
    async () => {
      const fresh = await get<Task>(`/api/tasks/${encodeURIComponent(task!.id)}`);
      setTask(fresh);
      if (fresh.done) done.current?.(fresh);
      return fresh.done;
    },
    !!task && !task.done,
  );
  const follow = useCallback((t: Task | undefined) => {
    setTask(t);
    if (t?.done) done.current?.(t);
  }, []);
  return [task, follow];
}

export function Loading({ label = "Wird geladen …" }: { label?: string }) {
  return (
    <p class="muted" role="status">
      {label}
    </p>
  );
}

export function ErrorBox({ message, onRetry }: { message: string; onRetry?: () => void }) {
  return (
    <div class="alert alert-error" role="alert">
      <span>{message}</span>
      {onRetry && (
        <button type="button" class="btn-small" onClick={onRetry}>
          Erneut versuchen
        </button>
      )}
    </div>
  );
}

export function Notice({ children, kind = "info" }: { children: ComponentChildren; kind?: "info" | "ok" | "warn" }) {
  return (
    <div class={`alert alert-${kind}`} role="status">
      {children}
    </div>
  );
}

export function PageHeader({ title, children }: { title: string; children?: ComponentChildren }) {
  useEffect(() => {
    document.title = `${title} – Ordvena`;
  }, [title]);
  return (
    <div class="page-header">
      <h1 tabIndex={-1} id="page-title">
        {title}
      </h1>
      {children && <div class="page-actions">{children}</div>}
    </div>
  );
}

export function Pager({
  page,
  pageSize,
  total,
  onPage,
}: {
  page: number;
  pageSize: number;
  total: number;
  onPage: (p: number) => void;
}) {
  const pages = Math.max(1, Math.ceil(total / pageSize));
  if (pages <= 1) return null;
  return (
    <nav class="pager" aria-label="Seiten">
      <button type="button" disabled={page <= 1} onClick={() => onPage(page - 1)}>
        ‹ Zurück
      </button>
      <span aria-live="polite">
        Seite {page} von {pages}
      </span>
      <button type="button" disabled={page >= pages} onClick={() => onPage(page + 1)}>
        Weiter ›
      </button>
    </nav>
  );
}

// A progress bar with its label; `value` from 0 to 100, or undefined while unknown.
export function Progress({ value, label }: { value: number | undefined | null; label: string }) {
  return (
    <div class="progress">
      <progress max={100} value={value ?? undefined} aria-label={label} />
      <span class="progress-text">{value === undefined || value === null ? label : `${Math.round(value)} %`}</span>
    </div>
  );
}

// A labelled form field with its error below; the control inside gets `id`.
export function FormField({
  id,
  label,
  error,
  hint,
  wide,
  children,
}: {
  id: string;
  label: string;
  error?: string;
  hint?: ComponentChildren;
  wide?: boolean;
  children: ComponentChildren;
}) {
  return (
    <div class={wide ? "field field-wide" : "field"}>
      <label for={id}>{label}</label>
      {children}
      {hint && !error && (
        <span id={`${id}-hint`} class="muted hint">
          {hint}
        </span>
      )}
      {error && (
        <span id={`${id}-error`} class="field-error" role="alert" data-testid={`error-${id}`}>
          {error}
        </span>
      )}
    </div>
  );
}

// The accessibility attributes of a control whose field may carry an error or a hint.
export function described(id: string, error?: string, hint?: boolean) {
  return {
    id,
    "aria-invalid": error ? true : undefined,
    "aria-describedby": error ? `${id}-error` : hint ? `${id}-hint` : undefined,
  };
}

export function Empty({ children }: { children: ComponentChildren }) {
  return <p class="empty">{children}</p>;
}
