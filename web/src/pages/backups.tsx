import { useEffect, useState } from "preact/hooks";
import { ApiError, get, post } from "../api";
import { formatBytes, formatDateTime } from "../format";
import type { Task } from "../types";
import { Empty, ErrorBox, Loading, PageHeader, usePolling, useResource } from "../ui";
import { TaskRow } from "./tasks";

interface Backup {
  filename: string;
  size_bytes: number;
  created_at: string;
  is_full: boolean;
}

export function BackupsPage() {
  const list = useResource<{ backups: Backup[] }>("/api/system/backups");
  const [task, setTask] = useState<Task | undefined>();
  const [error, setError] = useState<string>();

  // A backup started earlier (or in another window) is picked up and followed.
  useEffect(() => {
    get<Task[]>("/api/tasks?kind=backup&active=true&limit=1")
      .then((t) => t[0] && setTask(t[0]))
      .catch(() => {});
  }, []);

  usePolling(
    async () => {
      const fresh = await get<Task>(`/api/tasks/${encodeURIComponent(task!.id)}`);
      setTask(fresh);
      if (fresh.done) list.reload();
      return fresh.done;
    },
    !!task && !task.done,
  );

  const start = async (full: boolean) => {
    setError(undefined);
    try {
      setTask(await post<Task>(`/api/system/backup?full=${full}`));
    } catch (e) {
      setError((e as ApiError).message);
    }
  };

  const running = !!task && !task.done;
  return (
    <section>
      <PageHeader title="Backups">
        <button type="button" class="btn btn-primary" disabled={running} onClick={() => start(false)}>
          Datenbank sichern
        </button>
        <button type="button" class="btn" disabled={running} onClick={() => start(true)}>
          Vollbackup mit Dokumenten
        </button>
      </PageHeader>
      {error && <ErrorBox message={error} />}
      {task && (
        <ul class="tasks">
          <TaskRow t={task} />
        </ul>
      )}
      <p class="muted">
        Täglich wird die Datenbank automatisch gesichert. Eine Wiederherstellung ist nur von Hand möglich: Backup-Datei
        entpacken und die Datenbank zurückkopieren.
      </p>
      {list.error && <ErrorBox message={list.error} onRetry={list.reload} />}
      {!list.data && !list.error && <Loading />}
      {list.data && list.data.backups.length === 0 && <Empty>Noch keine Backups.</Empty>}
      {list.data && list.data.backups.length > 0 && (
        <div class="table-wrap">
          <table>
            <thead>
              <tr>
                <th scope="col">Datei</th>
                <th scope="col">Art</th>
                <th scope="col">Erstellt</th>
                <th scope="col" class="num">
                  Größe
                </th>
              </tr>
            </thead>
            <tbody>
              {list.data.backups.map((b) => (
                <tr data-testid="backup-row">
                  <td data-label="Datei">
                    <a href={`/api/system/backups/${encodeURIComponent(b.filename)}`} download={b.filename}>
                      {b.filename}
                    </a>
                  </td>
                  <td data-label="Art">{b.is_full ? "Vollbackup" : "Datenbank"}</td>
                  <td data-label="Erstellt">{formatDateTime(b.created_at)}</td>
                  <td data-label="Größe" class="num">
                    {formatBytes(b.size_bytes)}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </section>
  );
}
