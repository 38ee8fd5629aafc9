#!/usr/bin/env python3
"""The web server of the real program, judged by curl and a WebSocket client.

Usage: server_test.py <kelvora binary>

The program processes a WAV file from a pipe that the test feeds, so it stays
up while the requests run. Checks: the routes and their exact replies, the
refusal page, the cross-site rule, caching, the update and JSON channels
(every JSON reply must parse), WebSocket framing and its bounds, clients that
trickle or stay silent, presets, and that the processed output does not
depend on what clients send.
"""

import json
import math
import os
import random
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

import websocket  # python3-websocket

BINARY = None
WORK = None
IN_WAV = None


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Program:
    """kelvora -w PORT [-W list] - - with stdin fed by the test."""

    def __init__(self, extra=(), prepare=None, env=None):
        self.port = free_port()
        self.home = tempfile.mkdtemp(dir=WORK)
        if prepare:
            prepare(self.home)
        self.err_path = os.path.join(self.home, "stderr.txt")
        self.out_path = os.path.join(self.home, "out.wav")
        env = dict(os.environ, HOME=self.home, **(env or {}))
        with open(IN_WAV, "rb") as f:
            self.audio = f.read()
        self.fed = 0
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen([BINARY, "-q", "-w", str(self.port), *extra, "-", "-"],
                                         stdin=subprocess.PIPE, stdout=out, stderr=err, cwd=self.home, env=env)
        self.feed(len(self.audio) // 4)
        deadline = time.time() + 20
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("the web server did not open its port")

    def feed(self, count):
        self.proc.stdin.write(self.audio[self.fed:self.fed + count])
        self.proc.stdin.flush()
        self.fed += count

    def finish(self, rest=True):
        """Ends the input, after the rest of the programme or (rest=False, where
        nothing reads the output) where it stands; gives the exit code and the output."""
        if rest:
            self.feed(len(self.audio) - self.fed)
        self.proc.stdin.close()
        rc = self.proc.wait(timeout=120)
        with open(self.out_path, "rb") as f:
            out = f.read()
        return rc, out

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("latin-1")

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)


def wait_for_port(port, seconds=20):
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)


def outside_address():
    """An IPv4 address of this machine other than loopback, or None."""
    try:
        out = subprocess.run(["hostname", "-I"], capture_output=True, text=True).stdout.split()
    except OSError:
        return None
    for a in out:
        if "." in a and not a.startswith("127."):
            return a
    return None


def curl(*args, limit=5):
    """Raw reply (headers and body) of curl, and its exit code; curl gives up after `limit` seconds."""
    r = subprocess.run(["curl", "-s", "-i", "-g", "--max-time", str(limit), *args], capture_output=True)
    return r.stdout, r.returncode


def split_reply(raw):
    head, _, body = raw.partition(b"\r\n\r\n")
    return head.decode("latin-1"), body


def raw_request(port, data, read=True, source=None, end=False):
    """Sends the bytes (then ends the sending side with `end`) and reads the reply."""
    s = socket.socket()
    if source:
        s.bind((source, 0))
    s.settimeout(5)
    s.connect(("127.0.0.1", port))
    s.sendall(data)
    if end:
        s.shutdown(socket.SHUT_WR)
    chunks = []
    if read:
        try:
            while True:
                b = s.recv(65536)
                if not b:
                    break
                chunks.append(b)
        except socket.timeout:
            pass
    s.close()
    return b"".join(chunks)


def read_to_end(sock):
    """What the peer sends until it closes; closes the socket."""
    chunks = []
    while True:
        b = sock.recv(4096)
        if not b:
            break
        chunks.append(b)
    sock.close()
    return b"".join(chunks)


def masked_frame(payload, opcode=1, fin=True, mask=True):
    key = b"\x11\x22\x33\x44"
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    m = 0x80 if mask else 0
    if n < 126:
        head += bytes([m | n])
    elif n < 65536:
        head += bytes([m | 126]) + struct.pack(">H", n)
    else:
        head += bytes([m | 127]) + struct.pack(">Q", n)
    if not mask:
        return head + payload
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def read_frame(sock):
    head = sock.recv(2)
    if len(head) < 2:
        return None, None
    n = head[1] & 0x7F
    if n == 126:
        n = struct.unpack(">H", sock.recv(2))[0]
    elif n == 127:
        n = struct.unpack(">Q", sock.recv(8))[0]
    data = b""
    while len(data) < n:
        data += sock.recv(n - len(data))
    return head[0], data


def websocket_upgrade(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.sendall(b"GET /websocket/ HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              b"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")
    reply = b""
    while b"\r\n\r\n" not in reply:
        reply += s.recv(1)
    return s, reply


class Server(unittest.TestCase):
    program = None

    @classmethod
    def setUpClass(cls):
        cls.program = Program()

    @classmethod
    def tearDownClass(cls):
        rc, _ = cls.program.finish(rest=False)
        assert rc == 0, "the program ended with %d" % rc

    def get(self, path, *args):
        raw, rc = curl(self.program.url(path), *args)
        self.assertEqual(rc, 0, path)
        return split_reply(raw)

    def test_plain_routes(self):
        raw, _ = curl("-X", "OPTIONS", self.program.url("/json"))
        self.assertEqual(raw, b"HTTP/1.0 204 No Content\r\nAllow: GET, POST\r\n\r\n")

        raw, rc = curl("-X", "PUT", self.program.url("/"))
        self.assertEqual((raw, rc), (b"", 52))  # closed without a reply
        self.assertEqual(raw_request(self.program.port, b"GET foo HTTP/1.0\r\n\r\n"), b"")
        self.assertEqual(raw_request(self.program.port, b"GE", end=True), b"HTTP/1.0 500 SERVER ERROR\r\n"
                         b"Content-Type: text/html\r\nCache-Control: no-store\r\n\r\n500 Server error")
        err = self.program.stderr()
        self.assertIn("Received data that wasn't get or post\n", err)
        self.assertIn("Received invalid URL\n", err)

        self.assertEqual(curl(self.program.url("/websocket"))[0], b"HTTP/1.0 500 NO WEBSOCKETS\r\n\r\n")
        head, body = self.get("/download123/other")
        self.assertTrue(head.startswith("HTTP/1.0 501 INTERNAL SERVER ERROR"))
        self.assertEqual(body, b"Bad download request")

        # A header block that ends in CR CR is complete.
        reply = raw_request(self.program.port, b"GET /update-1/ HTTP/1.0\r\r")
        self.assertTrue(reply.startswith(b"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream"))

    def test_refused_client_gets_the_page_at_once(self):
        raw, rc = curl("--interface", "127.0.0.2", self.program.url("/"))
        self.assertEqual(rc, 0)
        head, body = split_reply(raw)
        self.assertEqual(head, "HTTP/1.0 403 FORBIDDEN\r\nContent-Type: text/html; charset=UTF-8\r\n"
                               "Cache-Control: no-cache, no-store, must-revalidate\r\nPragma: no-cache\r\nExpires: 0")
        prefix = body[:-len(b"127.0.0.2</b><BR/></BODY></HTML>\r\n\r\n")]
        self.assertEqual(len(prefix), 792 - len(head) - 4)
        self.assertTrue(prefix.startswith(b"<HTML><TITLE>Error</TITLE>"))
        self.assertTrue(body.endswith(b"Your IP address is: 127.0.0.2</b><BR/></BODY></HTML>\r\n\r\n"))
        # A refused client that sends nothing is answered too (it takes no worker).
        start = time.time()
        reply = raw_request(self.program.port, b"", source="127.0.0.2")
        self.assertTrue(reply.startswith(b"HTTP/1.0 403 FORBIDDEN"))
        self.assertLess(time.time() - start, 5)  # not after a header deadline

    def test_listens_on_loopback_only_by_default(self):
        address = outside_address()
        if not address:
            self.skipTest("no address besides loopback")
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection((address, self.program.port), timeout=5)

    def test_cross_site_rule(self):
        port = self.program.port
        cases = [
            ([], 200),
            (["-H", "Sec-Fetch-Site: same-origin"], 200),
            (["-H", "Sec-Fetch-Site: none"], 200),
            (["-H", "Sec-Fetch-Site: cross-site"], 403),
            (["-H", "Sec-Fetch-Site: same-site"], 403),
            (["-H", "Origin: http://127.0.0.1:%d" % port], 200),
            (["-H", "Origin: http://localhost:%d" % port, "-H", "Host: localhost:%d" % port], 200),
            (["-H", "Origin: http://evil.example"], 403),
            (["-H", "Origin: http://127.0.0.1:%d" % (port + 1)], 403),
            (["-H", "Origin: null"], 403),
            (["-H", "Host: evil.example"], 403),
            (["-H", "Host: rebound.example:%d" % port], 403),
            (["-H", "Host: %s:%d" % (socket.gethostname(), port)], 200),
        ]
        for path in ["/json-1/", "/update-1/", "/objects.js", "/download-1/preset/x.kvs", "/"]:
            for fields, status in cases:
                raw, _ = curl(*fields, self.program.url(path))
                expect = status if status == 403 else None
                head = raw.decode("latin-1").split("\r\n", 1)[0]
                if expect:
                    self.assertEqual(head, "HTTP/1.0 403 FORBIDDEN", (path, fields))
                else:
                    self.assertNotIn("403", head, (path, fields))
        # The WebSocket upgrade is judged the same way.
        with self.assertRaises(websocket.WebSocketBadStatusException):
            websocket.create_connection("ws://127.0.0.1:%d/websocket/" % port, origin="http://evil.example",
                                        timeout=5)

    def test_caching_and_no_cross_origin_permission(self):
        for path in ["/objects.js", "/update-1/", "/json-1/", "/", "/update5/"]:
            head, _ = self.get(path)
            self.assertNotIn("Access-Control-Allow-Origin", head, path)
            if path != "/update5/":
                self.assertIn("Cache-Control: no-store", head, path)

    def test_sessions(self):
        head, body = self.get("/update5/")
        self.assertTrue(head.startswith("HTTP/1.0 409 SESSION ERROR"))
        self.assertTrue(body.startswith(b"Session is no longer active."))
        _, script = self.get("/objects.js")
        session = int(script.split(b'GUI_INDEX = "')[1].split(b'"')[0])
        self.assertGreater(session, 0)
        head, _ = self.get("/update%d/" % session)
        self.assertTrue(head.startswith("HTTP/1.0 200 OK"))
        _, again = self.get("/objects.js?%d" % session)
        self.assertIn(b'const GUI_INDEX = "%d";' % session, again)

    def test_update_channel(self):
        head, body = self.get("/update-1/")
        self.assertEqual(head, "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nCache-Control: no-store")
        self.assertEqual(body, b"")
        self.assertEqual(self.get("/kelvora/update-1/"), (head, body))

        # 0x10000 | 4952: the AGC type selector with the initial bit.
        _, body = self.get("/update-1/11358/")
        words = struct.unpack("<%dH" % (len(body) // 2), body)
        self.assertEqual(words[0], 13)           # ENUM
        self.assertEqual(words[3], 4952)
        self.assertTrue(words[4] & 8)            # initial
        length = words[1] | (words[2] << 16)
        self.assertEqual(len(words), 5 + length + 1)
        self.assertEqual(words[-1], 9999)
        if words[4] & 32:                        # label block: "AGC type" packed high byte first
            label = words.index(8, 5)
            text = b"".join(struct.pack(">H", w) for w in words[label + 1:label + 5])
            self.assertEqual(text, b"AGC type")
        # The help bit: the record says so, and the help box shows the
        # widget's label and help text.
        _, body = self.get("/update-1/21358/")
        self.assertTrue(struct.unpack("<H", body[8:10])[0] & 16)
        _, body = self.get("/update-1/1387D/")  # the help box, initial
        words = struct.unpack("<%dH" % (len(body) // 2), body)
        packed = b"".join(struct.pack(">H", w) for w in words)
        self.assertIn(b"AGC type", packed)
        self.assertIn(b"Chooses the AGC engine. Legacy AGC (AGC 1)", packed)
        self.assertNotIn(b"PARAM_Agc_Type12", packed)
        # Text after the last "/" is not processed; a bad character is skipped.
        self.assertEqual(self.get("/update-1/11358")[1], b"")
        self.assertEqual(self.get("/update-1/1135a8/")[1], self.get("/update-1/11358/")[1])
        self.assertIn("Bad character in string - a8/", self.program.stderr())

    def test_error_reports_reach_the_message_list(self):
        # An unknown widget asked for: the report goes into the message list
        # with the next request.
        self.get("/update-1/EEEE/")
        _, body = self.get("/update-1/12B4E/")  # 0x10000 | 11086, the message list
        packed = b"".join(struct.pack(">H", w) for w in struct.unpack("<%dH" % (len(body) // 2), body))
        self.assertIn(b"Got unknown widget ID 61166", packed)

    def test_two_views_each_see_a_change_once(self):
        sessions = []
        for _ in range(2):
            _, script = self.get("/objects.js")
            sessions.append(int(script.split(b'GUI_INDEX = "')[1].split(b'"')[0]))
        for s in sessions:
            self.get("/update%d/11358/" % s)  # shows the widget in the view
        for value in ["AGC+2", "AGC+1"]:
            self.get('/json-1/{"4952":{"new_value":"%s"}}' % value)
            for s in sessions:
                _, first = self.get("/update%d/1358/" % s)
                _, second = self.get("/update%d/1358/" % s)
                self.assertEqual(struct.unpack("<H", first[6:8])[0], 4952, (value, s))
                self.assertEqual(first[-2:], b"\x0f\x27")  # 9999
                self.assertEqual(second, b"", (value, s))

    def test_json_channel(self):
        head, body = self.get("/json-1/%7B%224952%22%3A%7B%7D%7D")
        self.assertIn("Content-Type: application/json", head)
        self.assertTrue(body.startswith(b"{ ") and body.endswith(b" }"))
        self.assertEqual(json.loads(body)["4952"]["text"], "AGC type")
        texts = [
            '{"1":{}}',
            '{"4952":{"size":"x"}}',
            '{"4952":{"si\\"ze":"x"}}',        # a quote in the echoed key
            "{\"4952\":{\"new\\\\\":\"x\"}}",  # a backslash in the echoed key
            '{{{{{{{{',
            '{"4952":{"forced":"1","new_value":"AGC 1"},"2":{"forced":"1"}}',
            '{"4952":{"new_value',
            '{"99999":{}}',
            '{"1":{},"4952":{}}',
        ]
        for text in texts:
            _, body = self.get("/json-1/" + text.replace("{", "%7B").replace("}", "%7D").replace('"', "%22")
                               .replace("\\", "%5C").replace(" ", "+"))
            reply = json.loads(body)  # every reply is valid JSON
            self.assertIsInstance(reply, dict, text)
            self.assertTrue(body.endswith(b" }"), text)
        # A key with a quote and a backslash comes back escaped.
        _, body = self.get("/json-1/%7B'4952'%3A%7B'a%22b%5Cc'%3A'x'%7D%7D")
        reply = json.loads(body)
        self.assertEqual(reply["error 0"], {"UNKNOWN_KEY_RECEIVED": 'a"b\\c'})
        self.assertEqual(reply["4952"]["text"], "AGC type")
        self.assertEqual(reply["error 1"], "ERROR_NOT_ALL_BRACKETS_MATCHED")
        _, body = self.get("/json-1/%7B%7B%7B%7B%7B%7B%7B%7B")
        reply = json.loads(body)
        self.assertEqual([reply["error 0"], reply["error 1"]],
                         ["ERROR_TOO_MANY_OPENING_BRACKETS", "ERROR_NOT_ALL_BRACKETS_MATCHED"])
        _, body = self.get("/json-1/+%7B%2299999%22+%3A+%7B%7D%7D")
        self.assertEqual(json.loads(body), {"99999": "ERROR_UNKNOWN_ID"})

    def json(self, text):
        _, body = self.get("/json-1/" + urllib.parse.quote(text, safe=""))
        return json.loads(body)

    def test_identifiers_that_are_no_decimal_number_of_the_range(self):
        # 4294967323 is 2^32 + 27: read in 32 bits it named Target level (27).
        before = self.json('{"27":{}}')["27"]["value"]
        self.assertNotEqual(before, "-20")
        for id_text in ["4294967323", "18446744073709551643", "-4294967269", "+27", "27abc", " 27", "0x1B", "15066"]:
            with self.subTest(id=id_text):
                reply = self.json('{"%s":{"new_value":"-20"}}' % id_text)
                self.assertEqual(reply, {id_text: "ERROR_UNKNOWN_ID"})
        ws = websocket.create_connection("ws://127.0.0.1:%d/websocket/" % self.program.port, timeout=5)
        try:
            ws.send("/json-1/" + urllib.parse.quote('{"4294967323":{"new_value":"-20"}}', safe=""))
            self.assertEqual(json.loads(ws.recv_data()[1]), {"4294967323": "ERROR_UNKNOWN_ID"})
            # The update channel: 10000001B and -FFFFFFE5 also come out as 1B in
            # 32 bits; they get no record, 1B itself does.
            for command, records in [("10000001B", 0), ("-FFFFFFE5", 0), ("1B", 1)]:
                ws.send("/update-1/%s/" % command)
                data = ws.recv_data()[1]
                self.assertEqual(data[:2], b"\x00\x00", command)
                self.assertEqual(len(update_records(data[2:])), records, command)
        finally:
            ws.close()
        self.assertEqual(self.json('{"27":{}}')["27"]["value"], before)

    def test_websocket(self):
        # The handshake sample of the protocol's definition, through curl.
        raw, _ = curl("-N", "-H", "Connection: Upgrade", "-H", "Upgrade: websocket", "-H",
                      "Sec-WebSocket-Version: 13", "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
                      "--max-time", "1", self.program.url("/websocket/"))
        self.assertTrue(raw.startswith(b"HTTP/1.1 101 Web Socket Protocol Handshake\r\n"))
        self.assertIn(b"Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n", raw)
        self.assertNotIn(b"Access-Control-Allow-Origin", raw)

        ws = websocket.create_connection("ws://127.0.0.1:%d/websocket/" % self.program.port, timeout=5)
        ws.send("/update-1/")
        opcode, data = ws.recv_data()
        self.assertEqual((opcode, data), (websocket.ABNF.OPCODE_BINARY, b"\x00\x00"))
        ws.send("/update5/")
        opcode, data = ws.recv_data()
        self.assertEqual(data[:2], b"\x01\x99")  # status 409
        self.assertEqual(len(data) % 2, 0)
        ws.send("/json-1/%7B%224952%22%3A%7B%7D%7D")
        opcode, data = ws.recv_data()
        self.assertEqual(opcode, websocket.ABNF.OPCODE_TEXT)
        self.assertEqual(json.loads(data)["4952"]["text"], "AGC type")
        # A file asked over the socket gets a framed refusal, and the socket
        # goes on serving the channels.
        for path in ("/objects.js", "/index.html"):
            ws.send(path)
            opcode, data = ws.recv_data()
            self.assertEqual(data[:2], b"\x01\x94", path)  # status 404
            self.assertIn(b"Only the update and JSON channels", data)
        ws.send("/update-1/")
        self.assertEqual(ws.recv_data()[1], b"\x00\x00")
        ws.ping(b"abc")
        opcode, data = ws.recv_data(control_frame=True)
        self.assertEqual((opcode, data), (websocket.ABNF.OPCODE_PONG, b"abc"))
        ws.close()

        # An unmasked frame: the 500 message, then the connection ends.
        s, reply = websocket_upgrade(self.program.port)
        self.assertIn(b"101", reply.split(b"\r\n")[0])
        s.sendall(masked_frame(b"/update-1/", mask=False))
        first, data = read_frame(s)
        self.assertEqual(data, b"\x01\xf4500 Invalid mask in real websocket")
        self.assertEqual(read_frame(s)[0], 0x88)
        s.close()
        # A fragment, and a frame that claims 2^63 bytes: refused without reading it.
        for frame in (masked_frame(b"/upd", fin=False), b"\x81\xff" + struct.pack(">Q", 1 << 63) + b"\0\0\0\0"):
            s, _ = websocket_upgrade(self.program.port)
            s.sendall(frame)
            _, data = read_frame(s)
            self.assertEqual(data[:2], b"\x01\xf4")
            self.assertEqual(read_frame(s)[0], 0x88)
            s.close()

    def test_emulated_websocket(self):
        s = socket.create_connection(("127.0.0.1", self.program.port), timeout=5)
        s.sendall(b"GET FAKEWEBSOCKET HTTP/1.0\r\n\r\n")
        key = b"\x01\x02\x03\x04"
        payload = bytes(b ^ key[i % 4] for i, b in enumerate(b"/json-1/"))
        s.sendall(b"\x81\x80" + key + payload)
        self.assertEqual(s.recv(100), b"{  }")
        s.close()

    def test_clients_that_hold_connections(self):
        port = self.program.port
        # More silent and trickling clients than there are workers.
        held = []
        for i in range(30):
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            if i % 2:
                s.sendall(b"GET /upd")
            held.append(s)
        # Eleven WebSocket-free clients at once still get answers.
        results = []

        def one():
            raw, rc = curl(self.program.url("/update-1/"))
            results.append(rc == 0 and raw.startswith(b"HTTP/1.0 200 OK"))
        threads = [threading.Thread(target=one) for _ in range(11)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        # (curl gives up after 5 s, well before the held connections' deadlines)
        self.assertEqual(results, [True] * 11)
        # The silent ones are closed after a few seconds.
        time.sleep(6)
        closed = 0
        for s in held:
            s.settimeout(0.5)
            try:
                if s.recv(10) == b"":
                    closed += 1
            except OSError:
                closed += 1
            s.close()
        self.assertEqual(closed, len(held))
        # An oversized header block is cut and answered, not overrun.
        reply = raw_request(port, b"GET /update-1/ HTTP/1.0\r\nX: " + b"a" * 40000 + b"\r\n\r\n")
        self.assertTrue(reply.startswith(b"HTTP/1.0 200 OK"))

    def test_websockets_lock_no_one_out(self):
        port = self.program.port

        # The time is curl's own, from its start of the request to the last
        # byte: starting the curl process is not the server's to answer for,
        # and on a loaded machine it alone can take longer than the bound.
        def timed_get(path="/update-1/"):
            raw, rc = curl("--max-time", "3", "-w", "\n@took %{time_total}", self.program.url(path))
            head, marker, took = raw.rpartition(b"\n@took ")
            return (head, float(took)) if marker else (raw, float("inf"))

        def open_socket():
            ws = websocket.create_connection("ws://127.0.0.1:%d/websocket/" % port, timeout=3)
            ws.send("/update-1/")
            self.assertEqual(ws.recv_data()[1], b"\x00\x00")
            return ws

        # "At once" against what a lock-out costs: a client that waited for a
        # held worker would wait out the 30 s yield (or curl's 3 s limit).
        # On two processors beside the suite's computing tests the server's
        # niced threads can take about a second to be scheduled.
        at_once = 2.0

        held = [open_socket() for _ in range(9)]
        try:
            # Nine idle WebSockets: a plain request and a tenth socket are served at once.
            raw, took = timed_get()
            self.assertTrue(raw.startswith(b"HTTP/1.0 200 OK"), raw)
            self.assertLess(took, at_once)
            t = time.monotonic()
            held.append(open_socket())
            self.assertLess(time.monotonic() - t, at_once)
            # All ten workers held: the next client hears so at once, a plain
            # request and a WebSocket handshake alike.
            raw, took = timed_get()
            head, body = split_reply(raw)
            self.assertTrue(head.startswith("HTTP/1.0 503 SERVICE UNAVAILABLE"), raw)
            self.assertIn(b"All 10 connections", body)
            self.assertLess(took, at_once)
            t = time.monotonic()
            with self.assertRaises(websocket.WebSocketBadStatusException) as refused:
                websocket.create_connection("ws://127.0.0.1:%d/websocket/" % port, timeout=3)
            self.assertEqual(refused.exception.status_code, 503)
            self.assertLess(time.monotonic() - t, at_once)
            # One page closed: the next client is served again.
            held.pop().close()
            deadline = time.monotonic() + 2
            while True:
                raw, _ = timed_get()
                if raw.startswith(b"HTTP/1.0 200 OK") or time.monotonic() > deadline:
                    break
            self.assertTrue(raw.startswith(b"HTTP/1.0 200 OK"), raw)
        finally:
            for ws in held:
                ws.close()

    def test_presets(self):
        head, body = self.get("/download-1/preset/x.txt")
        self.assertTrue(head.startswith("HTTP/1.0 403 FORBIDDEN"))
        head, body = self.get("/download-1/preset/nothing-here.kvs")
        self.assertTrue(head.startswith("HTTP/1.0 404 NOT FOUND"))
        self.assertEqual(body, b"Preset does not exist!")
        # curl folds the dots: the request is /etc/passwd.kvs, a file of an
        # extension the server does not serve.
        head, body = self.get("/download-1/preset/../../etc/passwd.kvs")
        self.assertTrue(head.startswith("HTTP/1.0 403 FORBIDDEN"))

        # A built-in preset by its name, the extension in either case.
        head, body = self.get("/download-1/preset/00001_Kelvora_Defaults.kvs")
        self.assertEqual(head, "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nCache-Control: no-store")
        self.assertIn(b"[Preset info]", body)
        self.assertEqual(self.get("/download-1/preset/00001_Kelvora_Defaults.KVS")[1], body)

        folder = os.path.join(self.program.home, ".kelvora.presets")
        preset = os.path.join(self.program.home, "My Preset.kvs")
        with open(preset, "w") as f:
            f.write("[Preset info]\nName=Web upload\nAuthor=Tester\n\n[Common]\n")
        before = set(os.listdir(folder)) if os.path.isdir(folder) else set()
        head, body = self.get("/upload-1/preset.kvs", "-F",
                              "f=@%s;type=application/octet-stream;filename=../x.kvs" % preset)
        self.assertEqual(head + "\r\n\r\n" + body.decode(),
                         "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: no-store\r\n\r\n"
                         "<script language=\"JavaScript\">document.location=\"../../../top/\";</script>\n")
        after = set(os.listdir(folder))
        added = sorted(after - before)
        self.assertEqual(len(added), 1, added)
        self.assertTrue(added[0].startswith("Web upload ") and added[0].endswith(".kvs"))
        with open(os.path.join(folder, added[0])) as f:
            text = f.read()
        self.assertIn("Author=Tester", text)
        self.assertFalse([n for n in after if n.startswith(".upload") or n.endswith(".up")])
        self.assertFalse(os.path.exists(os.path.join(self.program.home, "x.kvs")))
        # The stored preset can be downloaded again.
        head, body = self.get("/download-1/preset/" + added[0].replace(" ", "%20"))
        self.assertIn("Cache-Control: no-store", head)
        self.assertTrue(head.startswith("HTTP/1.0 200 OK"), head)
        self.assertEqual(body.decode(), text)

        # A preset whose name holds the proxy word downloads by its file name,
        # directly and behind a proxy's prefix (the word was once taken as the
        # prefix anywhere in the URL, and the reply was empty).
        word = os.path.join(self.program.home, "word.kvs")
        with open(word, "w") as f:
            f.write("[Preset info]\nName=kelvora\nAuthor=Tester\n\n[Common]\n")
        head, _ = self.get("/upload-1/preset.kvs", "-F", "f=@%s;type=application/octet-stream" % word)
        self.assertTrue(head.startswith("HTTP/1.0 200 OK"), head)
        stored = [n for n in os.listdir(folder) if n.startswith("kelvora ")]
        self.assertEqual(len(stored), 1, os.listdir(folder))
        with open(os.path.join(folder, stored[0])) as f:
            stored_text = f.read()
        name = urllib.parse.quote(stored[0])
        for prefix in ["", "/kelvora", "/radio/kelvora"]:
            head, body = self.get(prefix + "/download-1/preset/" + name)
            self.assertTrue(head.startswith("HTTP/1.0 200 OK"), (prefix, head))
            self.assertEqual(body.decode(), stored_text, prefix)

        # A body whose closing boundary arrives in two pieces.
        content = b"[Preset info]\nName=Split upload\n\n[Common]\n"
        body = (b"------kvsplit\r\nContent-Disposition: form-data; name=\"f\"; filename=\"split.kvs\"\r\n"
                b"Content-Type: application/octet-stream\r\n\r\n" + content + b"\r\n------kvsplit--\r\n")
        s = socket.create_connection(("127.0.0.1", self.program.port), timeout=10)
        s.sendall(b"POST /upload-1/preset.kvs HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=----kvsplit"
                  b"\r\nContent-Length: %d\r\n\r\n" % len(body) + body[:-12])
        time.sleep(0.3)
        s.sendall(body[-12:])
        reply = read_to_end(s)
        self.assertTrue(reply.startswith(b"HTTP/1.0 200 OK"), reply)
        self.assertTrue([n for n in os.listdir(folder) if n.startswith("Split upload ")])

        # A preset file that holds the stream key is never served.
        keyed = os.path.join(self.program.home, "keyed.kvs")
        with open(keyed, "w") as f:
            f.write("[Preset info]\nName=Keyed upload\n\n[Zorvik Nimbrel]\n"
                    "Stream hash key=00112233445566778899aabbccddeeff\n")
        head, _ = self.get("/upload-1/preset.kvs", "-F", "f=@%s;type=application/octet-stream" % keyed)
        self.assertTrue(head.startswith("HTTP/1.0 200 OK"), head)
        stored = [n for n in os.listdir(folder) if n.startswith("Keyed upload ")]
        self.assertEqual(len(stored), 1, os.listdir(folder))
        with open(os.path.join(folder, stored[0])) as f:
            self.assertIn("Stream hash key=0011", f.read())
        head, body = self.get("/download-1/preset/" + urllib.parse.quote(stored[0]))
        self.assertTrue(head.startswith("HTTP/1.0 403"), head)
        self.assertNotIn(b"00112233", body)

        # What is not a settings file is refused and not stored: random
        # bytes, text with no section of settings, an empty file.
        junk = os.path.join(self.program.home, "junk.kvs")
        random_bytes = random.Random(104).randbytes(3000)
        for content, reason in [(random_bytes, "the file is not text"),
                                (b"just some words\nkey=value\n[Not a section]\nx=1\n",
                                 "the file holds no section of settings"),
                                (b"", "the file is empty")]:
            with self.subTest(reason=reason):
                with open(junk, "wb") as f:
                    f.write(content)
                before = sorted(os.listdir(folder))
                head, body = self.get("/upload-1/preset.kvs", "-F", "f=@%s;type=application/octet-stream" % junk)
                self.assertTrue(head.startswith("HTTP/1.0 400 BAD REQUEST"), head)
                self.assertEqual(body.decode(), "Preset upload refused: %s, not a settings file." % reason)
                self.assertEqual(sorted(os.listdir(folder)), before)

        # Refusals: too large before reading, other targets, short bodies.
        head, body = self.get("/upload-1/preset.kvs", "-H", "Content-Length: 600000", "--data-binary", "x")
        self.assertEqual(body, b"Unexpectedly large amount of data received!")
        head, body = self.get("/upload-1/media/preset.kvs", "-F", "f=@%s" % preset)
        self.assertEqual(body, b"File was not saved")
        head, body = self.get("/upload-1/preset.kvs/more", "-F", "f=@%s" % preset)
        self.assertEqual(body, b"Bad formatted request")
        reply = raw_request(self.program.port, b"POST /upload-1/preset.kvs HTTP/1.0\r\nContent-Length: 500\r\n\r\n"
                            b"------x\r\n", end=True)
        self.assertEqual(reply.count(b"HTTP/1.0"), 1)  # one reply on one connection
        self.assertIn(b"Not all data arrived!", reply)

        # A refusal sent before the body has come: the body that follows is
        # read and dropped, and the reply reaches the client whole (closed
        # before the body has all come, the connection answers it with a
        # reset, which can destroy the reply before the client reads it).
        late = (b"------kvsplit\r\nContent-Disposition: form-data; name=\"f\"; filename=\"late.kvs\"\r\n"
                b"Content-Type: application/octet-stream\r\n\r\n" + content + b"\r\n------kvsplit--\r\n")
        for target, length, refusal in [("/upload-1/preset.kvs/more", len(late), b"Bad formatted request"),
                                        ("/upload-1/media/preset.kvs", len(late), b"File was not saved"),
                                        ("/upload-1/preset.kvs", 600000, b"Unexpectedly large amount")]:
            with self.subTest(target=target, length=length):
                s = socket.create_connection(("127.0.0.1", self.program.port), timeout=10)
                s.sendall(b"POST %s HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=----kvsplit\r\n"
                          b"Content-Length: %d\r\n\r\n" % (target.encode(), length))
                time.sleep(0.3)  # the reply is sent meanwhile
                # In two pieces: a closed connection answers the first with
                # a reset, and the second fails.
                s.sendall(late[:20])
                time.sleep(0.1)
                s.sendall(late[20:])
                reply = read_to_end(s)
                self.assertTrue(reply.startswith(b"HTTP/1.0 ") and refusal in reply, reply)


class Language(unittest.TestCase):
    """Choosing a language changes the labels and option texts the server sends, not the files."""

    @classmethod
    def setUpClass(cls):
        def prepare(home):
            folder = os.path.join(home, ".kelvora.languages")
            os.mkdir(folder)
            with open(os.path.join(folder, "Testish.kvl"), "w", encoding="utf-8") as f:
                f.write("AGC type = Typ der AGC\r\nLegacy AGC =   Klassische AGC \t\n")
        cls.program = Program(prepare=prepare)

    @classmethod
    def tearDownClass(cls):
        rc, _ = cls.program.finish(rest=False)
        assert rc == 0, "the program ended with %d" % rc

    def json(self, text):
        raw, rc = curl(self.program.url("/json-1/" + urllib.parse.quote(text, safe="")))
        self.assertEqual(rc, 0)
        return json.loads(split_reply(raw)[1])

    def test_switching_the_language(self):
        preset = "/download-1/preset/00001_Kelvora_Defaults.kvs"
        english_preset = split_reply(curl(self.program.url(preset))[0])[1]
        self.assertIn(b"[Preset info]", english_preset)
        agc = self.json('{"4952":{}}')["4952"]
        self.assertEqual((agc["text"], agc["value_text"], agc["value"]), ("AGC type", "Legacy AGC", "AGC 1"))

        chosen = self.json('{"2607":{"new_value":"Testish"}}')["2607"]
        self.assertEqual(chosen["value"], "Testish")
        agc = self.json('{"4952":{}}')["4952"]
        self.assertEqual((agc["text"], agc["value_text"], agc["value"]), ("Typ der AGC", "Klassische AGC", "AGC 1"))
        # Files keep the English names and values.
        self.assertEqual(split_reply(curl(self.program.url(preset))[0])[1], english_preset)

        self.json('{"2607":{"new_value":"Standard (English)"}}')
        agc = self.json('{"4952":{}}')["4952"]
        self.assertEqual((agc["text"], agc["value_text"]), ("AGC type", "Legacy AGC"))

        # A name that leads out of the language folder opens nothing there: a
        # language file beside the folder stays unread, the name is kept as
        # an unknown one.
        with open(os.path.join(self.program.home, "Outside.kvl"), "w", encoding="utf-8") as f:
            f.write("AGC type = Read from outside\r\n")
        for name in ["../Outside", "%s/Outside" % self.program.home]:
            with self.subTest(name=name):
                chosen = self.json('{"2607":{"new_value":"%s"}}' % name)["2607"]
                self.assertEqual(chosen["value_text"], name + " (not detected)")
                self.assertEqual(self.json('{"4952":{}}')["4952"]["text"], "AGC type")
        self.assertNotIn("Outside", self.program.stderr())
        self.json('{"2607":{"new_value":"Standard (English)"}}')


def builtin_translation(code, key):
    """The translation of a key in a built-in language's source (data/languages/<code>.kvl)."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "data", "languages", code + ".kvl")
    with open(path, encoding="utf-8") as f:
        for line in f:
            k, sep, t = line.partition("=")
            if sep and k.rstrip() == key:
                return t.strip()
    raise KeyError(key)


class LanguageFromSettings(unittest.TestCase):
    """The language of a settings file: a built-in name translates what the server sends; a name
    that is neither built in nor a file leaves the texts English and is kept as it was written."""

    def start(self, name):
        def prepare(home):
            with open(os.path.join(home, "language.kvs"), "w", encoding="utf-8") as f:
                f.write("[Kelvora Configuration]\nLanguage=%s\n" % name)
        return Program(extra=("-s", "language.kvs"), prepare=prepare)

    def json(self, program, text):
        raw, rc = curl(program.url("/json-1/" + urllib.parse.quote(text, safe="")))
        self.assertEqual(rc, 0)
        return json.loads(split_reply(raw)[1])

    def test_languages_of_settings_files(self):
        cases = [
            ("German (Deutsch)", "German (Deutsch)",
             (builtin_translation("de", "AGC type"), builtin_translation("de", "Legacy AGC"))),
            ("Klingon", "Klingon (not detected)", ("AGC type", "Legacy AGC")),
        ]
        for name, shown, (label, option) in cases:
            with self.subTest(name=name):
                program = self.start(name)
                try:
                    choice = self.json(program, '{"2607":{}}')["2607"]
                    self.assertEqual((choice["value"], choice["value_text"]), (name, shown))
                    agc = self.json(program, '{"4952":{}}')["4952"]
                    self.assertEqual((agc["text"], agc["value_text"], agc["value"]), (label, option, "AGC 1"))
                finally:
                    rc, _ = program.finish(rest=False)
                self.assertEqual(rc, 0, program.stderr())
                self.assertNotIn("Warning", program.stderr())


class SettingsStart(unittest.TestCase):
    """A settings file that switches the web interface on starts the server without -w."""

    def run_with(self, settings, extra=(), port=None):
        home = tempfile.mkdtemp(dir=WORK)
        path = os.path.join(home, "web.kvs")
        with open(path, "w") as f:
            f.write(settings)
        proc = subprocess.Popen([BINARY, "-q", "-s", path, *extra, "-", "-"], stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, cwd=home,
                                env=dict(os.environ, HOME=home))
        with open(IN_WAV, "rb") as f:
            audio = f.read()
        try:
            proc.stdin.write(audio[:len(audio) // 4])
            proc.stdin.flush()
        except BrokenPipeError:
            port = None  # the program ended at once
        answered = None
        if port:
            deadline = time.time() + 20
            while time.time() < deadline and answered is None:
                try:
                    answered = raw_request(port, b"GET /update-1/ HTTP/1.0\r\n\r\n", source="127.0.0.2")
                except OSError:
                    time.sleep(0.05)
        try:
            proc.stdin.write(audio[len(audio) // 4:])
            proc.stdin.close()
        except BrokenPipeError:
            pass
        err = proc.stderr.read().decode("latin-1")
        proc.stderr.close()
        return proc.wait(timeout=120), err, answered

    def test_settings_switch_port_and_whitelist(self):
        port = free_port()
        text = "[Kelvora Configuration]\nEnable web interface=1\nPort=%d\nWhitelist=127.0.0.0/8\n" % port
        rc, err, answered = self.run_with(text, port=port)
        self.assertEqual(rc, 0, err)
        self.assertIn("Opened web server http socket on port %d." % port, err)
        # The file's whitelist admits 127.0.0.2.
        self.assertTrue(answered and answered.startswith(b"HTTP/1.0 200 OK"), answered)
        # -w and -W replace the file's port and whitelist.
        other = free_port()
        rc, err, answered = self.run_with(text, ["-w", str(other), "-W", "127.0.0.1"], port=other)
        self.assertEqual(rc, 0, err)
        self.assertIn("on port %d." % other, err)
        self.assertTrue(answered and answered.startswith(b"HTTP/1.0 403 FORBIDDEN"), answered)
        # Switched off, or not named at all: no server.
        for text in ["[Kelvora Configuration]\nEnable web interface=0\nPort=%d\n" % port, "[Common]\n"]:
            rc, err, _ = self.run_with(text)
            self.assertEqual(rc, 0, err)
            self.assertNotIn("Opened web server", err)
        # A port no socket can have starts nothing, and says so; the run goes on.
        rc, err, _ = self.run_with("[Kelvora Configuration]\nEnable web interface=1\nPort=70000\n")
        self.assertEqual(rc, 0, err)
        self.assertIn("Invalid web interface port number (70000)", err)
        self.assertNotIn("Opened web server", err)


class SaveSettings(unittest.TestCase):
    """"Save settings" writes the settings into the file the run read them
    from, so that the same command started again keeps a change; a run
    without such a file says why it cannot."""

    EXAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "data", "examples",
                           "fm_broadcast.kvs")
    DRIVE = 4120

    def drive(self, program):
        raw, rc = curl(program.url("/json-1/" + urllib.parse.quote('{"%d":{}}' % self.DRIVE, safe="")))
        return json.loads(raw.partition(b"\r\n\r\n")[2])[str(self.DRIVE)]["value"]

    def test_a_restart_after_save_keeps_the_change(self):
        homes = []

        def prepare(home):
            shutil.copy(self.EXAMPLE, os.path.join(home, "station.kvs"))
            homes.append(home)

        program = Program(extra=("-s", "station.kvs"), prepare=prepare)
        before = self.drive(program)
        # +14 dB: a gain of 5 in the stored form.
        curl(program.url("/json-1/" + urllib.parse.quote('{"%d":{"new_value":"5"}}' % self.DRIVE, safe="")))
        self.assertEqual(self.drive(program), "14")
        self.assertNotEqual(before, "14")
        raw, rc = curl("-X", "POST", program.url("/save-1/settings"))
        head, _, body = raw.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.0 200 OK"), raw)
        self.assertEqual(body, b"Settings saved to station.kvs (the file before is station.kvs.bak).")
        rc, _ = program.finish()
        self.assertEqual(rc, 0, program.stderr())
        home = homes[0]
        with open(self.EXAMPLE) as f, open(os.path.join(home, "station.kvs.bak")) as g:
            self.assertEqual(g.read(), f.read())
        self.assertFalse([n for n in os.listdir(home) if n.startswith("station.kvs") and
                          n not in ("station.kvs", "station.kvs.bak")], os.listdir(home))

        # The same command again: the saved drive is in force.
        again = Program(extra=("-s", os.path.join(home, "station.kvs")))
        try:
            self.assertEqual(self.drive(again), "14")
        finally:
            again.finish()

        # Without a settings file there is nothing to save into: refused,
        # and said why; nothing is written.
        bare = Program()
        raw, rc = curl("-X", "POST", bare.url("/save-1/settings"))
        head, _, body = raw.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.0 409 CONFLICT"), raw)
        self.assertIn(b"started without a settings file (-s FILE)", body)
        bare.finish()
        self.assertEqual(sorted(n for n in os.listdir(bare.home) if n.endswith((".kvs", ".bak"))), [])


class IdleWebSocket(unittest.TestCase):
    """A WebSocket that sends nothing for the idle limit (here 1 s) is closed; one that polls stays."""

    def test_silent_socket_is_closed_and_a_polling_one_kept(self):
        program = Program(env={"KELVORA_WEB_IDLE_SECONDS": "1"})
        try:
            url = "ws://127.0.0.1:%d/websocket/" % program.port
            silent = websocket.create_connection(url, timeout=5)
            polling = websocket.create_connection(url, timeout=5)
            t = time.monotonic()
            while time.monotonic() - t < 3:
                polling.send("/update-1/")
                self.assertEqual(polling.recv_data()[1], b"\x00\x00")
                time.sleep(0.4)
            opcode, _ = silent.recv_data(control_frame=True)
            self.assertEqual(opcode, websocket.ABNF.OPCODE_CLOSE)
            polling.close()
            silent.close()
        finally:
            rc, _ = program.finish(rest=False)
        self.assertEqual(rc, 0, program.stderr())


class UploadBound(unittest.TestCase):
    """Uploads stop when the preset folder holds 256 presets or 64 MB of them."""

    def test_uploads_past_the_bound_are_refused_and_listed(self):
        def prepare(home):
            folder = os.path.join(home, ".kelvora.presets")
            os.mkdir(folder)
            for i in range(256):
                with open(os.path.join(folder, "p%03d.kvs" % i), "w") as f:
                    f.write("[Preset info]\nName=p%03d\n\n[Common]\n" % i)
        program = Program(prepare=prepare)
        folder = os.path.join(program.home, ".kelvora.presets")
        preset = os.path.join(program.home, "Upload.kvs")
        with open(preset, "w") as f:
            f.write("[Preset info]\nName=Bounded\nAuthor=Tester\n\n[Common]\n")

        def upload():
            raw, rc = curl(program.url("/upload-1/preset.kvs"), "-F", "f=@%s;type=application/octet-stream" % preset)
            self.assertEqual(rc, 0)
            return split_reply(raw)

        def messages():
            raw, _ = curl(program.url("/json-1/" + urllib.parse.quote('{"11086":{}}', safe="")))
            return split_reply(raw)[1].decode()

        try:
            head, body = upload()  # 256 presets already
            self.assertTrue(head.startswith("HTTP/1.0 501 UPLOAD ERROR"), head)
            self.assertEqual(body, b"File was not saved")
            self.assertIn("Preset upload refused", messages())
            self.assertEqual(len(os.listdir(folder)), 256)
            os.remove(os.path.join(folder, "p000.kvs"))
            head, _ = upload()  # 255 + 1
            self.assertTrue(head.startswith("HTTP/1.0 200 OK"), head)
            self.assertEqual(len([n for n in os.listdir(folder) if n.startswith("Bounded ")]), 1)
            # Fewer files, but 64 MB together (a sparse file).
            for i in range(1, 11):
                os.remove(os.path.join(folder, "p%03d.kvs" % i))
            with open(os.path.join(folder, "big.kvs"), "wb") as f:
                f.truncate(64 << 20)
            head, body = upload()
            self.assertTrue(head.startswith("HTTP/1.0 501 UPLOAD ERROR"), head)
            self.assertEqual(len([n for n in os.listdir(folder) if n.startswith("Bounded ")]), 1)
        finally:
            rc, _ = program.finish(rest=False)
        self.assertEqual(rc, 0, program.stderr())


class CommandLinePasswordFile(unittest.TestCase):
    """--web-password-file takes a file whose first line is an Argon2 hash;
    anything else (the password itself, an empty or missing file) ends the
    run before it starts, with status 1 and the file named."""

    def test_files_without_a_hash_are_refused(self):
        home = tempfile.mkdtemp(dir=WORK)
        made = subprocess.run(["argon2", "kelvora-salt-1", "-id", "-e", "-t", "1", "-m", "10", "-p", "1"],
                              input=b"secret", capture_output=True, check=True)
        cases = [("hash.txt", made.stdout, 0), ("plain.txt", b"secret\n", 1), ("empty.txt", b"", 1),
                 ("missing.txt", None, 1), ("argon2d.txt", b"$argon2d$v=19$m=1024,t=1,p=1$c2FsdA$aGFzaA\n", 1)]
        for name, content, status in cases:
            with self.subTest(name=name):
                path = os.path.join(home, name)
                if content is not None:
                    with open(path, "wb") as f:
                        f.write(content)
                r = subprocess.run([BINARY, "-q", "--web-password-file", path, IN_WAV, os.path.join(home, "out.wav")],
                                   capture_output=True, text=True, cwd=home, env=dict(os.environ, HOME=home),
                                   timeout=120)
                self.assertEqual(r.returncode, status, r.stderr)
                if status:
                    self.assertIn("Error: --web-password-file: %s holds no Argon2 password hash" % path, r.stderr)
                self.assertNotIn("secret", r.stderr)


class CommandLineWhitelist(unittest.TestCase):
    """-W reads its entries exactly: a malformed one ends the run with an error naming it, and a rule
    that admits other machines than this one is said on standard error."""

    def run_program(self, whitelist):
        home = tempfile.mkdtemp(dir=WORK)
        return subprocess.run([BINARY, "-q", "-W", whitelist, IN_WAV, os.path.join(home, "out.wav")],
                              capture_output=True, text=True, cwd=home, env=dict(os.environ, HOME=home),
                              timeout=120)

    def test_entries(self):
        cases = [
            # whitelist, refused entry (None: accepted), warned (admits others)
            ("1.2.3.4/-1", "1.2.3.4/-1", False),
            ("0.0.0.0/0x0", "0.0.0.0/0x0", False),
            ("999.1.1.1/99", "999.1.1.1/99", False),
            ("10.0.0.0/33", "10.0.0.0/33", False),
            ("garbage;;;", "garbage", False),
            ("10.0.0.5:8080", "10.0.0.5:8080", False),
            ("127.0.0.1 *", "*", False),
            ("127.0.0.1", None, False),
            ("127.0.0.1, 127.0.0.1/32", None, False),
            ("192.168.1.0/24", None, True),
            ("10.1.2.*", None, True),
            ("0/0", None, True),
        ]
        for whitelist, refused, warned in cases:
            with self.subTest(whitelist=whitelist):
                r = self.run_program(whitelist)
                if refused:
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertIn("Invalid web interface whitelist entry (%s)" % refused, r.stderr)
                    continue
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual("admits clients other than this machine" in r.stderr, warned, r.stderr)
        r = self.run_program("1.2.3.4/1")
        self.assertIn("(0.0.0.0-127.255.255.255)", r.stderr)


def update_records(body):
    """The records of an update reply: {id: payload words}."""
    words = struct.unpack("<%dH" % (len(body) // 2), body)
    out, i = {}, 0
    while i + 5 <= len(words):
        n = words[i + 1] | (words[i + 2] << 16)
        out[words[i + 3]] = words[i + 5:i + 5 + n]
        i += 6 + n
    return out


# Displays and the settings that show them: the delossifier's spectrogram
# (INPUT_MP3HOLE), the equaliser curve with its two spectra, the band layout
# of Multiband Compressor 2, the RF spectrum (FM on with its stereo coder and
# a composite made without a multiplex output) and the multiplex power's
# history of the overview (BS.412 on).
SPECTROGRAM, EQ_CURVE, BAND_GRAPH, RF, BS412_POWER = 10909, 12429, 7289, 10521, 10256
DISPLAY_SETTINGS = [(109, "1"), (113, "1"), (3821, "1"), (2782, "1"), (3961, "1"), (12431, "1"), (3182, "1"),
                    (422, "1")]


class DisplayData(unittest.TestCase):
    """The graph displays send new data while the programme flows: one
    canvas each, asked for as the page asks (count from bit 18)."""

    def test_graph_displays_send_live_data(self):
        port = free_port()
        home = tempfile.mkdtemp(dir=WORK)
        noise = os.path.join(home, "noise.raw")
        subprocess.run(["sox", "-n", "-r", "48000", "-c", "2", "-b", "16", "-e", "signed", noise, "synth", "30",
                        "pinknoise", "tremolo", "3", "80", "vol", "0.5"], check=True)
        with open(noise, "rb") as f:
            audio = f.read()
        proc = subprocess.Popen([BINARY, "-q", "-w", str(port), "-b", "16", "-r", "48000", "-", "/dev/null"],
                                stdin=subprocess.PIPE, stderr=subprocess.DEVNULL, cwd=home,
                                env=dict(os.environ, HOME=home))
        fed = [0]

        def feed(seconds):
            n = int(seconds * 48000) * 4
            proc.stdin.write(audio[fed[0]:fed[0] + n])
            proc.stdin.flush()
            fed[0] += n

        def get(path):
            raw, rc = curl("http://127.0.0.1:%d%s" % (port, path))
            self.assertEqual(rc, 0, path)
            return split_reply(raw)[1]

        try:
            feed(0.5)
            wait_for_port(port)
            for wid, value in DISPLAY_SETTINGS:
                reply = json.loads(get("/json-1/" + urllib.parse.quote(json.dumps({str(wid): {"new_value": value}}))))
                self.assertEqual(reply[str(wid)]["value"], value, wid)
            script = get("/objects.js").decode()
            session = int(script.split('GUI_INDEX = "')[1].split('"')[0])

            def ask(first):
                # One canvas of 480 x 192 (its first word: index 0, and the
                # whole picture on the first request).
                flags = 0x10000 if first else 0
                text = "".join("%X,%d,480,192/" % (flags | (1 << 18) | wid, 1 if first else 0)
                               for wid in (SPECTROGRAM, EQ_CURVE, BAND_GRAPH, RF, BS412_POWER))
                return update_records(get("/update%d/%s" % (session, text)))

            first = ask(True)
            for wid in (SPECTROGRAM, EQ_CURVE, BAND_GRAPH, RF, BS412_POWER):
                self.assertIn(wid, first)
            pictures, spectra, bands, rf, power = [], [], [], [], []
            # The delossifier starts adding entries after a few seconds.
            for _ in range(40):
                if min(len(set(pictures)), len(set(spectra)), len(bands), len(set(rf)), len(set(power))) >= 3:
                    break
                feed(0.5)
                time.sleep(0.15)
                got = ask(False)
                # Spectrogram: canvas 0, 480, 192, then one column of 1 + 96 words per entry.
                w = got.get(SPECTROGRAM, ())
                if len(w) == 3 + 480 * 97:
                    self.assertEqual(tuple(w[:3]), (0, 480, 192))
                    pictures.append(w[3:])
                # Curve: range, then the layout word; when 1, tap A and tap B with 33 levels each.
                w = got.get(EQ_CURVE, ())
                if len(w) >= 2 + 68 and w[1] == 1:
                    self.assertEqual((w[2], w[36]), (33, 33))
                    spectra.append(w[3:36])
                # Band layout: sets, bands, the layout word, spectra when due,
                # then the canvas with a colour and 480 rows per band and set.
                w = got.get(BAND_GRAPH, ())
                if w:
                    at = 3 + (68 if w[2] else 0)
                    if len(w) > at + 3 and w[at + 1] == 480:
                        self.assertEqual(len(w) - at - 3, w[0] * w[1] * (2 + 480))
                        bands.append(w[1])
                # RF: canvas 0, 480, 192, mask word 0, then 254 values and 254 held values.
                w = got.get(RF, ())
                if len(w) == 4 + 508:
                    rf.append(w[4:258])
                # Power history: the window (two words), the show word, canvas
                # 0, 480, 192, then eight rows per quarter second, newest first.
                w = got.get(BS412_POWER, ())
                if len(w) > 6 and w[4] == 480:
                    self.assertEqual(len(w), 6 + 8 * (w[0] | w[1] << 16))
                    power.append(w[6:6 + 8 * 40])
            self.assertGreater(len(set(pictures)), 2, "the spectrogram's history does not advance")
            self.assertTrue(any(max(p) > 0 for p in pictures))
            self.assertGreater(len(set(spectra)), 2, "the equaliser's spectra are not sent again")
            self.assertGreaterEqual(len(bands), 3)
            self.assertGreater(min(bands), 1)
            self.assertGreater(len(set(rf)), 2, "the RF spectrum is not sent again")
            self.assertLess(min(min(v) for v in rf), 191, "the RF spectrum stays at the bottom row")
            self.assertGreater(len(set(power)), 2, "the multiplex power's history does not move")
            self.assertLess(min(min(v) for v in power), 191, "the power history stays at the bottom row")
        finally:
            proc.kill()
            proc.wait()

class LiveStatus(unittest.TestCase):
    """A programme at real-time pace whose input drops 34 dB for nine seconds:
    the low-input warning opens on the update channel five seconds after the
    drop with its message in the list, and closes once the input is back;
    "Uptime" counts; both input meters of the BUTTONS page follow the level
    step; a factory preset loaded over the remote-control channel sets its
    values. Each poll is placed on the programme between what the program had
    written (plus its processing delay) before it and what had been fed after
    it, so a slow machine widens the bounds instead of failing them."""

    LOW_INPUT, MESSAGES, UPTIME, INPUT_METER, INPUT_METER2 = 11197, 11086, 12262, 10300, 10301
    DROP, BACK = 3.0, 12.0

    def test_warnings_uptime_meters_and_preset_load(self):
        port = free_port()
        home = tempfile.mkdtemp(dir=WORK)
        parts = []
        for seconds, volume in ((self.DROP, "0.5"), (self.BACK - self.DROP, "0.01"), (5, "0.5")):
            raw = os.path.join(home, "part%d.raw" % len(parts))
            subprocess.run(["sox", "-n", "-r", "48000", "-c", "2", "-b", "16", "-e", "signed", raw, "synth",
                            str(seconds), "sine", "1000", "vol", volume], check=True)
            with open(raw, "rb") as f:
                parts.append(f.read())
        audio = b"".join(parts)
        out_path = os.path.join(home, "out.raw")
        proc = subprocess.Popen([BINARY, "-q", "-w", str(port), "-b", "16", "-r", "48000", "-", out_path],
                                stdin=subprocess.PIPE, stderr=subprocess.DEVNULL, cwd=home,
                                env=dict(os.environ, HOME=home))
        fed = [0]
        done = threading.Event()

        def feeder():
            start = time.time()
            step = int(0.02 * 48000) * 4
            while fed[0] < len(audio) and not done.is_set():
                while fed[0] < (time.time() - start) * 48000 * 4 and fed[0] < len(audio):
                    proc.stdin.write(audio[fed[0]:fed[0] + step])
                    fed[0] += step
                proc.stdin.flush()
                time.sleep(0.01)

        def get(path, limit=5):
            raw, rc = curl("http://127.0.0.1:%d%s" % (port, path), limit=limit)
            self.assertEqual(rc, 0, path)
            return split_reply(raw)[1]

        def written():
            try:
                return os.path.getsize(out_path) / 4 / 48000.0
            except OSError:
                return 0.0

        thread = threading.Thread(target=feeder)
        try:
            thread.start()
            wait_for_port(port)
            script = get("/objects.js").decode()
            session = int(script.split('GUI_INDEX = "')[1].split('"')[0])
            ids = (self.LOW_INPUT, self.MESSAGES, self.UPTIME, self.INPUT_METER, self.INPUT_METER2)
            polls = []  # (earliest, latest) programme time of each poll
            shown, messages, uptimes, meters = [], [], set(), {self.INPUT_METER: [], self.INPUT_METER2: []}
            while thread.is_alive():
                first = not polls
                text = "".join("%X/" % ((0x10000 if first else 0) | i) for i in ids)
                earliest = written()
                body = get("/update%d/%s" % (session, text))
                polls.append((earliest, fed[0] / 4 / 48000.0))
                k = len(polls) - 1
                words = struct.unpack("<%dH" % (len(body) // 2), body)
                i = 0
                while i + 5 <= len(words):
                    n = words[i + 1] | (words[i + 2] << 16)
                    wid, flags, payload = words[i + 3], words[i + 4], words[i + 5:i + 5 + n]
                    if wid == self.LOW_INPUT:
                        shown.append((k, flags & 1))
                    elif wid == self.MESSAGES and not first:
                        messages.append((k, b"".join(struct.pack(">H", w) for w in payload)))
                    elif wid == self.UPTIME and not first and payload:
                        uptimes.add(payload)
                    elif wid in meters and not first and payload:
                        meters[wid].append((k, payload[0]))
                    i += 6 + n

            def between(k, moment, what):
                # The change came with poll k, so it happened after poll k - 1
                # began and before poll k ended.
                self.assertGreater(k, 0, what)
                self.assertLessEqual(polls[k - 1][0], moment + 0.8, what)
                self.assertGreaterEqual(polls[k][1], moment - 0.1, what)

            self.assertEqual(shown[0][1], 0, shown)
            opened = [k for k, on in shown if on]
            self.assertTrue(opened, shown)
            between(opened[0], self.DROP + 5.0, "the warning opens 5 s after the drop")
            closed = [k for k, on in shown if not on and k > opened[0]]
            self.assertTrue(closed, shown)
            between(closed[0], self.BACK + 1.25, "the warning closes 1.25 s after the input returns")
            with_message = [k for k, text in messages if b"A low input level" in text]
            self.assertTrue(with_message, messages)
            between(with_message[0], self.DROP + 5.0, "the message comes with the warning")
            self.assertGreater(len(uptimes), 1, "the uptime does not count")
            # Both input meters show the level again after the step (a
            # steady level is sent once).
            for wid, readings in meters.items():
                loud = [k for k, level in readings if level > 8000 and polls[k][1] > self.BACK]
                self.assertTrue(loud, (wid, readings))
                between(loud[0], self.BACK, "meter %d follows the step" % wid)

            # A factory preset from the list sets the drive it holds
            # (Drive=32 in the file is +30.1 dB).
            ask_drive = "/json-1/" + urllib.parse.quote('{"4120":{}}')
            before = json.loads(get(ask_drive))["4120"]["value_text"]
            name = urllib.parse.quote('{"11060":{"load":"FM pop and contemporary (Europe)"}}')
            # Loading a preset rebuilds the settings of every stage beside
            # the running programme: on two busy processors that has taken
            # more than five seconds, so the load gets half a minute.
            reply = json.loads(get("/json-1/" + name, limit=30))
            self.assertNotIn("PRESET_ERROR", reply["11060"])
            self.assertEqual(json.loads(get(ask_drive))["4120"]["value_text"], "+30.0 dB")
            self.assertNotEqual(before, "+30.0 dB")
        finally:
            done.set()
            thread.join()
            proc.kill()
            proc.wait()


class LoudnessFigures(unittest.TestCase):
    """The BS.1770 figures of the processed signal while audio runs: FM
    processing without pre-emphasis (so that the written output is the signal
    the meter measures) with a composite made without a multiplex output,
    "Measure ITU.1770" on as it starts, and pink noise at real-time pace. The
    gated, 400 ms, 3 s and 10 s figures on the JSON channel and the 400 ms bar
    on the update channel (what the main screen reads) are judged against
    ffmpeg's ebur128 filter on the written output."""

    GATED, RUNNING, FORCE_COMPOSITE = 11753, (14441, 14442, 14443), 3821
    SECONDS = 24

    def test_figures_match_ffmpeg_on_the_output(self):
        port = free_port()
        home = tempfile.mkdtemp(dir=WORK)
        settings = os.path.join(home, "fm.kvs")
        with open(settings, "w") as f:
            f.write("[FM Transmitter]\nEnabled=1\nPre-emphasize=0\n")
        programme = os.path.join(home, "pink.raw")
        subprocess.run(["sox", "-n", "-r", "48000", "-c", "2", "-b", "16", "-e", "signed", programme, "synth",
                        str(self.SECONDS), "pinknoise", "vol", "0.25"], check=True)
        out_path = os.path.join(home, "out.raw")
        pv = subprocess.Popen(["pv", "-qL", str(48000 * 4), programme], stdout=subprocess.PIPE)
        proc = subprocess.Popen([BINARY, "-q", "-s", settings, "-w", str(port), "-b", "16", "-r", "48000", "-",
                                 out_path], stdin=pv.stdout, stderr=subprocess.DEVNULL, cwd=home,
                                env=dict(os.environ, HOME=home))
        pv.stdout.close()

        def get(path):
            raw, rc = curl("http://127.0.0.1:%d%s" % (port, path))
            return split_reply(raw)[1] if rc == 0 else b""

        def ask(wid, value=None):
            item = {"new_value": value} if value is not None else {}
            body = get("/json-1/" + urllib.parse.quote(json.dumps({str(wid): item})))
            return json.loads(body)[str(wid)] if body else None

        def lufs(fill):
            return 20 * math.log10(fill) if fill > 0 else None

        readings = {wid: [] for wid in (self.GATED, *self.RUNNING)}
        bars = []
        try:
            wait_for_port(port)
            self.assertEqual(ask(6865)["value"], "1", "Measure ITU.1770 is on as it starts")
            self.assertEqual(ask(self.FORCE_COMPOSITE, "1")["value"], "1")
            script = get("/objects.js").decode()
            session = int(script.split('GUI_INDEX = "')[1].split('"')[0])
            first = True
            started = time.time()
            # From 10 s on, while the programme still flows: the meter has run
            # on the steady noise for seconds by then.
            while proc.poll() is None and time.time() - started < self.SECONDS - 4:
                body = get("/update%d/%X/" % (session, (0x10000 if first else 0) | self.RUNNING[0]))
                first = False
                if time.time() - started > 10:
                    words = update_records(body).get(self.RUNNING[0])
                    if words and 0 < words[0] <= 16384:
                        bars.append(lufs(words[0] / 16384))
                    for wid in readings:
                        item = ask(wid)
                        value = lufs(float(item["main"])) if item else None
                        if value is not None:
                            readings[wid].append(value)
                time.sleep(0.5)
        finally:
            rc = proc.wait(timeout=60)
            pv.wait(timeout=10)
        self.assertEqual(rc, 0)

        log = subprocess.run(["ffmpeg", "-nostats", "-hide_banner", "-f", "s16le", "-ar", "48000", "-ac", "2",
                              "-i", out_path, "-af", "ebur128", "-f", "null", "-"],
                             capture_output=True, text=True).stderr
        integrated = float(log.rsplit("I:", 1)[1].split()[0])
        # ffmpeg's momentary and short-term values over the steady part.
        steady = [line for line in log.splitlines() if " M:" in line and float(line.split("t:")[1].split()[0]) > 6]
        momentary = [float(line.split(" M:")[1].split()[0]) for line in steady]
        short_term = [float(line.split(" S:")[1].split()[0]) for line in steady]
        self.assertTrue(momentary, log[-2000:])
        self.assertLess(integrated, -15, "the programme is far below the processing's limits")

        for wid, values in readings.items():
            self.assertGreaterEqual(len(values), 3, (wid, values))
        for value in readings[self.GATED]:
            self.assertAlmostEqual(value, integrated, delta=0.5)
        # The 400 ms figure within ffmpeg's momentary values, the longer ones
        # within its short-term values, widened by 0.5 LU.
        for wid, low, high in ((self.RUNNING[0], min(momentary), max(momentary)),
                               (self.RUNNING[1], min(short_term), max(short_term)),
                               (self.RUNNING[2], min(short_term), max(short_term))):
            for value in readings[wid]:
                self.assertTrue(low - 0.5 <= value <= high + 0.5, (wid, value, low, high))
        # The update channel carries the 400 ms figure the main screen shows
        # (a full bar is 0 LUFS).
        self.assertGreater(len(bars), 3, bars)
        for value in bars:
            self.assertTrue(min(momentary) - 0.5 <= value <= max(momentary) + 0.5, (value, momentary[:5]))


class Output(unittest.TestCase):
    def test_requests_leave_the_output_alone(self):
        with open(IN_WAV, "rb") as audio:
            reference = subprocess.run([BINARY, "-q", "-", "-"], stdin=audio, capture_output=True, cwd=WORK,
                                       env=dict(os.environ, HOME=WORK))
        self.assertEqual(reference.returncode, 0)
        program = Program(["-W", "127.0.0.0/8"])
        for half in range(2):
            curl("-X", "PUT", program.url("/"))
            raw_request(program.port, b"GET foo HTTP/1.0\r\n\r\n")
            raw_request(program.port, b"\x00\xff garbage\r\n\r\n")
            curl(program.url("/json-1/%7B%224952%22%3A%7B%7D%7D"))
            # With the wider whitelist 127.0.0.2 is admitted.
            raw, _ = curl("--interface", "127.0.0.2", program.url("/update-1/"))
            self.assertTrue(raw.startswith(b"HTTP/1.0 200 OK"))
            program.feed(len(program.audio) // 3)
        # A wider whitelist listens on every address; a client outside it is refused.
        address = outside_address()
        if address:
            s = socket.create_connection((address, program.port), timeout=5)
            reply = s.recv(4096)
            s.close()
            self.assertTrue(reply.startswith(b"HTTP/1.0 403 FORBIDDEN"))
        rc, out = program.finish()
        self.assertEqual(rc, 0)
        self.assertEqual(len(out), len(reference.stdout))
        self.assertTrue(out == reference.stdout, "the output differs from a run without web requests")
        self.assertIn("Received invalid URL", program.stderr())


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    WORK = tempfile.mkdtemp(prefix="kv_web_")
    try:
        IN_WAV = os.path.join(WORK, "in.wav")
        subprocess.run(["sox", "-n", "-r", "48000", "-c", "2", "-b", "16", IN_WAV, "synth", "3", "pinknoise",
                        "vol", "0.3"], check=True)
        unittest.main(verbosity=2)
    finally:
        shutil.rmtree(WORK, ignore_errors=True)
