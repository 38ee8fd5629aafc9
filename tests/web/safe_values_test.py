#!/usr/bin/env python3
"""How each road reads a setting's text, against the real program.

Usage: safe_values_test.py <kelvora binary>

Roads: text typed in the browser (the update channel's typed-text command, the
handler the page uses), the JSON channel over HTTP and over a WebSocket, and a
settings file. Texts: numbers in and out of the range, numbers the setting
cannot take, texts with no number. Each gives the value the table of
docs/web.md names, or a visible refusal that changes nothing. Then Bypass from
a settings file, the JSON channel and the browser's command: the output is the
input within one step of the 16-bit output.
"""

import json
import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import urllib.parse

import websocket  # python3-websocket

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import server_test  # noqa: E402  (its Program, curl and reply helpers)

DRIVE = 4120      # AGC "Drive": a dB setting, stored as a linear gain (1 to 32, 0 to +30 dB)
BYPASS = 237
BASE = "10"       # the stored form of +20 dB
SETTINGS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "data", "examples",
                        "fm_broadcast.kvs")
REFUSED = "refused"


def db(x):
    return 20.0 * math.log10(x)


# text -> (browser: the dB typed, JSON / WebSocket: the linear value, settings file)
# Each entry: the dB figure the JSON "value" shows afterwards, or REFUSED. A
# value beyond the range is held at the range's nearest end: 0 dB at the bottom,
# a gain of 64 (+36.1 dB) at the top of the hold range the factory presets need.
TOP = db(64.0)
CASES = {
    "25": (25.0, db(25.0), db(25.0)),
    "17.78": (17.78, 25.0, 25.0),
    "-14.5": (0.0, REFUSED, 0.0),             # a negative gain: refused where a user sets it, else held
    "abc": (REFUSED, REFUSED, REFUSED),
    "1e9": (REFUSED, TOP, TOP),               # typed: 10^(1e9/20) is no number
    "-1e9": (0.0, REFUSED, 0.0),              # typed: a gain of 0, held at 0 dB
    "-200": (0.0, REFUSED, 0.0),
    "1e30": (REFUSED, TOP, TOP),
    "NaN": (REFUSED, REFUSED, REFUSED),
    "": (REFUSED, REFUSED, REFUSED),
    "\\u0000": (REFUSED, REFUSED, REFUSED),
    "12,5": (REFUSED, REFUSED, REFUSED),      # a decimal comma is no decimal number
    "0x10": (REFUSED, REFUSED, REFUSED),      # nor is a hexadecimal one
    "60": (TOP, db(60.0), db(60.0)),          # typed +60 dB: above the range, held at its top
    "0.5": (0.5, 0.0, 0.0),                   # below the range as a gain (-6 dB): held at 0 dB
}


def shown_db(item):
    v = item["value"]
    return -99.0 if v == "-99" else float(v)


class Roads(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.program = server_test.Program(extra=("-s", SETTINGS))

    @classmethod
    def tearDownClass(cls):
        cls.program.finish(rest=False)

    def json(self, text):
        raw, rc = server_test.curl(self.program.url("/json-1/" + urllib.parse.quote(text, safe="")))
        self.assertEqual(rc, 0)
        return json.loads(server_test.split_reply(raw)[1])

    def set_json(self, value):
        return self.json(json.dumps({str(DRIVE): {"new_value": value}}).replace("\\\\", "\\"))

    def typed(self, text):
        """The update channel's typed-text command (kind 3): the record's flags."""
        data = text.encode()
        numbers = ",".join(["3", str(len(data))] + [str(b) for b in data])
        raw, rc = server_test.curl(self.program.url("/update-1/%X,%s/" % (DRIVE, numbers)))
        self.assertEqual(rc, 0)
        body = server_test.split_reply(raw)[1]
        words = struct.unpack("<%dH" % (len(body) // 2), body)
        i = 0
        while i + 4 < len(words):
            length = words[i + 1] + words[i + 2] * 65536
            if words[i + 3] == DRIVE:
                return words[i + 4]
            i += 5 + length + 1
        self.fail("no record for the setting")

    def check(self, road, text, expected, before, after, refusal_seen):
        if expected == REFUSED:
            self.assertTrue(refusal_seen, "%s %r: the refusal is visible" % (road, text))
            self.assertEqual(shown_db(after), shown_db(before), "%s %r changes nothing" % (road, text))
        else:
            self.assertFalse(refusal_seen, "%s %r is taken" % (road, text))
            # The figure is shown to the half dB.
            self.assertAlmostEqual(shown_db(after), expected, delta=0.26, msg="%s %r" % (road, text))
        self.assertTrue(math.isfinite(shown_db(after)))

    def test_browser_json_and_websocket(self):
        ws = websocket.create_connection("ws://127.0.0.1:%d/websocket/" % self.program.port, timeout=5)
        try:
            for text, (typed, stored, _) in CASES.items():
                with self.subTest(text=text):
                    before = self.set_json(BASE)[str(DRIVE)]
                    flags = self.typed(text.replace("\\u0000", "\0"))
                    after = self.json('{"%d":{}}' % DRIVE)[str(DRIVE)]
                    self.check("browser", text, typed, before, after, bool(flags & 64))

                    before = self.set_json(BASE)[str(DRIVE)]
                    reply = self.set_json(text)
                    refused = "ERROR_INVALID_VALUE" in reply.values()
                    self.check("JSON", text, stored, before, reply[str(DRIVE)], refused)

                    before = self.set_json(BASE)[str(DRIVE)]
                    request = json.dumps({str(DRIVE): {"new_value": text}}).replace("\\\\", "\\")
                    ws.send("/json-1/" + urllib.parse.quote(request, safe=""))
                    opcode, data = ws.recv_data()
                    reply = json.loads(data)
                    refused = "ERROR_INVALID_VALUE" in reply.values()
                    self.check("WebSocket", text, stored, before, reply[str(DRIVE)], refused)
        finally:
            ws.close()

    def test_json_values_must_be_quoted_texts(self):
        # An array or a bare number sets nothing and is refused visibly.
        for value in ('["1"]', '5', '[5]'):
            with self.subTest(value=value):
                before = self.set_json(BASE)[str(DRIVE)]
                reply = self.json('{"%d":{"new_value":%s}}' % (DRIVE, value))
                self.assertIn("ERROR_INVALID_VALUE", reply.values())
                self.assertEqual(reply[str(DRIVE)]["value"], before["value"])

    def test_a_switch_takes_zero_or_one(self):
        before = self.json('{"%d":{}}' % BYPASS)[str(BYPASS)]["value"]
        for text in ("1e9", "2", "-1", "0x1", "true"):
            with self.subTest(text=text):
                reply = self.json('{"%d":{"new_value":"%s"}}' % (BYPASS, text))
                self.assertIn("ERROR_INVALID_VALUE", reply.values())
                self.assertEqual(reply[str(BYPASS)]["value"], before)

    def test_hexadecimal_setting_takes_a_decimal_number_only(self):
        pi = 119  # the RDS PI code
        before = self.json('{"%d":{}}' % pi)[str(pi)]["value"]
        reply = self.json('{"%d":{"new_value":"D00F"}}' % pi)
        self.assertIn("ERROR_INVALID_VALUE", reply.values())
        self.assertEqual(reply[str(pi)]["value"], before)
        reply = self.json('{"%d":{"new_value":"53263"}}' % pi)
        self.assertNotIn("ERROR_INVALID_VALUE", reply.values())
        self.assertEqual(reply[str(pi)]["value"], "D00F")


class SettingsFile(unittest.TestCase):
    def test_texts_read_from_a_settings_file(self):
        for text, (_, _, from_file) in CASES.items():
            if text == "":
                continue  # an empty entry is no entry
            with self.subTest(text=text):
                path = os.path.join(server_test.WORK, "drive.kvs")
                with open(path, "w") as f:
                    f.write("[Pre Compressor]\nDrive=%s\n" % text)
                program = server_test.Program(extra=("-s", path))
                try:
                    raw, _ = server_test.curl(program.url("/json-1/" + urllib.parse.quote('{"%d":{}}' % DRIVE)))
                    item = json.loads(server_test.split_reply(raw)[1])[str(DRIVE)]
                finally:
                    program.finish(rest=False)
                if from_file == REFUSED:
                    # The setting keeps its default (0 dB), and the load says so.
                    self.assertAlmostEqual(shown_db(item), 0.0, delta=0.26)
                    self.assertIn("not applied as written", program.stderr())
                else:
                    self.assertAlmostEqual(shown_db(item), from_file, delta=0.26)
                    # A value held at the range's end is said on standard error.
                    written = float(text)
                    if written <= 0.0 or abs(db(written) - from_file) > 0.26:
                        self.assertIn("not applied as written", program.stderr())


def wav_frames(data):
    at = data.find(b"data")
    n = (len(data) - at - 8) // 4
    return [struct.unpack_from("<2h", data, at + 8 + 4 * i) for i in range(n)]


class Bypass(unittest.TestCase):
    """The bypassed output against the input: the same samples, at lag 0, within
    one step of the 16-bit output (what the bypass keeps: a dither below 1e-9
    of full scale, then the output's rounding)."""

    def residual(self, out, start):
        with open(server_test.IN_WAV, "rb") as f:
            x = wav_frames(f.read())
        y = wav_frames(out)
        n = min(len(x), len(y))
        self.assertGreater(n - start, 48000)
        diff = [abs(x[i][c] - y[i][c]) for i in range(start, n) for c in (0, 1)]
        return max(diff), math.sqrt(sum(d * d for d in diff) / len(diff))

    def test_from_a_settings_file(self):
        path = os.path.join(server_test.WORK, "bypass.kvs")
        with open(SETTINGS) as f, open(path, "w") as g:
            g.write(f.read() + "[Kelvora Configuration]\nBypass Kelvora=1\n")
        out = os.path.join(server_test.WORK, "bypass.wav")
        subprocess.run([server_test.BINARY, "-q", "-s", path, server_test.IN_WAV, out], check=True,
                       env=dict(os.environ, HOME=server_test.WORK))
        with open(out, "rb") as f:
            worst, rms = self.residual(f.read(), 4800)
        self.assertLessEqual(worst, 1)

    def live(self, path):
        program = server_test.Program(extra=("-s", SETTINGS))
        raw, rc = server_test.curl(program.url(path))
        self.assertEqual(rc, 0)
        rc, out = program.finish()
        self.assertEqual(rc, 0)
        # Compared from a second after the quarter fed before the request.
        worst, rms = self.residual(out, len(program.audio) // 16 + 48000)
        self.assertLessEqual(worst, 1)

    def test_from_the_json_channel(self):
        self.live("/json-1/" + urllib.parse.quote('{"%d":{"new_value":"1"}}' % BYPASS, safe=""))

    def test_from_the_browser(self):
        self.live("/update-1/%X,1/" % BYPASS)


if __name__ == "__main__":
    server_test.BINARY = os.path.abspath(sys.argv.pop(1))
    server_test.WORK = tempfile.mkdtemp(prefix="kv_safe_")
    try:
        server_test.IN_WAV = os.path.join(server_test.WORK, "in.wav")
        subprocess.run(["sox", "-n", "-r", "48000", "-c", "2", "-b", "16", server_test.IN_WAV, "synth", "4",
                        "pinknoise", "vol", "0.3"], check=True)
        result = unittest.main(exit=False, verbosity=2).result
    finally:
        shutil.rmtree(server_test.WORK, ignore_errors=True)
    sys.exit(0 if result.wasSuccessful() else 1)
