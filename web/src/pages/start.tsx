import { useRef, useState } from "preact/hooks";
import { ApiError, get, post, uploadFile } from "../api";
import { formatBytes, jobStatusLabel } from "../format";
import { ErrorBox, PageHeader, Progress, usePolling, useResource } from "../ui";

interface Stats {
  total_documents: number;
  documents_this_month: number;
  pending_reviews: number;
  expiring_warranties_30d: number;
  processing_jobs: number;
}

interface JobStatus {
  id: string;
  status: string;
  error_message: string | null;
  document_id: string | null;
  split_batch_id: string | null;
  split_progress: { pages_done: number; page_count: number } | null;
}

// One file of this page's uploads, from the first byte sent to the end of its processing.
interface UploadItem {
  key: number;
  name: string;
  size: number;
  sent: number; // 0..1
  phase: "upload" | "rejected" | "job";
  error?: string;
  jobId?: string;
  job?: JobStatus;
}

const FINAL = new Set(["COMPLETED", "FAILED", "NEEDS_REVIEW", "AWAITING_SPLIT", "SPLIT"]);

function JobLine({ item, onUpdate }: { item: UploadItem; onUpdate: (job: JobStatus) => void }) {
  const done = item.job ? FINAL.has(item.job.status) : false;
  usePolling(
    async () => {
      const job = await get<JobStatus>(`/api/documents/${encodeURIComponent(item.jobId!)}/status`);
      onUpdate(job);
      return FINAL.has(job.status);
    },
    item.phase === "job" && !done,
  );
  const status = item.job?.status ?? "PENDING";
  const progress = item.job?.split_progress;
  return (
    <li class={`upload-item status-${status.toLowerCase()}`} data-testid="upload-item">
      <div class="upload-name">
        <strong>{item.name}</strong> <span class="muted">{formatBytes(item.size)}</span>
      </div>
      {item.phase === "upload" && <Progress value={item.sent * 100} label="Wird hochgeladen" />}
      {item.phase === "rejected" && (
        <p class="field-error" role="alert">
          Abgelehnt: {item.error}
        </p>
      )}
      {item.phase === "job" && (
        <div class="job-state" aria-live="polite">
          <span class={`pill pill-${status.toLowerCase()}`} data-testid="job-status">
            {jobStatusLabel(status)}
          </span>
          {!done && progress && (
            <Progress
              value={progress.page_count ? (100 * progress.pages_done) / progress.page_count : undefined}
              label="Seiten werden geprüft"
            />
          )}
          {!done && !progress && <span class="spinner" aria-hidden="true" />}
          {item.job?.error_message && <span class="field-error">{item.job.error_message}</span>}
          {item.job?.document_id && (status === "COMPLETED" || status === "NEEDS_REVIEW") && (
            <a href={`/dokumente/${item.job.document_id}`}>Dokument öffnen</a>
          )}
          {status === "NEEDS_REVIEW" && <a href="/pruefen">Zur Prüfung</a>}
          {status === "AWAITING_SPLIT" && item.job?.split_batch_id && (
            <a href={`/aufteilen/${item.job.split_batch_id}`}>Aufteilen</a>
          )}
        </div>
      )}
    </li>
  );
}

function QueueSwitch() {
  const status = useResource<{ paused: boolean }>("/api/jobs/queue-status");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string>();
  const paused = status.data?.paused ?? false;
  const toggle = async () => {
    setBusy(true);
    try {
      await post(paused ? "/api/jobs/resume" : "/api/jobs/pause");
      setError(undefined);
      status.reload();
    } catch (e) {
      setError((e as ApiError).message);
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="queue-switch">
      <label class="switch">
        <input
          type="checkbox"
          role="switch"
          checked={!paused}
          disabled={busy || !status.data}
          onChange={toggle}
          data-testid="queue-switch"
        />
        <span>{paused ? "Verarbeitung pausiert" : "Verarbeitung läuft"}</span>
      </label>
      {error && <span class="field-error">{error}</span>}
    </div>
  );
}

export function StartPage() {
  const stats = useResource<Stats>("/api/stats");
  const [items, setItems] = useState<UploadItem[]>([]);
  const [dragging, setDragging] = useState(false);
  const [splitCheck, setSplitCheck] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  const nextKey = useRef(1);

  const update = (key: number, change: Partial<UploadItem>) =>
    setItems((list) => list.map((i) => (i.key === key ? { ...i, ...change } : i)));

  const upload = (files: FileList | File[]) => {
    const list = Array.from(files);
    const added = list.map((f) => ({ key: nextKey.current++, name: f.name, size: f.size, sent: 0, phase: "upload" as const }));
    setItems((old) => [...added, ...old]);
    // One request per file so that each has its own progress bar; they run side by side.
    list.forEach((file, i) => {
      const key = added[i].key;
      uploadFile(file, splitCheck, (fraction) => update(key, { sent: fraction }))
        .then((answer) => {
          const ok = answer.uploaded[0];
          if (ok) update(key, { phase: "job", jobId: ok.job_id, sent: 1 });
          else update(key, { phase: "rejected", error: answer.rejected[0]?.error ?? "Unbekannter Fehler" });
          stats.reload();
        })
        .catch((e: ApiError) => update(key, { phase: "rejected", error: e.message }));
    });
  };

  const s = stats.data;
  return (
    <section>
      <PageHeader title="Start">
        <QueueSwitch />
      </PageHeader>
      {stats.error && <ErrorBox message={stats.error} onRetry={stats.reload} />}
      {s && (
        <ul class="stat-cards" aria-label="Überblick">
          <li>
            <a href="/dokumente">
              <span class="stat-number">{s.total_documents}</span> Dokumente
            </a>
          </li>
          <li>
            <span class="stat-number">{s.documents_this_month}</span> in diesem Monat
          </li>
          <li>
            <a href="/pruefen">
              <span class="stat-number">{s.pending_reviews}</span> zu prüfen
            </a>
          </li>
          <li>
            <a href="/garantien">
              <span class="stat-number">{s.expiring_warranties_30d}</span> Garantien enden bald
            </a>
          </li>
          <li>
            <span class="stat-number">{s.processing_jobs}</span> in Verarbeitung
          </li>
        </ul>
      )}
      <div
        class={dragging ? "dropzone dragging" : "dropzone"}
        onDragOver={(e) => {
          e.preventDefault();
          setDragging(true);
        }}
        onDragLeave={() => setDragging(false)}
        onDrop={(e) => {
          e.preventDefault();
          setDragging(false);
          if (e.dataTransfer?.files.length) upload(e.dataTransfer.files);
        }}
      >
        <p>Dateien hierher ziehen oder</p>
        <label class="btn btn-primary" for="upload-input">
          Dateien auswählen
        </label>
        <input
          id="upload-input"
          ref={input}
          class="visually-hidden"
          type="file"
          multiple
          accept=".pdf,.jpg,.jpeg,.png,.tif,.tiff,.bmp"
          onChange={(e) => {
            const files = (e.target as HTMLInputElement).files;
            if (files && files.length) upload(files);
            (e.target as HTMLInputElement).value = "";
          }}
        />
        <p class="muted">PDF, JPG, PNG, TIFF oder BMP</p>
        <label class="check">
          <input type="checkbox" checked={splitCheck} onChange={() => setSplitCheck(!splitCheck)} />
          Stapel auf mehrere Dokumente prüfen
        </label>
      </div>
      {items.length > 0 && (
        <>
          <h2>Hochgeladen</h2>
          <ul class="upload-list" aria-live="polite">
            {items.map((item) => (
              <JobLine
                key={item.key}
                item={item}
                onUpdate={(job) => {
                  update(item.key, { job });
                  if (FINAL.has(job.status)) stats.reload();
                }}
              />
            ))}
          </ul>
        </>
      )}
    </section>
  );
}
