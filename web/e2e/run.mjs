// Drives headless Chromium (the system's package, never a downloaded browser) through the web
// interface of a running server. Started by tests/web/web_e2e_test.cpp with a scenario name, the
// server address, the screenshot folder and a scratch folder; exits non-zero on the first failure.
//
// The waits here are real time: a real browser talks to a real server whose queue worker processes
// the uploads in the background; each wait ends as soon as its condition holds.
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import puppeteer from "puppeteer-core";

const [scenario, baseUrl, shotDir, workDir] = process.argv.slice(2);
if (!scenario || !baseUrl || !shotDir || !workDir) {
  console.error("Aufruf: node run.mjs <main|pin|vorschlaege> <url> <screenshot-ordner> <arbeitsordner>");
  process.exit(2);
}
const CHROMIUM = process.env.CHROMIUM ?? ["/usr/bin/chromium", "/usr/bin/chromium-browser"].find((p) => fs.existsSync(p));
if (!CHROMIUM) {
  console.error("Chromium fehlt: bitte das Debian-Paket chromium installieren (scripts/install-deps.sh --test).");
  process.exit(3);
}

// A one-page PDF with a text layer (Helvetica, WinAnsi), written by hand.
function makePdf(lines) {
  const escape = (s) => s.replace(/[()\\]/g, (c) => "\\" + c);
  let content = "BT /F1 12 Tf 72 770 Td 16 TL\n";
  for (const line of lines) content += `(${escape(line)}) Tj T*\n`;
  content += "ET\n";
  const objects = [
    "<< /Type /Catalog /Pages 2 0 R >>",
    "<< /Type /Pages /Kids [4 0 R] /Count 1 >>",
    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >> /Contents 5 0 R >>",
    `<< /Length ${Buffer.byteLength(content, "latin1")} >>\nstream\n${content}endstream`,
  ];
  let pdf = "%PDF-1.4\n";
  const offsets = [];
  objects.forEach((o, i) => {
    offsets.push(Buffer.byteLength(pdf, "latin1"));
    pdf += `${i + 1} 0 obj\n${o}\nendobj\n`;
  });
  const xref = Buffer.byteLength(pdf, "latin1");
  pdf += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const off of offsets) pdf += `${String(off).padStart(10, "0")} 00000 n \n`;
  pdf += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(pdf, "latin1");
}

class Failure extends Error {}
function check(condition, message) {
  if (!condition) throw new Failure(message);
}
const step = (text) => console.log(`• ${text}`);

const problems = []; // script errors and blocked resources seen in the page
const browser = await puppeteer.launch({
  executablePath: CHROMIUM,
  headless: true,
  // root in a container: Chromium's sandbox needs user namespaces that are not there
  args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run", "--lang=de-DE"],
});
const page = await browser.newPage();
page.setDefaultTimeout(30000);
await page.setViewport({ width: 1280, height: 900 });
page.on("pageerror", (e) => problems.push(`Skriptfehler: ${e.message}`));
// Confirmation questions (delete, discard, cancel) are answered with yes, as the user would.
page.on("dialog", (d) => d.accept());
page.on("console", (m) => {
  if (m.type() === "error" && /Content Security Policy|Refused to/i.test(m.text())) problems.push(m.text());
});
const cdp = await page.createCDPSession();
await cdp.send("Browser.setDownloadBehavior", { behavior: "allow", downloadPath: workDir });

const url = (p) => new URL(p, baseUrl).toString();

async function api(p, init) {
  return page.evaluate(
    async (p, init) => {
      const r = await fetch(p, init);
      const text = await r.text();
      let body = null;
      try {
        body = JSON.parse(text);
      } catch {}
      return { status: r.status, body };
    },
    p,
    init ?? {},
  );
}

async function waitForServer() {
  const deadline = Date.now() + 90000;
  while (Date.now() < deadline) {
    try {
      const r = await fetch(url("/api/auth/status"));
      if (r.ok) return;
    } catch {}
    await new Promise((r) => setTimeout(r, 250));
  }
  throw new Failure("Der Server hat nicht innerhalb von 90 s geantwortet.");
}

async function textOf(selector) {
  return page.$eval(selector, (e) => e.textContent ?? "");
}

async function waitForText(selector, text, timeout = 30000) {
  await page.waitForFunction(
    (sel, t) => [...document.querySelectorAll(sel)].some((e) => (e.textContent ?? "").includes(t)),
    { timeout },
    selector,
    text,
  );
}

// Replaces the content of an input as a user would: select all, then type.
async function fill(selector, text) {
  await page.click(selector);
  await page.keyboard.down("Control");
  await page.keyboard.press("KeyA");
  await page.keyboard.up("Control");
  await page.keyboard.press("Backspace");
  if (text) await page.type(selector, text);
}

async function go(p, readySelector) {
  await page.goto(url(p), { waitUntil: "domcontentloaded" });
  await page.waitForSelector(readySelector);
}

// Both widths of the current page; at phone width nothing may stick out sideways.
async function shoot(name) {
  for (const width of [1280, 390]) {
    await page.setViewport({ width, height: 900 });
    await new Promise((r) => setTimeout(r, 150)); // let the layout settle after the resize
    await page.screenshot({ path: path.join(shotDir, `${name}-${width}.png`), fullPage: true });
    if (width === 390) {
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      check(overflow <= 1, `Seite „${name}“ ist bei 390 px um ${overflow} px zu breit.`);
    }
  }
  await page.setViewport({ width: 1280, height: 900 });
}

// A loopback port nobody listens on: connections to it are refused at once.
async function closedPort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Uploads files through the start page's file picker; returns {name: document id} once all are archived.
async function uploadAndArchive(...files) {
  await go("/", "#upload-input");
  const input = await page.$("#upload-input");
  await input.uploadFile(...files);
  await page.waitForFunction((n) => document.querySelectorAll("[data-testid=upload-item]").length === n, {}, files.length);
  await page.waitForFunction(
    () => [...document.querySelectorAll("[data-testid=upload-item]")].every((li) => li.querySelector('a[href^="/dokumente/"]')),
    { timeout: 180000 },
  );
  const docs = await page.$$eval("[data-testid=upload-item]", (items) =>
    items.map((li) => [li.querySelector("strong")?.textContent, li.querySelector('a[href^="/dokumente/"]').getAttribute("href").split("/").pop()]),
  );
  return Object.fromEntries(docs);
}

// The texts of the elements of a selector.
async function textsOf(selector) {
  return page.$$eval(selector, (els) => els.map((e) => (e.textContent ?? "").replace(/\s+/g, " ").trim()));
}

async function mainScenario() {
  const strom = path.join(workDir, "Stromrechnung.pdf");
  const maler = path.join(workDir, "Malerrechnung.pdf");
  fs.writeFileSync(strom, makePdf(["Stadtwerke Musterstadt GmbH", "Rechnung Nr. RE-2024-1", "Rechnungsdatum: 15.03.2024",
    "Stromlieferung Februar 2024", "Gesamtbetrag: 119,00 EUR"]));
  fs.writeFileSync(maler, makePdf(["Malerbetrieb Farbenfroh", "Rechnung Nr. M-77", "Datum: 10.05.2024",
    "Streichen Wohnzimmer und Flur", "Arbeitskosten: 400,00 EUR", "Gesamtbetrag: 480,00 EUR"]));

  step("Start: zwei PDFs über die Dateiauswahl hochladen");
  await go("/", "#upload-input");
  // a second filing scope, so that the model's uncertain scope becomes a question with choices
  const scope = await api("/api/filing-scopes", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ name: "Vermietung", keywords: [] }),
  });
  check(scope.status === 200 || scope.status === 201, `Ablagebereich anlegen: ${scope.status}`);
  const security = await fetch(url("/")).then((r) => r.headers.get("content-security-policy"));
  check(security && security.includes("script-src 'self'"), "Die Sicherheits-Header des nativen Modus fehlen.");
  const input = await page.$("#upload-input");
  await input.uploadFile(strom, maler);
  await page.waitForFunction(() => document.querySelectorAll("[data-testid=upload-item]").length === 2);
  // Archived: each job ends with a link to its new document.
  await page.waitForFunction(
    () => [...document.querySelectorAll("[data-testid=upload-item]")].every((li) => li.querySelector('a[href^="/dokumente/"]')),
    { timeout: 180000 },
  );
  const states = await page.$$eval("[data-testid=job-status]", (els) => els.map((e) => e.textContent));
  check(states.every((s) => s === "Archiviert" || s === "Zu prüfen"), `Unerwartete Job-Status: ${states.join(", ")}`);
  const docs = await page.$$eval("[data-testid=upload-item]", (items) =>
    items.map((li) => ({
      name: li.querySelector("strong")?.textContent,
      id: li.querySelector('a[href^="/dokumente/"]').getAttribute("href").split("/").pop(),
    })),
  );
  const malerId = docs.find((d) => d.name === "Malerrechnung.pdf")?.id;
  const stromId = docs.find((d) => d.name === "Stromrechnung.pdf")?.id;
  check(malerId && stromId, "Nicht beide Dokumente wurden archiviert.");
  await page.reload({ waitUntil: "domcontentloaded" });
  await page.waitForSelector(".stat-number");
  await shoot("start");

  step("Dokumente: Liste mit beiden Dokumenten, Filter nach Typ");
  await go("/dokumente", "[data-testid=documents-total]");
  await waitForText("[data-testid=documents-total]", "2 Dokumente");
  await shoot("dokumente");
  await page.select("select", "HANDWERKER_RECHNUNG");
  await waitForText("[data-testid=documents-total]", "1 Dokument");
  check((await textOf("[data-testid=document-row]")).includes("Malerbetrieb"), "Der Typ-Filter zeigt das falsche Dokument.");

  step("Suche: ein Wort aus dem Text, Facette mit Anzahl, markierter Treffer");
  await go("/suche", "#search-q");
  await page.type("#search-q", "Wohnzimmer");
  await page.keyboard.press("Enter");
  await page.waitForSelector("[data-testid=search-hit]");
  await waitForText("[data-testid=search-total]", "1 Treffer");
  const facets = await page.$$eval("[data-testid=facet]", (els) => els.map((e) => e.textContent.replace(/\s+/g, " ").trim()));
  check(facets.includes("Handwerkerrechnung 1"), `Facette „Handwerkerrechnung 1“ fehlt: ${facets.join(" | ")}`);
  const marked = await page.$$eval(".snippet mark", (els) => els.map((e) => e.textContent));
  check(marked.some((m) => /wohnzimmer/i.test(m)), `Der Suchbegriff ist im Auszug nicht markiert: ${marked.join(", ")}`);
  await page.type("#save-name", "Malerarbeiten");
  await page.click(".inline-form button[type=submit]");
  await waitForText(".saved", "Malerarbeiten");
  await shoot("suche");

  step("Dokument: Betrag „1.234,50“ speichern, Fehler am Feld");
  await page.click("[data-testid=search-hit] a");
  await page.waitForSelector("#f-amount");
  check(page.url().endsWith(`/dokumente/${malerId}`), `Der Treffer führt nicht zum Dokument: ${page.url()}`);
  await fill("#f-currency", "E1");
  await page.click(".edit-form button[type=submit]");
  await waitForText("[data-testid=error-f-currency]", "drei Buchstaben");
  await fill("#f-currency", "EUR");
  await fill("#f-amount", "1.234,50");
  await page.click(".edit-form button[type=submit]");
  await waitForText("[role=status]", "Gespeichert.");
  const stored = await api(`/api/documents/${malerId}`);
  check(stored.body.amount === 1234.5, `Gespeicherter Betrag ist ${stored.body.amount}, erwartet 1234.5`);
  check(stored.body.currency === "EUR", `Die abgelehnte Währung wurde gespeichert: ${stored.body.currency}`);
  await page.reload({ waitUntil: "domcontentloaded" });
  await page.waitForSelector("#f-amount");
  const shown = await page.$eval("#f-amount", (e) => e.value);
  check(shown === "1.234,50", `Nach dem Neuladen steht im Betragsfeld „${shown}“.`);
  await page.type("#new-tag", "Renovierung");
  await page.keyboard.press("Enter");
  await waitForText(".tag-list", "renovierung");
  await shoot("dokument");

  step("Prüfen: Frage mit vorgeschlagener Antwort beantworten und freigeben");
  await go("/pruefen", "[data-testid=review-question]");
  await waitForText("[data-testid=review-question]", "Ablagebereich");
  await shoot("pruefen");
  const choices = await page.$$("[data-testid=suggested-answer]");
  const labels = await Promise.all(choices.map((b) => b.evaluate((e) => e.textContent)));
  check(labels.includes("Privat") && labels.includes("Vermietung"), `Vorgeschlagene Antworten: ${labels.join("|")}`);
  await choices[labels.indexOf("Vermietung")].click();
  await waitForText("[data-testid=question-answer]", "Vermietung");
  let after = await api(`/api/documents/${malerId}`);
  check(after.body.filing_scope_name === "Vermietung", `Ablagebereich nach der Antwort: ${after.body.filing_scope_name}`);
  await page.click(".review-detail .btn-primary");
  await waitForText(".alert-ok", "freigegeben");
  after = await api(`/api/documents/${malerId}`);
  check(after.body.review_status === "REVIEWED", `Prüfstatus ist ${after.body.review_status}`);

  step("Steuer: Übersicht 2024 und Steuerpaket herunterladen");
  await go("/steuer?jahr=2024", "[data-testid=tax-summary]");
  await waitForText("[data-testid=tax-summary]", "2 steuerrelevante Dokumente");
  await shoot("steuer");
  await page.click("[data-testid=tax-download]");
  const zip = path.join(workDir, "Steuerpaket_2024.zip");
  const deadline = Date.now() + 60000;
  while (!fs.existsSync(zip) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 200));
  check(fs.existsSync(zip), "Das Steuerpaket wurde nicht heruntergeladen.");
  await waitForText(".alert-ok", "heruntergeladen");
  check(fs.readFileSync(zip).subarray(0, 2).toString() === "PK", "Das Steuerpaket ist keine ZIP-Datei.");

  step("Backups: Datenbank sichern, Fortschritt bis zur Liste");
  await go("/backups", ".page-actions .btn-primary");
  await page.click(".page-actions .btn-primary");
  await page.waitForSelector("[data-testid=backup-row]", { timeout: 60000 });
  await shoot("backups");

  step("Weitere Seiten: Benachrichtigungen, Vorgänge, Garantien, Einstellungen");
  await go("/benachrichtigungen", "[data-testid=notification]");
  const unread = Number(await textOf("[data-testid=unread-count] .badge"));
  check(unread >= 1, `Der Zähler der ungelesenen Benachrichtigungen zeigt ${unread}.`);
  await shoot("benachrichtigungen");
  await page.click(".page-actions .btn");
  await waitForText("[data-testid=unread-count] .badge", "0");
  await go("/vorgaenge", "[data-testid=task]");
  await shoot("vorgaenge");
  await go("/garantien", ".tabs");
  await page.waitForSelector(".empty, .card");
  await shoot("garantien");
  await go("/einstellungen", "#watch_dir");
  await shoot("einstellungen");

  step("Chat: Antwort mit Quellen als Links, Frage im Ablagebereich, Verlauf öffnen und löschen");
  await go("/chat", "#chat-question");
  await page.waitForSelector(".chat-history .empty");
  await page.type("#chat-question", "Was hat der Malerbetrieb im Wohnzimmer gestrichen?");
  await page.click(".chat-form button[type=submit]");
  await page.waitForSelector("[data-testid=chat-answer]", { timeout: 120000 });
  let sources = await page.$$eval("[data-testid=chat-source] a", (els) => els.map((a) => a.getAttribute("href")));
  check(sources.includes(`/dokumente/${malerId}`), `Die Quellen nennen die Malerrechnung nicht: ${sources.join(", ")}`);
  const scopes = await api("/api/filing-scopes");
  const vermietung = scopes.body.find((s) => s.name === "Vermietung");
  await page.select("#chat-scope", vermietung.id);
  await page.type("#chat-question", "Wie hoch war die Stromrechnung der Stadtwerke?");
  await page.click(".chat-form button[type=submit]");
  await page.waitForFunction(() => (document.querySelector("[data-testid=chat-question]")?.textContent ?? "").includes("Stromrechnung"), {
    timeout: 120000,
  });
  sources = await page.$$eval("[data-testid=chat-source] a", (els) => els.map((a) => a.getAttribute("href")));
  check(!sources.includes(`/dokumente/${stromId}`), `Eine Quelle außerhalb des Ablagebereichs: ${sources.join(", ")}`);
  let history = await api("/api/chat/history");
  check(history.body.total === 4, `Der Chatverlauf hat ${history.body.total} Einträge statt 4.`);
  check(history.body.messages[2].filing_scope_id === vermietung.id, "Die zweite Frage ist ohne ihren Ablagebereich gespeichert.");
  await page.waitForFunction(() => document.querySelectorAll("[data-testid=chat-history-item]").length === 2);
  await shoot("chat");
  // The older exchange (last in the list) opens with its own question and sources.
  const items = await page.$$("[data-testid=chat-history-item] button");
  await items[1].click();
  await waitForText("[data-testid=chat-question]", "Malerbetrieb");
  sources = await page.$$eval("[data-testid=chat-source] a", (els) => els.map((a) => a.getAttribute("href")));
  check(sources.includes(`/dokumente/${malerId}`), `Die geöffnete Antwort zeigt ihre Quellen nicht: ${sources.join(", ")}`);
  await page.click(".chat-history .btn-danger");
  await page.waitForSelector(".chat-history .empty");
  history = await api("/api/chat/history");
  check(history.body.total === 0, `Nach dem Löschen hat der Verlauf noch ${history.body.total} Einträge.`);

  step("System: Zustand jedes Teils, Datenbank optimieren, Volltext- und Vektor-Index neu, Stapel-Trennung");
  await go("/system", "[data-testid=component]");
  const parts = await page.$$eval("[data-testid=component]", (els) => els.map((e) => e.dataset.component));
  for (const c of ["backend", "database", "ollama", "chromadb"]) check(parts.includes(c), `Der Systemzustand nennt „${c}“ nicht: ${parts}`);
  const dbState = await textOf("[data-component=database] [data-testid=health-status]");
  check(dbState === "In Ordnung", `Datenbank: „${dbState}“`);
  await waitForText("[data-testid=total-documents]", "2");
  await page.click("[data-testid=optimize-db]");
  await waitForText("[data-testid=optimize-db-result]", "Datenbank optimiert", 60000);
  await page.click("[data-testid=rebuild-index]");
  await waitForText("[data-testid=rebuild-index-result]", "Index für 2 Dokumente neu aufgebaut", 60000);
  await page.click("[data-testid=rebuild-vectors]");
  await page.waitForFunction(
    () => (document.querySelector(".maintenance [data-testid=task] .pill")?.textContent ?? "") === "Fertig",
    { timeout: 120000 },
  );
  await waitForText("[data-testid=vector-result]", "2 von 2 Dokumenten eingebettet");
  await fill("#split-min-pages", "1");
  await page.click("[data-testid=split-save]");
  await waitForText("[data-testid=error-split-min-pages]", "zu klein");
  await fill("#split-min-pages", "150");
  await page.click("[data-testid=split-save]");
  await waitForText("[data-testid=error-split-min-pages]", "höchstens");
  await fill("#split-min-pages", "4");
  await page.click("[data-testid=split-save]");
  await waitForText("[role=status]", "Gespeichert.");
  const split = await api("/api/system/split-settings");
  check(split.body.min_pages === 4, `Gespeicherte Mindestseitenzahl: ${split.body.min_pages}`);
  await shoot("system");

  step("E-Mail: Fehler am Feld, fehlender Schlüssel als Meldung, kein Konto angelegt");
  await go("/email", "[data-testid=mail-add]");
  await page.waitForSelector(".empty");
  await waitForText("[data-testid=mail-rules]", "Zeitzone");
  await page.click("[data-testid=mail-add]");
  await page.type("#acc-new-name", "Familie");
  await page.type("#acc-new-imap_host", "127.0.0.1");
  await fill("#acc-new-imap_port", "70000");
  await page.type("#acc-new-username", "erika");
  await page.type("#acc-new-password", "geheim");
  await page.click("[data-testid=account-form] button[type=submit]");
  await waitForText("[data-testid=error-acc-new-imap_port]", "zu groß");
  await fill("#acc-new-imap_port", "1143");
  await page.click("[data-testid=account-form] button[type=submit]");
  await waitForText("[data-testid=account-form] .alert-error", "EMAIL_ENCRYPTION_KEY");
  const accounts = await api("/api/email/accounts");
  check(accounts.body.length === 0, `Ohne Schlüssel wurde ein Konto angelegt: ${JSON.stringify(accounts.body)}`);
  await shoot("email");

  step("Neu-Analyse: ein Dokument von der Dokumentseite, dann ein Lauf über eine Auswahl");
  await go(`/dokumente/${stromId}`, "[data-testid=reanalyze-start]");
  await page.click("[data-testid=reanalyze-start]");
  await page.waitForSelector("[data-testid=reanalyze] [data-testid=task] .ok-text, [data-testid=reanalyze] [data-testid=task] .field-error", {
    timeout: 120000,
  });
  const single = (await api(`/api/tasks?kind=reanalyze&key=${stromId}&limit=1`)).body[0];
  check(single.status === "SUCCEEDED", `Die Neu-Analyse endete mit ${single.status}: ${single.error}`);
  check(
    (await textOf("[data-testid=reanalyze] [data-testid=task] .ok-text")) === single.result.message,
    `Angezeigt wird nicht das Ergebnis „${single.result.message}“.`,
  );
  await go("/neu-analyse", "#runs-title");
  await page.waitForSelector("input[name=run-mode][value=ids]");
  await page.click("input[name=run-mode][value=ids]");
  await page.waitForFunction(() => document.querySelectorAll("[data-testid=pick-document]").length === 2);
  for (const box of await page.$$("[data-testid=pick-document] input")) await box.click();
  await waitForText("[data-testid=picker-count]", "2 Dokumente ausgewählt");
  await page.click(".run-form button[type=submit]");
  await page.waitForSelector("[data-testid=run-preview]");
  // The painter's invoice was released at the review desk: it stays untouched.
  await waitForText("[data-testid=run-eligible]", "1 Dokument");
  await waitForText("[data-testid=run-preview]", "1 geprüftes Dokument bleibt unberührt");
  await shoot("neu-analyse");
  await page.click("[data-testid=run-start]");
  await page.waitForSelector("[data-testid=run]");
  await waitForText("[data-testid=run-status]", "Fertig", 120000);
  const run = (await api("/api/reanalysis/runs/current")).body;
  check(run.status === "DONE" && run.done === 1 && run.total === 1, `Lauf: ${JSON.stringify(run)}`);
  await waitForText("[data-testid=run-done]", "1 von 1 Dokument");
  await shoot("neu-analyse-lauf");
  const counts = (await textsOf("[data-testid=run-counts] li")).join(" | ");
  check(
    counts === `${run.proposed} mit Vorschlag | ${run.unchanged} unverändert | ${run.failed} fehlgeschlagen | ${run.skipped} übersprungen`,
    `Angezeigte Zahlen des Laufs: ${counts}`,
  );
}

// Runs against a model that reads the electricity bill differently the second time, with the mail
// password key set (tests/web/web_e2e_test.cpp).
async function proposalsScenario() {
  const strom = path.join(workDir, "Stromrechnung.pdf");
  fs.writeFileSync(strom, makePdf(["Stadtwerke Musterstadt GmbH", "Rechnung Nr. RE-2024-1", "Rechnungsdatum: 15.03.2024",
    "Stromlieferung Februar 2024", "Gesamtbetrag: 119,00 EUR"]));
  step("Vorschlag: Neu-Analyse von der Dokumentseite führt zum Vorschlag");
  const docs = await uploadAndArchive(strom);
  const id = docs["Stromrechnung.pdf"];
  check(id, "Die Stromrechnung wurde nicht archiviert.");
  await go(`/dokumente/${id}`, "[data-testid=reanalyze-start]");
  await page.click("[data-testid=reanalyze-start]");
  await page.waitForSelector("[data-testid=proposal-link]", { timeout: 120000 });
  await waitForText("[data-testid=reanalyze] [data-testid=task] .ok-text", "Änderungsvorschlag erstellt.");
  await page.click("[data-testid=proposal-link]");
  await page.waitForSelector("[data-testid=proposal]");
  check(new URL(page.url()).searchParams.get("dokument") === id, `Der Link führt nach ${page.url()}`);
  const rows = await page.$$eval("[data-testid=change]", (els) =>
    Object.fromEntries(
      els.map((e) => [
        e.dataset.field,
        [e.querySelector("[data-testid=change-old]").textContent.trim(), e.querySelector("[data-testid=change-new]").textContent.trim()],
      ]),
    ),
  );
  check(rows.amount?.[0] === "119,00" && rows.amount?.[1] === "121,00", `Betrag vorher/nachher: ${rows.amount}`);
  check(rows.issuer?.[1] === "Stadtwerke Musterstadt GmbH", `Aussteller vorher/nachher: ${rows.issuer}`);
  await shoot("neu-analyse-vorschlag");

  step("Vorschlag: den Betrag ablehnen, den Rest übernehmen");
  await page.click(`[data-testid=change][data-field=amount] input[type=checkbox]`);
  await page.click("[data-testid=proposal-apply]");
  await waitForText("[data-testid=proposal-notice]", "übernommen");
  const doc = (await api(`/api/documents/${id}`)).body;
  check(doc.issuer === "Stadtwerke Musterstadt GmbH", `Aussteller nach der Übernahme: ${doc.issuer}`);
  check(doc.amount === 119, `Der abgelehnte Betrag wurde trotzdem geändert: ${doc.amount}`);
  check(doc.has_proposal === false, "Nach der Übernahme steht noch ein Vorschlag offen.");
  await go("/neu-analyse", "#proposals-title");
  await waitForText(".empty", "Keine offenen Änderungsvorschläge");

  step("Chat: die Belegstelle [Dok. 1] der Antwort führt zum Dokument");
  await go("/chat", "#chat-question");
  await page.type("#chat-question", "Wie viel hat der Strom gekostet?");
  await page.keyboard.down("Control");
  await page.keyboard.press("Enter");
  await page.keyboard.up("Control");
  await page.waitForSelector("[data-testid=chat-answer] a", { timeout: 120000 });
  const cite = await page.$eval("[data-testid=chat-answer] a", (a) => [a.textContent, a.getAttribute("href")]);
  check(cite[0] === "[Dok. 1]" && cite[1] === `/dokumente/${id}`, `Belegstelle: ${cite}`);

  step("E-Mail: Konto anlegen, Passwort nie zurück, Pflicht zum Passwort, Test und Abruf mit Fehlertext, löschen");
  const port = await closedPort();
  await go("/email", "[data-testid=mail-add]");
  await page.click("[data-testid=mail-add]");
  await page.type("#acc-new-name", "Familie");
  await page.type("#acc-new-imap_host", "127.0.0.1");
  await page.click("#acc-new-use_ssl");
  await fill("#acc-new-imap_port", String(port));
  await page.type("#acc-new-username", "erika");
  await page.type("#acc-new-password", "geheim-123");
  await page.click("[data-testid=account-form] button[type=submit]");
  await page.waitForSelector("[data-testid=mail-account] .account-name");
  const list = await api("/api/email/accounts");
  check(list.body.length === 1 && list.body[0].imap_port === port && list.body[0].use_ssl === false, `Konten: ${JSON.stringify(list.body)}`);
  check(!JSON.stringify(list.body).includes("geheim-123") && !("password" in list.body[0]), "Das Passwort kommt vom Server zurück.");
  const acc = list.body[0].id;
  await page.click("[data-testid=mail-edit]");
  await page.waitForSelector(`#acc${acc}-password`);
  check((await page.$eval(`#acc${acc}-password`, (e) => e.value)) === "", "Das Passwortfeld ist beim Bearbeiten gefüllt.");
  await fill(`#acc${acc}-imap_host`, "localhost");
  await page.click("[data-testid=account-form] button[type=submit]");
  await waitForText(`[data-testid=error-acc${acc}-password]`, "Passwort erneut eingegeben");
  await page.click("[data-testid=account-form] .form-actions .btn:not(.btn-primary)");
  await page.click("[data-testid=mail-test]");
  await waitForText("[data-testid=mail-test-result]", "Verbindung fehlgeschlagen", 60000);
  await page.click("[data-testid=mail-fetch]");
  await page.waitForSelector("[data-testid=mail-account] [data-testid=task] .field-error", { timeout: 60000 });
  const fetchTask = (await api(`/api/tasks?kind=email_fetch&key=${acc}&limit=1`)).body[0];
  check(fetchTask.status === "FAILED", `Der Abruf endete mit ${fetchTask.status}.`);
  await waitForText("[data-testid=mail-account] [data-testid=task] .field-error", fetchTask.error);
  await page.click("button[aria-controls=mail-history-" + acc + "]");
  await waitForText(".mail-history .empty", "Noch keine E-Mails verarbeitet");
  await shoot("email-konto");
  await page.click("[data-testid=mail-delete]");
  await waitForText(".empty", "Noch kein E-Mail-Konto");
  check((await api("/api/email/accounts")).body.length === 0, "Das Konto wurde nicht gelöscht.");
}

async function pinScenario() {
  step("PIN: Anmeldeseite, falsche und richtige PIN");
  await go("/dokumente", "#pin");
  await shoot("anmelden");
  await page.type("#pin", "0000");
  await page.keyboard.press("Enter");
  await waitForText("#pin-error", "Falscher PIN");
  await page.type("#pin", "4711");
  await page.keyboard.press("Enter");
  await page.waitForSelector("[data-testid=documents-total]");
  check(new URL(page.url()).pathname === "/dokumente", `Nach der Anmeldung auf ${page.url()} statt /dokumente`);

  step("PIN: Sitzung weg, die nächste Anfrage führt zur Anmeldung und zurück");
  // The session ends on the server (as after its time-out); the page does not know yet.
  const out = await api("/api/auth/logout", { method: "POST" });
  check(out.status === 200, `Abmelden antwortete ${out.status}`);
  await page.click('a[href="/suche"]');
  await page.waitForSelector("#pin");
  const back = new URL(page.url());
  check(back.pathname === "/anmelden", `Nach dem 401 auf ${page.url()} statt /anmelden`);
  check((back.searchParams.get("weiter") ?? "").startsWith("/suche"), `Rücksprung fehlt: ${page.url()}`);
  await page.type("#pin", "4711");
  await page.keyboard.press("Enter");
  await page.waitForSelector("#search-q");
  check(new URL(page.url()).pathname === "/suche", `Nach erneuter Anmeldung auf ${page.url()}`);
}

let code = 0;
try {
  await waitForServer();
  if (scenario === "main") await mainScenario();
  else if (scenario === "pin") await pinScenario();
  else if (scenario === "vorschlaege") await proposalsScenario();
  else throw new Failure(`Unbekanntes Szenario: ${scenario}`);
  check(problems.length === 0, `Probleme in der Seite:\n${problems.join("\n")}`);
  console.log(`Szenario „${scenario}“ bestanden.`);
} catch (e) {
  code = 1;
  console.error(`FEHLER: ${e instanceof Failure ? e.message : e.stack ?? e}`);
  console.error(`Seite: ${page.url()}`);
  try {
    await page.screenshot({ path: path.join(shotDir, `fehler-${scenario}.png`), fullPage: true });
  } catch {}
  if (problems.length) console.error(problems.join("\n"));
} finally {
  await browser.close();
}
process.exit(code);
