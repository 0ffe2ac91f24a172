import { useState } from "preact/hooks";
import { ApiError, post } from "../api";
import { formatDateTime } from "../format";
import { NOTIFICATIONS_CHANGED } from "../events";
import { Empty, ErrorBox, Loading, PageHeader, useResource } from "../ui";

interface Notification {
  id: string;
  type: string;
  title: string;
  message: string;
  document_id: string | null;
  is_read: boolean;
  created_at: string;
}

// Where a notification leads: its document, or the page of its kind.
function target(n: Notification): string | null {
  if (n.document_id) return n.type === "REVIEW_NEEDED" ? `/pruefen?dokument=${n.document_id}` : `/dokumente/${n.document_id}`;
  if (n.type === "WARRANTY_EXPIRING" || n.type === "WARRANTY_EXPIRED") return "/garantien";
  if (n.type === "SPLIT_NEEDED") return "/pruefen";
  if (n.type === "REANALYSIS_DONE") return "/neu-analyse";
  return null;
}

export function NotificationsPage() {
  const [unreadOnly, setUnreadOnly] = useState(false);
  const list = useResource<Notification[]>(`/api/notifications?limit=100${unreadOnly ? "&unread_only=true" : ""}`);
  const [error, setError] = useState<string>();
  const changed = () => {
    list.reload();
    window.dispatchEvent(new Event(NOTIFICATIONS_CHANGED));
  };
  const markRead = async (id: string) => {
    try {
      await post(`/api/notifications/${encodeURIComponent(id)}/read`);
      changed();
    } catch (e) {
      setError((e as ApiError).message);
    }
  };
  const markAll = async () => {
    try {
      await post("/api/notifications/read-all");
      changed();
    } catch (e) {
      setError((e as ApiError).message);
    }
  };
  return (
    <section>
      <PageHeader title="Benachrichtigungen">
        <label class="check">
          <input type="checkbox" checked={unreadOnly} onChange={() => setUnreadOnly(!unreadOnly)} />
          Nur ungelesene
        </label>
        <button type="button" class="btn" onClick={markAll}>
          Alle als gelesen markieren
        </button>
      </PageHeader>
      {(error || list.error) && <ErrorBox message={(error || list.error)!} onRetry={list.reload} />}
      {!list.data && !list.error && <Loading />}
      {list.data && list.data.length === 0 && <Empty>Keine Benachrichtigungen.</Empty>}
      <ul class="notifications">
        {(list.data ?? []).map((n) => {
          const href = target(n);
          return (
            <li class={n.is_read ? "notification" : "notification unread"} data-testid="notification">
              <div>
                <strong>{href ? <a href={href}>{n.title}</a> : n.title}</strong>
                <p>{n.message}</p>
                <span class="muted">{formatDateTime(n.created_at)}</span>
              </div>
              {!n.is_read && (
                <button type="button" class="btn-small" onClick={() => markRead(n.id)} aria-label={`„${n.title}“ als gelesen markieren`}>
                  Gelesen
                </button>
              )}
            </li>
          );
        })}
      </ul>
    </section>
  );
}
