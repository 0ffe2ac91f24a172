#!/usr/bin/env python3
"""The figures of one re-analysis benchmark run, from the server's log and the fake model's request log.

Usage: run_figures.py <server.log> <fake.log> <run id> <late file name> <start ms> <done ms> <documents>
       <RSS before kB> <RSS after kB> <peak kB> <load at start> <load at end> <upload answered ms> <server CPU ms during the run>

The runner logs no line when it claims an item, so an item's time is the interval between the
"Neu-Analyse fuer Dokument" lines of two consecutive items: claim, skip check, loading, the model
call, recording and the runner's own transactions. "OCR uebersprungen" (the analysis starting on the
stored text) splits it into the part before the model call and the part from there to the record.
Exits 1 when new intake did not go first."""
import datetime, re, statistics, sys

(server_log, fake_log, run_id, late, t_start_ms, t_done_ms, count, rss_before, rss_after, peak, load0,
 load1, answered_ms, cpu_ms) = sys.argv[1:15]
t_start, t_done, count = int(t_start_ms) / 1000, int(t_done_ms) / 1000, int(count)
answered = int(answered_ms) / 1000 or None
LINE = re.compile(r"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d+) \[\w+\] ([\w.]+): (.*)")
MODEL_PATHS = ("/api/chat", "/api/generate")


def stamp(text):
    t = datetime.datetime.strptime(text, "%Y-%m-%d %H:%M:%S,%f")
    return t.replace(tzinfo=datetime.timezone.utc).timestamp()


def hms(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%H:%M:%S.%f")[:-3]


def pct(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100 * (len(v) - 1))))]


def ms(seconds):
    return seconds * 1000


started = finished = None
items = []          # (time, document id, outcome)
analysis_starts = []
submitted = claimed = archived = None
job = None
odd = []            # warnings and errors while the run was active
for line in open(server_log, encoding="utf-8", errors="replace"):
    m = LINE.match(line)
    if not m:
        continue
    t, logger, msg = stamp(m.group(1)), m.group(2), m.group(3)
    if msg.startswith("Neu-Analyse-Lauf %s gestartet" % run_id):
        started = t
    elif msg.startswith("Neu-Analyse-Lauf %s fertig" % run_id):
        finished = t
    elif msg.startswith("Neu-Analyse fuer Dokument "):
        items.append((t, msg.split()[3], msg.split(": ", 1)[1].split(",")[0]))
    elif logger == "ordvena.analysis" and msg.startswith("OCR uebersprungen"):
        analysis_starts.append(t)
    elif msg.startswith("Dokument eingereicht: ") and ("'%s'" % late) in msg:
        submitted, job = t, re.search(r"\(Job (\S+),", msg).group(1)
    elif job and msg.startswith("Verarbeite Job %s" % job):
        claimed = t
    elif job and msg.startswith("Job %s verarbeitet" % job):
        archived = t
    if started and not finished and "[INFO]" not in line:
        odd.append(line.rstrip())

calls = []
for line in open(fake_log):
    path, a, b = line.split()
    calls.append((path.split("?")[0], float(a), float(b)))
model_calls = sorted((c for c in calls if c[0] in MODEL_PATHS), key=lambda c: c[2])

# ---- priority of new intake
print()
print("== priority of new intake ==")
priority = "FAIL"
between, surely_after = [], []
if submitted is None or archived is None:
    print("late upload %s: %s" % (late, "never submitted" if submitted is None else "not archived"))
else:
    between = [i for i in items if submitted < i[0] <= archived]
    after = [i for i in items if i[0] > archived]
    before = [i for i in items if i[0] <= submitted]
    print("late upload %s: submission logged %s, upload answered %s (+%.0f ms; the job row is committed in between), "
          "claimed by the queue %s (+%.0f ms), archived %s (+%.0f ms)"
          % (late, hms(submitted), hms(answered) if answered else "?", ms(answered - submitted) if answered else 0,
             hms(claimed), ms(claimed - submitted), hms(archived), ms(archived - submitted)))
    if before:
        print("last run item before the submission finished %s (item %d of %d)" % (hms(before[-1][0]), len(before), count))
    # The runner logs no claim: an item was surely claimed after the job row existed when the item
    # before it finished after the upload was answered.
    surely_after.clear()
    for t, d, s in between:
        prev = max((i[0] for i in items if i[0] < t), default=0)
        began = [a for a in analysis_starts if prev < a < t]
        note = ""
        if began:
            note = "; its analysis began %s, %.0f ms %s the submission line" % (
                hms(began[-1]), abs(ms(began[-1] - submitted)), "before" if began[-1] <= submitted else "after")
        print("run item finished while the new document was in the queue: %s %s %s (claimed after %s)%s"
              % (hms(t), d, s, hms(prev), note))
        if answered and prev > answered:
            surely_after.append(d)
    if after:
        print("next run item finished %s, %.0f ms after the archiving" % (hms(after[0][0]), ms(after[0][0] - archived)))
        priority = "PASS" if len(between) <= 1 and not surely_after else "FAIL"
    else:
        priority = "INCONCLUSIVE"
        print("the run had no item left after the archiving")
print("PRIORITY %s: %d run item(s) finished between the submission and the archiving of the new document "
      "(at most the one already in flight is allowed), %d of them surely claimed after the job was committed"
      % (priority, len(between), len(surely_after)))

# ---- the run
print()
print("== the run ==")
outcomes = {}
for _, _, s in items:
    outcomes[s] = outcomes.get(s, 0) + 1
print("documents %d, items logged %d (%s)" % (count, len(items), ", ".join("%s %d" % kv for kv in sorted(outcomes.items()))))
if not items or started is None:
    sys.exit(1)
print("start request -> run created %.0f ms; run created -> first item finished %.0f ms (the idle runner polls every 5 s)"
      % (ms(started - t_start), ms(items[0][0] - started)))
if finished:
    print("first item -> last item %.2f s; last item -> run DONE %.0f ms" % (items[-1][0] - items[0][0], ms(finished - items[-1][0])))
# The end from the run's own log line; the polling client sees it up to 0.2 s later.
wall = (finished or t_done) - t_start
print("wall time, start request -> run DONE: %.2f s = %.1f items/s (DONE seen by polling after %.2f s)"
      % (wall, count / wall, t_done - t_start))

# Intervals between consecutive items. Those that overlap the late document's stay in the queue are
# reported apart: the item in flight shares the machine with the pipeline, and the next one waits
# for the queue to be empty (and for the runner's idle sleep when it saw the job).
intervals = []  # (duration, lo, hi)
aside = []
for i in range(1, len(items)):
    lo, hi = items[i - 1][0], items[i][0]
    if submitted is not None and archived is not None and lo <= archived and hi > submitted:
        aside.append(hi - lo)
        continue
    intervals.append((hi - lo, lo, hi))
pause = sum(aside) if aside else None
if aside:
    print("intervals overlapping the late upload (not counted below): %s ms"
          % " + ".join("%.0f" % ms(a) for a in aside))
work = [d for d, _, _ in intervals]
per_fake, per_calls, before_model, model_to_record = [], [], [], []
for d, lo, hi in intervals:
    inside = [c for c in model_calls if lo < c[2] <= hi]
    per_fake.append(sum(c[2] - c[1] for c in inside))
    per_calls.append(len(inside))
    starts = [a for a in analysis_starts if lo < a <= hi]
    if starts:
        before_model.append(starts[-1] - lo)
        model_to_record.append(hi - starts[-1])
overhead = [w - f for w, f in zip(work, per_fake)]
busy = sum(work)
print("working rate (sum of %d item intervals, without the first poll and the upload pause): %.1f items/s"
      % (len(work), len(work) / busy))
# On a busy machine the distribution has two humps: items that found a free core at each of their
# hand-overs between the event loop and the worker threads, and items that waited for one; p10
# stands for the first.
print("per item: p10 %.1f ms, median %.1f ms, p90 %.1f ms, max %.1f ms"
      % (ms(pct(work, 10)), ms(statistics.median(work)), ms(pct(work, 90)), ms(max(work))))
if before_model:
    print("  previous item recorded -> analysis starts (claim, skip check, load, examples session): median %.1f ms"
          % ms(statistics.median(before_model)))
    print("  analysis starts -> item recorded (model call, changes, proposal, commit): median %.1f ms"
          % ms(statistics.median(model_to_record)))
print("fake model: %.2f calls per item, answering time per item median %.2f ms, max %.2f ms"
      % (statistics.mean(per_calls), ms(statistics.median(per_fake)), ms(max(per_fake))))
print("run overhead per item (item time minus the fake's answering time): median %.1f ms, p90 %.1f ms, max %.1f ms"
      % (ms(statistics.median(overhead)), ms(pct(overhead, 90)), ms(max(overhead))))
others = {}
for p, a, b in calls:
    if p not in MODEL_PATHS and items[0][0] - 1 <= b <= items[-1][0]:
        others[p] = others.get(p, 0) + 1
if others:
    print("other requests to the fake during the run: %s" % others)
print("server CPU time (user + system, all threads) from the start request to DONE: %.1f s = %.1f ms per item "
      "(includes the late upload)" % (int(cpu_ms) / 1000, int(cpu_ms) / count))
print("server RSS before the run %.1f MB, after %.1f MB, peak during the run %.1f MB"
      % (int(rss_before) / 1024, int(rss_after) / 1024, int(peak) / 1024))
if odd:
    print("warnings and errors logged during the run (%d):" % len(odd))
    for line in odd[:10]:
        print("  " + line)

print()
print("| Date (UTC) | Documents | Load avg (start / end) | Wall to DONE | Items/s (wall / working) | Per item p10 / median / p90 / max "
      "| Overhead per item (median) | Fake time per item | Server CPU per item | Pause for the upload | RSS after / peak | Priority |")
print("|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---|")
print("| %s | %d | %s / %s | %.1f s | %.1f / %.1f | %.0f / %.0f / %.0f / %.0f ms | %.1f ms | %.2f ms | %.1f ms | %.1f s | %.1f / %.1f MB | %s |"
      % (datetime.datetime.fromtimestamp(t_start, datetime.timezone.utc).strftime("%Y-%m-%d %H:%M"), count, load0, load1,
         wall, count / wall, len(work) / busy, ms(pct(work, 10)), ms(statistics.median(work)), ms(pct(work, 90)), ms(max(work)),
         ms(statistics.median(overhead)), ms(statistics.median(per_fake)), int(cpu_ms) / count, pause if pause is not None else float("nan"),
         int(rss_after) / 1024, int(peak) / 1024, priority))
sys.exit(0 if priority == "PASS" else 1)
