#!/usr/bin/env python3
"""Main page timings of the real program under Xvfb, through WebKitWebDriver.

    bench/main_page_bench.py <talvenor binary> [runs]

Prints, per run and as medians: the time from asking for the program to the
main page's first paint and to the end of its start-up (the component
published), and the time from an event reaching the page to the status pill
showing it (events sent through the bridge, 200 per run). Run by hand; it
starts its own Xvfb and openbox and a fresh HOME for each run.
"""
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def call(port, method, path, body=None):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=120) as r:
        return json.loads(r.read() or b"null")


def wait(fn, limit=60):
    until = time.monotonic() + limit
    while time.monotonic() < until:
        v = fn()
        if v:
            return v
        time.sleep(0.01)
    raise TimeoutError("condition never held")


def run_once(binary, display):
    home = tempfile.mkdtemp(prefix="tv-bench-")
    # No LAN beacon and no cloud: loopback only, on ports of its own.
    os.makedirs(os.path.join(home, ".talvenor"), mode=0o700)
    with open(os.path.join(home, ".talvenor", "settings.json"), "w") as f:
        json.dump({"discoveryEnabled": False, "wsPort": free_port(), "udpPort": free_port()}, f)
    env = dict(os.environ, HOME=home, DISPLAY=display, TALVENOR_API_BASE="https://127.0.0.1:9/api", XDG_CONFIG_HOME=os.path.join(home, ".config"),
               XDG_DATA_HOME=os.path.join(home, ".local/share"), XDG_CACHE_HOME=os.path.join(home, ".cache"))
    port = free_port()
    driver = subprocess.Popen(["/usr/bin/WebKitWebDriver", f"--port={port}"], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait(lambda: _status(port))
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": binary,
                                                                                "args": ["--automation"]}}}}
        asked = time.monotonic()
        session = "/session/" + call(port, "POST", "/session", caps)["value"]["sessionId"]

        def script(src, args=None):
            return call(port, "POST", session + "/execute/sync", {"script": src, "args": args or []})["value"]

        wait(lambda: script("return !!window._appRef"))
        started = time.monotonic() - asked
        if script("return _appRef.settings.discoveryEnabled") is not False:
            raise RuntimeError("the quiet settings were not taken")
        # The page's own clock: navigation start to first paint and to now.
        marks = script(
            "const p = performance.getEntriesByType('paint').find(e => e.name === 'first-paint' ||"
            " e.name === 'first-contentful-paint'); return {paint: p ? p.startTime : null, now: performance.now()}")
        paint_s = None
        if marks["paint"] is not None:
            paint_s = started - (marks["now"] - marks["paint"]) / 1000.0

        script("window.__lat = []; const pill = document.querySelector('.status-pill');"
               "window.__obs = new MutationObserver(() => { if (window.__sent) {"
               " window.__lat.push(performance.now() - window.__sent); window.__sent = 0; } });"
               "window.__obs.observe(pill, {subtree: true, characterData: true, childList: true, attributes: true});"
               "return 1")
        for i in range(200):
            script("window.__sent = performance.now(); window.__TALVENOR__.event.emit('status_changed',"
                   " {running: true, connected_count: arguments[0] % 2 + 1}); return 1", [i])
            wait(lambda: script("return window.__sent === 0"), 10)
        lat = script("return window.__lat")
        try:
            call(port, "DELETE", session)
        except OSError:
            pass  # the session may already be gone with the program
        return started, paint_s, lat
    finally:
        driver.terminate()
        driver.wait(10)
        shutil.rmtree(home, ignore_errors=True)


def _status(port):
    try:
        return call(port, "GET", "/status")
    except OSError:
        return None


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    binary = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    xvfb = subprocess.Popen(["Xvfb", ":173", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1)
    wm = subprocess.Popen(["openbox"], env=dict(os.environ, DISPLAY=":173"),
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        starts, paints, lats = [], [], []
        for r in range(runs):
            started, paint, lat = run_once(binary, ":173")
            starts.append(started)
            if paint is not None:
                paints.append(paint)
            lats.extend(lat)
            print(f"run {r + 1}: start-up done {started * 1000:.0f} ms"
                  + (f", first paint {paint * 1000:.0f} ms" if paint is not None else "")
                  + f", event to pill p50 {statistics.median(lat):.1f} ms")
        print(f"median start-up done: {statistics.median(starts) * 1000:.0f} ms")
        if paints:
            print(f"median first paint: {statistics.median(paints) * 1000:.0f} ms")
        lats.sort()
        print(f"event to page update: p50 {lats[len(lats) // 2]:.1f} ms, p99 {lats[int(len(lats) * 0.99)]:.1f} ms"
              f" over {len(lats)} events")
    finally:
        wm.terminate()
        xvfb.terminate()
    return 0


if __name__ == "__main__":
    sys.exit(main())
