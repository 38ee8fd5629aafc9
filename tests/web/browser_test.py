#!/usr/bin/env python3
"""The browser interface in Debian's Chromium (headless, through Selenium and
chromedriver) and Firefox, against the real program.

Usage: browser_test.py <kelvora binary> [--pages | --sites] [--screenshots DIR]

Without an option: the page loads without a console error over its
WebSocket; a slider and an option changed in one browser reach the settings
(/json), a second browser within one second, and the audio (fed at real-time
pace); the meters of the AGC and multiband pages move. This part
times the second browser, so it is meant to run with nothing beside it.
With --sites: pages of another site change nothing; presets download and
upload; Firefox draws the page; each kind of display draws live data; a
loaded language shows.
With --pages: every page of the structure file opens and shows as many
controls as the settings model shows in that view.

Skips (exit 0 with a message) only when no browser is installed.
"""

import array
import gzip
import json
import math
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

BINARY = None
WORK = None
SHOTS = None
RATE = 48000
# The live run's programme: long enough that its checks end well inside it on
# a loaded machine; its input ends once they have.
SECONDS = 60

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import Select
    from selenium.common.exceptions import NoAlertPresentException, StaleElementReferenceException, WebDriverException
    HAVE_SELENIUM = True
except ImportError:
    HAVE_SELENIUM = False

CHROMEDRIVER = "/usr/bin/chromedriver"
CHROMIUM = "/usr/bin/chromium"
SETTINGS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "data", "examples",
                        "fm_broadcast.kvs")
AGC_PAGE, MULTIBAND_PAGE, MAIN_PAGE = 10212, 934, 10178  # AGC, the multiband bands, Configuration
OVERVIEW, EQUALISER = 14499, 10480
BUTTONS_PAGE, INPUT_METER = 10361, 10301  # the main display's page and its input meter
BARE_PAGE = 14696  # a configuration page with nothing in use here
# The bands of Multiband Compressor 2 (off in these settings), its main page
# and its switch.
MULTIBAND2_BANDS, MULTIBAND2_PAGE, MULTIBAND2_SWITCH = 7282, 10781, 3182
# The pages whose pictures the tests keep (Chromium and Firefox).
SHOWN_PAGES = [("overview", OVERVIEW), ("agc", AGC_PAGE), ("multiband_bands", MULTIBAND_PAGE),
               ("equaliser", EQUALISER)]
DRIVE, AGC_TYPE, PRESETS, TARGET_LEVEL = 4120, 4952, 11060, 27


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


TREMOLO_HZ = 0.3


def make_programme(path, seconds):
    # Pink noise with a slow level swing, so the AGC and the compressors work.
    subprocess.run(["sox", "-n", "-r", str(RATE), "-c", "2", "-b", "16", path, "synth", str(seconds), "pinknoise",
                    "tremolo", str(TREMOLO_HZ), "60", "vol", "0.4"], check=True)


def wav_samples(data):
    at = data.find(b"data")
    return data[at + 8:]


def first_difference(a, b, size):
    """Index of the first unit of `size` bytes where the equally long a and b
    differ, or None: whole stretches compared at once, then the one that differs."""
    step = size * 4096
    for at in range(0, len(a), step):
        if a[at:at + step] != b[at:at + step]:
            return next(i // size for i in range(at, min(len(a), at + step), size) if a[i:i + size] != b[i:i + size])
    return None


class Feed(threading.Thread):
    """A WAV programme written into pipes at real-time pace by the test
    itself, so that the input can end at once at a whole frame (end()) and
    the frames delivered are known exactly. Every pipe gets the same bytes:
    the program's, and any others (a reference run beside it)."""

    def __init__(self, programme, pipes):
        super().__init__(daemon=True)
        with open(programme, "rb") as f:
            self.data = f.read()
        self.header = self.data.find(b"data") + 8
        self.frames = (len(self.data) - self.header) // 4
        self.pipes = pipes
        self.sent = 0  # frames written
        self.stopping = False
        self.started = time.monotonic()
        self.start()

    def write(self, data):
        for pipe in self.pipes:
            pipe.write(data)
            pipe.flush()

    def run(self):
        try:
            self.write(self.data[:self.header])
            while not self.stopping and self.sent < self.frames:
                due = min(self.frames, int((time.monotonic() - self.started) * RATE))
                if due > self.sent:
                    self.write(self.data[self.header + 4 * self.sent:self.header + 4 * due])
                    self.sent = due
                time.sleep(0.01)
        except (BrokenPipeError, ValueError):
            pass  # the program ended
        finally:
            for pipe in self.pipes:
                try:
                    pipe.close()
                except OSError:
                    pass

    def end(self):
        """Ends the input after the frames written so far; gives their count."""
        self.stopping = True
        self.join()
        return self.sent


# The pace of a run whose case judges neither its audio nor its displays'
# data, only the pages and the server: a quarter of real time keeps the
# meters moving at a quarter of the program's processor time.
LIGHT = 0.25


class Program:
    """pv -qL (real time or a share of it) or a Feed | kelvora -s fm_broadcast.kvs -w PORT - - > out.wav"""

    def __init__(self, programme=None, languages=None, env=None, pace=1.0, fed=False, also_fed=(), extra=()):
        """With no programme: random samples without end (raw 16-bit, 48 kHz), the output discarded.
        languages: {name: text} of language files the program finds at its start; env: more
        environment of the program; pace: the input's rate as a share of real time; fed: the
        programme comes at real time from a Feed instead of pv (end_input()); also_fed: more
        pipes that the Feed writes the same input into; extra: more arguments of the program."""
        self.port = free_port()
        self.home = tempfile.mkdtemp(dir=WORK)
        for name, text in (languages or {}).items():
            os.makedirs(os.path.join(self.home, ".kelvora.languages"), exist_ok=True)
            with open(os.path.join(self.home, ".kelvora.languages", name + ".kvl"), "w") as f:
                f.write(text)
        self.out_path = os.path.join(self.home, "out.wav")
        self.err_path = os.path.join(self.home, "stderr.txt")
        env = dict(os.environ, HOME=self.home, **(env or {}))
        self.out = open(self.out_path, "wb")
        self.err = open(self.err_path, "wb")
        self.pace = pace
        self.pv = self.feed = None
        if not fed:
            self.pv = subprocess.Popen(["pv", "-qL", str(int(RATE * 4 * pace)), programme or "/dev/urandom"],
                                       stdout=subprocess.PIPE)
        self.started = time.monotonic()
        raw = [] if programme else ["-b", "16", "-r", str(RATE)]
        self.proc = subprocess.Popen([BINARY, "-q", "-s", SETTINGS, "-w", str(self.port), *extra, *raw, "-", "-"],
                                     stdin=subprocess.PIPE if fed else self.pv.stdout,
                                     stdout=self.out if programme else subprocess.DEVNULL,
                                     stderr=self.err, cwd=self.home, env=env)
        if fed:
            self.feed = Feed(programme, [self.proc.stdin, *also_fed])
        else:
            self.pv.stdout.close()
        deadline = time.time() + 20
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("the web server did not open its port")

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def position(self):
        """Input samples delivered so far at the run's pace."""
        if self.feed:
            return self.feed.sent
        return int((time.monotonic() - self.started) * RATE * self.pace)

    def check_running(self):
        if self.proc.poll() is not None:
            self.err.flush()
            with open(self.err_path, "rb") as f:
                raise AssertionError("the program ended (%s): %s" % (self.proc.returncode, f.read()[-2000:]))

    def json(self, query):
        self.check_running()
        text = urllib.parse.quote(json.dumps(query))
        with urllib.request.urlopen(self.url("/json-1/" + text), timeout=10) as r:
            return json.loads(r.read())

    def value(self, wid):
        return self.json({str(wid): {}})[str(wid)].get("value")

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def release(self):
        """The rest of the programme at full speed (pv's remote control), once
        nothing more needs the real-time pace; where pv cannot be reached the
        run simply goes on at that pace."""
        subprocess.run(["pv", "-R", str(self.pv.pid), "-L", str(RATE * 4 * 1000)], capture_output=True)

    def end_input_after(self, frames):
        """Ends a pv run's input once its output holds the first frames (or
        its input has run out): the rest of the programme is not processed."""
        wait_for(lambda: self.proc.poll() is not None or os.path.getsize(self.out_path) > 4 * frames + 4096,
                 timeout=SECONDS + 60, step=0.01)
        if self.pv.poll() is None:
            self.pv.kill()

    def end_input(self):
        """Ends a fed run's input where it stands; gives the frames it got."""
        return self.feed.end()

    def finish(self):
        rc = self.proc.wait(timeout=SECONDS + 60)
        if self.pv:
            self.pv.wait(timeout=10)
        self.out.close()
        self.err.close()
        with open(self.out_path, "rb") as f:
            return rc, f.read()

    def stop(self):
        for p in (self.pv, self.proc):
            if p and p.poll() is None:
                p.kill()
                p.wait()


def browser(width=1280, height=900):
    o = webdriver.ChromeOptions()
    o.binary_location = CHROMIUM
    for a in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
              "--window-size=%d,%d" % (width, height)]:
        o.add_argument(a)
    o.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    # The browser leaves its own lock and socket folders in the temporary
    # folder; under the run's work folder they go with it.
    return webdriver.Chrome(service=Service(CHROMEDRIVER, env=dict(os.environ, TMPDIR=WORK)), options=o)


class Browsers:
    """Chromium sessions of the default size kept for the whole run: the cases
    of a group take them in turn instead of each starting and quitting its own
    (a start costs as much processor time as half a minute of the program's
    live run). Each taker gets a blank page with nothing left in the console
    and no dialog open. Every program runs on a port, and so an origin, of its
    own, which keeps their pages' session storage apart."""

    kept = []

    @classmethod
    def take(cls, count=1):
        for i, d in enumerate(cls.kept[:count]):
            try:
                try:
                    d.switch_to.alert.dismiss()
                except NoAlertPresentException:
                    pass
                d.execute_cdp_cmd("Page.setWebLifecycleState", {"state": "active"})
                d.get("about:blank")
                d.get_log("browser")
            except WebDriverException:
                # A session that no longer answers is replaced.
                try:
                    d.quit()
                except WebDriverException:
                    pass
                cls.kept[i] = None
        cls.kept = [d for d in cls.kept if d is not None]
        started = []
        try:
            side_by_side(*[lambda: started.append(browser())] * (count - len(cls.kept)))
        finally:
            cls.kept += started
        return cls.kept[:count]

    @classmethod
    def quit_all(cls):
        if cls.kept:
            side_by_side(*[d.quit for d in cls.kept])
        cls.kept = []


def side_by_side(*calls):
    """The results of the calls, run on threads of their own (browsers start
    and quit mostly waiting); the first failure is raised once all ended."""
    results, errors = [None] * len(calls), []

    def run(i):
        try:
            results[i] = calls[i]()
        except Exception as e:  # noqa: BLE001 - raised below
            errors.append(e)
    threads = [threading.Thread(target=run, args=(i,), daemon=True) for i in range(len(calls))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    return results


def shown_texts(driver, selector):
    """The shown text of each element the selector finds ("" for one not
    shown), in one round trip rather than one per element."""
    return driver.execute_script(
        "return Array.from(document.querySelectorAll(arguments[0]), (e) => e.checkVisibility() ? e.innerText.trim() : '')",
        selector)


def console_errors(driver):
    return [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]


def wait_for(condition, timeout=10, step=0.05):
    """condition() once true; an element that the page replaced meanwhile
    (the preset list is rebuilt on every refresh) counts as not yet."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            got = condition()
        except StaleElementReferenceException:
            got = None
        if got:
            return got
        time.sleep(step)
    return condition()


def open_page(driver, program, page):
    driver.get(program.url("/#%d" % page))
    ok = wait_for(lambda: driver.execute_script(
        "return window.kvApp && kvApp.page() === %d && kvApp.ready()" % page), timeout=20)
    if not ok:
        raise AssertionError("page %d did not get its widgets" % page)


def records(body):
    """The records of an update reply: (type, id, flags) per record."""
    words = struct.unpack("<%dH" % (len(body) // 2), body)
    out, i = [], 0
    while i + 5 <= len(words):
        n = words[i + 1] | (words[i + 2] << 16)
        out.append((words[i], words[i + 3], words[i + 4]))
        i += 6 + n
    return out


def new_session(program):
    with urllib.request.urlopen(program.url("/objects.js"), timeout=10) as r:
        text = r.read().decode()
    return int(text.split('GUI_INDEX = "')[1].split('"')[0])


def shown_count(program, session, widgets):
    """How many of the widgets the model shows in a view of their own."""
    commands = "".join("%X/" % (0x10000 | w) for w in widgets)
    with urllib.request.urlopen(program.url("/update%d/%s" % (session, commands)), timeout=20) as r:
        return sum(1 for _, _, flags in records(r.read()) if flags & 1)


def shown_counts(program, pages, sessions=4):
    """shown_count of every page, by id, asked on a few sessions of their own
    side by side (each request waits out the server's pacing); returns a
    function that waits for the counts and gives them."""
    counts, errors = {}, []
    chunks = [(new_session(program), pages[k::sessions]) for k in range(sessions)]

    def count(session, chunk):
        try:
            for page in chunk:
                counts[page["id"]] = shown_count(program, session, page["widgets"])
        except Exception as e:  # noqa: BLE001 - handed to the waiting test
            errors.append(e)
    threads = [threading.Thread(target=count, args=chunk, daemon=True) for chunk in chunks]
    for t in threads:
        t.start()

    def result():
        for t in threads:
            t.join()
        if errors:
            raise errors[0]
        return counts
    return result


def structure(program):
    with urllib.request.urlopen(program.url("/SA.json"), timeout=10) as r:
        data = r.read()
        return json.loads(gzip.decompress(data) if r.headers.get("Content-Encoding") == "gzip" else data)


def screenshot(driver, name):
    if SHOTS:
        os.makedirs(SHOTS, exist_ok=True)
        driver.save_screenshot(os.path.join(SHOTS, name))


def png_colours(path):
    """Distinct byte values of a PNG's decompressed rows (a blank page has few)."""
    with open(path, "rb") as f:
        data = f.read()
    i, idat = 8, b""
    while i < len(data):
        n, kind = struct.unpack(">I4s", data[i:i + 8])
        if kind == b"IDAT":
            idat += data[i + 8:i + 8 + n]
        i += 12 + n
    return len(set(zlib.decompress(idat)))


def main_area_ink(path):
    """Share of the pixels of the page area right of the navigation (a
    1280 x 900 shot) that differ from its most common shade, read by ffmpeg."""
    grey = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-vf", "crop=960:800:300:80", "-f", "rawvideo",
                           "-pix_fmt", "gray", "-"], capture_output=True, check=True).stdout
    common = max(set(grey), key=grey.count)
    return sum(1 for b in grey if abs(b - common) > 24) / max(1, len(grey))


class Live(unittest.TestCase):
    """One real-time run: two browsers change settings while it plays."""

    @classmethod
    def setUpClass(cls):
        cls.programme = os.path.join(WORK, "programme.wav")
        cls.reference_run = cls.program = None

        def start():
            make_programme(cls.programme, SECONDS)
            # The reference: the same input without a web server, fed beside
            # the live run and ended with it.
            with open(os.path.join(WORK, "reference.wav"), "wb") as out, \
                    open(os.path.join(WORK, "reference.txt"), "wb") as err:
                cls.reference_run = subprocess.Popen([BINARY, "-q", "-s", SETTINGS, "-", "-"], stdin=subprocess.PIPE,
                                                     stdout=out, stderr=err, cwd=WORK, env=dict(os.environ, HOME=WORK))
            cls.program = Program(cls.programme, fed=True, also_fed=[cls.reference_run.stdin])
        # The browsers start while the programme is made and the programs start.
        try:
            (cls.a, cls.b), _ = side_by_side(lambda: side_by_side(browser, lambda: browser(390, 844)), start)
        except BaseException:
            cls.stop_runs()
            raise

    @classmethod
    def stop_runs(cls):
        if cls.program:
            cls.program.stop()
        if cls.reference_run and cls.reference_run.poll() is None:
            cls.reference_run.kill()
            cls.reference_run.wait()

    @classmethod
    def tearDownClass(cls):
        side_by_side(cls.a.quit, cls.b.quit)
        cls.stop_runs()

    @classmethod
    def reference(cls):
        """The samples of the reference run: the programme's first frames
        processed without a browser, its input ending with the live run's (the
        header still giving the whole programme's length)."""
        rc = cls.reference_run.wait(timeout=SECONDS + 60)
        with open(os.path.join(WORK, "reference.txt"), "rb") as f:
            assert rc == 0, f.read()
        with open(os.path.join(WORK, "reference.wav"), "rb") as f:
            return wav_samples(f.read())

    def open_both(self, page):
        """The page in both browsers, loaded side by side."""
        side_by_side(*[lambda d=d: open_page(d, self.program, page) for d in (self.a, self.b)])

    def program_cpu(self, seconds):
        """The program's share of a core over the next seconds."""
        t0, c0 = time.monotonic(), self.program.cpu_seconds()
        time.sleep(seconds)
        return (self.program.cpu_seconds() - c0) / (time.monotonic() - t0)

    def test_1_loads_without_console_error(self):
        start = time.monotonic()
        open_page(self.a, self.program, MAIN_PAGE)
        load = time.monotonic() - start
        self.assertTrue(self.a.execute_script("return kvApp.socket()"), "no WebSocket")
        self.assertEqual(console_errors(self.a), [])
        timing = self.a.execute_script("return [performance.timing.navigationStart, kvStats.firstReply]")
        print("\npage load: %.2f s until every widget of the main page had its record (first reply after %.0f ms)"
              % (load, timing[1]), file=sys.stderr)
        screenshot(self.a, "main.png")
        self.assertEqual(self.a.find_element(By.ID, "kv-page-title").text, "Configuration")

    def test_2_changes_reach_model_second_browser_and_audio(self):
        self.open_both(AGC_PAGE)
        screenshot(self.a, "agc.png")
        screenshot(self.b, "agc_phone.png")
        drive = '#kv-page .kv-w[data-id="%d"]' % DRIVE
        before = self.program.value(DRIVE)
        shown_b = self.b.find_element(By.CSS_SELECTOR, drive + " .kv-value").get_attribute("value")
        # Wait until a few seconds of programme have gone through, so the
        # change lands well inside the run.
        wait_for(lambda: self.program.position() > 4 * RATE, timeout=10)
        start = self.program.position()
        self.a.find_element(By.CSS_SELECTOR, drive + " .kv-minus").click()
        clicked = time.monotonic()
        # The second browser first (its own poll shows the change), then the
        # settings as the remote-control channel reports them.
        shown_in_b = lambda: self.b.execute_script(
            "return document.querySelector(arguments[0]).value", drive + " .kv-value")
        self.assertTrue(wait_for(lambda: shown_in_b() != shown_b, timeout=5, step=0.02))
        seen = time.monotonic() - clicked
        end = self.program.position()
        self.assertNotEqual(self.program.value(DRIVE), before, "the slider step did not reach /json")
        self.assertLess(seen, 1.0, "the second browser saw the slider late")

        # The meters of the AGC and the multiband page move.
        for d, page in ((self.b, AGC_PAGE), (self.a, MULTIBAND_PAGE)):
            if d.execute_script("return kvApp.page()") != page:
                open_page(d, self.program, page)
            levels = lambda: d.execute_script(
                "return Array.from(document.querySelectorAll('#kv-page .kv-w:not(.kv-hidden) .kv-meter'))"
                ".map(m => m.dataset.level)")
            first = wait_for(lambda: [x for x in levels() if x is not None] or None, timeout=5)
            self.assertTrue(first, "page %d shows no meter" % page)
            # Moved within 0.7 s (the first change ends the wait).
            wait_for(lambda: levels() != first, timeout=0.7, step=0.02)
            self.assertNotEqual(levels(), first, "the meters of page %d stand still" % page)
        screenshot(self.a, "multiband.png")
        # CPU of the program while one browser shows the multiband page's
        # meters at the poll rate (and below, while none is open).
        self.b.get("about:blank")
        with_browser = self.program_cpu(1)
        self.open_both(AGC_PAGE)
        # An option: AGC type.
        agc_type = self.program.value(AGC_TYPE)
        select = Select(self.a.find_element(By.CSS_SELECTOR, '#kv-page .kv-w[data-id="%d"] select' % AGC_TYPE))
        current = select.first_selected_option.text
        other = [o for o in select.options if o.text != current][0].text
        select.select_by_visible_text(other)
        clicked = time.monotonic()
        selected_b = lambda: self.b.execute_script(
            "const s = document.querySelector(arguments[0]); return s.options[s.selectedIndex].text;",
            '#kv-page .kv-w[data-id="%d"] select' % AGC_TYPE)
        self.assertTrue(wait_for(lambda: selected_b() == other, timeout=5, step=0.02))
        seen = time.monotonic() - clicked
        self.assertNotEqual(self.program.value(AGC_TYPE), agc_type, "the option did not reach /json")
        self.assertLess(seen, 1.0, "the second browser saw the option late")
        self.assertEqual(console_errors(self.a) + console_errors(self.b), [])
        for d in (self.a, self.b):
            d.get("about:blank")
        print("\nprogram CPU: %.1f %% of a core with a browser on the multiband page, %.1f %% without"
              % (100 * with_browser, 100 * self.program_cpu(1)), file=sys.stderr)

        # The run has what the checks need: its input ends here, and the
        # reference takes the same frames after it (nothing else runs while
        # the live run is timed).
        fed = self.program.end_input()
        rc, out = self.program.finish()
        self.assertEqual(rc, 0)
        got = wav_samples(out)
        self.assertEqual(len(got), 4 * fed, "the output has not one frame per input frame")
        reference = self.reference()
        self.assertEqual(len(got), len(reference))
        diff = first_difference(got, reference, 4)
        self.assertIsNotNone(diff, "the change did not reach the audio")
        # The block being processed when the change arrived lies behind what
        # had been read by the processing delay; pv's pipe and the reading in
        # blocks blur the read position by a fraction of a second.
        print("\nfirst changed output sample %d; input position between %d (click) and %d (shown in the second "
              "browser)" % (diff, start, end), file=sys.stderr)
        self.assertGreater(diff, start - RATE)
        self.assertLess(diff, end + RATE // 2)
        later = got[4 * (diff + RATE // 10):]
        self.assertNotEqual(later, reference[4 * (diff + RATE // 10):])


class Sites(unittest.TestCase):
    """Pages of another site, presets, Firefox: one plain run."""

    @classmethod
    def setUpClass(cls):
        cls.program = Program(pace=LIGHT)
        cls.d, = Browsers.take()
        cls.program.check_running()

    @classmethod
    def tearDownClass(cls):
        cls.program.stop()

    def test_setting_notes_show_and_clear(self):
        """A setting that cannot act as things stand says why beside its value
        and in its help text; a conditional note clears once its condition
        holds and shows again when it stops holding."""
        pre_agc, highs_page, small_filter, deesser_slope = 5218, 10238, 3036, 468
        note = lambda wid: self.d.execute_script(
            "const n = document.querySelector(arguments[0]);"
            "return n && !n.classList.contains('kv-hidden') ? n.textContent : '';",
            '#kv-page .kv-w[data-id="%d"] .kv-effect-note' % wid)
        # A value the processing reads only where another has a value: the
        # AGC type acts only while the pre-AGC is on.
        open_page(self.d, self.program, AGC_PAGE)
        when = "Acts only while: Pre-AGC Enabled: On"
        self.assertTrue(wait_for(lambda: note(AGC_TYPE) == when, timeout=10), note(AGC_TYPE))
        self.program.json({str(pre_agc): {"new_value": "1"}})
        try:
            self.assertTrue(wait_for(lambda: note(AGC_TYPE) == "", timeout=10), note(AGC_TYPE))
        finally:
            self.program.json({str(pre_agc): {"new_value": "0"}})
        self.assertTrue(wait_for(lambda: note(AGC_TYPE) == when, timeout=10), note(AGC_TYPE))
        # A small effect and none at all, beside the value and in the help text.
        open_page(self.d, self.program, highs_page)
        self.assertTrue(wait_for(lambda: note(deesser_slope) == "No effect in this edition", timeout=10),
                        note(deesser_slope))
        self.assertTrue(note(small_filter).startswith("Small effect: acts audibly only on programme"),
                        note(small_filter))
        self.d.find_element(By.CSS_SELECTOR, '#kv-page .kv-w[data-id="%d"] .kv-help-button' % deesser_slope).click()
        box = lambda: self.d.find_element(By.ID, "kv-help")
        self.assertTrue(wait_for(lambda: "kv-hidden" not in box().get_attribute("class"), timeout=10))
        self.assertTrue(wait_for(lambda: box().find_element(By.CSS_SELECTOR, ".kv-help-text").text.endswith(
            "No effect in this edition."), timeout=10), box().text)
        box().find_element(By.CSS_SELECTOR, ".kv-button").click()
        self.assertEqual(console_errors(self.d), [])

    def test_cross_site_pages_change_nothing(self):
        port = self.program.port
        before = {w: self.program.value(w) for w in (DRIVE, 27, AGC_TYPE)}
        presets = self.presets()
        step_drive = "%X,2,%d,1/" % (DRIVE, struct.unpack("<i", struct.pack("<f", 5.0))[0])
        set_target = urllib.parse.quote(json.dumps({str(DRIVE): {"new_value": "20"}}))
        page = """<!DOCTYPE html><html><body>
<img src="http://127.0.0.1:%(p)d/json-1/%(j)s">
<form id="f" method="post" enctype="multipart/form-data" action="http://127.0.0.1:%(p)d/upload-1/preset.kvs">
<input type="file" name="file" id="file"></form>
<script>
const base = "http://127.0.0.1:%(p)d";
fetch(base + "/update-1/%(u)s", {mode: "no-cors"}).catch(() => {});
fetch(base + "/update-1/%(u)s", {method: "POST", mode: "no-cors"}).catch(() => {});
fetch(base + "/json-1/%(j)s", {mode: "no-cors", credentials: "include"}).catch(() => {});
const data = new FormData();
data.append("file", new Blob(["[Preset info]\\nName=Cross site\\n\\n[Common]\\n"], {type: "application/octet-stream"}), "x.kvs");
fetch(base + "/upload-1/preset.kvs", {method: "POST", mode: "no-cors", body: data}).catch(() => {});
const ws = new WebSocket("ws://127.0.0.1:%(p)d/websocket/");
ws.onopen = () => { ws.send("/update-1/%(u)s"); ws.send("/json-1/%(j)s"); };
const t = new DataTransfer();
t.items.add(new File(["[Preset info]\\nName=Cross form\\n\\n[Common]\\n"], "y.kvs", {type: "application/octet-stream"}));
document.getElementById("file").files = t.files;
setTimeout(() => { document.title = "sent"; document.getElementById("f").submit(); }, 800);
</script></body></html>""" % {"p": port, "j": set_target, "u": step_drive}

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                body = page.encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        # A thread per connection: Chromium opens spare connections that send
        # nothing, and a server of one thread would sit reading one of them
        # (and its shutdown wait) until Chromium drops it, minutes later.
        other = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        other.daemon_threads = True
        threading.Thread(target=other.serve_forever, daemon=True).start()
        try:
            self.d.get("http://127.0.0.1:%d/" % other.server_address[1])
            wait_for(lambda: self.d.title == "sent" or "upload" in self.d.current_url, timeout=10)
            time.sleep(1.5)
        finally:
            other.shutdown()
            other.server_close()
        # The refusals (403) are the page's console errors.
        refused = console_errors(self.d)
        self.assertTrue(all("403" in e["message"] or "WebSocket" in e["message"] for e in refused), refused)
        self.assertEqual({w: self.program.value(w) for w in before}, before)
        self.assertEqual(self.presets(), presets)
        # The same requests from the program's own page do reach it.
        with urllib.request.urlopen(self.program.url("/json-1/" + set_target), timeout=10) as r:
            self.assertIn(b'"%d"' % DRIVE, r.read())
        self.assertNotEqual(self.program.value(DRIVE), before[DRIVE])

    def presets(self):
        return self.program.json({str(PRESETS): {"enumerate": "1"}})[str(PRESETS)].get("presets")

    def test_preset_download_and_upload(self):
        open_page(self.d, self.program, MAIN_PAGE)
        listed = lambda: self.d.execute_script(
            "return Array.from(document.querySelectorAll('#kv-presets li a.kv-preset-download'), (e) => e.textContent)")
        before = wait_for(listed, timeout=10)
        self.assertIn("Kelvora defaults", before)

        preset = os.path.join(WORK, "Browser preset.kvs")
        with open(preset, "w") as f:
            f.write("[Preset info]\nName=Browser upload\nAuthor=Browser test\n\n[AGC]\nEnabled=1\n")
        self.d.find_element(By.ID, "kv-upload-file").send_keys(preset)
        self.d.find_element(By.CSS_SELECTOR, ".kv-upload button").click()
        link = wait_for(lambda: [a for a in self.d.find_elements(By.CSS_SELECTOR, "a.kv-preset-download")
                                 if a.text.startswith("Browser upload")], timeout=10)
        self.assertTrue(link, "the uploaded preset is not listed")
        self.assertEqual(len(listed()), len(before) + 1)
        # The link gives the stored file's text.
        text = self.d.execute_async_script(
            "const done = arguments[1]; fetch(arguments[0]).then(r => r.text()).then(done);",
            link[0].get_attribute("href"))
        # Listed by its name; the link names the file.
        self.assertEqual(link[0].text, "Browser upload")
        with open(os.path.join(self.program.home, ".kelvora.presets", link[0].get_attribute("data-file"))) as f:
            self.assertEqual(text, f.read())
        self.assertIn("Author=Browser test", text)
        # The command line finds the stored preset by its name.
        listing = subprocess.run([BINARY, "-p", "All"], capture_output=True, text=True, cwd=self.program.home,
                                 env=dict(os.environ, HOME=self.program.home))
        self.assertIn("/Browser upload", listing.stderr + listing.stdout)
        found = subprocess.run([BINARY, "-q", "-p", "All/Browser upload", "-x", "export"], capture_output=True,
                               text=True, cwd=self.program.home, env=dict(os.environ, HOME=self.program.home))
        self.assertEqual(found.returncode, 0, found.stderr)
        self.assertEqual(console_errors(self.d), [])

    def test_preset_loads_from_the_list(self):
        open_page(self.d, self.program, MAIN_PAGE)
        name = "FM pop and contemporary (Europe)"
        self.program.json({str(DRIVE): {"new_value": "6"}})
        drive = lambda: self.program.json({str(DRIVE): {}})[str(DRIVE)]["value_text"]
        self.assertNotEqual(drive(), "+30.0 dB")
        button = wait_for(lambda: [li.find_element(By.CSS_SELECTOR, "button.kv-preset-load")
                                   for li in self.d.find_elements(By.CSS_SELECTOR, "#kv-presets li")
                                   if li.text.startswith(name)], timeout=10)
        self.assertTrue(button, "no load button beside the preset")
        # Declined, nothing changes; confirmed, the preset's drive is in force.
        button[0].click()
        self.d.switch_to.alert.dismiss()
        time.sleep(0.3)
        self.assertNotEqual(drive(), "+30.0 dB")
        button[0].click()
        self.d.switch_to.alert.accept()
        status = lambda: self.d.find_element(By.ID, "kv-preset-status").text
        self.assertEqual(wait_for(lambda: status() == "Loaded: " + name, timeout=10) and status(), "Loaded: " + name)
        self.assertEqual(drive(), "+30.0 dB")
        self.assertEqual(console_errors(self.d), [])

    def test_band_count_question_loads_or_keeps_the_crossovers(self):
        # Multiband Compressor 1: its page, switch, band count, first band
        # frequency and the band-count question.
        page, switch, bands, first, question = 10461, 828, 12362, 14546, 10501
        frequency = lambda b: self.program.json({str(first + b): {}})[str(first + b)]["value_text"]
        self.program.json({str(switch): {"new_value": "1"}})
        try:
            open_page(self.d, self.program, page)
            choice = '#kv-page .kv-w[data-id="%d"] select' % bands
            for count, answer in (("6", "Yes"), ("5", "No"), ("4", "Yes")):
                # Band 2 moved by hand before the count changes.
                self.program.json({str(first + 1): {"new_value": "300"}})
                self.assertEqual(wait_for(lambda: frequency(1) == "300 Hz", timeout=5) and frequency(1), "300 Hz")
                Select(wait_for(lambda: self.d.find_element(By.CSS_SELECTOR, choice), timeout=10)).select_by_visible_text(count)
                box = '#kv-popups .kv-popup[data-id="%d"]' % question
                buttons = wait_for(lambda: [b for b in self.d.find_elements(By.CSS_SELECTOR, box + " button")
                                            if b.text == answer], timeout=10)
                self.assertTrue(buttons, "the band-count question did not open")
                buttons[0].click()
                self.assertTrue(wait_for(lambda: not self.d.find_elements(By.CSS_SELECTOR, box), timeout=10))
                if answer == "Yes":
                    # The defaults for the new count.
                    wanted = {"6": [50, 129, 334, 864, 2237, 5792], "4": [50, 208, 864, 3600]}[count]
                    shown = lambda: [frequency(b) for b in range(len(wanted))]
                    expected = ["%d Hz" % f for f in wanted]
                    self.assertEqual(wait_for(lambda: shown() == expected, timeout=5) and shown(), expected)
                else:
                    time.sleep(0.5)
                    self.assertEqual(frequency(1), "300 Hz")
            self.assertEqual(console_errors(self.d), [])
        finally:
            self.program.json({str(switch): {"new_value": "0"}})

    def test_preset_saves_and_deletes_from_the_list(self):
        open_page(self.d, self.program, MAIN_PAGE)
        folder = os.path.join(self.program.home, ".kelvora.presets")
        self.program.json({str(DRIVE): {"new_value": "12"}})
        wanted = self.program.json({str(DRIVE): {}})[str(DRIVE)]["value_text"]
        name_field = wait_for(lambda: self.d.find_element(By.ID, "kv-preset-save-name"), timeout=10)
        name_field.send_keys("Morning")
        self.d.find_element(By.ID, "kv-preset-save-author").send_keys("Browser test")
        self.d.find_element(By.ID, "kv-preset-save-description").send_keys("Saved from the page")
        self.d.find_element(By.CSS_SELECTOR, ".kv-preset-save button").click()
        saved = lambda: [f for f in os.listdir(folder) if f.startswith("Browser_test_-_Morning_-_")]
        self.assertTrue(wait_for(saved, timeout=10), os.listdir(folder))
        stored = saved()[0]
        with open(os.path.join(folder, stored)) as f:
            text = f.read()
        self.assertIn("Name=Morning", text)
        self.assertIn("Description=Saved from the page", text)
        status = lambda: self.d.find_element(By.ID, "kv-preset-status").text
        self.assertTrue(wait_for(lambda: status() == "Saved", timeout=10), status())
        # Loading it back gives the saved drive after another value.
        self.program.json({str(DRIVE): {"new_value": "3"}})
        self.program.json({str(PRESETS): {"load": stored}})
        self.assertEqual(self.program.json({str(DRIVE): {}})[str(DRIVE)]["value_text"], wanted)
        # Deleted from the list: the file stays as "<name>.bak", unlisted.
        row = wait_for(lambda: [li for li in self.d.find_elements(By.CSS_SELECTOR, "#kv-presets li")
                                if li.get_attribute("data-file") == stored], timeout=10)
        # Listed by the name it was saved under, not by its file name.
        self.assertEqual(row[0].find_element(By.CSS_SELECTOR, "a").text, "Morning")
        row[0].find_element(By.CSS_SELECTOR, "button.kv-preset-delete").click()
        self.d.switch_to.alert.accept()
        self.assertTrue(wait_for(lambda: not os.path.exists(os.path.join(folder, stored)), timeout=10))
        self.assertTrue(os.path.exists(os.path.join(folder, stored + ".bak")))
        self.assertTrue(wait_for(lambda: status() == "Deleted", timeout=10), status())
        self.assertNotIn(stored, self.presets())
        self.assertEqual(console_errors(self.d), [])

    def test_built_in_presets_download_by_their_listed_names(self):
        open_page(self.d, self.program, MAIN_PAGE)
        links = wait_for(lambda: [a for a in self.d.find_elements(By.CSS_SELECTOR, "a.kv-preset-builtin")
                                  if a.text == "Kelvora defaults"], timeout=10)
        self.assertTrue(links, "no download link for a built-in preset")
        text = self.d.execute_async_script(
            "const done = arguments[1]; fetch(arguments[0]).then(r => r.text()).then(done);",
            links[0].get_attribute("href"))
        # A preset's sections come in byte order, so its info section sits
        # among the others rather than first.
        self.assertIn("[Preset info]\r\n", text, text[:200])
        self.assertTrue(text.startswith("["), text[:200])
        self.assertIn("Name=Kelvora defaults", text)

        def status(name):
            try:
                with urllib.request.urlopen(self.program.url("/download-1/preset/" + name), timeout=10) as r:
                    return r.status
            except urllib.error.HTTPError as e:
                return e.code
        # Only the exact name; nothing that names a path.
        cases = [("Kelvora%20defaults", 200), ("Kelvora%20Defaults", 403), ("Kelvora%20default", 403),
                 ("..%2F..%2Fetc%2Fpasswd", 403), ("%2Fetc%2Fpasswd", 403), ("a%5Cb", 403), ("", 403)]
        self.assertEqual([(n, status(n)) for n, _ in cases], cases)

    def test_firefox_draws_the_pages(self):
        firefox = shutil.which("firefox-esr")
        if not firefox:
            self.skipTest("firefox-esr is not installed")

        # One profile for the four pictures, one Firefox after another: the
        # later starts find the profile made and take a good deal less
        # processor time than a start on a new one.
        profile = tempfile.mkdtemp(dir=WORK)

        def draw(name, page):
            shot = os.path.join(WORK, "firefox_%s.png" % name)
            subprocess.run([firefox, "--headless", "--no-remote", "--profile", profile, "--window-size", "1280,900",
                            "--screenshot", shot, self.program.url("/#%d" % page)], capture_output=True,
                           timeout=120, env=dict(os.environ, HOME=profile))
            return shot
        # The start page (the overview) and the other pages.
        shots = [draw("start", OVERVIEW), draw("agc", AGC_PAGE), draw("multiband_bands", MULTIBAND_PAGE),
                 draw("equaliser", EQUALISER)]
        for shot in shots:
            self.assertTrue(os.path.exists(shot), shot)
            if SHOTS:
                os.makedirs(SHOTS, exist_ok=True)
                shutil.copy(shot, os.path.join(SHOTS, os.path.basename(shot)))
        for shot in shots:
            self.assertGreater(png_colours(shot), 16, "Firefox drew a blank page: " + shot)
            # The page's contents, not only its frame: text and fields in the
            # page area (the frame alone leaves it one plain shade). The
            # overview holds only its headings and the frames of its
            # displays when the page has loaded (their data follows).
            least = 0.005 if "start" in shot else 0.02
            self.assertGreater(main_area_ink(shot), least, "Firefox drew the frame only: " + shot)

    def test_opens_on_the_overview_and_keeps_pictures_of_the_main_pages(self):
        self.d.get(self.program.url("/"))
        self.assertTrue(wait_for(lambda: self.d.execute_script("return window.kvApp && kvApp.page()") == OVERVIEW,
                                 timeout=20), "the start page is not the overview")
        for name, page in SHOWN_PAGES:
            open_page(self.d, self.program, page)
            time.sleep(0.5)  # a few replies of live data
            screenshot(self.d, "chromium_%s.png" % name)
        self.assertEqual(console_errors(self.d), [])

    def test_page_of_a_module_that_is_off_leads_to_its_switch(self):
        note = lambda: self.d.execute_script(
            "const n = document.querySelector('#kv-page .kv-page-note');"
            "return n && n.checkVisibility() ? n.innerText : null;")
        try:
            open_page(self.d, self.program, MULTIBAND2_BANDS)
            # A repeated title shows its parent.
            self.assertEqual(self.d.find_element(By.ID, "kv-page-title").text, "Multiband Compressor 2 \u203a Bands")
            text = wait_for(note, timeout=10)
            self.assertTrue(text and text.startswith("Multiband 2 is off"), text)
            self.d.find_element(By.CSS_SELECTOR, "#kv-page .kv-page-note a").click()
            marked = '#kv-page .kv-w.kv-marked[data-id="%d"]' % MULTIBAND2_SWITCH
            self.assertTrue(wait_for(lambda: self.d.find_elements(By.CSS_SELECTOR, marked), timeout=10),
                            "the link did not lead to the switch")
            self.assertEqual(self.d.execute_script("return kvApp.page()"), MULTIBAND2_PAGE)
            # With the module on the page says nothing more.
            self.program.json({str(MULTIBAND2_SWITCH): {"new_value": "1"}})
            open_page(self.d, self.program, MULTIBAND2_BANDS)
            self.assertTrue(wait_for(lambda: note() is None, timeout=10), note())
            # Rows with one label carry their band while shown together.
            tags = shown_texts(self.d, "#kv-page .kv-tag")
            self.assertIn("Band 1", tags)
            self.assertIn("Band 2", tags)
            # A page with nothing in use says so instead of showing nothing.
            open_page(self.d, self.program, BARE_PAGE)
            self.assertEqual(wait_for(note, timeout=10), "Nothing on this page is in use with the current settings.")
            self.assertEqual(console_errors(self.d), [])
        finally:
            self.program.json({str(MULTIBAND2_SWITCH): {"new_value": "0"}})


# Canvas pixels that differ from the canvas's first pixel, per shown display.
CANVAS_PIXELS = """
const out = {};
for (const e of document.querySelectorAll('#kv-page .kv-w:not(.kv-hidden)')) {
  const c = e.querySelector('canvas');
  if (!c || !c.width) continue;
  const im = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
  let n = 0;
  for (let i = 4; i < im.length; i += 4)
    if (im[i] !== im[0] || im[i + 1] !== im[1] || im[i + 2] !== im[2]) n++;
  // A checksum of the picture, to tell a changed picture from a redrawn one.
  let sum = 0;
  for (let i = 0; i < im.length; i += 4) sum = (sum * 31 + im[i] + 7 * im[i + 1] + 13 * im[i + 2]) >>> 0;
  out[e.dataset.id] = [KV.T[+e.dataset.id], n, +(e.dataset.drawn || 0), sum];
}
return out;"""

# (page, [(display kind, widget, drawings, pictures)]): the pages with each
# kind of display the settings feed, how often each must draw while its page
# is open and how many different pictures it must show after its first one
# (2: the data moves on; 1: it draws). The band limits and the activity displays (phase rotator, fm
# hiss, pre-clip) draw when their module reports something; with these
# settings and noise their modules report nothing, so they show their empty
# picture.
DISPLAYS = [
    (10218, [("goniometer", 6960, 2, 1)]), (10228, [("band limits", 12406, 1, 1)]),
    (14586, [("multiplex spectrum", 10251, 2, 1), ("rf spectrum", 10521, 2, 2)]),
    (10231, [("phase rotator", 12388, 1, 1)]), (10219, [("azimuth", 10254, 2, 1)]),
    (14159, [("fm hiss", 10322, 1, 1)]), (10681, [("pre-clip", 10696, 1, 1)]), (10361, [("waveform", 10327, 2, 1)]),
    (10642, [("spectrogram", 10909, 2, 2)]), (10480, [("equaliser curve", 12429, 2, 2)]),
    (7282, [("band layout", 7289, 2, 2)]),
    (14499, [("bs412 peak history", 10255, 2, 2), ("bs412 power", 10256, 2, 2)]),
]
# The phase effects, the phase rotator, the azimuth correction, the
# delossifier and its spectral hole display, the equaliser, Multiband
# Compressor 2, the stereo coder and the composite made without a multiplex
# output (the RF spectrum's source), in this order.
SWITCHED_ON = [12376, 12379, 225, 2782, 3961, 12431, 3182, 113, 3821]


class IdleTab(unittest.TestCase):
    """A page that polls more rarely than the server's WebSocket idle limit (here 2 s; a hidden tab's
    timers run late) loses its socket between polls and keeps updating over new ones, and updates at
    its usual pace once its timers run normally again. A frozen page (its socket closed by the
    browser) also updates again once it runs."""

    def test_rarely_polling_and_frozen_tabs_update_again(self):
        program = Program(env={"KELVORA_WEB_IDLE_SECONDS": "2"}, pace=LIGHT)
        d, = Browsers.take()
        drive = '#kv-page .kv-w[data-id="%d"] .kv-value' % DRIVE
        shown = lambda: d.execute_script("return document.querySelector(arguments[0]).value", drive)
        status = lambda: d.execute_script("return document.getElementById('kv-status').textContent")

        def change_drive():
            value = program.value(DRIVE)
            for stored in ("2", "4", "2"):
                program.json({str(DRIVE): {"new_value": stored}})
                if program.value(DRIVE) != value:
                    return

        try:
            open_page(d, program, AGC_PAGE)
            # Every timer of the page runs 5 s late (as in a hidden tab, where
            # timers run about once a minute), and the sockets it opens are counted.
            d.execute_script("""
                window.kvTimer = window.setTimeout;
                window.setTimeout = (f, t, ...a) => window.kvTimer(f, Math.max(t || 0, 5000), ...a);
                window.kvSockets = 0;
                const Socket = window.WebSocket;
                window.WebSocket = function (url) { window.kvSockets++; return new Socket(url); };""")
            before = shown()
            change_drive()
            self.assertTrue(wait_for(lambda: shown() != before, timeout=30), "the late-polling page did not update")
            self.assertTrue(wait_for(lambda: d.execute_script("return window.kvSockets") > 0, timeout=15),
                            "the server kept the silent socket open")
            d.execute_script("window.setTimeout = window.kvTimer;")
            self.assertTrue(wait_for(lambda: status() == "live", timeout=15))
            before = shown()
            change_drive()
            self.assertTrue(wait_for(lambda: shown() != before, timeout=3), "the page did not poll again")

            d.execute_cdp_cmd("Page.setWebLifecycleState", {"state": "frozen"})
            time.sleep(3)
            before = shown()
            change_drive()
            d.execute_cdp_cmd("Page.setWebLifecycleState", {"state": "active"})
            self.assertTrue(wait_for(lambda: shown() != before, timeout=10), "the thawed page did not update")
            self.assertTrue(wait_for(lambda: status() == "live", timeout=10))
            errors = [e for e in console_errors(d) if "Back-Forward Cache" not in e["message"]]
            self.assertEqual(errors, [])
        finally:
            program.stop()


class MeterFigures(unittest.TestCase):
    """The figure beside a level meter is the level sox measures: a steady
    tone at -12 dBFS peak reads -12 dB on the input meters of the BUTTONS
    page."""

    def test_input_meters_read_the_tones_peak(self):
        tone = os.path.join(WORK, "tone.wav")
        # Long enough to outlast a slow start of the browser on a busy machine
        # (the run ends with its input).
        subprocess.run(["sox", "-n", "-r", str(RATE), "-c", "2", "-b", "16", tone, "synth", "120", "sine", "1000",
                        "vol", "-12dB"], check=True)
        stat = subprocess.run(["sox", tone, "-n", "stat"], capture_output=True, text=True).stderr
        peak = float(stat.split("Maximum amplitude:")[1].split()[0])
        expected = 20 * math.log10(peak)
        program, (d,) = side_by_side(lambda: Program(tone), Browsers.take)
        try:
            open_page(d, program, BUTTONS_PAGE)
            figures = lambda: d.execute_script(
                "return Array.from(document.querySelectorAll(arguments[0]), (v) => v.innerText)",
                '#kv-page .kv-w:not(.kv-hidden)[data-id="%d"] .kv-meter-value' % INPUT_METER)

            def read():
                got = figures()
                return got if got and all(t.endswith(" dB") and not t.startswith("\u2264") for t in got) else None
            got = wait_for(read, timeout=10) or figures()
            self.assertTrue(got and all(t.endswith(" dB") for t in got), got)
            for text in got:
                self.assertAlmostEqual(float(text.split()[0]), expected, delta=0.5, msg=got)
            self.assertEqual(console_errors(d), [])
        finally:
            program.stop()


class Displays(unittest.TestCase):
    """Each kind of display draws live data on its canvas; a loaded language
    shows on the page. The data moves on at half of real time (the program's
    processing with every display's module on costs a third of a core at real
    time): each page waits for fresh drawings, and the browsers' drawing
    while they wait costs more than the program's faster processing, so at a
    quarter of real time the walk took twice as long and a tenth more
    processor time."""

    PACE = 0.5

    @classmethod
    def setUpClass(cls):
        cls.program = Program(languages={"Test": "Configuration = Konfiguration\nBypass = Umgehung\n"},
                              pace=cls.PACE)

        def switch_on():
            for wid in SWITCHED_ON:
                cls.program.json({str(wid): {"new_value": "1"}})
            # A switch is taken once the one it depends on is on (one request
            # asks for all of them: each request waits out the server's pacing).
            values = cls.program.json({str(wid): {} for wid in SWITCHED_ON})
            for wid in SWITCHED_ON:
                assert values[str(wid)].get("value") == "1", wid
        # The second browser starts while the switches go on.
        try:
            (cls.d, cls.e), _ = side_by_side(lambda: Browsers.take(2), switch_on)
        except BaseException:
            cls.program.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.program.stop()

    def test_every_display_kind_draws(self):
        # The pages go to two browsers side by side (each waits mostly for
        # the drawings of its page).
        blank, errors = [], {}

        def walk(d, pages):
            for page, displays in pages:
                blank.extend(self.displays_drawn(d, page, displays))
                found = console_errors(d)
                if found:
                    errors[displays[0][0]] = found
        side_by_side(lambda: walk(self.d, DISPLAYS[0::2]), lambda: walk(self.e, DISPLAYS[1::2]))
        self.assertEqual(errors, {})
        self.assertEqual(blank, [])

    def displays_drawn(self, d, page, displays):
        """Opens the page in d; gives the displays of it that did not draw."""
        open_page(d, self.program, page)
        # Pictures drawn after the first one with ink (which may show the
        # display before its data), by checksum.
        seen = {str(wid): [] for _, wid, _, _ in displays}
        shown = lambda wid: len(set(seen[str(wid)][1:]))

        def all_drawn():
            now = d.execute_script(CANVAS_PIXELS)
            done = True
            for _, wid, drawings, pictures in displays:
                v = now.get(str(wid))
                if v and v[1] > 50:
                    seen[str(wid)].append(v[3])
                if not (v and v[1] > 50 and v[2] >= drawings and shown(wid) >= pictures):
                    done = False
            return done

        # Two drawings after the first: the data keeps coming (at half of
        # real time; the twelve pages take about 6 s on a quiet machine).
        wait_for(all_drawn, timeout=16, step=0.2)
        now = d.execute_script(CANVAS_PIXELS)
        blank = []
        for kind, wid, drawings, pictures in displays:
            v = now.get(str(wid))
            if not (v and v[1] > 50 and v[2] >= drawings and shown(wid) >= pictures):
                blank.append((kind, page, wid, v, shown(wid)))
        if SHOTS:
            d.execute_script("document.querySelector('#kv-page .kv-w[data-id=\"%d\"]').scrollIntoView()"
                             % displays[-1][1])
        screenshot(d, "display_%s.png" % displays[-1][0].replace(" ", "_"))
        return blank

    def test_help_box_shows_the_help_text(self):
        open_page(self.d, self.program, AGC_PAGE)
        button = '#kv-page .kv-w[data-id="%d"] .kv-help-button'
        hidden = lambda wid: self.d.execute_script(
            "const b = document.querySelector(arguments[0]); return b ? b.classList.contains('kv-hidden') : null;",
            button % wid)
        # "?" only where the server says there is a text: the drive has one,
        # the Hear switch (4050) has none.
        self.assertTrue(wait_for(lambda: hidden(DRIVE) is False, timeout=10))
        self.assertTrue(hidden(4050))
        self.d.find_element(By.CSS_SELECTOR, button % DRIVE).click()
        box = lambda: self.d.find_element(By.ID, "kv-help")
        self.assertTrue(wait_for(lambda: "kv-hidden" not in box().get_attribute("class"), timeout=10))
        self.assertEqual(box().find_element(By.TAG_NAME, "h2").text, "Drive")
        text = box().find_element(By.CSS_SELECTOR, ".kv-help-text").text
        self.assertTrue(text.startswith("Amplifies the audio before it enters the AGC"), text)
        screenshot(self.d, "help_box.png")
        box().find_element(By.CSS_SELECTOR, ".kv-button").click()
        self.assertTrue(wait_for(lambda: "kv-hidden" in box().get_attribute("class"), timeout=5))
        # Opened on the first page, it covers no other part of it (the
        # preset list in particular), and it closes when the page changes.
        open_page(self.d, self.program, MAIN_PAGE)
        asking = wait_for(lambda: [b for b in self.d.find_elements(By.CSS_SELECTOR, "#kv-page .kv-help-button")
                                   if b.is_displayed()], timeout=10)
        asking[0].click()
        self.assertTrue(wait_for(lambda: "kv-hidden" not in box().get_attribute("class"), timeout=10))
        overlaps = self.d.execute_script("""
            const b = document.getElementById('kv-help').getBoundingClientRect();
            const others = Array.from(document.querySelectorAll('#kv-page .kv-w, #kv-presets li'))
                .filter((e) => e.checkVisibility()).map((e) => e.getBoundingClientRect());
            return others.filter((r) => r.left < b.right && b.left < r.right && r.top < b.bottom && b.top < r.bottom).length;""")
        self.assertEqual(overlaps, 0, "the help box covers part of the page")
        self.d.execute_script("window.location.hash = arguments[0]", str(AGC_PAGE))
        self.assertTrue(wait_for(lambda: "kv-hidden" in box().get_attribute("class"), timeout=5),
                        "the help box stayed open on another page")
        self.assertEqual(console_errors(self.d), [])

    def test_loaded_language_shows(self):
        open_page(self.d, self.program, MAIN_PAGE)
        self.program.json({"2607": {"new_value": "Test"}})  # the language choice
        try:
            title = lambda: self.d.find_element(By.ID, "kv-page-title").text
            labels = lambda: shown_texts(self.d, "#kv-page .kv-label")
            self.assertEqual(wait_for(lambda: title() == "Konfiguration", timeout=10) and title(), "Konfiguration")
            self.assertTrue(wait_for(lambda: "Umgehung" in labels(), timeout=10), labels())
            nav = shown_texts(self.d, "#kv-nav a")
            self.assertIn("Konfiguration", nav)
            # The switch re-sends every dialog's texts; none that nothing
            # opened may pop up (the translation notice is opened by the
            # choice of a language itself).
            time.sleep(1.0)
            self.assertEqual(shown_texts(self.d, '#kv-popups .kv-popup:not([data-id="10669"])'), [])
            self.assertEqual(console_errors(self.d), [])
        finally:
            self.program.json({"2607": {"new_value": "Standard (English)"}})


    def test_page_script_texts_follow_the_language(self):
        # The page's own buttons and notes switch with the language as the
        # model's labels do, and back.
        open_page(self.d, self.program, MAIN_PAGE)
        buttons = lambda: shown_texts(self.d, "#kv-presets button, #kv-presets .kv-compare-title")
        self.assertTrue(wait_for(lambda: "Save settings" in buttons(), timeout=10), buttons())
        self.program.json({"2607": {"new_value": "German (Deutsch)"}})
        try:
            german = ["Einstellungen speichern", "Als Preset speichern", "Vergleichen", "Laden", "Preset hochladen"]
            self.assertTrue(wait_for(lambda: all(t in buttons() for t in german), timeout=10), buttons())
            self.assertEqual(self.d.find_element(By.ID, "kv-about").text, "Info")
            self.assertNotIn("Save settings", buttons())
        finally:
            self.program.json({"2607": {"new_value": "Standard (English)"}})
        self.assertTrue(wait_for(lambda: "Save settings" in buttons(), timeout=10), buttons())
        self.assertEqual(console_errors(self.d), [])
        # A switch to a built-in language may open the notice of deprecated
        # settings brought up to date (the server's, as on any load): closed
        # here, so that the next case starts with none open.
        time.sleep(1.0)
        for button in self.d.find_elements(By.CSS_SELECTOR, "#kv-popups .kv-popup button"):
            button.click()
        wait_for(lambda: shown_texts(self.d, '#kv-popups .kv-popup:not([data-id="10669"])') == [], timeout=5)


# Goes to page arguments[0] through the location's hash and waits in the page
# (up to arguments[1] ms) until it is shown and every widget of it has its
# record; gives the count of shown controls and the labels of the headings
# the browser draws with nothing drawn under them (the next row drawn is a
# heading, or none follows), or null when the page never got ready. One round
# trip per page instead of a poll from outside.
WALK_TO = """
const [id, limit, done] = arguments;
const until = performance.now() + limit;
window.location.hash = String(id);
(function check() {
  if (kvApp.page() === id && kvApp.ready()) {
    const drawn = Array.from(document.querySelectorAll('#kv-page .kv-w')).filter((e) => e.checkVisibility());
    const empty = drawn.filter((e, k) => e.classList.contains('kv-t' + KV.WIDGETTYPE.HEADER) &&
        (k + 1 === drawn.length || drawn[k + 1].classList.contains('kv-t' + KV.WIDGETTYPE.HEADER)));
    done([document.querySelectorAll('#kv-page .kv-w:not(.kv-hidden)').length,
          empty.map((e) => e.innerText.trim() || '(no label)')]);
  } else if (performance.now() > until)
    done(null);
  else
    setTimeout(check, 10);
})();"""


class TypedValues(unittest.TestCase):
    """A mistyped level while the programme plays: the audio comes back once
    the old value is typed again, and a refused text shows the value in force
    with a note."""

    def test_mistyped_level_and_refused_text(self):
        programme = os.path.join(WORK, "typed.wav")
        make_programme(programme, 60)
        d, = Browsers.take()
        program = Program(programme)
        try:
            open_page(d, program, AGC_PAGE)
            field = '#kv-page .kv-w[data-id="%d"] .kv-value' % TARGET_LEVEL
            note = '#kv-page .kv-w[data-id="%d"] .kv-note' % TARGET_LEVEL
            old = d.find_element(By.CSS_SELECTOR, field).get_attribute("value")
            shown = lambda: d.execute_script("return document.querySelector(arguments[0]).value", field)
            note_shown = lambda: d.execute_script(
                "const n = document.querySelector(arguments[0]); return !!n && !n.classList.contains('kv-hidden')",
                note)

            def type_into(text):
                e = d.find_element(By.CSS_SELECTOR, field)
                e.send_keys(Keys.CONTROL, "a")
                e.send_keys((text or Keys.DELETE) + Keys.ENTER)

            wait_for(lambda: program.position() > 6 * RATE, timeout=15)
            typed_at = program.position()
            type_into("-1e9")  # a level of 0: held at the range's bottom, -24 dB
            self.assertTrue(wait_for(lambda: program.value(TARGET_LEVEL) == "-24", timeout=5),
                            "the level is %r, the field %r" % (program.value(TARGET_LEVEL), shown()))
            self.assertTrue(wait_for(lambda: shown() == "-24.0 dB", timeout=5),
                            "the field shows %r, not the value in force" % shown())
            wait_for(lambda: program.position() > typed_at + 2 * RATE, timeout=5)
            type_into("abc")  # no number: refused
            self.assertTrue(wait_for(note_shown, timeout=5), "no note beside the refused text")
            self.assertTrue(wait_for(lambda: shown() == "-24.0 dB", timeout=5),
                            "the field shows %r, not the value in force" % shown())
            type_into(old)
            self.assertTrue(wait_for(lambda: program.value(TARGET_LEVEL) != "-24", timeout=5))
            # The old value is in force from here.
            restored_at = program.position()
            self.assertTrue(wait_for(lambda: shown() == old, timeout=5))
            self.assertEqual(console_errors(d), [])
        finally:
            try:
                d.get("about:blank")  # the page stops polling before the rest goes through at full speed
            except WebDriverException:
                pass
        # Each level over one whole period of the programme's level swing, so
        # where the swing stands when the values are typed does not count.
        # The rest of the input goes through at full speed and ends once the
        # output holds the second one.
        swing = 1.0 / TREMOLO_HZ
        needed = restored_at + int((5 + swing) * RATE)
        program.release()
        # The output lags the input by the processing's delay, and the last
        # output samples carry the end of the stream: the input goes on well
        # past what the level windows read.
        program.end_input_after(needed + 5 * RATE)
        rc, out = program.finish()
        self.assertEqual(rc, 0)
        got = array.array("h", wav_samples(out))
        self.assertGreaterEqual(len(got) // 2, needed, "the output ends before the level after the old value")

        def level(start, seconds):  # dB of full scale (32768) over both channels
            part = got[2 * start:2 * (start + int(seconds * RATE))]
            return 10 * math.log10(sum(x * x for x in part) / max(len(part), 1) / 32768.0 ** 2 + 1e-30)

        base = level(typed_at - int((swing + 0.2) * RATE), swing)
        back = level(restored_at + 5 * RATE, swing)
        print("\noutput level before the mistyped value %.1f dB, 5 s after the old one %.1f dB" % (base, back),
              file=sys.stderr)
        # A change of the target level makes the AGC level again from the
        # programme that follows, so 5 s after the old value it stands within
        # 2 dB of where it stood (the held value lies some 9 dB below).
        self.assertLess(abs(back - base), 2.0)


class Pages(unittest.TestCase):
    """Every page of the structure file, walked by a few browsers side by side."""

    # Browsers that share the walk. The server paces every settings request of
    # a view (150 ms), and a page is ready only after its reply, so one
    # browser spends most of the walk waiting; each browser is a view of its
    # own. Two halve the time at the CPU time of one (on two cores, four
    # took a third more CPU for little more); with the four counting sessions
    # they leave two of the server's eight free.
    BROWSERS = 2

    def test_every_page_shows_the_models_controls(self):
        program = Program(pace=LIGHT)
        drivers = []
        try:
            sa = structure(program)
            # The main view's overview area is offered as a page of its own.
            self.assertIn("overview", sa)
            pages = sa["pages"] + [sa["overview"]]
            # The model's count of each page, asked meanwhile on sessions of their own.
            expected_counts = shown_counts(program, pages)
            shown_counts_of, not_ready, errors, empty_headings = {}, [], {}, {}

            def walk(chunk):
                d = browser()
                drivers.append(d)
                open_page(d, program, sa["pages"][0]["id"])
                for page in chunk:
                    # Through the page's own navigation, as a user goes from page to page.
                    walked = d.execute_async_script(WALK_TO, page["id"], 20000)
                    if walked is None:
                        not_ready.append(page["title"])
                        continue
                    shown_counts_of[page["id"]], empty = walked
                    if empty:
                        empty_headings[(page["id"], page["title"])] = empty
                    found = console_errors(d)
                    if found:
                        errors[page["title"]] = found
            side_by_side(*[lambda chunk=pages[k::self.BROWSERS]: walk(chunk) for k in range(self.BROWSERS)])
            self.assertEqual(not_ready, [])
            self.assertEqual(errors, {})
            self.assertEqual(empty_headings, {})
            expected = expected_counts()
            mismatches = [(page["id"], page["title"], shown_counts_of[page["id"]], expected[page["id"]])
                          for page in pages if shown_counts_of[page["id"]] != expected[page["id"]]]
            self.assertEqual(mismatches, [])
            print("\n%d pages and the overview, each with the model's count of controls" % len(sa["pages"]),
                  file=sys.stderr)
        finally:
            for d in drivers:
                d.quit()
            program.stop()


def run_main_suite(prefix):
    """The main of a browser suite that imports this module: skips where no
    browser is installed, runs the calling module's cases in a work folder of
    its own, and exits with their status."""
    global WORK
    if not (HAVE_SELENIUM and os.path.exists(CHROMEDRIVER) and os.path.exists(CHROMIUM)):
        print("SKIPPED: Chromium, chromedriver or python3-selenium is not installed "
              "(scripts/install-deps installs them)")
        sys.exit(0)
    WORK = tempfile.mkdtemp(prefix=prefix)
    try:
        ok = unittest.main(module="__main__", exit=False, verbosity=2).result.wasSuccessful()
    finally:
        Browsers.quit_all()
        shutil.rmtree(WORK, ignore_errors=True)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    group = [Live]
    for option, cases in (("--pages", [Pages]), ("--sites", [Sites, IdleTab, MeterFigures, Displays, TypedValues])):
        if option in sys.argv:
            sys.argv.remove(option)
            group = cases
    if "--screenshots" in sys.argv:
        i = sys.argv.index("--screenshots")
        SHOTS = os.path.abspath(sys.argv[i + 1])
        del sys.argv[i:i + 2]
    if not (HAVE_SELENIUM and os.path.exists(CHROMEDRIVER) and os.path.exists(CHROMIUM)):
        print("SKIPPED: Chromium, chromedriver or python3-selenium is not installed "
              "(scripts/install-deps installs them)")
        sys.exit(0)
    WORK = tempfile.mkdtemp(prefix="kv_browser_")
    try:
        suite = unittest.TestSuite()
        loader = unittest.TestLoader()
        for case in group:
            suite.addTests(loader.loadTestsFromTestCase(case))
        ok = unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful()
    finally:
        Browsers.quit_all()
        shutil.rmtree(WORK, ignore_errors=True)
    sys.exit(0 if ok else 1)
