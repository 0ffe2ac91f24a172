// Measurements for bench/web/web_bench.sh.
//   node bench.mjs size <dist>        gzip size of the JS and CSS that index.html loads
//   node bench.mjs list <url> <runs>  navigation from the start page to the documents list until the
//                                     first page of rows is on screen, in milliseconds
import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";
import puppeteer from "puppeteer-core";

const [mode, target, runsText] = process.argv.slice(2);

if (mode === "size") {
  const html = fs.readFileSync(path.join(target, "index.html"), "utf8");
  const files = [...html.matchAll(/(?:src|href)="\/(assets\/[^"]+\.(?:js|css))"/g)].map((m) => m[1]);
  let total = 0;
  for (const f of files) {
    const raw = fs.readFileSync(path.join(target, f));
    const gz = zlib.gzipSync(raw, { level: 9 }).length;
    total += gz;
    console.log(`${f}: ${(raw.length / 1024).toFixed(1)} KB, gzip ${(gz / 1024).toFixed(1)} KB`);
  }
  console.log(`first page JS+CSS gzip: ${(total / 1024).toFixed(1)} KB (budget 150 KB)`);
  process.exit(0);
}

if (mode === "list") {
  const runs = Number(runsText ?? "7");
  const browser = await puppeteer.launch({
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
  });
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 900 });
  const times = [];
  const apiTimes = [];
  for (let i = 0; i < runs; i++) {
    await page.goto(new URL("/", target).toString(), { waitUntil: "networkidle0" });
    const start = await page.evaluate(() => performance.now());
    await page.click('a[href="/dokumente"]');
    await page.waitForFunction(() => document.querySelectorAll("[data-testid=document-row]").length === 25, {
      polling: "raf",
    });
    const end = await page.evaluate(() => performance.now());
    times.push(end - start);
    // the share of the server: the list request as the browser timed it
    const api = await page.evaluate(() => {
      const e = performance.getEntriesByType("resource").filter((r) => r.name.includes("/api/documents?")).pop();
      return e ? e.responseEnd - e.requestStart : NaN;
    });
    apiTimes.push(api);
    await page.evaluate(() => performance.clearResourceTimings());
  }
  // the cold load of the list page itself (address typed in, nothing cached)
  const cold = [];
  for (let i = 0; i < runs; i++) {
    const client = await page.createCDPSession();
    await client.send("Network.clearBrowserCache");
    const t0 = Date.now();
    await page.goto(new URL("/dokumente", target).toString(), { waitUntil: "domcontentloaded" });
    await page.waitForFunction(() => document.querySelectorAll("[data-testid=document-row]").length === 25, {
      polling: "raf",
    });
    cold.push(Date.now() - t0);
  }
  await browser.close();
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  console.log(`in-app navigation to the list: median ${median(times).toFixed(0)} ms, max ${Math.max(...times).toFixed(0)} ms (budget 300 ms)`);
  console.log(`of that GET /api/documents (request to last byte): median ${median(apiTimes).toFixed(0)} ms`);
  console.log(`cold load of /dokumente: median ${median(cold)} ms, max ${Math.max(...cold)} ms`);
  process.exit(0);
}
console.error("Aufruf: node bench.mjs size <dist> | list <url> <runs>");
process.exit(2);
