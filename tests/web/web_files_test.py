#!/usr/bin/env python3
"""The browser application's files and objects.js, served by the real program.

Usage: web_files_test.py <kelvora binary>

Judged by curl, gunzip and node: the 19 built-in files with their content
types, the ".web" folder (and that no path leads out of it), the edition
stylesheet, objects.js as a script node accepts and evaluates, and the
sessions it opens.
"""

import gzip
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

BINARY = None
WORK = None

NAMES = ["About.html", "favicon.ico", "favicon_pirel.ico", "index.html", "SA.json", "css/styles.css",
         "css/styles_vek.css", "css/styles_pirel.css", "css/styles_brevan.css", "css/styles_kvx.css",
         "fonts/CursedTimerUlil-Aznm.ttf", "fonts/fa-solid-900.ttf", "fonts/fa-solid-900.woff2", "images/logo.svg",
         "images/logo_pirel.svg", "images/logo_brevan.svg", "js/dynamic-min.js", "js/console-min.js",
         "js/records-min.js", "js/objectsloader-min.js"]


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Program:
    """kelvora -w PORT reading an endless pipe, in a working folder of its own."""

    def __init__(self, folder):
        self.port = free_port()
        self.folder = folder
        env = dict(os.environ, HOME=folder)
        self.err = open(os.path.join(folder, "stderr.txt"), "wb")
        self.proc = subprocess.Popen([BINARY, "-q", "-w", str(self.port), "-b", "16", "-r", "48000", "-", "-"],
                                     stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=self.err, cwd=folder,
                                     env=env)
        self.proc.stdin.write(b"\0" * 192000)
        self.proc.stdin.flush()
        deadline = time.time() + 20
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("the web server did not open its port")

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)
        self.err.close()

    def get(self, path, accept="gzip, deflate, br"):
        """Status line, header lines and the raw body; `accept` is the
        Accept-Encoding field (None: none sent)."""
        field = ["-H", "Accept-Encoding: " + accept] if accept is not None else []
        r = subprocess.run(["curl", "-s", "-i", "-g", "--path-as-is", "--max-time", "5"] + field +
                           ["http://127.0.0.1:%d%s" % (self.port, path)], capture_output=True)
        head, _, body = r.stdout.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        return lines[0], lines[1:], body


def header(lines, name):
    for line in lines:
        if line.lower().startswith(name.lower() + ":"):
            return line.split(":", 1)[1].strip()
    return None


class Files(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(dir=WORK)
        cls.program = Program(cls.folder)

    @classmethod
    def tearDownClass(cls):
        cls.program.stop()

    def test_every_file_with_its_type(self):
        types = {".html": "text/html; charset=UTF-8", ".ico": "image/x-icon", ".json": "application/json",
                 ".css": "text/css", ".ttf": "application/octet-stream", ".woff2": "application/font-woff2",
                 ".svg": "image/svg+xml", ".js": "application/javascript; charset=UTF-8"}
        for name in NAMES:
            status, lines, body = self.program.get("/" + name)
            self.assertEqual(status, "HTTP/1.0 200 OK", name)
            self.assertEqual(header(lines, "Content-Encoding"), "gzip", name)
            self.assertEqual(header(lines, "Content-Type"), types[os.path.splitext(name)[1]], name)
            self.assertGreater(len(gzip.decompress(body)), 0, name)
            if name.endswith(".js"):
                script = os.path.join(self.folder, os.path.basename(name))
                with open(script, "wb") as f:
                    f.write(gzip.decompress(body))
                self.assertEqual(subprocess.run(["node", "--check", script]).returncode, 0, name)
        # The fonts are the packaged ones, under the names the page asks for.
        _, _, body = self.program.get("/fonts/CursedTimerUlil-Aznm.ttf")
        with open("/usr/share/fonts/truetype/dseg/DSEG7Classic-Regular.ttf", "rb") as f:
            self.assertEqual(gzip.decompress(body), f.read())

    def test_gzip_only_when_asked_for(self):
        # curl sends no Accept-Encoding unless told to, and does not unpack.
        _, _, packed = self.program.get("/css/styles.css")
        plain = gzip.decompress(packed)
        cases = [(None, False), ("gzip", True), ("x-gzip", True), ("deflate, gzip;q=0.5", True), ("*", True),
                 ("gzip;q=0", False), ("gzip; q=0.000", False), ("identity", False), ("deflate, br", False),
                 ("*;q=0", False), ("br, *;q=0.1", True), ("gzip;q=0, *", False)]
        for accept, packed_reply in cases:
            with self.subTest(accept=accept):
                status, lines, body = self.program.get("/css/styles.css", accept)
                self.assertEqual(status, "HTTP/1.0 200 OK")
                self.assertEqual(header(lines, "Vary"), "Accept-Encoding")
                self.assertEqual(header(lines, "Content-Encoding"), "gzip" if packed_reply else None)
                self.assertEqual(gzip.decompress(body) if packed_reply else body, plain)
        # Every file unpacked is the file the packed reply holds.
        for name in NAMES:
            _, _, packed = self.program.get("/" + name)
            status, lines, body = self.program.get("/" + name, None)
            self.assertEqual(status, "HTTP/1.0 200 OK", name)
            self.assertEqual(body, gzip.decompress(packed), name)

    def test_page_paths(self):
        cases = [
            ("/", "HTTP/1.0 200 OK", "text/html; charset=UTF-8"),
            ("/top/", "HTTP/1.0 200 OK", "text/html; charset=UTF-8"),
            ("/foo", "HTTP/1.0 200 OK", "text/html; charset=UTF-8"),
            ("/kelvora/", "HTTP/1.0 200 OK", "text/html; charset=UTF-8"),
            ("/kelvora", "HTTP/1.0 200 OK", "text/html; charset=UTF-8"),
            ("/radio/kelvora/", "HTTP/1.0 200 OK", "text/html; charset=UTF-8"),
            ("/index.html", "HTTP/1.0 200 OK", "text/html; charset=UTF-8"),
            ("/js/dynamic-min.js.gz", "HTTP/1.0 403 FORBIDDEN", None),
            ("/readme.txt", "HTTP/1.0 403 FORBIDDEN", None),
            ("/missing.css", "HTTP/1.0 404 NOT FOUND", None),
        ]
        _, _, index = self.program.get("/index.html")
        for path, status, ctype in cases:
            got, lines, body = self.program.get(path)
            self.assertEqual(got, status, path)
            if ctype:
                self.assertEqual(header(lines, "Content-Type"), ctype, path)
                self.assertEqual(body, index, path)
        self.assertEqual(self.program.get("/readme.txt")[2], b"No access to this URL!")
        self.assertEqual(self.program.get("/missing.css")[2],
                         b"Requested file not found inside Zorvik Kelvora binary!")

    def test_structure_file(self):
        _, _, body = self.program.get("/SA.json")
        sa = json.loads(gzip.decompress(body))
        ids = [p["id"] for p in sa["pages"]]
        self.assertEqual(len(ids), len(set(ids)))
        self.assertIn(10212, ids)
        for p in sa["pages"]:
            self.assertTrue(0 <= p["depth"] <= 4)
            self.assertTrue(p["parent"] == -1 or p["parent"] in ids)
        self.assertIn(4952, [w for p in sa["pages"] for w in p["widgets"]])
        # The main view's overview area: the input waveform and the three
        # BS.412 displays with their headings, which lie before every page.
        self.assertEqual(sa["overview"]["id"], 14499)
        self.assertEqual(sa["overview"]["widgets"], [2612, 10270, 10255, 10271, 10256, 10272, 10257])
        self.assertFalse(set(sa["overview"]["widgets"]) & {w for p in sa["pages"] for w in p["widgets"]})

    def test_objects_script(self):
        status, lines, body = self.program.get("/objects.js")
        self.assertEqual(status, "HTTP/1.0 200 OK")
        self.assertEqual(header(lines, "Content-Type"), "application/javascript; charset=UTF-8")
        self.assertEqual(header(lines, "Cache-Control"), "no-store")
        text = body.decode()
        self.assertTrue(text.endswith("\n"))
        self.assertIn("const POPUP_IDS = [", text)
        self.assertNotIn(",];", text)
        script = os.path.join(self.folder, "objects.js")
        with open(script, "w") as f:
            f.write(text)
        self.assertEqual(subprocess.run(["node", "--check", script]).returncode, 0)
        probe = ("const vm = require('vm'); const fs = require('fs');"
                 "const c = {}; vm.createContext(c);"
                 "vm.runInContext(fs.readFileSync(process.argv[1], 'utf8') + "
                 "';globalThis.out = {S: WIDGETTYPE.SUBLEVEL, a: T[4952], b: T[10212], c: T[10134], d: T[4120],"
                 " g: GUI_INDEX, p: POPUP_IDS.length, n: ID_IDCOUNT};', c);"
                 "console.log(JSON.stringify(c.out));")
        out = json.loads(subprocess.run(["node", "-e", probe, script], capture_output=True, check=True).stdout)
        self.assertEqual((out["S"], out["a"], out["b"], out["c"], out["d"]), (39, 13, 39, 17, 31))
        self.assertEqual(out["n"], 15066)
        self.assertGreater(out["p"], 0)
        self.assertGreater(int(out["g"]), 0)

    def test_sessions(self):
        status, _, body = self.program.get("/objects.js?-1")
        self.assertEqual(status, "HTTP/1.0 409 SERVER ERROR")
        self.assertEqual(body, b"Invalid session ID")

        def session():
            text = self.program.get("/objects.js")[2].decode()
            return int(text.split('GUI_INDEX = "')[1].split('"')[0])

        first = session()
        again = self.program.get("/objects.js?%d" % first)[2].decode()
        self.assertIn('const GUI_INDEX = "%d";' % first, again)
        self.assertEqual(self.program.get("/update%d/" % first)[0], "HTTP/1.0 200 OK")
        # Eight newer sessions take every entry: the first one's page then
        # gets 409 and loads objects.js again.
        for _ in range(8):
            session()
        self.assertEqual(self.program.get("/update%d/" % first)[0], "HTTP/1.0 409 SESSION ERROR")


class Folders(unittest.TestCase):
    """A working folder with the edition marker and a ".web" folder."""

    def test_override_folder_and_edition(self):
        folder = tempfile.mkdtemp(dir=WORK)
        web = os.path.join(folder, ".web")
        os.makedirs(os.path.join(web, "css"))
        with open(os.path.join(web, "index.html"), "w") as f:
            f.write("<p>development page</p>\n")
        outside = os.path.join(folder, "secret.json")
        with open(outside, "w") as f:
            f.write('{"secret": 1}\n')
        os.symlink(outside, os.path.join(web, "SA.json"))
        os.mkfifo(os.path.join(web, "css", "styles_kvx.css"))
        open(os.path.join(folder, ".kv.vek"), "w").close()
        program = Program(folder)
        try:
            status, lines, body = program.get("/index.html")
            self.assertEqual(status, "HTTP/1.0 200 OK")
            self.assertIsNone(header(lines, "Content-Encoding"))
            self.assertEqual(body, b"<p>development page</p>\n")
            # A file missing in the folder still comes from the program.
            status, lines, body = program.get("/About.html")
            self.assertEqual(header(lines, "Content-Encoding"), "gzip")
            # A link out of the folder and a file that is no regular file are
            # not served from it.
            _, lines, body = program.get("/SA.json")
            self.assertEqual(header(lines, "Content-Encoding"), "gzip")
            self.assertIn(b"pages", gzip.decompress(body))
            _, lines, _ = program.get("/css/styles_kvx.css")
            self.assertEqual(header(lines, "Content-Encoding"), "gzip")
            self.assertEqual(program.get("/../secret.json")[0], "HTTP/1.0 404 NOT FOUND")
            # The edition's stylesheet in place of the standard one.
            _, _, vek = program.get("/css/styles.css")
            _, _, own = program.get("/css/styles_vek.css")
            self.assertEqual(gzip.decompress(vek), gzip.decompress(own))
            self.assertIn(b"vek edition", gzip.decompress(vek))
        finally:
            program.stop()


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    WORK = tempfile.mkdtemp(prefix="kv_webfiles_")
    try:
        unittest.main(verbosity=2)
    finally:
        shutil.rmtree(WORK, ignore_errors=True)
