#!/usr/bin/env python3
"""A shift at the browser, against the real program: Bypass switched from the
page cross-fades instead of stepping; the A/B compare puts two presets on air
in turn; a password for changes leaves every view readable and refuses
changes until the view is unlocked.

Usage: shift_test.py <kelvora binary>

Uses the helpers of browser_test.py (Debian's Chromium through Selenium and
chromedriver). Skips (exit 0 with a message) only when no browser is
installed.
"""

import array
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser_test as bt  # noqa: E402

RATE = bt.RATE
BYPASS, MAIN_PAGE = 237, bt.MAIN_PAGE
# The output's cross-fade of Bypass (docs/web.md).
FADE_SECONDS = 0.02


def leave(driver, program=None):
    """The browser off the page (it stops polling); with a program, that run
    ends too and its files are closed (nothing judges its output)."""
    try:
        driver.get("about:blank")
    except bt.WebDriverException:
        pass
    if program:
        program.stop()
        program.out.close()
        program.err.close()


def make_tone(path, seconds):
    # A low tone: its own sample steps are small, so a switch between the
    # processed and the unprocessed programme shows as a step far above them.
    subprocess.run(["sox", "-n", "-r", str(RATE), "-c", "2", "-b", "16", path, "synth", str(seconds), "sine", "100",
                    "vol", "0.25"], check=True)


class BypassFade(unittest.TestCase):
    """Bypass clicked on and off in the page while a tone plays at real time:
    the bypassed stretch is the input, and no sample step at either switch is
    larger than the programme's own steps plus what a fade of the whole scale
    over the cross-fade allows (a hard switch steps by the difference of the
    two programmes, several hundred steps of the 16-bit output)."""

    def test_bypass_from_the_page_cross_fades(self):
        programme = os.path.join(bt.WORK, "tone.wav")
        make_tone(programme, 40)
        d, = bt.Browsers.take()
        program = bt.Program(programme, fed=True)
        try:
            bt.open_page(d, program, MAIN_PAGE)
            box = '#kv-page .kv-w[data-id="%d"] input' % BYPASS

            def click_and_wait(value):
                d.find_element(bt.By.CSS_SELECTOR, box).click()
                self.assertTrue(bt.wait_for(lambda: program.value(BYPASS) == value, timeout=5),
                                "Bypass is %r" % program.value(BYPASS))
                return program.position()

            bt.wait_for(lambda: program.position() > 8 * RATE, timeout=20)
            on_at = click_and_wait("1")
            bt.wait_for(lambda: program.position() > on_at + 4 * RATE, timeout=10)
            off_at = click_and_wait("0")
            bt.wait_for(lambda: program.position() > off_at + 4 * RATE, timeout=10)
            self.assertEqual(bt.console_errors(d), [])
        finally:
            leave(d)
        fed = program.end_input()
        rc, out = program.finish()
        self.assertEqual(rc, 0)
        with open(programme, "rb") as f:
            x = array.array("h", bt.wav_samples(f.read()))[0::2]
        y = array.array("h", bt.wav_samples(out))[0::2]
        self.assertGreaterEqual(len(y), off_at + 3 * RATE)

        def steps(start, end):
            return [abs(y[i + 1] - y[i]) for i in range(start, end - 1)]

        # The programme's own steps, processed (before the first click) and
        # bypassed (the input), and the largest step from a second before the
        # first click to the end of the fade back (the output lags the input
        # by the processing delay, a fraction of a second).
        own = max(max(steps(on_at - 3 * RATE, on_at - RATE)), max(abs(x[i + 1] - x[i]) for i in range(RATE)))
        around = steps(on_at - RATE, off_at + 2 * RATE)
        worst = max(around)
        where = (on_at - RATE + around.index(worst)) / RATE
        bypassed = max(abs(y[i] - x[i]) for i in range(on_at + RATE, on_at + 3 * RATE))
        processed = max(abs(y[i] - x[i]) for i in range(on_at - 3 * RATE, on_at - RATE))
        # A fade moves from one programme to the other by at most their
        # difference over the fade's frames in a step (twice that, for the
        # level's drift over the fade, and a step of rounding). The own step
        # is a sample of the processed tone two seconds before the click: the
        # processing's level moves by a few percent from there to the fade
        # back (121 against 117 there, about one run in three on a quiet
        # machine), so 5 % more of it is allowed; a switch at once steps by
        # the programmes' difference, several times that.
        allowed = 1.05 * own + 2 * processed / (FADE_SECONDS * RATE) + 2
        print("\nlargest step %d at %.3f s (own steps %d, allowed %.0f); output against input: %d processed, "
              "%d bypassed; %d frames fed; clicks at %.3f and %.3f s"
              % (worst, where, own, allowed, processed, bypassed, fed, on_at / RATE, off_at / RATE), file=sys.stderr)
        self.assertLessEqual(bypassed, 1, "the bypassed stretch is not the input")
        self.assertGreater(processed, 2 * allowed, "the tone is not changed enough by the processing to judge a fade")
        self.assertLessEqual(worst, allowed, "a step of %d at %.3f s" % (worst, where))


def make_programme(path, seconds):
    # Programme-like material with small sample steps of its own, so that a
    # step of the output's level shows above them: pink noise below 800 Hz
    # under a low chord whose level rises and falls.
    noise, chord = path + ".noise.wav", path + ".chord.wav"
    subprocess.run(["sox", "-n", "-r", str(RATE), "-c", "2", "-b", "16", noise, "synth", str(seconds), "pinknoise",
                    "vol", "0.3", "lowpass", "800", "lowpass", "800"], check=True)
    subprocess.run(["sox", "-n", "-r", str(RATE), "-c", "2", "-b", "16", chord, "synth", str(seconds), "sine", "110",
                    "sine", "165", "sine", "220", "sine", "330", "tremolo", "0.7", "60", "vol", "0.25"], check=True)
    subprocess.run(["sox", "-m", noise, chord, path], check=True)
    os.remove(noise)
    os.remove(chord)


class PresetLoadStep(unittest.TestCase):
    """A factory preset loaded from the page's list while programme plays at
    real time: the largest sample step of the output around the load is no
    larger than the programme's own largest steps before and after it. The
    preset halves the output's level (its Post amplifier is -6 dB): at once,
    that stepped the output by half its level, several times the
    programme's own steps. The programme is KV_PRESET_PROGRAMME when set (a
    WAV file, 48 kHz stereo 16-bit), else made by sox."""

    PRESET = "TV EBU R128 -23 LUFS"

    def test_a_preset_load_from_the_page_does_not_click(self):
        programme = os.environ.get("KV_PRESET_PROGRAMME")
        if not programme:
            programme = os.path.join(bt.WORK, "programme.wav")
            make_programme(programme, 30)
        d, = bt.Browsers.take()
        program = bt.Program(programme, fed=True)
        try:
            bt.open_page(d, program, MAIN_PAGE)
            row = '#kv-presets li[data-file="%s"] .kv-preset-load' % self.PRESET
            self.assertTrue(bt.wait_for(lambda: d.find_elements(bt.By.CSS_SELECTOR, row), timeout=10))
            bt.wait_for(lambda: program.position() > 12 * RATE, timeout=30)
            d.find_element(bt.By.CSS_SELECTOR, row).click()
            d.switch_to.alert.accept()
            load_at = program.position()
            status = lambda: d.find_element(bt.By.ID, "kv-preset-status").text
            self.assertTrue(bt.wait_for(lambda: status() == "Loaded: " + self.PRESET, timeout=10), status())
            bt.wait_for(lambda: program.position() > load_at + 6 * RATE, timeout=15)
            self.assertEqual(bt.console_errors(d), [])
        finally:
            leave(d)
        program.end_input()
        rc, out = program.finish()
        self.assertEqual(rc, 0)
        y = array.array("h", bt.wav_samples(out))
        self.assertGreaterEqual(len(y) // 2, load_at + 5 * RATE)

        def largest_step(start, end):
            # Over both channels, frames start..end; with where it is.
            best, where = 0, start
            for c in (0, 1):
                ch = y[2 * start + c:2 * end + c:2]
                for i in range(len(ch) - 1):
                    step = abs(ch[i + 1] - ch[i])
                    if step > best:
                        best, where = step, start + i
            return best, where

        def peak(start, end):
            return max(abs(v) for v in y[2 * start:2 * end])

        def rms(start, end):
            ch = y[2 * start:2 * end]
            return (sum(v * v for v in ch) / max(1, len(ch))) ** 0.5

        # The programme's own steps through the old preset (up to the click:
        # the output lags the input it was fed, so nothing before the click's
        # input position hears the load), the stretch the load falls in (the
        # page's request and the processing delay put it within a second after
        # the click), and the new preset's own steps.
        own, _ = largest_step(load_at - 8 * RATE, load_at)
        around, where = largest_step(load_at - RATE, load_at + 2 * RATE)
        after, _ = largest_step(load_at + 3 * RATE, load_at + 5 * RATE)
        before_level = rms(load_at - 3 * RATE, load_at - RATE)
        after_level = rms(load_at + 3 * RATE, load_at + 5 * RATE)
        print("\npreset load at %.3f s: largest step %d at %.3f s; the programme's own: %d before, %d after; "
              "RMS %.0f before, %.0f after" % (load_at / RATE, around, where / RATE, own, after, before_level,
                                                after_level), file=sys.stderr)
        # What switching the level at once would step by, at the programme's
        # peaks: beyond the allowed step, or the case cannot judge a switch.
        hard = peak(load_at - 2 * RATE, load_at) * abs(1.0 - after_level / before_level)
        print("a switch of the level at once would step by about %.0f" % hard, file=sys.stderr)
        self.assertGreater(hard, 2 * max(own, after), "the two presets' levels do not differ enough to judge")
        # The programme's own largest step over 7 s is a sample of it: the
        # largest step over the stretch of the load came out up to about 1 %
        # above it on a busy machine (715 against 705, 807 against 802), so a
        # tenth more is allowed; a switch at once steps by twice that or more
        # (above), and the clicks before the output gain's glide by 2 to 6 times.
        self.assertLessEqual(around, 1.1 * max(own, after), "a step of %d at %.3f s" % (around, where / RATE))


class Password(unittest.TestCase):
    """With a password for changes (an Argon2 hash made by the argon2 tool):
    every page reads without it, a change typed into the page or sent by a
    script is refused until the view is unlocked with the password, and the
    password shows nowhere in the program's messages."""

    SECRET = "night shift 7"

    def test_changes_need_the_password_and_views_read_without_it(self):
        hash_file = os.path.join(bt.WORK, "password.hash")
        made = subprocess.run(["argon2", "kelvora-test-salt", "-id", "-e", "-t", "2", "-m", "12", "-p", "1"],
                              input=self.SECRET.encode(), capture_output=True, check=True)
        with open(hash_file, "wb") as f:
            f.write(made.stdout)
        d, = bt.Browsers.take()
        program = bt.Program(pace=bt.LIGHT, extra=("--web-password-file", hash_file))
        try:
            bt.open_page(d, program, bt.AGC_PAGE)
            field = '#kv-page .kv-w[data-id="%d"] .kv-value' % bt.DRIVE
            shown = lambda: d.execute_script("return document.querySelector(arguments[0]).value", field)
            state = lambda: d.find_element(bt.By.ID, "kv-unlock-state").text
            # Readable without the password: the page shows the drive in force.
            self.assertEqual(bt.wait_for(lambda: shown() == "+30.0 dB", timeout=10) and shown(), "+30.0 dB")
            self.assertEqual(state(), "Locked")

            def type_drive(text):
                e = d.find_element(bt.By.CSS_SELECTOR, field)
                e.send_keys(bt.Keys.CONTROL, "a")
                e.send_keys(text + bt.Keys.ENTER)

            def unlock(password):
                box = d.find_element(bt.By.ID, "kv-password")
                box.send_keys(password + bt.Keys.ENTER)

            type_drive("12")
            time.sleep(1.5)  # several polls of the page
            self.assertEqual(program.value(bt.DRIVE), "30", "a change was taken without the password")
            self.assertTrue(bt.wait_for(lambda: shown() == "+30.0 dB", timeout=5), shown())
            # A script without the password, and with a wrong one.
            reply = program.json({str(bt.DRIVE): {"new_value": "2"}})
            self.assertEqual(reply.get("error 0"), "ERROR_PASSWORD_REQUIRED", reply)
            unlock("night shift 8")
            self.assertTrue(bt.wait_for(lambda: state() == "Wrong password", timeout=10), state())
            type_drive("12")
            time.sleep(1.5)
            self.assertEqual(program.value(bt.DRIVE), "30")
            # Unlocked, the view changes settings.
            unlock(self.SECRET)
            self.assertTrue(bt.wait_for(lambda: state() == "Unlocked", timeout=10), state())
            type_drive("12")
            self.assertTrue(bt.wait_for(lambda: program.value(bt.DRIVE) == "12", timeout=5),
                            program.value(bt.DRIVE))
            # A script with the password as HTTP Basic authorisation.
            ok = subprocess.run(["curl", "-s", "-g", "-u", "script:" + self.SECRET,
                                 program.url('/json-1/{"%d":{"new_value":"2"}}' % bt.DRIVE)],
                                capture_output=True, text=True)
            self.assertNotIn("ERROR_PASSWORD_REQUIRED", ok.stdout)
            self.assertEqual(program.value(bt.DRIVE), "6")
            # The wrong password's refusal is the one failed request.
            self.assertEqual([e for e in bt.console_errors(d) if "/login" not in e["message"]], [])
        finally:
            leave(d, program)
        with open(program.err_path, "rb") as f:
            self.assertNotIn(self.SECRET.encode(), f.read())


class Compare(unittest.TestCase):
    """A/B compare of two presets: chosen once, each click puts its preset on
    air (the first asks), and the page says which one is."""

    A, B = "FM classical (Europe)", "FM pop and contemporary (Europe)"

    def test_a_and_b_go_on_air_in_turn(self):
        d, = bt.Browsers.take()
        program = bt.Program(pace=bt.LIGHT)
        try:
            bt.open_page(d, program, MAIN_PAGE)
            bt.wait_for(lambda: d.find_elements(bt.By.ID, "kv-compare-a"), timeout=10)
            program.json({str(bt.DRIVE): {"new_value": "2"}})  # +6 dB: neither preset's
            drive = lambda: program.value(bt.DRIVE)
            status = lambda: d.find_element(bt.By.ID, "kv-preset-status").text
            on = lambda side: "kv-compare-on" in d.find_element(bt.By.ID, "kv-compare-go-" + side).get_attribute(
                "class")
            # The presets by their listed names.
            names = program.json({str(bt.PRESETS): {"enumerate": "1"}})[str(bt.PRESETS)]["presets"]
            self.assertIn(self.A, names)
            self.assertIn(self.B, names)
            bt.Select(d.find_element(bt.By.ID, "kv-compare-a")).select_by_value(self.A)
            bt.Select(d.find_element(bt.By.ID, "kv-compare-b")).select_by_value(self.B)
            # The first switch asks; declined, nothing is loaded.
            d.find_element(bt.By.ID, "kv-compare-go-a").click()
            d.switch_to.alert.dismiss()
            time.sleep(0.5)
            self.assertEqual(drive(), "6")
            d.find_element(bt.By.ID, "kv-compare-go-a").click()
            d.switch_to.alert.accept()
            self.assertTrue(bt.wait_for(lambda: status() == "On air: A (%s)" % self.A, timeout=10), status())
            drive_a = drive()
            self.assertNotEqual(drive_a, "6")
            self.assertTrue(on("a") and not on("b"))
            # From then on each click switches at once.
            for side, name in [("b", self.B), ("a", self.A), ("b", self.B)]:
                d.find_element(bt.By.ID, "kv-compare-go-" + side).click()
                with self.assertRaises(bt.NoAlertPresentException):
                    d.switch_to.alert.text
                self.assertTrue(bt.wait_for(lambda: status() == "On air: %s (%s)" % (side.upper(), name),
                                            timeout=10), status())
                self.assertTrue(bt.wait_for(lambda: on(side), timeout=5))
            self.assertEqual(drive(), "30")
            d.find_element(bt.By.ID, "kv-compare-go-a").click()
            self.assertTrue(bt.wait_for(lambda: drive() == drive_a, timeout=10), drive())
            self.assertNotEqual(drive_a, "30")
            self.assertEqual(bt.console_errors(d), [])
        finally:
            leave(d, program)


if __name__ == "__main__":
    bt.BINARY = os.path.abspath(sys.argv.pop(1))
    bt.run_main_suite("kv_shift_")
