import { useEffect, useRef, useState } from "preact/hooks";


export function LoginPage({ onLoggedIn }: { onLoggedIn: () => void }) {
  const [pin, setPin] = useState("");
  const [error, setError] = useState<string>();
  const [busy, setBusy] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    document.title = "Anmelden – Ordvena";
    input.current?.focus();
  }, []);
  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    try {
      // The login answers {"success": false, "detail": ...} with 401 or 429 on a refusal.
      const response = await fetch("/api/auth/login", {
        method: "POST",
        credentials: "same-origin",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ pin }),
      });
      const body = await response.json().catch(() => ({}));
      if (response.ok && body.success) {
        onLoggedIn();
        return;
      }
      setError(typeof body.detail === "string" ? body.detail : "Anmeldung fehlgeschlagen.");
      setPin("");
      input.current?.focus();
    } catch {
      setError("Der Server ist nicht erreichbar.");
    } finally {
      setBusy(false);
    }
  };
  return (
    <main class="login">
      <form class="login-box" onSubmit={submit}>
        <h1>Ordvena</h1>
        <p>Bitte geben Sie die PIN ein.</p>
        <label for="pin">PIN</label>
        <input
          id="pin"
          ref={input}
          type="password"
          inputMode="numeric"
          autoComplete="current-password"
          value={pin}
          onInput={(e) => setPin((e.target as HTMLInputElement).value)}
          aria-invalid={!!error}
          aria-describedby={error ? "pin-error" : undefined}
          required
        />
        {error && (
          <p id="pin-error" class="field-error" role="alert">
            {error}
          </p>
        )}
        <button type="submit" class="btn btn-primary" disabled={busy || !pin}>
          Anmelden
        </button>
      </form>
    </main>
  );
}
