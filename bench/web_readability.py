#!/usr/bin/python3
"""How readable the browser pages are, counted in headless Chromium.

Usage: bench/web_readability.py <kelvora binary> [web folder]

Not part of `make test`. The program runs with the example settings on
random samples (as the browser tests run it); a web folder given is served
in place of the built-in page files (the files of another version, to count
them the same way). Every page of the page list is opened and counted:

  - navigation titles shared by two or more entries of the page list;
  - pages whose every control is greyed with no note on the page saying why;
  - empty boxes: a read-only text box shown with nothing in it;
  - meter pairs (two bars in one row) whose bars carry no names.
"""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "web"))
import browser_test as bt  # noqa: E402  (the suite's browser helpers)

COUNT = """
const page = document.getElementById("kv-page");
const shown = (e) => e.checkVisibility();
const controls = Array.from(page.querySelectorAll(".kv-w input, .kv-w select, .kv-w textarea"))
  .filter((e) => shown(e) && !e.readOnly && e.type !== "hidden");
const greyed = controls.length > 0 && controls.every((e) => e.disabled);
const note = Array.from(page.querySelectorAll(".kv-page-note")).some((e) => shown(e) && e.innerText.trim());
const empty = Array.from(page.querySelectorAll(".kv-w input.kv-text, .kv-w textarea.kv-text"))
  .filter((e) => shown(e) && e.readOnly && e.value.trim() === "").length;
const pairs = Array.from(page.querySelectorAll(".kv-w")).filter((w) =>
  shown(w) && w.querySelectorAll(":scope .kv-meter").length === 2);
const unnamed = pairs.filter((w) => Array.from(w.querySelectorAll(".kv-meter-name"))
  .filter((n) => shown(n) && n.innerText.trim()).length < 2).length;
return {greyed: greyed && !note, empty: empty, pairs: pairs.length, unnamed: unnamed};
"""


def main():
    binary = os.path.abspath(sys.argv[1])
    web = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else None
    home = tempfile.mkdtemp(prefix="kv_readability_")
    if web:
        shutil.copytree(web, os.path.join(home, ".web"))
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    bt.WORK = home
    pv = subprocess.Popen(["pv", "-qL", str(bt.RATE), "/dev/urandom"], stdout=subprocess.PIPE)
    proc = subprocess.Popen([binary, "-q", "-s", bt.SETTINGS, "-w", str(port), "-b", "16", "-r", str(bt.RATE),
                             "-", "-"], stdin=pv.stdout, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            cwd=home, env=dict(os.environ, HOME=home))
    pv.stdout.close()
    deadline = time.time() + 20
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            break
        except OSError:
            time.sleep(0.05)
    d = bt.browser(1400, 900)
    try:
        url = "http://127.0.0.1:%d" % port
        d.get(url + "/")
        bt.wait_for(lambda: d.execute_script("return window.kvApp && kvApp.ready()"), timeout=20)
        nav = d.execute_script("return Array.from(document.querySelectorAll('#kv-nav a.kv-nav-item'), "
                               "(a) => [Number(a.dataset.page), a.innerText.replace(/\\s+/g, ' ').trim()])")
        titles = {}
        for page, text in nav:
            titles.setdefault(text, []).append(page)
        shared = {"%s (%s)" % (t, ", ".join(map(str, ids))): len(ids) for t, ids in titles.items() if len(ids) > 1}
        greyed, empty_pages, empty, pairs, unnamed = [], 0, 0, 0, 0
        for page, text in nav:
            d.execute_script("window.location.hash = arguments[0]", str(page))
            if not bt.wait_for(lambda: d.execute_script(
                    "return kvApp.page() === %d && kvApp.ready()" % page), timeout=10):
                print("page %d (%s) did not get its widgets" % (page, text))
                continue
            time.sleep(0.4)
            got = d.execute_script(COUNT)
            if got["greyed"]:
                greyed.append("%d %s" % (page, text))
            empty += got["empty"]
            empty_pages += 1 if got["empty"] else 0
            pairs += got["pairs"]
            unnamed += got["unnamed"]
        print("pages %d" % len(nav))
        print("navigation titles shared by several entries: %d (%s)" %
              (sum(shared.values()), "; ".join("%s x%d" % kv for kv in shared.items())))
        print("greyed pages without a word why: %d (%s)" % (len(greyed), "; ".join(greyed)))
        print("empty boxes: %d on %d pages" % (empty, empty_pages))
        print("meter pairs: %d, without names: %d" % (pairs, unnamed))
    finally:
        d.quit()
        proc.kill()
        pv.kill()
        proc.wait()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
