#!/usr/bin/env python3
"""The operator's parts of the browser interface in Debian's Chromium
(headless, through Selenium and chromedriver), against the real program.

Usage: console_test.py <kelvora binary> [--screenshots DIR]

  - the main screen on the overview shows the input and output meters with
    their figures, the loudness of the processed signal, the gain reduction of
    the AGC, the multiband bands and the final limiter, the preset on air with the unsaved
    changes mark (which every page shows and a change sets and undoing the
    change clears), the open warnings with their texts and the stream and RDS
    state, and fits a 1400 x 900 window and a 500 px wide phone screen;
  - "Reset all audio settings" and the multiband copy ask in the page first:
    choosing the entry changes no setting until the question is answered with
    "Continue", and "Cancel" changes nothing;
  - the low-input warning shows its title and text (pop-up, main screen and
    the BUTTONS page's row) while the input is quiet and clears once it is back;
  - a view whose server stops answering says so and hides its figures, and
    updates again once the server answers;
  - ten tabs on one run: every tab either updates or says that it does not,
    and updates once it is shown; ten idle script sockets give up their
    workers to a new client, and a client that finds every worker in use gets
    a "Server busy" page that asks again by itself.

Skips (exit 0 with a message) only when no browser is installed.
"""

import base64
import os
import signal
import socket
import subprocess
import sys
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser_test as bt  # noqa: E402  (the suite's program, browser and wait helpers)

from browser_test import wait_for, console_errors, open_page  # noqa: E402

OVERVIEW, BUTTONS_PAGE = bt.OVERVIEW, bt.BUTTONS_PAGE
DRIVE, BYPASS, ADVANCED_CLIPPER = 4120, 237, 539
RESET_WEB, MULTIBAND_COPY, LOW_INPUT = 15002, 14797, 11197
SHOTS = None


def shot(driver, name):
    if SHOTS:
        os.makedirs(SHOTS, exist_ok=True)
        driver.save_screenshot(os.path.join(SHOTS, name))


def texts(driver, selector):
    return bt.shown_texts(driver, selector)


def main_screen(driver):
    """What the main screen shows, card by card (one round trip)."""
    return driver.execute_script("""
        const q = (s) => Array.from(document.querySelectorAll(s)).filter((e) => e.checkVisibility());
        const figures = (card) => q('#kv-main-screen ' + card + ' .kv-ms-figure').map((e) => e.innerText.trim());
        const box = document.getElementById('kv-main-screen');
        return box && {
          levels: figures('.kv-ms-levels'), agc: figures('.kv-ms-agc'), bands: figures('.kv-ms-multiband'),
          limiter: figures('.kv-ms-limiter'),
          preset: q('#kv-main-screen .kv-ms-preset').map((e) => e.innerText.trim()).join(''),
          mark: document.querySelector('#kv-on-air').dataset.changed,
          bar: document.querySelector('#kv-on-air').innerText,
          warnings: q('#kv-main-screen .kv-ms-warnings').map((e) => e.innerText).join(''),
          stream: q('#kv-main-screen .kv-ms-stream .kv-ms-state').map((e) => e.innerText.replace(/\\s+/g, ' ').trim()),
          overflow: document.documentElement.scrollWidth - window.innerWidth,
          bottom: box.getBoundingClientRect().bottom + window.scrollY,
          height: window.innerHeight,
        };""")


def dB(text):
    # A figure at the meter's floor reads "\u2264 -60 dB" (with or without the space).
    text = text.replace("\u2264", "").strip()
    return text.endswith(" dB") and float(text.split()[0]) <= 0.05


class MainScreen(unittest.TestCase):
    """The overview opens on the main screen; each item it is meant to show is
    there with a figure, in a desktop window and on a phone's width."""

    def test_main_screen_shows_meters_preset_mark_warnings_stream_and_rds(self):
        program = bt.Program(pace=bt.LIGHT)
        desktop = phone = None
        mark = lambda d: d.execute_script("return document.querySelector('#kv-on-air').dataset.changed")
        try:
            desktop, phone = bt.side_by_side(lambda: bt.browser(1400, 900), lambda: bt.browser(500, 900))
            for d in (desktop, phone):
                open_page(d, program, OVERVIEW)

            def complete():
                got = main_screen(desktop)
                return got if (got and len(got["levels"]) >= 4 and got["agc"] and len(got["bands"]) >= 3
                               and got["preset"] and got["stream"]) else None
            got = wait_for(complete, timeout=20) or main_screen(desktop)
            self.assertTrue(got, "no main screen on the overview")
            levels = got["levels"]
            # IN L, IN R, OUT L, OUT R with their peaks in dB (and the
            # loudness in LUFS where the meter gives values).
            self.assertGreaterEqual(len(levels), 4, levels)
            self.assertTrue(all(dB(t) for t in levels[:4]), levels)
            self.assertTrue(all(t.endswith(" LUFS") for t in levels[4:]), levels)
            self.assertTrue(got["agc"] and all(dB(t) for t in got["agc"]), got["agc"])
            self.assertGreaterEqual(len(got["bands"]), 3, got["bands"])
            for t in got["bands"]:
                float(t)  # each band's reduction as a number
            self.assertEqual(got["preset"], "FM broadcast example")
            self.assertEqual(got["mark"], "0")
            self.assertIn("FM broadcast example", got["bar"])
            self.assertTrue(got["warnings"].strip(), "no warnings card")
            self.assertTrue(any(s.startswith("Encode RDS") for s in got["stream"]), got["stream"])
            self.assertTrue(any(s.startswith("Nimbrel Enabled") for s in got["stream"]), got["stream"])

            # A change (the final clipper on, whose meter then shows) sets the
            # mark on every page (here the AGC page of the phone view);
            # putting the value back clears it.
            open_page(phone, program, bt.AGC_PAGE)
            program.json({str(ADVANCED_CLIPPER): {"new_value": "1"}})
            self.assertTrue(wait_for(lambda: mark(desktop) == "1" and mark(phone) == "1", timeout=5))
            self.assertIn("Unsaved changes", texts(phone, "#kv-on-air")[0])
            got = wait_for(lambda: (lambda g: g if g["limiter"] else None)(main_screen(desktop)), timeout=10)
            self.assertTrue(got and dB(got["limiter"][0]), got)
            # The whole main screen within the window, no sideways scrolling.
            self.assertLessEqual(got["overflow"], 0)
            self.assertLessEqual(got["bottom"], got["height"], got)
            open_page(phone, program, OVERVIEW)
            small = wait_for(lambda: (lambda g: g if g and g["limiter"] else None)(main_screen(phone)), timeout=10)
            self.assertTrue(small, "the phone's main screen")
            self.assertLessEqual(small["overflow"], 0, small)
            shot(desktop, "main_screen_1400x900.png")
            shot(phone, "main_screen_500px.png")
            program.json({str(ADVANCED_CLIPPER): {"new_value": "0"}})
            self.assertTrue(wait_for(lambda: mark(desktop) == "0" and mark(phone) == "0", timeout=5))
            for d in (desktop, phone):
                self.assertEqual(console_errors(d), [])
        finally:
            for d in (desktop, phone):
                if d:
                    d.quit()
            program.stop()


class OnAir(unittest.TestCase):
    """The preset on air follows the loads; a change marks it changed and
    putting the value back clears the mark (the JSON channel's form)."""

    def test_a_loaded_preset_is_on_air_until_changed(self):
        program = bt.Program(pace=bt.LIGHT)
        on_air = lambda: program.json({"on_air": {}})["on_air"]
        try:
            self.assertEqual((on_air()["preset"], on_air()["changed"]), ("FM broadcast example", False))
            program.json({str(bt.PRESETS): {"load": "FM classical (Europe)"}})
            self.assertEqual((on_air()["preset"], on_air()["changed"]), ("FM classical (Europe)", False))
            for value, changed in (("1", True), ("0", False)):
                program.json({str(BYPASS): {"new_value": value}})
                self.assertTrue(wait_for(lambda: on_air()["changed"] == changed, timeout=3), value)
            self.assertEqual(on_air()["preset"], "FM classical (Europe)")
        finally:
            program.stop()


class AsksFirst(unittest.TestCase):
    """Resets that replace many settings are asked about in the page."""

    def test_reset_and_multiband_copy_ask_first(self):
        program = bt.Program(pace=bt.LIGHT)
        d, = bt.Browsers.take()
        try:
            open_page(d, program, BUTTONS_PAGE)
            before = program.value(DRIVE)
            select = bt.Select(d.find_element(bt.By.CSS_SELECTOR, '#kv-page .kv-w[data-id="%d"] select' % RESET_WEB))
            question = lambda: texts(d, "#kv-confirm")
            select.select_by_visible_text("Reset all audio settings")
            self.assertTrue(wait_for(lambda: question() and question()[0], timeout=5), "no question")
            self.assertIn("Reset all audio settings", question()[0])
            shot(d, "reset_question.png")
            time.sleep(1.0)  # a reset sent at once would have arrived by now
            self.assertEqual(program.value(DRIVE), before)
            d.find_element(bt.By.CSS_SELECTOR, "#kv-confirm .kv-confirm-cancel").click()
            self.assertFalse(question())
            time.sleep(1.0)
            self.assertEqual(program.value(DRIVE), before)

            select = bt.Select(d.find_element(bt.By.CSS_SELECTOR, '#kv-page .kv-w[data-id="%d"] select' % RESET_WEB))
            select.select_by_visible_text("Reset all audio settings")
            self.assertTrue(wait_for(question, timeout=5))
            d.find_element(bt.By.CSS_SELECTOR, "#kv-confirm .kv-confirm-continue").click()
            self.assertTrue(wait_for(lambda: program.value(DRIVE) != before, timeout=10), "the reset did not act")

            # The copy of Multiband Compressor 1 onto 2 asks as well.
            open_page(d, program, bt.MULTIBAND2_PAGE)
            button = d.find_elements(bt.By.CSS_SELECTOR, '#kv-page .kv-w[data-id="%d"] button.kv-button' % MULTIBAND_COPY)
            if button and button[0].is_displayed():
                d.execute_script("arguments[0].click()", button[0])
                self.assertTrue(wait_for(question, timeout=5), "the multiband copy did not ask")
                d.find_element(bt.By.CSS_SELECTOR, "#kv-confirm .kv-confirm-cancel").click()
            self.assertEqual(console_errors(d), [])
        finally:
            program.stop()


class LowInputWarning(unittest.TestCase):
    """The low-input warning opens with its title and text after some seconds
    of quiet input, wherever it shows, and closes once the input is back."""

    def test_low_input_warning_text_appears_and_clears(self):
        programme = os.path.join(bt.WORK, "quiet.wav")
        # 8 s of tone, 14 s at -50 dB, 30 s of tone again.
        parts = []
        for i, (seconds, level) in enumerate(((8, -6), (14, -50), (30, -6))):
            part = os.path.join(bt.WORK, "part%d.wav" % i)
            subprocess.run(["sox", "-n", "-r", str(bt.RATE), "-c", "2", "-b", "16", part, "synth", str(seconds),
                            "sine", "1000", "vol", "%ddB" % level], check=True)
            parts.append(part)
        subprocess.run(["sox", *parts, programme], check=True)
        program, (main, row) = bt.side_by_side(lambda: bt.Program(programme), lambda: bt.Browsers.take(2))
        try:
            bt.side_by_side(lambda: open_page(main, program, OVERVIEW), lambda: open_page(row, program, BUTTONS_PAGE))
            popup = lambda: texts(main, '#kv-popups [data-id="%d"]' % LOW_INPUT)
            card = lambda: texts(main, '#kv-main-screen .kv-ms-warning[data-id="%d"]' % LOW_INPUT)
            page_row = lambda: texts(row, '#kv-page .kv-w[data-id="%d"]' % LOW_INPUT)
            # What each place showed once the warning opened there (the three
            # views open it within a poll or two of each other).
            seen = {}
            deadline = time.monotonic() + 45
            while len(seen) < 3 and time.monotonic() < deadline:
                for name, look in (("popup", popup), ("card", card), ("row", page_row)):
                    got = look()
                    if name not in seen and got and got[0]:
                        seen[name] = got[0]
                        if name == "popup":
                            shot(main, "low_input_warning.png")
                time.sleep(0.1)
            self.assertEqual(sorted(seen), ["card", "popup", "row"], seen)
            for got in seen.values():
                self.assertIn("Low input level warning", got)
                self.assertIn("The input level is very low.", got)
            cleared = wait_for(lambda: not any(popup()) and not any(card()) and not any(page_row()), timeout=30)
            self.assertTrue(cleared, (popup(), card(), page_row()))
        finally:
            program.stop()


def updates(d):
    return d.execute_script("return kvStats.records")


def stale(d):
    return d.execute_script("return !document.getElementById('kv-stale').classList.contains('kv-hidden')")


class ManyViews(unittest.TestCase):
    """A view says when it gets no updates; with ten tabs every tab either
    updates or says it does not; idle script sockets make room; a client that
    finds no free worker gets a page that asks again."""

    def test_a_view_whose_server_stops_answering_says_so(self):
        program = bt.Program(pace=bt.LIGHT)
        d, = bt.Browsers.take()
        try:
            open_page(d, program, OVERVIEW)
            self.assertFalse(stale(d))
            os.kill(program.proc.pid, signal.SIGSTOP)
            try:
                self.assertTrue(wait_for(lambda: stale(d), timeout=8), "the frozen view did not say so")
                self.assertIn("Not updating", texts(d, "#kv-stale")[0])
                hidden = d.execute_script(
                    "return Array.from(document.querySelectorAll('#kv-main-screen .kv-ms-figure'))"
                    ".every((e) => getComputedStyle(e).visibility === 'hidden')")
                self.assertTrue(hidden, "the old figures still show")
                shot(d, "not_updating.png")
            finally:
                os.kill(program.proc.pid, signal.SIGCONT)
            self.assertTrue(wait_for(lambda: not stale(d), timeout=15))
        finally:
            program.stop()

    def test_ten_tabs_each_update_or_say_they_do_not(self):
        program = bt.Program(pace=bt.LIGHT)
        d, = bt.Browsers.take()
        try:
            handles = []
            for i in range(10):
                if i:
                    d.switch_to.new_window("tab")
                d.get(program.url("/#%d" % bt.AGC_PAGE))
                handles.append(d.current_window_handle)
            time.sleep(8)  # the sessions settle: eight views, two give their places up
            said = 0
            for h in handles:
                d.switch_to.window(h)
                # As it stood just before it was shown: updating (its last
                # reply fresh), or saying that it is not.
                before = d.execute_script("return kvConsole.state().whenShown")
                self.assertTrue(before["said"] or before["age"] < 3000, before)
                said += 1 if before["said"] else 0
                # Shown, it takes a place again and updates.
                self.assertTrue(wait_for(lambda: not stale(d), timeout=15), "a shown tab stays without updates")
                now = updates(d)
                self.assertTrue(wait_for(lambda: updates(d) > now, timeout=10), "a shown tab does not update")
            print("\n10 tabs: %d said they were not updating when looked at" % said, file=sys.stderr)
            self.assertEqual([e for e in console_errors(d) if "409" not in e["message"]], [])
        finally:
            for h in d.window_handles[1:]:
                d.switch_to.window(h)
                d.close()
            d.switch_to.window(d.window_handles[0])
            program.stop()

    def test_idle_script_sockets_yield_and_busy_page_asks_again(self):
        program = bt.Program(pace=bt.LIGHT, env={"KELVORA_WEB_YIELD_SECONDS": "3"})
        sockets = []
        try:
            for _ in range(10):
                s = socket.create_connection(("127.0.0.1", program.port), timeout=5)
                key = base64.b64encode(os.urandom(16)).decode()
                s.sendall(("GET /websocket/ HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
                           % (program.port, key)).encode())
                self.assertIn(b"101", s.recv(4096))
                sockets.append(s)
            # Every worker held by a socket that has just spoken: busy, and the
            # page asks again by itself.
            with self.assertRaises(urllib.error.HTTPError) as busy:
                urllib.request.urlopen(program.url("/"), timeout=10)
            self.assertEqual(busy.exception.code, 503)
            page = busy.exception.read().decode()
            self.assertIn("Server busy", page)
            self.assertIn('http-equiv="refresh"', page)
            # Silent for the yield time, one of them gives its worker up.
            time.sleep(3.5)
            started = time.monotonic()
            with urllib.request.urlopen(program.url("/"), timeout=10) as r:
                self.assertEqual(r.status, 200)
            self.assertLess(time.monotonic() - started, 3)
            closed = 0
            for s in sockets:
                s.settimeout(0.2)
                try:
                    closed += s.recv(16)[:1] == b"\x88"
                except socket.timeout:
                    pass
            self.assertGreaterEqual(closed, 1)
        finally:
            for s in sockets:
                s.close()
            program.stop()


if __name__ == "__main__":
    bt.BINARY = os.path.abspath(sys.argv.pop(1))
    if "--screenshots" in sys.argv:
        i = sys.argv.index("--screenshots")
        SHOTS = os.path.abspath(sys.argv[i + 1])
        del sys.argv[i:i + 2]
    bt.run_main_suite("kv_console_")
