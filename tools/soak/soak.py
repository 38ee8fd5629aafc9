#!/usr/bin/python3
"""The soak run: the programme loop at real time through an FM factory preset
with RDS and the codec stream (one UDP and one RIST output) on, two browsers
on the web interface, and a remote-control client changing settings, for
MINUTES of wall time. It records; tools/soak/check.py judges the records.

Usage: soak.py --bin DIR --out DIR [--minutes N] [--port P] [--preset-every S] [--load-per-processor K]
               [--check RECEIVER]
  --bin DIR   holds kelvora (run from there, so a rebuild does not change it)
  --out DIR   the records (made empty first)
  --port P    web server P, UDP stream P+1, RIST P+2, the RIST receiver's UDP P+3
  --load-per-processor K  K busy loops per processor beside the run, at ordinary
              priority, from before the program starts to its end

Records in --out:
  programme.raw/.json  the loop and its segments; input.json what was fed
  settings.kvs         the station settings given with -s
  output.raw           the processed programme (raw 48 kHz 16-bit stereo)
  kelvora.stderr       the program's messages; ristreceiver.log
  udp.capture, rist.capture  datagrams (4-byte little-endian length, bytes);
  udp.times, rist.times      receive time of every datagram (float64 LE, epoch s)
  fed.times            when the programme went in: time and bytes so far, a tenth of a second each
  samples.tsv          time, rss_kib, fds, threads, cpu_s, output_bytes (start, every minute, end)
  changes.tsv          every setting change: id, value sent, send time, reply
  seen.tsv             every new value seen by the watcher (JSON) and the browsers
  browsers.tsv         the browsers' state, console errors and preset loads
  run.json             start, end, exit status, what ran and what failed
"""
import argparse
import fcntl
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
RATE, FRAME = 48000, 4
PRESET = "All/FM pop and contemporary (Europe)"
# The browser loads these from the preset list in turn: four FM factory
# presets as they are (a preset never takes the station's stereo, RDS, stream
# or outputs off the air), each followed by its processing joined with the
# station's FM transmitter, RDS and stream settings, stored as a user preset.
PRESET_SOURCES = ["00103_FM_Rock_Music_Europe.kvs", "00101_FM_Pop_Contemporary_Europe.kvs",
                  "00107_FM_Light_Europe.kvs", "00104_FM_Dance_Urban_Europe.kvs"]


def factory_entry(source):
    """The preset list's entry of the factory preset SOURCE: its folder and the
    name its [Preset info] gives."""
    with open(os.path.join(HERE, "..", "..", "data", "presets", source)) as f:
        names = [line.strip()[5:] for line in f if line.startswith("Name=")]
    return names[0]


PRESET_LOADS = [entry for name in PRESET_SOURCES for entry in (factory_entry(name), "Soak_-_" + name)]
# The settings the remote control changes (identifier: values in stored form).
AGC_TARGET, MB_TOTAL, RDS_RT, RDS_RT_ON_AIR = 27, 931, 9985, 10259
AGC_PAGE, RDS_PAGE, MAIN_PAGE = 10212, 10246, 10178
CHANGES = [(AGC_TARGET, ["10000", "14000", "8000"]), (MB_TOTAL, ["0.8", "1", "0.9"]), (RDS_RT, None)]

SETTINGS = """[FM Transmitter]
Enabled=1
Stereo encoder enabled=1
Pilot signal volume=9
RDS encoder enabled=1
RDS signal volume=4
RDS PI=23073
RDS PS text=KELVORA
RDS RadioText Enabled=1
RDS RadioText text=Soak run start
RDS PTY=10
RDS TP=1
RDS ClockTime Enabled=1
[Zorvik Nimbrel]
Zorvik Nimbrel Enabled=1
Zorvik Nimbrel  version=4
Zorvik Nimbrel Bitrate V2=320
Number of active outputs=2
Zorvik Nimbrel Enabled 0=1
Zorvik Nimbrel IP 0=127.0.0.1
Zorvik Nimbrel Port 0={udp}
Zorvik Nimbrel Interface 0=Automatic
Zorvik Nimbrel use RIST 0=0
Zorvik Nimbrel Enabled 1=1
Zorvik Nimbrel IP 1=127.0.0.1
Zorvik Nimbrel Port 1={rist}
Zorvik Nimbrel Interface 1=Automatic
Zorvik Nimbrel use RIST 1=1
Zorvik Nimbrel Port RIST mode 1=Static IPs
Zorvik Nimbrel Redundancy packet delay=64
Zorvik Nimbrel Redundancy packet overhead=4
Zorvik Nimbrel Rate limiter=100
"""

SO_RCVBUFFORCE = getattr(socket, "SO_RCVBUFFORCE", 33)   # Linux
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
STOP = threading.Event()     # the clients and samplers end
ABORT = threading.Event()    # the feeder ends too (a signal): the programme is cut
FED = {"bytes": 0}
LOCK = threading.Lock()
FAILURES = []


def note_failure(what):
    with LOCK:
        FAILURES.append("%.3f %s" % (time.time(), what))
    print("soak: " + what, file=sys.stderr)


class Table:
    """A tab-separated record file, written line by line and flushed."""

    def __init__(self, path, header):
        self.f = open(path, "w", buffering=1)
        self.f.write("\t".join(header) + "\n")

    def row(self, *fields):
        with LOCK:
            self.f.write("\t".join(str(x).replace("\t", " ").replace("\n", " ") for x in fields) + "\n")


F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031)


def lowest_realtime():
    """In a child before it runs: FIFO priority 1 where allowed, else as it is."""
    try:
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(1))
    except (OSError, AttributeError):
        pass


def feeder(out, programme, total_bytes, fed_path):
    """Writes the programme loop, TOTAL_BYTES of it, into OUT (the stdin of
    the pv that paces it), and records in FED_PATH when each tenth of a second
    of it went in (time and bytes so far, float64 and int64 LE). The pipe holds
    a few seconds, so this thread may lose its processor for that long."""
    sent, at, step = 0, 0, RATE * FRAME // 10  # a tenth of a second at a time, so a stop is seen soon
    fed = open(fed_path, "wb")
    try:
        while sent < total_bytes and not ABORT.is_set():
            chunk = programme[at:at + min(step, total_bytes - sent)]
            out.write(chunk)
            out.flush()
            sent += len(chunk)
            fed.write(struct.pack("<dq", time.time(), sent))
            FED["bytes"] = sent
            at = (at + len(chunk)) % len(programme)
    except (BrokenPipeError, OSError) as e:
        note_failure("feeder stopped after %d bytes: %s" % (sent, e))
    finally:
        fed.close()
        try:
            out.close()
        except OSError:
            pass


def capture(port, path, ready):
    """Records the datagrams arriving on PORT until STOP (and 3 s of quiet)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    # A busy machine holds this thread up too: a buffer beyond the system's
    # limit where that is allowed, and the kernel's receive time of each
    # datagram rather than the time this thread got to it.
    try:
        s.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 64 << 20)
    except OSError:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    s.bind(("127.0.0.1", port))
    s.settimeout(0.5)
    ready.set()
    quiet_since = None
    with open(path + ".capture", "wb") as data, open(path + ".times", "wb") as times:
        while True:
            try:
                d, ancillary, _, _ = s.recvmsg(65536, socket.CMSG_SPACE(16))
            except socket.timeout:
                if STOP.is_set():
                    quiet_since = quiet_since or time.time()
                    if time.time() - quiet_since > 3:
                        break
                continue
            t = time.time()
            for level, kind, value in ancillary:
                if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(value) >= 16:
                    seconds, nanoseconds = struct.unpack("<qq", value[:16])
                    t = seconds + nanoseconds * 1e-9
            data.write(struct.pack("<I", len(d)) + d)
            times.write(struct.pack("<d", t))
            quiet_since = None
    s.close()


def proc_sample(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            status = dict(line.split(":", 1) for line in f if ":" in line)
        rss = int(status["VmRSS"].split()[0])
        threads = int(status["Threads"])
        fds = len(os.listdir("/proc/%d/fd" % pid))
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        return rss, fds, threads, "%.2f" % cpu
    except (OSError, KeyError, ValueError):
        return None


def sampler(pid, out_path, table, period):
    next_at = time.time()
    while not STOP.is_set():
        s = proc_sample(pid)
        if s is None:
            return
        size = os.path.getsize(out_path) if os.path.exists(out_path) else 0
        table.row("%.3f" % time.time(), *s, size)
        next_at += period
        STOP.wait(max(0.0, next_at - time.time()))


def json_request(port, payload, timeout=10):
    url = "http://127.0.0.1:%d/json-1/%s" % (port, urllib.parse.quote(json.dumps(payload, separators=(",", ":")),
                                                                        safe=""))
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return json.loads(r.read().decode("utf-8", "replace"))


def remote_control(port, changes, period):
    """Changes one setting every PERIOD seconds, in turn."""
    n = 0
    while not STOP.wait(period):
        ident, values = CHANGES[n % len(CHANGES)]
        k = n // len(CHANGES)
        value = values[k % len(values)] if values else "Soak RT %d at %s" % (k, time.strftime("%H.%M.%S"))
        sent = time.time()
        try:
            reply = json_request(port, {str(ident): {"new_value": value}})
            item = reply.get(str(ident), {})
            answer = json.dumps(reply) if any(key.startswith("error") for key in reply) else item.get("value", "")
        except Exception as e:  # noqa: BLE001 - recorded, the run goes on
            answer = "FAILED %s" % e
        changes.row(ident, value, "%.3f" % sent, "%.3f" % time.time(), answer)
        n += 1


def watcher(port, seen, period):
    """Polls the changed settings and the RadioText on air; records each new value."""
    last = {}
    ids = [AGC_TARGET, MB_TOTAL, RDS_RT, RDS_RT_ON_AIR]
    while not STOP.wait(period):
        try:
            reply = json_request(port, {str(i): {} for i in ids})
        except Exception as e:  # noqa: BLE001
            seen.row("%.3f" % time.time(), "json", -1, "FAILED %s" % e)
            continue
        t = time.time()
        if not all(isinstance(reply.get(str(i), {}), dict) for i in ids):
            # A reply of another form: recorded whole, and the watch goes on.
            seen.row("%.3f" % t, "json", -1, "ODD REPLY %s" % json.dumps(reply))
            continue
        for i in ids:
            v = reply.get(str(i), {}).get("value")
            if v is not None and last.get(i) != v:
                last[i] = v
                seen.row("%.3f" % t, "json", i, v)


def widget_js(ident):
    return ("const e = document.querySelector('#kv-page .kv-w[data-id=\"%d\"]'); if (!e) return null;"
            "const v = e.querySelector('.kv-value'); return v ? (v.value || v.textContent) : e.textContent;" % ident)


def browser_client(name, port, page, ident, seen, log, preset_every):
    """A headless Chromium on PAGE, reading widget IDENT from the page as it
    updates itself; with PRESET_EVERY, loads a preset from the list on the
    main page that often and returns to PAGE."""
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        from selenium.webdriver.common.by import By
    except ImportError as e:
        note_failure("%s: no selenium: %s" % (name, e))
        return
    driver = None
    try:
        o = webdriver.ChromeOptions()
        o.binary_location = "/usr/bin/chromium"
        for a in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                  "--window-size=1280,900"]:
            o.add_argument(a)
        o.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=o)
        base = "http://127.0.0.1:%d/" % port

        def open_page(p):
            driver.get(base + "#%d" % p)
            deadline = time.time() + 30
            while time.time() < deadline:
                if driver.execute_script("return window.kvApp && kvApp.page() === %d && kvApp.ready()" % p):
                    return True
                time.sleep(0.2)
            return False

        log.row("%.3f" % time.time(), name, "open", page, open_page(page))
        last, loads, next_load, errors = None, 0, time.time() + preset_every if preset_every else None, 0
        next_state = time.time()
        while not STOP.is_set():
            try:
                v = driver.execute_script("return " + "(function(){" + widget_js(ident) + "})()")
            except Exception as e:  # noqa: BLE001
                v = "FAILED %s" % e
            if v != last:
                last = v
                seen.row("%.3f" % time.time(), name, ident, v)
            if time.time() >= next_state:
                severe = [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]
                errors += len(severe)
                for e in severe:
                    log.row("%.3f" % time.time(), name, "console", e.get("message", ""), "")
                log.row("%.3f" % time.time(), name, "alive", errors,
                        driver.execute_script("return window.kvApp ? kvApp.page() : null"))
                next_state = time.time() + 60
            if next_load and time.time() >= next_load:
                wanted = PRESET_LOADS[loads % len(PRESET_LOADS)]
                sent = time.time()
                ok = False
                try:
                    if open_page(MAIN_PAGE):
                        deadline = time.time() + 20
                        title = wanted
                        while time.time() < deadline and not ok:
                            # The list shows a preset by its name; its row carries the file.
                            try:
                                rows = [li for li in driver.find_elements(By.CSS_SELECTOR, "#kv-presets li")
                                        if li.get_attribute("data-file") == wanted]
                                buttons = [b for li in rows
                                           for b in li.find_elements(By.CSS_SELECTOR, "button.kv-preset-load")]
                                if rows:
                                    title = rows[0].find_element(By.CSS_SELECTOR, "a").text
                            except Exception:  # noqa: BLE001 - the list was rebuilt meanwhile
                                buttons = []
                            if buttons:
                                buttons[0].click()
                                driver.switch_to.alert.accept()
                                ok = True
                            else:
                                time.sleep(0.3)
                    status = ""
                    deadline = time.time() + 10
                    while ok and time.time() < deadline:
                        status = driver.find_element(By.ID, "kv-preset-status").text
                        if status == "Loaded: " + title:
                            break
                        time.sleep(0.1)
                    log.row("%.3f" % sent, name, "preset", wanted, "%.3f %s" % (time.time(), status))
                except Exception as e:  # noqa: BLE001
                    log.row("%.3f" % sent, name, "preset", wanted, "FAILED %s" % e)
                loads += 1
                next_load += preset_every
                open_page(page)
                last = None
            STOP.wait(0.2)
    except Exception as e:  # noqa: BLE001
        note_failure("%s: %s" % (name, e))
    finally:
        if driver is not None:
            try:
                driver.quit()
            except Exception:  # noqa: BLE001
                pass


def station_preset(source, target, station):
    """SOURCE's processing with the STATION settings text in place of its FM
    transmitter section."""
    out, skip = [], False
    with open(source) as f:
        for line in f:
            if line.startswith("["):
                skip = line.strip() in ("[FM Transmitter]", "[Preset info]")
            if not skip:
                out.append(line)
    name = os.path.splitext(os.path.basename(source))[0]
    with open(target, "w") as f:
        f.write("[Preset info]\nName=Soak station with %s\nAuthor=Soak\n" % name)
        f.writelines(out)
        f.write(station)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--minutes", type=float, default=120)
    ap.add_argument("--port", type=int, default=18600)
    ap.add_argument("--presets", default=os.path.join(HERE, "..", "..", "data", "presets"),
                    help="the factory presets' folder (data/presets)")
    ap.add_argument("--change-every", type=float, default=4.0)
    ap.add_argument("--preset-every", type=float, default=600.0)
    ap.add_argument("--load-per-processor", type=float, default=0.0)
    ap.add_argument("--check", metavar="RECEIVER",
                    help="then judge the records with check.py and this stream_receiver_tool")
    args = ap.parse_args()
    out = os.path.abspath(args.out)
    if os.path.isdir(out):
        shutil.rmtree(out)
    os.makedirs(out)
    kelvora = os.path.join(os.path.abspath(args.bin), "kelvora")
    web, udp, rist, rist_out = args.port, args.port + 1, args.port + 2, args.port + 3

    subprocess.run([sys.executable, os.path.join(HERE, "programme.py"), out], check=True)
    with open(os.path.join(out, "programme.raw"), "rb") as f:
        programme = f.read()
    total = int(args.minutes * 60 * RATE) * FRAME
    settings = os.path.join(out, "settings.kvs")
    with open(settings, "w") as f:
        f.write(SETTINGS.format(udp=udp, rist=rist))
    # A home of its own: the browser's preset loads and the program's logs stay in the records.
    home = os.path.join(out, "home")
    os.makedirs(home)
    presets = os.path.join(home, ".kelvora.presets")
    os.makedirs(presets)
    for name in PRESET_SOURCES:
        stored = "Soak_-_" + name
        station_preset(os.path.join(args.presets, name), os.path.join(presets, stored),
                       SETTINGS.format(udp=udp, rist=rist))
    env = dict(os.environ, HOME=home)

    ready = [threading.Event(), threading.Event()]
    caps = [threading.Thread(target=capture, args=(udp, os.path.join(out, "udp"), ready[0])),
            threading.Thread(target=capture, args=(rist_out, os.path.join(out, "rist"), ready[1]))]
    for t in caps:
        t.start()
    for r in ready:
        r.wait(5)
    rist_log = open(os.path.join(out, "ristreceiver.log"), "w")
    # Its buffer (1 s) is the lateness the check allows a datagram.
    ristrx = subprocess.Popen(["ristreceiver", "-i", "rist://@127.0.0.1:%d" % rist, "-o",
                               "udp://127.0.0.1:%d" % rist_out, "-b", "1000"], stdout=rist_log,
                              stderr=subprocess.STDOUT, preexec_fn=lowest_realtime)

    # The load beside the run: busy loops at ordinary priority, ended by
    # their own process ids.
    load = [subprocess.Popen(["sh", "-c", "while :; do :; done"])
            for _ in range(int(round(args.load_per_processor * (os.cpu_count() or 1))))]
    start = time.time()
    run = {"start": start, "minutes": args.minutes, "busy_loops": len(load), "bytes_fed": total, "preset": PRESET,
           "ports": {"web": web, "udp": udp, "rist": rist, "rist_out": rist_out}, "binary": kelvora,
           "change_every": args.change_every, "preset_every": args.preset_every}
    with open(os.path.join(out, "run.json"), "w") as f:
        json.dump(run, f, indent=1)
    out_path = os.path.join(out, "output.raw")
    # The programme's source and the RIST receiver stand for a sound card and
    # a machine at the far end: they run at the lowest real-time priority
    # where the system allows it, so that a load beside the run holds up only
    # what runs here at ordinary priority - the program's own threads that do
    # and its web clients - and the check judges the program, not its feed.
    pv = subprocess.Popen(["pv", "-qL", str(RATE * FRAME)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          preexec_fn=lowest_realtime)
    try:
        fcntl.fcntl(pv.stdin.fileno(), F_SETPIPE_SZ, 1 << 20)
    except OSError:
        pass
    with open(out_path, "wb") as output, open(os.path.join(out, "kelvora.stderr"), "wb") as err:
        proc = subprocess.Popen([kelvora, "-b", "16", "-r", str(RATE), "-w", str(web), "-s", settings, "-p", PRESET,
                                 "-", "-"], stdin=pv.stdout, stdout=output, stderr=err, env=env, cwd=out)
    pv.stdout.close()
    feed = threading.Thread(target=feeder, args=(pv.stdin, programme, total, os.path.join(out, "fed.times")),
                            daemon=True)
    feed.start()

    samples = Table(os.path.join(out, "samples.tsv"), ["time", "rss_kib", "fds", "threads", "cpu_s", "output_bytes"])
    changes = Table(os.path.join(out, "changes.tsv"), ["id", "value", "sent", "replied", "reply"])
    seen = Table(os.path.join(out, "seen.tsv"), ["time", "by", "id", "value"])
    blog = Table(os.path.join(out, "browsers.tsv"), ["time", "browser", "event", "detail", "more"])
    # Up before the clients: the web server answers.
    deadline = time.time() + 30
    while time.time() < deadline:
        try:
            json_request(web, {str(AGC_TARGET): {}}, timeout=2)
            break
        except Exception:  # noqa: BLE001
            time.sleep(0.2)
    first = proc_sample(proc.pid)
    if first:
        samples.row("%.3f" % time.time(), *first, os.path.getsize(out_path))
    workers = [threading.Thread(target=sampler, args=(proc.pid, out_path, samples, 60.0), daemon=True),
               threading.Thread(target=remote_control, args=(web, changes, args.change_every), daemon=True),
               threading.Thread(target=watcher, args=(web, seen, 0.1), daemon=True),
               threading.Thread(target=browser_client, args=("browser-a", web, AGC_PAGE, AGC_TARGET, seen, blog, 0),
                                daemon=True),
               threading.Thread(target=browser_client, args=("browser-b", web, RDS_PAGE, RDS_RT_ON_AIR, seen, blog,
                                                             args.preset_every), daemon=True)]
    for w in workers:
        w.start()

    def stop(signum, frame):
        note_failure("stopped by signal %d" % signum)
        ABORT.set()
        STOP.set()
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    # The clients work until the programme has all gone in (a busy machine
    # may feed it a little behind the wall clock), then the program ends.
    last_sample = None
    while proc.poll() is None and not STOP.is_set() and feed.is_alive():
        s = proc_sample(proc.pid)
        if s:
            last_sample = (time.time(), s)
        time.sleep(0.5)
    if last_sample:
        samples.row("%.3f" % last_sample[0], *last_sample[1], os.path.getsize(out_path))
    STOP.set()
    for w in workers:
        w.join(30)
    status = None
    try:
        status = proc.wait(timeout=120)
    except subprocess.TimeoutExpired:
        note_failure("kelvora did not end 2 minutes after the clients")
        proc.kill()
        status = proc.wait()
    pv.wait()
    for p in load:
        p.kill()
        p.wait()
    for t in caps:
        t.join(30)
    ristrx.terminate()
    try:
        ristrx.wait(10)
    except subprocess.TimeoutExpired:
        ristrx.kill()
    if FED["bytes"] != total:
        note_failure("the programme was fed %d of %d bytes" % (FED["bytes"], total))
    run.update({"end": time.time(), "exit_status": status, "output_bytes": os.path.getsize(out_path),
                "bytes_planned": total, "bytes_fed": FED["bytes"],
                "failures": FAILURES})
    with open(os.path.join(out, "run.json"), "w") as f:
        json.dump(run, f, indent=1)
    print("soak: records in %s (exit status %s, %d failures)" % (out, status, len(FAILURES)), file=sys.stderr)
    if args.check:
        # The check judges the run's own status and failures too.
        return subprocess.run([sys.executable, os.path.join(HERE, "check.py"), out, "--receiver", args.check,
                               "--json", os.path.join(out, "check.json")]).returncode
    return 0 if status == 0 and not FAILURES else 1


if __name__ == "__main__":
    sys.exit(main())
