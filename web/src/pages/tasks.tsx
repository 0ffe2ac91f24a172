import { useState } from "preact/hooks";
import { get } from "../api";
import { formatDateTime, taskKindLabel, taskStatusLabel } from "../format";
import type { Task } from "../types";
import { Empty, ErrorBox, Loading, PageHeader, Progress, usePolling, useResource } from "../ui";

export function TaskRow({ t }: { t: Task }) {
  return (
    <li class={`task task-${t.status.toLowerCase()}`} data-testid="task">
      <div class="task-head">
        <strong>{taskKindLabel(t.kind)}</strong>
        <span class={`pill pill-${t.status.toLowerCase()}`}>{taskStatusLabel(t.status)}</span>
        <span class="muted">{formatDateTime(t.created_at)}</span>
      </div>
      {!t.done && <Progress value={t.progress_percent} label={t.progress_text ?? "Läuft …"} />}
      {t.progress_text && !t.done && <p class="muted">{t.progress_text}</p>}
      {t.error && <p class="field-error">{t.error}</p>}
      {t.done && !t.error && t.result !== null && typeof t.result === "object" && "message" in (t.result as object) && (
        <p class="ok-text">{String((t.result as { message: unknown }).message)}</p>
      )}
    </li>
  );
}

export function TasksPage() {
  const [activeOnly, setActiveOnly] = useState(false);
  const path = `/api/tasks?limit=50${activeOnly ? "&active=true" : ""}`;
  const list = useResource<Task[]>(path);
  const [live, setLive] = useState<Task[] | undefined>();
  const tasks = live ?? list.data;
  const running = (tasks ?? []).some((t) => !t.done);
  // While something runs, the list is read again with a growing pause.
  usePolling(
    async () => {
      const fresh = await get<Task[]>(path);
      setLive(fresh);
      return !fresh.some((t) => !t.done);
    },
    running,
    1000,
    8000,
  );
  return (
    <section>
      <PageHeader title="Vorgänge">
        <label class="check">
          <input
            type="checkbox"
            checked={activeOnly}
            onChange={() => {
              setLive(undefined);
              setActiveOnly(!activeOnly);
            }}
          />
          Nur laufende
        </label>
      </PageHeader>
      {list.error && <ErrorBox message={list.error} onRetry={list.reload} />}
      {!tasks && !list.error && <Loading />}
      {tasks && tasks.length === 0 && <Empty>Keine Vorgänge.</Empty>}
      <ul class="tasks">{(tasks ?? []).map((t) => <TaskRow key={t.id} t={t} />)}</ul>
    </section>
  );
}
