#!/usr/bin/python3
"""Judges the records of a soak run (tools/soak/soak.py) and prints its figures.

Usage: check.py RECORDS --receiver stream_receiver_tool [--warmup MINUTES] [--json OUT] [--so-far DIR]

Checks, each PASS or FAIL with its figures:
  run        the program ended by itself with status 0, nothing of the harness failed
  resources  resident memory, open descriptors and threads flat after the warm-up
  output     complete (every byte fed came out) and no stuck or silent stretch
             that the programme does not have
  stream     per receiver (UDP, RIST): every packet decoded, nothing lost or
             unrecoverable, the sample clock continuous, the whole run covered,
             no data datagram later than the receivers' buffer (JITTER_BUFFER
             seconds) against the earliest (arrival against stream clock)
  rds        groups decoded without block errors in every minute of the stream
  changes    every processing setting change on air within two seconds (in the
             running program); every RadioText change in the packets at the
             first item boundary after those two seconds, whole in that
             item's transmission (the encoder sends the item on air to its
             end before it takes a new text)
  presets    every preset load from the browser's list done
  browsers   both browsers up all along, no console error
Exit status 0 when every check passes, 1 when one fails, 2 when the records
cannot be read."""
import argparse
import audioop
import bisect
import json
import math
import os
import re
import statistics
import struct
import subprocess
import sys
import warnings

warnings.filterwarnings("ignore", category=DeprecationWarning)

RATE, FRAME, STREAM_RATE = 48000, 4, 192000
ON_AIR = 2.0            # seconds a change may take to be on air
SILENT_DB = -60.0       # a block below this RMS (dBFS) is silent
BLOCK = RATE // 20      # 50 ms blocks for the silence scan
SILENT_RUN = 0.5        # seconds of silence that count as a stretch
AGC_TARGET, MB_TOTAL, RDS_RT = "27", "931", "9985"
JITTER_BUFFER = 1.0     # seconds: the RIST receiver's buffer (soak.py gives it)


def table(path):
    with open(path) as f:
        lines = [line.rstrip("\n").split("\t") for line in f]
    head = lines[0]
    return [dict(zip(head, row)) for row in lines[1:] if row and row != [""]]


class Report:
    def __init__(self):
        self.results = []

    def check(self, name, ok, figures):
        self.results.append({"check": name, "pass": bool(ok), "figures": figures})
        print("%s %-9s %s" % ("PASS" if ok else "FAIL", name, figures.get("summary", "")))
        for k, v in figures.items():
            if k != "summary":
                print("      %s: %s" % (k, v))


def check_run(rec, report):
    run = rec["run"]
    ok = run.get("exit_status") == 0 and not run.get("failures")
    report.check("run", ok, {
        "summary": "exit status %s, %d harness failures, %.1f min of wall time" % (
            run.get("exit_status"), len(run.get("failures", [])), (run.get("end", 0) - run["start"]) / 60),
        "failures": run.get("failures", [])})


def check_resources(rec, report, warmup_min):
    rows = [{k: float(v) for k, v in r.items()} for r in table(os.path.join(rec["dir"], "samples.tsv"))]
    if len(rows) < 3:
        report.check("resources", False, {"summary": "%d samples, too few" % len(rows)})
        return
    t0 = rows[0]["time"]
    minutes = (rows[-1]["time"] - t0) / 60
    warm = min(warmup_min, 0.3 * minutes)
    after = [r for r in rows if (r["time"] - t0) / 60 >= warm]
    shown = []
    for r in rows:
        m = (r["time"] - t0) / 60
        if r is rows[0] or r is rows[-1] or abs(m - 10 * round(m / 10)) < 0.5 and round(m) % 10 == 0:
            if not shown or abs(shown[-1][0] - m) > 1:
                shown.append((m, r))
    lines = ["%6.1f min  rss %7.1f MiB  fds %3d  threads %3d  cpu %8.1f s" % (
        m, r["rss_kib"] / 1024, r["fds"], r["threads"], r["cpu_s"]) for m, r in shown]
    ok, figures = True, {}
    if len(after) >= 3:
        third = max(1, len(after) // 3)
        first, last = after[:third], after[-third:]

        def growth(key):
            return statistics.mean(r[key] for r in last) - statistics.mean(r[key] for r in first)
        rss_growth = growth("rss_kib")
        span_h = (after[-1]["time"] - after[0]["time"]) / 3600
        xs = [(r["time"] - after[0]["time"]) / 3600 for r in after]
        ys = [r["rss_kib"] for r in after]
        mx, my = statistics.mean(xs), statistics.mean(ys)
        sxx = sum((x - mx) ** 2 for x in xs)
        slope = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sxx if sxx else 0.0
        rss_limit = max(4096.0, 0.02 * after[0]["rss_kib"])
        fd_growth, thread_growth = growth("fds"), growth("threads")
        ok = rss_growth <= rss_limit and fd_growth <= 2 and thread_growth <= 2
        figures.update({
            "after warm-up": "%.1f min from minute %.1f: rss %.1f..%.1f MiB (last third %+.0f KiB against the first, "
                             "limit %.0f KiB; trend %+.0f KiB/h over %.2f h), fds %d..%d (%+.1f), threads %d..%d (%+.1f)"
                             % ((after[-1]["time"] - after[0]["time"]) / 60, warm,
                                min(ys) / 1024, max(ys) / 1024, rss_growth, rss_limit, slope, span_h,
                                min(r["fds"] for r in after), max(r["fds"] for r in after), fd_growth,
                                min(r["threads"] for r in after), max(r["threads"] for r in after), thread_growth)})
    else:
        ok = False
        figures["after warm-up"] = "too few samples"
    figures["samples"] = lines
    figures["summary"] = "%d samples over %.1f min, warm-up %.1f min" % (len(rows), minutes, warm)
    report.check("resources", ok, figures)


def expected_silences(programme, fed_seconds, delay_s):
    """The programme's silent segments over the fed length, in output time."""
    out = []
    length = programme["seconds"]
    loops = int(fed_seconds // length) + 1
    for k in range(loops):
        for s in programme["segments"]:
            if s["kind"] == "silence":
                a, b = k * length + s["start"] + delay_s, k * length + s["end"] + delay_s
                if a < fed_seconds + delay_s:
                    out.append((a, b))
    return out


def check_output(rec, report):
    d = rec["dir"]
    run, programme = rec["run"], rec["programme"]
    path = os.path.join(d, "output.raw")
    size = os.path.getsize(path)
    fed = run["bytes_fed"]
    delay = 0
    with open(os.path.join(d, "kelvora.stderr"), "rb") as f:
        m = re.search(rb"\((\d+) stereo samples\)", f.read())
        if m:
            delay = int(m.group(1))
    threshold = 32768 * 10 ** (SILENT_DB / 20)
    runs, stuck, start, n = [], [], None, 0
    peak, full_scale = 0, 0
    with open(path, "rb") as f:
        while True:
            chunk = f.read(BLOCK * FRAME * 200)
            if not chunk:
                break
            for at in range(0, len(chunk) - BLOCK * FRAME + 1, BLOCK * FRAME):
                block = chunk[at:at + BLOCK * FRAME]
                rms = audioop.rms(block, 2)
                lo, hi = audioop.minmax(block, 2)
                peak = max(peak, hi, -lo)
                if hi >= 32767 or lo <= -32768:
                    full_scale += 1
                if rms < threshold:
                    if start is None:
                        start = n
                else:
                    if start is not None and (n - start) * BLOCK / RATE >= SILENT_RUN:
                        runs.append((start * BLOCK / RATE, n * BLOCK / RATE))
                    start = None
                    if lo == hi:
                        stuck.append(n * BLOCK / RATE)
                n += 1
    if start is not None and (n - start) * BLOCK / RATE >= SILENT_RUN:
        runs.append((start * BLOCK / RATE, n * BLOCK / RATE))
    expected = expected_silences(programme, fed / FRAME / RATE, delay / RATE)
    # The output starts with the processing delay's worth of silence.
    allowed = expected + [(0.0, delay / RATE)]
    margin = 0.5
    unexpected = [(a, b) for a, b in runs if not any(a >= x - margin and b <= y + margin for x, y in allowed)]
    found = sum(1 for x, y in expected if any(a <= x + margin and b >= y - margin for a, b in runs))
    ok = size == fed and not unexpected and not stuck
    report.check("output", ok, {
        "summary": "%d of %d bytes, %.1f min; %d silent stretches, %d the programme does not have; %d stuck blocks" % (
            size, fed, size / FRAME / RATE / 60, len(runs), len(unexpected), len(stuck)),
        "programme silences": "%d in the output of %d fed (delay %d frames)" % (found, len(expected), delay),
        "unexpected silences (s)": ["%.2f-%.2f" % r for r in unexpected[:20]],
        "stuck blocks (s)": ["%.2f" % t for t in stuck[:20]],
        "peak": "%.2f dBFS, %d blocks reach full scale" % (20 * math.log10(max(peak, 1) / 32768), full_scale)})


def start_decode(rec, name, receiver):
    """The receiver on one capture, started (both captures decode side by side)."""
    d = rec["dir"]
    timeline = os.path.join(d, name + ".timeline")
    return subprocess.Popen([receiver, "--timeline", timeline, os.path.join(d, name + ".capture")],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def decode(rec, name, proc):
    d = rec["dir"]
    capture = os.path.join(d, name + ".capture")
    timeline = os.path.join(d, name + ".timeline")
    summary, errors = proc.communicate()
    packets, groups, ab, rt, segments, arrivals = [], [], [], [], [], []
    if os.path.exists(timeline):
        with open(timeline) as f:
            for line in f:
                kind, _, rest = line.rstrip("\n").partition(" ")
                if kind == "D":
                    k, c = rest.split()
                    arrivals.append((int(k), int(c)))
                elif kind == "P":
                    c, n = rest.split()
                    packets.append((int(c), int(n)))
                elif kind == "G":
                    c, state = rest.split()
                    groups.append((int(c), state == "ok"))
                elif kind == "R":
                    c, seg, chars = rest.split()
                    segments.append((int(c), int(seg), bytes.fromhex(chars).decode("latin-1")))
                elif kind == "AB":
                    c, flag = rest.split()[:2]
                    ab.append((int(c), int(flag)))
                elif kind == "RT":
                    c, _, text = rest.partition(" ")
                    rt.append((int(c), text))
    with open(os.path.join(d, name + ".times"), "rb") as f:
        raw = f.read()
    times = struct.unpack("<%dd" % (len(raw) // 8), raw)
    arrival_time = {c: times[k] for k, c in arrivals if k < len(times)}
    with open(capture, "rb") as f:
        data = f.read()
    count, at = 0, 0
    while at + 4 <= len(data):
        at += 4 + struct.unpack_from("<I", data, at)[0]
        count += 1
    return {"status": proc.returncode, "summary": summary, "stderr": errors, "packets": packets, "groups": groups,
            "ab_flags": ab, "rt": rt, "segments": segments, "arrival_time": arrival_time,
            "data_times": sorted(arrival_time.values()), "datagrams": count}


def clock_to_time(stream):
    """Wall time of a packet clock: the receive time of the data datagram with
    that clock; for a clock inside a packet, the packet's and the stream rate."""
    arrival = stream["arrival_time"]
    clocks = sorted(arrival)

    def at(clock):
        if clock in arrival:
            return arrival[clock]
        i = max(bisect.bisect_right(clocks, clock) - 1, 0)
        return arrival[clocks[i]] + (clock - clocks[i]) / STREAM_RATE
    return at


def preset_load_times(rec):
    return [float(r["time"]) for r in table(os.path.join(rec["dir"], "browsers.tsv")) if r["event"] == "preset"]


def check_stream(rec, report, name, stream):
    """Every packet decoded, the clock unbroken, the run covered. A receiver
    that joins a running stream (RIST connects after the first packets) skips
    the packets before the first reset packet; a skip after that would show as
    a break of the decoded clock. A break beside a preset load is reported as
    a restart of its own (the load sets the stream's pages anew)."""
    s = stream["summary"]
    nums = lambda pattern: [int(x) for x in re.search(pattern, s).groups()] if re.search(pattern, s) else None
    decoded = nums(r"decoded packets (\d+), skipped (\d+), failed (\d+)")
    recovery = nums(r"recovery groups (\d+), with loss (\d+), rebuilt (\d+), unrecoverable (\d+)")
    to_time = clock_to_time(stream)
    # In the order they arrived: a restart's new clock may lie below the old one.
    packets = sorted(stream["packets"], key=lambda p: to_time(p[0]))
    start = rec["run"]["start"]
    loads = preset_load_times(rec)
    breaks, restarts = [], []
    for i in range(1, len(packets)):
        if packets[i][0] != packets[i - 1][0] + packets[i - 1][1]:
            t = to_time(packets[i - 1][0])
            jump = packets[i][0] - packets[i - 1][0] - packets[i - 1][1]
            entry = "at %.1f s: %+d samples" % (t - start, jump)
            (restarts if any(-2 <= t - x <= 10 for x in loads) else breaks).append(entry)
    covered = sum(n for _, n in packets) / STREAM_RATE
    # Lateness: each data datagram's arrival against its place on the stream
    # clock, measured from the earliest; a receiver's buffer bridges up to
    # JITTER_BUFFER of it. A busy machine may feed the programme itself late
    # (the soak's feeder runs at ordinary priority too): where the records
    # say when it went in, the feeder's own lag behind its schedule is shown
    # beside it. (Across a clock break the figure means nothing; the break
    # fails the check.)
    lags = sorted(t - c / STREAM_RATE for c, t in stream["arrival_time"].items())
    late = lags[-1] - lags[0] if lags else 0.0
    late_999 = lags[min(len(lags) - 1, int(0.999 * len(lags)))] - lags[0] if lags else 0.0
    fed = rec.get("fed")
    feeder = max(t - fed[0][0] - b / (RATE * FRAME) for t, b in fed) if fed else None
    late_text = "latest data datagram %.3f s behind the earliest against the stream clock (99.9th percentile " \
                "%.3f s; the buffer %.1f s)%s" % (late, late_999, JITTER_BUFFER, "" if feeder is None else
                                                 "; the feeder at most %.3f s behind its schedule" % feeder)
    run = rec["run"]
    if run.get("so_far") and stream["data_times"]:
        expected = stream["data_times"][-1] - start  # the capture so far
    else:
        expected = run["bytes_fed"] / FRAME / RATE
    # A restart leaves the group it cut short without its recovery packets.
    lossy_groups = recovery[1] if recovery else None
    ok = (stream["status"] == 0 and decoded is not None and decoded[2] == 0 and recovery is not None and
          lossy_groups <= len(restarts) and not breaks and covered >= expected - 5 and late <= JITTER_BUFFER)
    report.check("stream " + name, ok, {
        "summary": "%d datagrams, %s packets decoded (%s skipped before the first reset packet, %s failed), "
                   "%d clock breaks, %.1f s of stream for %.1f s fed" % (
                       stream["datagrams"], decoded and decoded[0], decoded and decoded[1], decoded and decoded[2],
                       len(breaks), covered, expected),
        "recovery": "groups %s, with loss %s, rebuilt %s, unrecoverable packets %s" % tuple(recovery or [None] * 4),
        "lateness": late_text,
        "clock breaks": breaks[:10],
        "receiver": s.strip().splitlines()})
    report.check("restarts " + name, not restarts, {
        "summary": "%d restarts of the stream (a new clock) at %d preset loads" % (len(restarts), len(loads)),
        "restarts": restarts[:20]})


def check_rds(rec, report, stream):
    groups = stream["groups"]
    if not groups:
        report.check("rds", False, {"summary": "no RDS group decoded"})
        return
    to_time = clock_to_time(stream)
    t0 = to_time(stream["packets"][0][0])
    per_minute = {}
    for c, good in groups:
        m = int((to_time(c) - t0) // 60)
        ok_count, bad = per_minute.get(m, (0, 0))
        per_minute[m] = (ok_count + good, bad + (not good))
    last = max(per_minute)
    # Minutes that the stream covers fully (the last one may be cut).
    full = [m for m in range(0, last)]
    thin = [m for m in full if per_minute.get(m, (0, 0))[0] < 600]
    errors = sum(b for _, b in per_minute.values())
    total = sum(g for g, _ in per_minute.values())
    ok = not thin and errors == 0
    report.check("rds", ok, {
        "summary": "%d groups over %d minutes, %d with block errors; %d..%d good groups a full minute" % (
            total, last + 1, errors, min((per_minute.get(m, (0, 0))[0] for m in full), default=0),
            max((per_minute.get(m, (0, 0))[0] for m in full), default=0)),
        "minutes with fewer than 600 good groups": thin[:20]})


def radiotext_items(stream, to_time):
    """The RadioText items as they went on air: the arrival time of every
    group that starts an item (segment 0), with its A/B flag and characters."""
    flag = None
    changes = dict(stream["ab_flags"])
    starts = []
    for c, seg, chars in stream["segments"]:
        if c in changes:
            flag = changes[c]
        if seg == 0:
            starts.append((to_time(c), flag, chars))
    return starts


def check_radiotext(value, sent, starts, start_times, rt_times):
    """One RadioText change against the bound the encoder's schedule sets.

    The encoder sends the 64-character item on air to its end before it takes
    a new text (a text changing under a receiver in the middle of an item
    would show a mix of both), so the new text starts at an item boundary:
    16 groups of the old item at most are still to go, at the schedule's
    RadioText share (one group in two once the PS item has been sent six
    times, one in eight before; 32 groups, 2.8 s, in this run's schedule).
    A change is on air in time when the first item that starts ON_AIR or more
    after the send (the time any setting has to reach the stream) is the new
    text, or the new text came before it, and when the new text is whole in
    the first transmission of its item."""
    new = (value + " " * 64)[:64]
    # The new item: the first item start after the send under a new A/B flag
    # that carries the new text's first characters.
    k = bisect.bisect_left(start_times, sent)
    before = starts[k - 1][1] if k > 0 else None
    item = None
    for t, flag, chars in starts[k:]:
        if flag != before and chars == new[:4]:
            item = t
            break
        before = flag
    j = bisect.bisect_left(start_times, sent + ON_AIR)
    boundary = start_times[j] if j < len(start_times) else None
    following = None
    if item is not None:
        i = bisect.bisect_right(start_times, item + 1e-6)
        following = start_times[i] if i < len(start_times) else None
    whole = [t for t, text in rt_times if t >= sent and text == value]
    whole = whole[0] if whole else None
    result = {"item": item - sent if item is not None else None,
              "bound": boundary - sent if boundary is not None else None,
              "whole": whole - sent if whole is not None else None,
              # The latest item boundary the change missed: the path to the
              # stream took longer than this.
              "missed": (starts[bisect.bisect_left(start_times, item) - 1][0] - sent)
              if item is not None and bisect.bisect_left(start_times, item) > 0 else None}
    late = None
    if item is None and boundary is None:
        late = None  # the records end before the boundary: not judged
    elif item is None:
        late = "new item never seen"
    elif boundary is not None and item > boundary + 1e-6:
        late = "new item %.2f s after the send, the first item from %.0f s on started at %.2f s" % (
            item - sent, ON_AIR, boundary - sent)
    elif whole is None and following is None:
        late = None  # the records end inside the new item's first transmission
    elif whole is None or (following is not None and whole > following + 1e-6):
        late = "not whole in the first transmission of its item (whole after %s s)" % (
            "%.2f" % (whole - sent) if whole is not None else "never")
    return result, late


def check_changes(rec, report, stream):
    d = rec["dir"]
    changes = table(os.path.join(d, "changes.tsv"))
    seen = table(os.path.join(d, "seen.tsv"))
    loads = [r for r in table(os.path.join(d, "browsers.tsv")) if r["event"] == "preset"]
    # Each load from its click to its end (the browser records when the page
    # said it was loaded; a load without that counts for 20 s).
    load_spans = []
    for r in loads:
        start = float(r["time"])
        try:
            end = float(r["more"].split(" ", 1)[0])
        except ValueError:
            end = start + 20
        load_spans.append((start, max(start, end)))
    to_time = clock_to_time(stream)
    starts = radiotext_items(stream, to_time)
    start_times = [t for t, _, _ in starts]
    rt_times = [(to_time(c), text) for c, text in stream["rt"]]
    late, failed, skipped, already = [], [], 0, 0
    figures = {k: [] for k in ("agc target (program)", "mb total (program)", "agc target (browser)",
                               "radiotext new item on air",
                               "radiotext bound (first item from %.0f s on)" % ON_AIR, "radiotext whole on air",
                               "radiotext item boundary missed")}
    for k, ch in enumerate(changes):
        sent = float(ch["sent"])
        ident, value, reply = ch["id"], ch["value"], ch["reply"]
        if reply.startswith("FAILED") or reply.startswith("{"):
            failed.append("%s=%s: %s" % (ident, value, reply[:120]))
            continue
        # A preset load under way at the send or within the window after it
        # may take the value over.
        if any(a <= sent + ON_AIR + 3 and b >= sent - 1 for a, b in load_spans):
            skipped += 1
            continue
        if ident in (AGC_TARGET, MB_TOTAL):
            # A value the program already holds (a preset load just before
            # set it) shows no change in the records: it is on air already.
            before = [r["value"] for r in seen
                      if r["by"] == "json" and r["id"] == ident and float(r["time"]) < sent]
            if before and before[-1] == reply:
                already += 1
                continue
            hits = [float(r["time"]) for r in seen
                    if r["by"] == "json" and r["id"] == ident and r["value"] == reply and float(r["time"]) >= sent]
            key = "agc target (program)" if ident == AGC_TARGET else "mb total (program)"
            latency = hits[0] - sent if hits else None
            figures[key].append(latency)
            if latency is None or latency > ON_AIR:
                late.append("%s=%s sent %.3f: %s" % (ident, value, sent, latency))
            if ident == AGC_TARGET:
                shown = [float(r["time"]) for r in seen if r["by"] == "browser-a" and r["id"] == ident and
                         r["value"].split(" ")[0] == reply and float(r["time"]) >= sent]
                figures["agc target (browser)"].append(shown[0] - sent if shown else None)
        elif ident == RDS_RT:
            result, why = check_radiotext(value, sent, starts, start_times, rt_times)
            figures["radiotext new item on air"].append(result["item"])
            figures["radiotext bound (first item from %.0f s on)" % ON_AIR].append(result["bound"])
            figures["radiotext whole on air"].append(result["whole"])
            if result["missed"] is not None:
                figures["radiotext item boundary missed"].append(result["missed"])
            if why:
                late.append("RT %r sent %.3f: %s" % (value, sent, why))

    def spread(values):
        got = [v for v in values if v is not None]
        missing = len(values) - len(got)
        if not got:
            return "none seen (%d)" % len(values)
        return "%d changes: median %.2f s, 95th %.2f s, max %.2f s%s" % (
            len(values), statistics.median(got), sorted(got)[max(0, math.ceil(0.95 * len(got)) - 1)], max(got),
            ", %d never seen" % missing if missing else "")
    out = {k: spread(v) for k, v in figures.items()}
    # The send's path to the stream: longer than the latest item start that a
    # change missed, shorter than the earliest new item.
    missed = figures.pop("radiotext item boundary missed")
    out.pop("radiotext item boundary missed")
    items = [v for v in figures["radiotext new item on air"] if v is not None]
    if missed and items:
        out["radiotext path to the stream"] = "the latest item start a change missed came %.2f s after its send, " \
            "the earliest new item %.2f s after its send" % (max(missed), min(items))
    cycle = [b - a for a, b in zip(start_times, start_times[1:])]
    out["radiotext item transmission"] = "median %.2f s between item starts, %.2f..%.2f s" % (
        statistics.median(cycle), min(cycle), max(cycle)) if cycle else "no item seen"
    out["late (processing more than %.0f s; RadioText after its bound, or never)" % ON_AIR] = late[:20]
    out["refused or failed"] = failed[:20]
    ok = not late and not failed and len(changes) > 0
    out["summary"] = "%d changes, %d late, %d failed, %d beside a preset load not judged, %d to a value " \
        "already in force" % (len(changes), len(late), len(failed), skipped, already)
    report.check("changes", ok, out)


def check_presets(rec, report):
    run = rec["run"]
    loads = [r for r in table(os.path.join(rec["dir"], "browsers.tsv")) if r["event"] == "preset"]
    wanted = int((run.get("end", run["start"]) - run["start"]) // run["preset_every"]) if run["preset_every"] else 0
    bad, took = [], []
    for r in loads:
        fields = r["more"].split(" ", 1)
        # The page says "Loaded: " and the name the preset gives itself.
        if len(fields) == 2 and fields[1].startswith("Loaded: "):
            took.append(float(fields[0]) - float(r["time"]))
        else:
            bad.append("%s: %s" % (r["detail"], r["more"][:120]))
    ok = not bad and len(loads) >= max(0, wanted - 1)
    report.check("presets", ok, {
        "summary": "%d loads from the browser's list (about %d due), %d failed; each took %s" % (
            len(loads), wanted, len(bad), "%.1f..%.1f s" % (min(took), max(took)) if took else "-"),
        "failed": bad})


def check_browsers(rec, report):
    rows = table(os.path.join(rec["dir"], "browsers.tsv"))
    run = rec["run"]
    ok, figures = True, {}
    for name in ("browser-a", "browser-b"):
        own = [r for r in rows if r["browser"] == name]
        opened = any(r["event"] == "open" and r["more"] == "True" for r in own)
        alive = sorted(float(r["time"]) for r in own if r["event"] == "alive")
        errors = [r["detail"][:160] for r in own if r["event"] == "console"]
        points = [run["start"]] + alive + [run.get("end", run["start"])]
        longest = max(b - a for a, b in zip(points, points[1:]))
        good = opened and not errors and longest <= 180
        ok = ok and good
        figures[name] = "%s, %d alive reports, longest quiet %.0f s, %d console errors %s" % (
            "opened" if opened else "NOT opened", len(alive), longest, len(errors), errors[:5])
    figures["summary"] = "two browsers polling"
    report.check("browsers", ok, figures)


def snapshot(d, run, to):
    """Copies what a running soak has recorded so far into TO, cut where each
    record is whole: the captures at their last whole datagram (with as many
    receive times), the output at its last whole frame, which counts as fed."""
    import shutil
    import time
    if os.path.isdir(to):
        shutil.rmtree(to)
    os.makedirs(to)
    now = time.time()
    for name in ("programme.json", "samples.tsv", "changes.tsv", "seen.tsv", "browsers.tsv", "kelvora.stderr"):
        shutil.copy(os.path.join(d, name), os.path.join(to, name))
    if os.path.exists(os.path.join(d, "fed.times")):
        shutil.copy(os.path.join(d, "fed.times"), os.path.join(to, "fed.times"))
    for name in ("udp", "rist"):
        with open(os.path.join(d, name + ".times"), "rb") as f:
            times = f.read()
        with open(os.path.join(d, name + ".capture"), "rb") as f:
            data = f.read()
        at, count, limit = 0, 0, len(times) // 8
        while count < limit and at + 4 <= len(data):
            n = struct.unpack_from("<I", data, at)[0]
            if at + 4 + n > len(data):
                break
            at += 4 + n
            count += 1
        with open(os.path.join(to, name + ".capture"), "wb") as f:
            f.write(data[:at])
        with open(os.path.join(to, name + ".times"), "wb") as f:
            f.write(times[:8 * count])
    size = os.path.getsize(os.path.join(d, "output.raw")) // FRAME * FRAME
    with open(os.path.join(d, "output.raw"), "rb") as src, open(os.path.join(to, "output.raw"), "wb") as dst:
        left = size
        while left:
            chunk = src.read(min(left, 1 << 24))
            dst.write(chunk)
            left -= len(chunk)
    run = dict(run, end=now, bytes_fed=size, exit_status=run.get("exit_status", 0), so_far=True)
    with open(os.path.join(to, "run.json"), "w") as f:
        json.dump(run, f, indent=1)
    return to, run


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("records")
    ap.add_argument("--receiver", required=True, help="stream_receiver_tool")
    ap.add_argument("--warmup", type=float, default=10.0, help="minutes (at most 30 %% of the run)")
    ap.add_argument("--json", help="write the results here too")
    ap.add_argument("--so-far", metavar="DIR",
                    help="judge a run that is still going: its records up to now, copied into DIR")
    args = ap.parse_args()
    d = os.path.abspath(args.records)
    try:
        with open(os.path.join(d, "run.json")) as f:
            run = json.load(f)
        with open(os.path.join(d, "programme.json")) as f:
            programme = json.load(f)
    except (OSError, ValueError) as e:
        print("check: cannot read the records in %s: %s" % (d, e), file=sys.stderr)
        return 2
    if args.so_far:
        d, run = snapshot(d, run, os.path.abspath(args.so_far))
        print("check: the run so far, %.1f minutes (records copied to %s)" % ((run["end"] - run["start"]) / 60, d))
    elif "end" not in run:
        print("check: the run in %s has not ended yet (run.json has no end; --so-far judges it so far)" % d,
              file=sys.stderr)
        return 2
    rec = {"dir": d, "run": run, "programme": programme}
    fed_path = os.path.join(d, "fed.times")
    if os.path.exists(fed_path):
        with open(fed_path, "rb") as f:
            raw = f.read()
        rec["fed"] = list(struct.iter_unpack("<dq", raw[:len(raw) // 16 * 16]))
    report = Report()
    check_run(rec, report)
    check_resources(rec, report, args.warmup)
    check_output(rec, report)
    streams = {}
    started = {name: start_decode(rec, name, args.receiver) for name in ("udp", "rist")}
    for name in ("udp", "rist"):
        streams[name] = decode(rec, name, started[name])
        check_stream(rec, report, name, streams[name])
    check_rds(rec, report, streams["udp"])
    check_changes(rec, report, streams["udp"])
    check_presets(rec, report)
    check_browsers(rec, report)
    failed = [r["check"] for r in report.results if not r["pass"]]
    print("soak check: %s" % ("every check passed" if not failed else "FAILED: " + ", ".join(failed)))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(report.results, f, indent=1)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
