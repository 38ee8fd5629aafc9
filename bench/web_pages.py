#!/usr/bin/python3
"""What the browser pages cost a person and the machine, in headless Chromium.

Usage: bench/web_pages.py <kelvora binary> [seconds]   (default 10 s of CPU sampling)

Not part of `make test`. The program runs with the example settings on
random samples at real-time pace (as the browser tests run it). Prints

  - page load: from the request of the start page to the moment every widget
    of it has its record (median and worst of five loads);
  - page switch: from setting the page in the address to the moment every
    widget of the new page has its record, over every page (median, 90th
    percentile, worst, and the slowest page);
  - CPU: the program's and the browser's (all its processes) share of a core
    while one browser shows the busiest page (the page that sends the most
    bytes a second), and the program's without a browser.
"""

import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "web"))
import browser_test as bt  # noqa: E402  (the suite's program and browser helpers)

READY = """
const [id, limit, done] = arguments;
const start = performance.now(), until = start + limit;
window.location.hash = String(id);
(function check() {
  if (kvApp.page() === id && kvApp.ready()) done(performance.now() - start);
  else if (performance.now() > until) done(null);
  else setTimeout(check, 5);
})();"""


def process_tree(root):
    """The process and all its descendants (from /proc): {pid: stat fields}."""
    children = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append((int(pid), fields))
    tree, todo = {}, [root]
    while todo:
        pid = todo.pop()
        for child, fields in children.get(pid, []):
            tree[child] = fields
            todo.append(child)
    try:
        with open("/proc/%d/stat" % root) as f:
            tree[root] = f.read().rsplit(")", 1)[1].split()
    except OSError:
        pass
    return tree


def process_tree_seconds(root):
    """CPU seconds of a process and all its descendants."""
    return sum((int(f[11]) + int(f[12])) / os.sysconf("SC_CLK_TCK") for f in process_tree(root).values())


def share(seconds_of, span):
    t0, c0 = time.monotonic(), seconds_of()
    time.sleep(span)
    return (seconds_of() - c0) / (time.monotonic() - t0)


def main():
    bt.BINARY = os.path.abspath(sys.argv[1])
    span = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
    bt.WORK = tempfile.mkdtemp(prefix="kv_web_pages_")
    program = bt.Program()
    d = bt.browser()
    try:
        sa = bt.structure(program)
        loads = []
        for _ in range(5):
            start = time.monotonic()
            d.get(program.url("/"))
            bt.wait_for(lambda: d.execute_script("return window.kvApp && kvApp.ready()"), timeout=20, step=0.01)
            loads.append(time.monotonic() - start)
        pages = [sa["overview"]] + sa["pages"]
        switches, rates = [], []
        for page in pages:
            took = d.execute_async_script(READY, page["id"], 20000)
            if took is None:
                continue
            switches.append((took / 1000, page["title"] or str(page["id"])))
            # Bytes a second this page makes the view fetch, over one second.
            b0 = d.execute_script("return kvStats.bytes")
            time.sleep(1.0)
            rates.append((d.execute_script("return kvStats.bytes") - b0, page["id"], page["title"]))
        busiest = max(rates)
        d.execute_async_script(READY, busiest[1], 20000)
        browser_pid = d.service.process.pid
        with_browser = share(lambda: program.cpu_seconds(), span)
        browser_cpu = share(lambda: process_tree_seconds(browser_pid), span)
        browser_processes = len(process_tree(browser_pid))
        d.get("about:blank")
        without = share(lambda: program.cpu_seconds(), span)
        times = sorted(t for t, _ in switches)
        print("page load: median %.2f s, worst %.2f s (5 loads of the start page)"
              % (statistics.median(loads), max(loads)))
        print("page switch over %d pages: median %.3f s, 90th percentile %.3f s, worst %.3f s (%s)"
              % (len(times), statistics.median(times), times[int(0.9 * (len(times) - 1))], times[-1],
                 max(switches)[1]))
        print("busiest page: %s (%d), %.0f kB/s of replies" % (busiest[2], busiest[1], busiest[0] / 1000))
        print("CPU on the busiest page: program %.1f %% of a core, browser %.1f %% (%d processes); program without "
              "a browser %.1f %%" % (100 * with_browser, 100 * browser_cpu, browser_processes, 100 * without))
    finally:
        d.quit()
        program.stop()


if __name__ == "__main__":
    main()
