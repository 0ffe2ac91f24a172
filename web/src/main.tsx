import { render } from "preact";
import { useEffect, useState } from "preact/hooks";
import "./style.css";
import { get, onUnauthorized, post } from "./api";
import { NOTIFICATIONS_CHANGED } from "./events";
import { navigate, useLocation } from "./router";
import { Loading } from "./ui";
import { StartPage } from "./pages/start";
import { DocumentsPage } from "./pages/documents";
import { DocumentPage } from "./pages/document";
import { SearchPage } from "./pages/search";
import { ReviewPage } from "./pages/review";
import { NotificationsPage } from "./pages/notifications";
import { TasksPage } from "./pages/tasks";
import { TaxPage } from "./pages/tax";
import { WarrantiesPage } from "./pages/warranties";
import { BackupsPage } from "./pages/backups";
import { SettingsPage } from "./pages/settings";
import { SplitPage } from "./pages/split";
import { LoginPage } from "./pages/login";
import { ChatPage } from "./pages/chat";
import { ReanalysisPage } from "./pages/reanalysis";
import { EmailPage } from "./pages/email";
import { SystemPage } from "./pages/system";

interface AuthStatus {
  pin_enabled: boolean;
  authenticated: boolean;
  pin_warning: boolean;
}

// Navigation entries, in the order of the menu.
const NAV: [string, string][] = [
  ["/", "Start"],
  ["/dokumente", "Dokumente"],
  ["/suche", "Suche"],
  ["/chat", "Chat"],
  ["/pruefen", "Zu prüfen"],
  ["/neu-analyse", "Neu-Analyse"],
  ["/benachrichtigungen", "Benachrichtigungen"],
  ["/vorgaenge", "Vorgänge"],
  ["/steuer", "Steuer"],
  ["/garantien", "Garantien"],
  ["/email", "E-Mail"],
  ["/backups", "Backups"],
  ["/system", "System"],
  ["/einstellungen", "Einstellungen"],
];


// Only a path of this site may be a return address ("//host" and "/\host" lead elsewhere).
function isLocalPath(p: string | null): boolean {
  return !!p && p.startsWith("/") && !p.startsWith("//") && !p.includes("\\");
}

function isActive(path: string, href: string) {
  return href === "/" ? path === "/" : path === href || path.startsWith(href + "/");
}

function useUnreadCount(enabled: boolean) {
  const [unread, setUnread] = useState(0);
  useEffect(() => {
    if (!enabled) return;
    let stopped = false;
    const load = () =>
      get<{ unread: number }>("/api/notifications/count")
        .then((c) => !stopped && setUnread(c.unread))
        .catch(() => {});
    load();
    const timer = window.setInterval(load, 30000);
    window.addEventListener(NOTIFICATIONS_CHANGED, load);
    return () => {
      stopped = true;
      window.clearInterval(timer);
      window.removeEventListener(NOTIFICATIONS_CHANGED, load);
    };
  }, [enabled]);
  return unread;
}

function Page({ path }: { path: string }) {
  const doc = /^\/dokumente\/([^/]+)$/.exec(path);
  if (doc) return <DocumentPage id={decodeURIComponent(doc[1])} />;
  const split = /^\/aufteilen\/([^/]+)$/.exec(path);
  if (split) return <SplitPage id={decodeURIComponent(split[1])} />;
  switch (path) {
    case "/":
      return <StartPage />;
    case "/dokumente":
      return <DocumentsPage />;
    case "/suche":
      return <SearchPage />;
    case "/pruefen":
      return <ReviewPage />;
    case "/benachrichtigungen":
      return <NotificationsPage />;
    case "/vorgaenge":
      return <TasksPage />;
    case "/steuer":
      return <TaxPage />;
    case "/garantien":
      return <WarrantiesPage />;
    case "/backups":
      return <BackupsPage />;
    case "/einstellungen":
      return <SettingsPage />;
    case "/chat":
      return <ChatPage />;
    case "/neu-analyse":
      return <ReanalysisPage />;
    case "/email":
      return <EmailPage />;
    case "/system":
      return <SystemPage />;
    default:
      return (
        <section>
          <h1>Seite nicht gefunden</h1>
          <p>
            Diese Adresse gibt es nicht. <a href="/">Zur Startseite</a>
          </p>
        </section>
      );
  }
}

function App() {
  const loc = useLocation();
  const [auth, setAuth] = useState<AuthStatus | undefined>(undefined);
  const [authError, setAuthError] = useState<string | undefined>(undefined);
  const [menuOpen, setMenuOpen] = useState(false);

  const checkAuth = () =>
    get<AuthStatus>("/api/auth/status")
      .then((a) => {
        setAuth(a);
        setAuthError(undefined);
      })
      .catch((e) => setAuthError(e.message));

  useEffect(() => {
    checkAuth();
    // Any 401 of the API means the session is gone: back to the login, then back here.
    onUnauthorized(() => {
      setAuth((a) => (a ? { ...a, authenticated: false } : a));
      if (location.pathname !== "/anmelden") {
        navigate(`/anmelden?weiter=${encodeURIComponent(location.pathname + location.search)}`, true);
      }
    });
  }, []);

  useEffect(() => setMenuOpen(false), [loc.path]);
  const signedIn = !!auth && auth.authenticated;
  const unread = useUnreadCount(signedIn);

  if (authError) {
    return (
      <main class="main">
        <div class="alert alert-error" role="alert">
          {authError}{" "}
          <button type="button" class="btn-small" onClick={checkAuth}>
            Erneut versuchen
          </button>
        </div>
      </main>
    );
  }
  if (!auth) return <Loading />;

  if (!signedIn || loc.path === "/anmelden") {
    if (signedIn) {
      const next = loc.params.get("weiter");
      navigate(isLocalPath(next) ? next! : "/", true);
      return <Loading />;
    }
    return (
      <LoginPage
        onLoggedIn={() => {
          setAuth({ ...auth, authenticated: true });
          // Shown in place of another page, the login simply gives way to it; from /anmelden it
          // returns to the page named in "weiter" (only paths of this site).
          if (loc.path !== "/anmelden") return;
          const next = loc.params.get("weiter");
          navigate(isLocalPath(next) ? next! : "/", true);
        }}
      />
    );
  }

  const logout = async () => {
    await post("/api/auth/logout").catch(() => {});
    setAuth({ ...auth, authenticated: false });
    navigate("/anmelden", true);
  };

  return (
    <>
      <a class="skip-link" href="#inhalt">
        Zum Inhalt springen
      </a>
      <header class="topbar">
        <a href="/" class="brand">
          Ordvena
        </a>
        <a
          href="/benachrichtigungen"
          class="bell"
          aria-label={`Benachrichtigungen: ${unread} ungelesen`}
          data-testid="unread-count"
        >
          <svg class="bell-icon" viewBox="0 0 24 24" width="20" height="20" aria-hidden="true" focusable="false">
            <path
              fill="currentColor"
              d="M12 22a2.5 2.5 0 0 0 2.45-2h-4.9A2.5 2.5 0 0 0 12 22zm7-6V11a7 7 0 0 0-5.5-6.84V3.5a1.5 1.5 0 0 0-3 0v.66A7 7 0 0 0 5 11v5l-2 2v1h18v-1z"
            />
          </svg>
          <span class={unread > 0 ? "badge" : "badge badge-zero"}>{unread}</span>
        </a>
        <button
          type="button"
          class="menu-toggle"
          aria-expanded={menuOpen}
          aria-controls="hauptmenue"
          onClick={() => setMenuOpen(!menuOpen)}
        >
          Menü
        </button>
        <nav id="hauptmenue" class={menuOpen ? "nav open" : "nav"} aria-label="Hauptmenü">
          <ul>
            {NAV.map(([href, label]) => (
              <li key={href}>
                <a href={href} aria-current={isActive(loc.path, href) ? "page" : undefined}>
                  {label}
                </a>
              </li>
            ))}
            {auth.pin_enabled && (
              <li>
                <button type="button" class="linklike" onClick={logout}>
                  Abmelden
                </button>
              </li>
            )}
          </ul>
        </nav>
      </header>
      {auth.pin_warning && (
        <div class="pin-warning" role="note">
          Der PIN-Schutz ist ausgeschaltet: Jeder im Netzwerk kann die Dokumente sehen.
        </div>
      )}
      <main id="inhalt" class="main">
        <Page path={loc.path} />
      </main>
    </>
  );
}

render(<App />, document.getElementById("app")!);
