#!/usr/bin/env python3
"""gravemaw-mic's control page and OSC, on a private PipeWire daemon.

The daemon, WirePlumber and the test's source are those of the live test.
pw-mon, in a terminal of its own, shows every change of the filter's
controls the moment PipeWire has it: that is the audio side of the
latencies (the filter takes a control at its next cycle).

1. The page on 127.0.0.1 in headless Chromium, driven over its DevTools
   protocol: the tap on voice 7 reaches the filter (read back with pw-dump),
   changes from every side (`gravemaw-mic set`, pw-cli, a key in the
   microphone's terminal, another page, OSC) show on every page, a slider
   drag sets its parameter; screenshots at phone and desktop size. A Host
   header naming another site (DNS rebinding) gets 403.
   The cards' small text is at least 4.5:1 against its card.
2. OSC through liblo: each message changes what it says and is answered to
   its sender once it asked for feedback with its key; malformed ones change
   nothing. A sender that never proved its address (as a forged one) gets
   back at most twice the bytes it sent and nothing after a change; one
   sender's flood of junk leaves another's /state answered. Then a
   microphone whose standard output is a pipe nobody reads, changed from a
   page: it goes on, `set` works, SIGTERM ends it; and --web 80 opened in
   the browser without the port in Host.
3. The daemon restarted as a board boots, and the time from its start to a
   page showing the voice. The page on 127.0.0.2, standing for a LAN
   address: the kept secret
   (mode 0600, the same after a restart); without it or with a wrong one the
   page and the WebSocket get 403 and no state; a wrong Origin is refused.
   With bypass on, the microphone's output is its input bit for bit, so a
   recording shows any lost or repeated frame: it runs while 50 pages send
   requests at once, one page never reads, and others send binary, broken,
   oversized and too many frames (each of those closed alone). Each
   connection carries one request (what follows a refusal or the page is
   never answered, a request with two lengths is refused whole); a page
   sending pings as fast as it can is closed; 340 strangers' connections
   (idle, slow, CONNECT, refused and held) from 17 addresses (the owner's
   too) leave the owner's page loading in the browser within a second and
   64 pages then a 503, and are all closed by the header deadline. A secret file others may
   read is refused.
4. `gravemaw-mic control` serves the page for the installed microphone; its
   change is in the drop-in and still there after a restart of the daemon.
"""
import array
import base64
import fcntl
import http.client
import json
import math
import os
import pty
import re
import selectors
import signal
import socket
import stat
import statistics
import subprocess
import sys
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import live_test as lt  # noqa: E402
from live_test import Failure, check, wait_for  # noqa: E402
from wav_files import write_float_wav  # noqa: E402

try:
    import liblo  # python3-liblo
    import websocket  # python3-websocket
except ImportError as e:
    sys.exit(f"{e}: install python3-liblo and python3-websocket (devkit/scripts/install-deps.sh does)")

TEST_LIMIT = 280
STORM_CLIENTS = 50
SLOW_SECONDS = 5  # how long the page waits for a page that does not read
SERVER_HEADER_SECONDS = 5  # how long the page waits for a connection's request
SOURCE_SECONDS = 40.0
VOICES = lt.VOICES


def free_port(address, kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind((address, 0))
        return s.getsockname()[1]


def controls(env):
    """The filter's control values as PipeWire has them (pw-dump)."""
    node = lt.nodes(env).get(lt.CAPTURE)
    check(node is not None, "the microphone's filter node is gone")
    for p in node["info"]["params"].get("Props", []):
        if "params" in p and any(str(x).startswith("gravemaw:") for x in p["params"]):
            pairs = p["params"]
            # Gravemaw's by their names, the gate's as "gate:enabled".
            return {k.split(":", 1)[1] if k.startswith("gravemaw:") else k: v for k, v in zip(pairs[0::2], pairs[1::2])}
    raise Failure("the filter node shows no gravemaw controls")


class ParamWatch:
    """pw-mon in a pty: every Props report of the filter with its time."""

    def __init__(self, env):
        master, slave = pty.openpty()
        self.proc = env.start("pw-mon", ["pw-mon", "-N"], stdout=slave, stderr=slave)
        os.close(slave)
        self.fd, self.events, self.lock = master, [], threading.Lock()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        pending, key = b"", None
        while True:
            try:
                chunk = os.read(self.fd, 65536)
            except OSError:
                return
            if not chunk:
                return
            now = time.time()
            pending += chunk
            *lines, pending = pending.split(b"\n")
            for line in lines:
                text = line.decode(errors="replace").strip()
                m = re.match(r'String "gravemaw:(\w+)"', text)
                if m:
                    key = m.group(1)
                    continue
                m = re.match(r"(?:Float|Int|Double) (\S+)", text)
                if key and m:
                    with self.lock:
                        self.events.append((now, key, float(m.group(1))))
                key = None

    def when(self, key, value, since, timeout=5.0):
        """The time PipeWire first reported `key` = `value` after `since`."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            with self.lock:
                for t, k, v in self.events:
                    if t >= since and k == key and abs(v - value) < 1e-3:
                        return t
            time.sleep(0.002)
        raise Failure(f"PipeWire did not report {key} = {value} within {timeout} s")


class Page:
    """A WebSocket client as the page is one: its own Origin, the secret in the query."""

    def __init__(self, host, port, secret=None, origin=None, **kw):
        query = f"?k={secret}" if secret else ""
        self.ws = websocket.create_connection(f"ws://{host}:{port}/ws{query}", timeout=10,
                                              origin=origin or f"http://{host}:{port}", subprotocols=["gravemaw"], **kw)
        self.hello = json.loads(self.ws.recv())
        self.state = json.loads(self.ws.recv())
        check(self.hello["type"] == "hello" and self.state["type"] == "state", "a page's first messages")

    def voice(self):
        return round(self.state["values"]["voice"]["value"])

    def until(self, predicate, timeout=5.0):
        """Reads states until `predicate(state)`; the time of that one."""
        deadline = time.time() + timeout
        while not predicate(self.state):
            self.ws.settimeout(max(0.01, deadline - time.time()))
            try:
                m = json.loads(self.ws.recv())
            except websocket.WebSocketTimeoutException:
                raise Failure("a page did not get the change")
            if m["type"] == "state":
                self.state = m
            elif m["type"] == "refused":
                self.refused = m["message"]
        return time.time()

    def close(self):
        self.ws.close()


class Browser:
    """Headless Chromium, driven over its DevTools protocol."""

    def __init__(self, env):
        self.profile = os.path.join(env.root, "chromium")
        os.makedirs(self.profile)
        self.proc = env.start("chromium", [
            "chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
            "--no-default-browser-check", "--disable-extensions", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--disable-default-apps", "--mute-audio",
            "--password-store=basic", "--use-mock-keychain", f"--user-data-dir={self.profile}",
            "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0", "about:blank"])
        port_file = os.path.join(self.profile, "DevToolsActivePort")
        wait_for("Chromium's DevTools port", lambda: os.path.exists(port_file) and open(port_file).read().strip()
                 or check(self.proc.poll() is None, "chromium exited:\n" + env.log("chromium")), 30)
        port = int(open(port_file).read().split()[0])
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=10) as r:
            pages = [t for t in json.load(r) if t["type"] == "page"]
        self.ws = websocket.create_connection(pages[0]["webSocketDebuggerUrl"], timeout=20, suppress_origin=True)
        self.next_id = 0

    def call(self, method, **params):
        self.next_id += 1
        self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            m = json.loads(self.ws.recv())
            if m.get("id") == self.next_id:
                check("error" not in m, f"{method}: {m.get('error')}")
                return m["result"]

    def eval(self, expression, wait=False):
        r = self.call("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=wait)
        check("exceptionDetails" not in r, f"{expression}: {r.get('exceptionDetails')}")
        return r["result"].get("value")

    def size(self, width, height, mobile):
        self.call("Emulation.setDeviceMetricsOverride", width=width, height=height,
                  deviceScaleFactor=2 if mobile else 1, mobile=mobile)
        self.call("Emulation.setTouchEmulationEnabled", enabled=mobile)

    def open(self, url):
        self.call("Page.enable")
        self.call("Page.navigate", url=url)
        wait_for("the page's first state", lambda: self.eval("window.gravemaw ? window.gravemaw.states : 0"), 10)

    def centre(self, selector, fraction=0.5):
        r = self.eval(f"(() => {{ const e = document.querySelector({json.dumps(selector)});"
                      "e.scrollIntoView({block: 'center'}); const r = e.getBoundingClientRect();"
                      "return [r.left, r.top, r.width, r.height]; })()")
        return r[0] + r[2] * fraction, r[1] + r[3] / 2

    def tap(self, x, y):
        for kind in ("mousePressed", "mouseReleased"):
            self.call("Input.dispatchMouseEvent", type=kind, x=x, y=y, button="left", clickCount=1)

    def drag(self, x0, x1, y):
        self.call("Input.dispatchMouseEvent", type="mousePressed", x=x0, y=y, button="left", clickCount=1)
        for k in range(1, 11):
            self.call("Input.dispatchMouseEvent", type="mouseMoved", x=x0 + (x1 - x0) * k / 10, y=y, button="left")
            time.sleep(0.02)
        self.call("Input.dispatchMouseEvent", type="mouseReleased", x=x1, y=y, button="left", clickCount=1)

    def pressed_voice(self):
        return self.eval("(() => { const b = document.querySelector('.voice[aria-pressed=\"true\"]');"
                         "return b ? Number(b.dataset.index) : -1; })()")

    def screenshot(self, path):
        metrics = self.call("Page.getLayoutMetrics")["cssContentSize"]
        shot = self.call("Page.captureScreenshot", format="png", captureBeyondViewport=True,
                         clip={"x": 0, "y": 0, "width": metrics["width"], "height": metrics["height"], "scale": 1})
        with open(path + ".tmp", "wb") as f:
            f.write(base64.b64decode(shot["data"]))
        os.replace(path + ".tmp", path)


def http_status(host, port, path="/", headers=None, method="GET"):
    """(status, headers, body) of one request; Host as given."""
    c = http.client.HTTPConnection(host, port, timeout=10)
    c.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
    hdrs = {"Host": f"{host}:{port}"}
    hdrs.update(headers or {})
    for k, v in hdrs.items():
        c.putheader(k, v)
    c.endheaders()
    r = c.getresponse()
    body = r.read()
    c.close()
    return r.status, {k.lower(): v for k, v in r.getheaders()}, body


def handshake_status(host, port, query="", origin=None, extra=None):
    """The status a WebSocket handshake gets."""
    key = base64.b64encode(os.urandom(16)).decode()
    headers = {"Connection": "Upgrade", "Upgrade": "websocket", "Sec-WebSocket-Version": "13",
               "Sec-WebSocket-Key": key, "Sec-WebSocket-Protocol": "gravemaw"}
    if origin is not False:
        headers["Origin"] = origin or f"http://{host}:{port}"
    headers.update(extra or {})
    with socket.create_connection((host, port), timeout=10) as s:
        s.sendall((f"GET /ws{query} HTTP/1.1\r\nHost: {host}:{port}\r\n" +
                   "".join(f"{k}: {v}\r\n" for k, v in headers.items()) + "\r\n").encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        s.settimeout(0.5)
        try:
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
        except (socket.timeout, ConnectionResetError):
            pass
    m = re.match(rb"HTTP/1\.[01] (\d+)", data)
    return (int(m.group(1)) if m else 0), data


def steady_source(path, seconds):
    """A sum of sines that never falls silent, different on both sides."""
    frames = int(seconds * lt.RATE)
    out = array.array("f", bytes(8 * frames))
    for i in range(frames):
        t = i / lt.RATE
        out[2 * i] = 0.25 * math.sin(2 * math.pi * 220.0 * t) + 0.1 * math.sin(2 * math.pi * 1370.0 * t + 0.3)
        out[2 * i + 1] = 0.2 * math.sin(2 * math.pi * 330.0 * t + 1.0) + 0.1 * math.sin(2 * math.pi * 2710.0 * t)
    write_float_wav(path, 2, lt.RATE, out)


def start_source(env, seconds):
    path = os.path.join(env.root, "source.wav")
    if not os.path.exists(path):
        steady_source(path, seconds)
    player = env.start("source", ["pw-play", "-P", f"{{ media.class = Audio/Source node.name = {lt.SOURCE} "
                                  "node.description = \"Test microphone\" }", path])
    wait_for("the test source", lambda: f"{lt.SOURCE}:capture_FL" in lt.ports(env, "-o")
             or check(player.poll() is None, "pw-play exited"))
    return player


def start_mic(env, args, terminal=False):
    mic = lt.Mic(env, ["--source", lt.SOURCE] + args, terminal)
    mic.wait_text(r"Control page: http://\S+", "the page's address")
    wait_for("the source linked to the microphone", lambda: any(
        o.startswith(lt.SOURCE + ":") and i.startswith(lt.CAPTURE + ":") for o, i in lt.links(env)))
    return mic


def stop_mic(env, mic):
    code = env.stop(mic.proc, signal.SIGTERM, 10)
    check(code == 0, f"gravemaw-mic ended with {code}: {mic.errors()}")
    mic.close()
    wait_for("the microphone's nodes to go", lambda: lt.no_gravemaw_nodes(env), 5)


def ms(seconds):
    return f"{1000.0 * seconds:.1f} ms"


# ---------------------------------------------------------------- 1. the page

def page_in_browser(env, args, watch, out_dir):
    port, osc_port = free_port("127.0.0.1"), free_port("127.0.0.1", socket.SOCK_DGRAM)
    now_file = os.path.join(env.root, "now-playing", "voice.txt")
    os.makedirs(os.path.dirname(now_file))
    mic = start_mic(env, ["--web", str(port), "--osc", f"127.0.0.1:{osc_port}", "--now-file", now_file], terminal=True)
    url = f"http://127.0.0.1:{port}/"
    check(f"Control page: {url}\r\n" in mic.text or f"Control page: {url}\n" in mic.text,
          f"the page's address: {mic.text!r}")

    # What the server sends: one page, no cookie, nothing from elsewhere.
    status, headers, body = http_status("127.0.0.1", port)
    check(status == 200 and headers.get("content-type", "").startswith("text/html"), f"the page: {status} {headers}")
    check("set-cookie" not in headers and "default-src 'none'" in headers.get("content-security-policy", ""),
          f"the page's headers: {headers}")
    check(not re.search(rb"(src|href)=\"?(https?:)?//", body), "the page loads something from elsewhere")
    for host in ("evil.example", "127.0.0.1.evil.example"):
        status, _, body = http_status("127.0.0.1", port, headers={"Host": f"{host}:{port}"})
        check(status == 403 and b"Abyss" not in body, f"a Host of {host}: {status}")

    # A second microphone on the same port: one line, and nothing left of it.
    out = env.run([args.mic, "--source", lt.SOURCE, "--name", "Second", "--web", str(port)])
    check(out.returncode == 1 and out.stderr == f"gravemaw-mic: the control page cannot listen on 127.0.0.1:{port}: "
          "Address already in use\n" and "gravemaw_second" not in lt.nodes(env),
          f"a page on a port in use: {out.returncode} {out.stderr!r}")

    browser = Browser(env)
    browser.size(390, 844, True)
    browser.open(url)
    check(browser.eval("document.querySelectorAll('.voice').length") == 12, "the page shows twelve voices")
    lead = browser.eval("document.getElementById('mic').textContent")
    check("Latency 512 frames (10.7 ms)" in lead, f"the page does not show the quantum asked for: {lead!r}")
    about = browser.eval("[...document.querySelectorAll('.voice')].map(e => e.title)")
    check(len(set(about)) == 12 and all(about), f"the voices' descriptions: {about}")

    # The tap on voice 7 reaches the filter.
    x, y = browser.centre('.voice[data-index="7"]')
    sent = time.time()
    browser.tap(x, y)
    to_filter = [watch.when("voice", 7, sent) - sent]
    check(controls(env)["voice"] == 7, f"after the tap on voice 7 PipeWire has {controls(env)}")
    wait_for("voice 7 marked on the page", lambda: browser.pressed_voice() == 7, 2)
    print(f"tap on voice 7: the filter has voice 7 after {ms(to_filter[0])} (pw-dump shows voice 7)")

    # Page to audio, again from a page client, both ways round.
    pages = [Page("127.0.0.1", port) for _ in range(3)]
    for k in range(10):
        value = 30 + k
        sent = time.time()
        pages[0].ws.send(f"possession={value}")
        to_filter.append(watch.when("possession", value, sent) - sent)

    # Every side to every page: the three clients and the browser.
    def browser_voice_at(index):
        return browser.eval(
            "new Promise(r => { const t0 = Date.now(); const f = () => {"
            f" const b = document.querySelector('.voice[data-index=\"{index}\"]');"
            " if (b.getAttribute('aria-pressed') === 'true') r(Date.now() / 1000);"
            " else if (Date.now() - t0 > 5000) r(0); else requestAnimationFrame(f); }; f(); })", wait=True)

    sides = [
        ("gravemaw-mic set", 2, lambda: env.run([args.mic, "set", "voice=2"])),
        ("pw-cli set-param", 4, lambda: env.run(["pw-cli", "set-param", lt.CAPTURE, "Props",
                                                 '{ params = [ "gravemaw:voice" 4.0 ] }'])),
        ("a key in the terminal", 5, lambda: mic.keys("6")),
        ("another page", 9, lambda: pages[2].ws.send("voice=9")),
        ("OSC", 10, lambda: liblo.send(("127.0.0.1", osc_port), "/gravemaw/voice", 10)),
        ("the browser", 1, lambda: browser.tap(*browser.centre('.voice[data-index="1"]'))),
    ]
    # A request for the voice it already has changes nothing, and holds up no later change.
    pages[1].ws.send("voice=7")
    time.sleep(0.1)
    to_pages = []
    for name, voice, act in sides:
        started = time.time()
        result = act()
        if isinstance(result, subprocess.CompletedProcess):
            check(result.returncode == 0, f"{name}: {result.stderr}")
        in_pipewire = watch.when("voice", voice, started)
        shown = [p.until(lambda s: round(s["values"]["voice"]["value"]) == voice) for p in pages]
        # The browser's clock is this machine's: its own time of the change.
        at = browser_voice_at(voice)
        check(at, f"{name}: the browser did not show voice {voice}")
        # The page may have it marginally before the poll starts; it never precedes PipeWire.
        shown.append(max(at, in_pipewire))
        worst = max(shown) - in_pipewire
        to_pages.append(worst)
        print(f"{name} -> voice {voice}: in PipeWire {ms(in_pipewire - started)} after the start, "
              f"on all {len(shown)} pages {ms(worst)} later")
        check(worst < 0.1, f"{name}: a page showed the change {ms(worst)} after PipeWire had it")

    # A slider drag sets its parameter, as the page shows it.
    before = controls(env)["throat"]
    x0, y = browser.centre('input[data-id="throat"]', 0.7)
    x1, _ = browser.centre('input[data-id="throat"]', 0.25)
    browser.drag(x0, x1, y)
    wait_for("the slider's value in PipeWire", lambda: controls(env)["throat"] != before, 3)
    time.sleep(0.5)
    page_value = browser.eval("Number(document.querySelector('input[data-id=\"throat\"]').value)")
    shown_text = browser.eval("document.querySelector('input[data-id=\"throat\"]').closest('.slider')"
                              ".querySelector('.value').textContent")
    now = controls(env)["throat"]
    check(abs(now - page_value) < 1e-3 and 15 <= now <= 40 and shown_text == f"{round(now)}%",
          f"the throat slider: PipeWire {now}, slider {page_value}, text {shown_text!r}, before {before}")
    print(f"slider drag: Throat {before:g} -> {now:g} in PipeWire, the page shows {shown_text}")

    # The gate, a switch of the microphone's own beside the plug-in's: on and off from the page.
    gate_switch = '.switch[data-id="gate"]'
    for on in (1, 0):
        browser.tap(*browser.centre(gate_switch))
        wait_for(f"the gate {on} in PipeWire", lambda: controls(env).get("gate:enabled") == on, 3)
        wait_for("the gate's switch", lambda: browser.eval(f"document.querySelector({json.dumps(gate_switch)})"
                                                          ".getAttribute('aria-checked')") == str(bool(on)).lower(), 2)
    print("the Gate switch turned the gate on and off in PipeWire")

    # Small text against its card, the pressed one too: WCAG AA asks 4.5:1.
    pairs = browser.eval("[...document.querySelectorAll('.voice .detail, .voice .name small, .voice .about, "
                         ".switch .label small')].map(e => [e.className || e.tagName, getComputedStyle(e).color, "
                         "getComputedStyle(e.closest('.voice, .switch')).backgroundColor])")

    def luminance(css):
        rgb = [int(x) / 255 for x in re.findall(r"\d+", css)[:3]]
        lin = [c / 12.92 if c <= 0.03928 else ((c + 0.055) / 1.055) ** 2.4 for c in rgb]
        return 0.2126 * lin[0] + 0.7152 * lin[1] + 0.0722 * lin[2]
    ratios = [((max(luminance(a), luminance(b)) + 0.05) / (min(luminance(a), luminance(b)) + 0.05), what)
              for what, a, b in pairs]
    check(len(ratios) >= 36 and min(ratios)[0] >= 4.5, f"small text below 4.5:1: {min(ratios)} of {len(ratios)}")
    print(f"the cards' small text: at least {min(ratios)[0]:.2f}:1 against its card ({len(ratios)} texts, "
          "WCAG AA asks 4.5:1)")

    # The screenshots.
    for label, w, h, mobile in (("phone", 390, 844, True), ("desktop", 1280, 800, False)):
        browser.size(w, h, mobile)
        browser.eval("window.scrollTo(0, 0)")
        time.sleep(0.3)
        path = os.path.join(out_dir, f"control-page-{label}.png")
        browser.screenshot(path)
        print(f"screenshot ({w}x{h}): {path}")

    median, worst = statistics.median(to_filter), max(to_filter)
    print(f"page to audio: median {ms(median)}, worst {ms(worst)} of {len(to_filter)} changes until the filter "
          f"reports the new control, then at most one quantum ({ms(lt.QUANTUM / lt.RATE)}) until it is heard")
    print(f"any side to every page: worst {ms(max(to_pages))} over {len(sides)} sides")
    check(worst < 0.05, f"a page change took {ms(worst)} to reach the filter")
    for p in pages:
        p.close()
    overlay(env, args, watch, browser, port, now_file, out_dir)
    return mic, browser, osc_port


def overlay(env, args, watch, browser, port, now_file, out_dir):
    """/overlay: the voice alone, read only, pushed within a frame; and --now-file."""
    status, headers, body = http_status("127.0.0.1", port, "/overlay")
    check(status == 200 and headers.get("content-type", "").startswith("text/html") and
          "set-cookie" not in headers and "default-src 'none'" in headers.get("content-security-policy", ""),
          f"/overlay: {status} {headers}")
    check(b"preset" not in body.lower() and b"slider" not in body and b".send(" not in body,
          "the overlay page carries controls")
    status, _, _ = http_status("127.0.0.1", port, "/overlay", headers={"Host": f"evil.example:{port}"})
    check(status == 403, f"/overlay with a Host of another site: {status}")
    # Its socket says the voice and nothing more, and takes nothing: a message closes it, changing nothing.
    ws = websocket.create_connection(f"ws://127.0.0.1:{port}/overlay/ws", timeout=10, origin=f"http://127.0.0.1:{port}",
                                     subprotocols=["gravemaw"])
    first = json.loads(ws.recv())
    check(set(first) == {"type", "index", "name"} and first["type"] == "voice" and
          first["name"] == VOICES[first["index"]], f"the overlay's message: {first}")
    before = controls(env)
    ws.send("voice=3")
    closed = False
    try:
        while ws.recv():
            pass
        closed = True
    except (websocket.WebSocketConnectionClosedException, ConnectionError, OSError):
        closed = True
    except websocket.WebSocketTimeoutException:
        pass
    time.sleep(0.2)
    check(closed and controls(env) == before, "a message on the overlay's socket was taken")

    # In the browser: a transparent page showing the voice, then each `set voice=next` within 100 ms.
    browser.size(1280, 720, False)
    browser.call("Emulation.setDefaultBackgroundColorOverride", color={"r": 0, "g": 0, "b": 0, "a": 0})
    browser.call("Page.navigate", url=f"http://127.0.0.1:{port}/overlay")
    wait_for("the overlay's first voice", lambda: browser.eval(
        "window.gravemawOverlay ? window.gravemawOverlay.updates : 0"), 10)
    check(browser.eval("getComputedStyle(document.body).backgroundColor") == "rgba(0, 0, 0, 0)",
          "the overlay's background is not transparent")
    delays, from_start = [], []
    for _ in range(6):
        index = round(controls(env)["voice"])
        want = (index + 1) % len(VOICES)
        started = time.time()
        out = env.run([args.mic, "set", "voice=next"])
        check(out.returncode == 0, f"set voice=next: {out.stderr!r}")
        in_pipewire = watch.when("voice", want, started)
        at = browser.eval(
            "new Promise(r => { const t0 = Date.now(); const f = () => {"
            f" if (window.gravemawOverlay.index === {want}) r(Date.now() / 1000);"
            " else if (Date.now() - t0 > 5000) r(0); else requestAnimationFrame(f); }; f(); })", wait=True)
        check(at, f"the overlay did not show voice {want}")
        check(browser.eval("document.getElementById('name').textContent") == VOICES[want] and
              browser.eval("document.getElementById('number').textContent") == str(want),
              f"the overlay shows {browser.eval('document.body.innerText')!r}, not {VOICES[want]}")
        delays.append(max(at, in_pipewire) - in_pipewire)
        from_start.append(at - started)
        wait_for("the voice's name in the --now-file", lambda: open(now_file).read() == VOICES[want] + "\n", 2)
    print(f"/overlay: set voice=next shown {ms(statistics.median(delays))} median, {ms(max(delays))} worst after "
          f"PipeWire had it ({ms(max(from_start))} worst from the command's start), 6 times; --now-file followed")
    check(max(delays) < 0.1, f"the overlay showed a change {ms(max(delays))} after PipeWire had it")
    check(not [f for f in os.listdir(os.path.dirname(now_file)) if f != "voice.txt"],
          "the --now-file left a temporary file behind")
    path = os.path.join(out_dir, "overlay.png")
    browser.screenshot(path)
    print(f"screenshot of /overlay (transparent, 1280x720): {path}")
    browser.call("Emulation.setDefaultBackgroundColorOverride")


# ---------------------------------------------------------------- 2. OSC

def osc(env, watch, mic, osc_port):
    target = ("127.0.0.1", osc_port)
    feedback = []
    server = liblo.Server(0)  # the sender: the microphone answers to its port
    server.add_method(None, None, lambda path, a, types, src: feedback.append((path, a)))

    def send(path, *a):
        server.send(target, path, *a)

    subscribe(server, target, feedback)
    table = [
        (("/gravemaw/voice", 5), "voice", 5),
        (("/gravemaw/voice", "Frostmourne"), "voice", 11),
        (("/gravemaw/voice/next",), "voice", 0),       # wraps from 11
        (("/gravemaw/voice/prev",), "voice", 11),
        (("/gravemaw/voice/next", 1.0), "voice", 0),   # a button's press
        (("/gravemaw/possession", 42.5), "possession", 42.5),
        (("/gravemaw/crypt", 12), "crypt", 12),
        (("/gravemaw/bypass", 1), "bypass", 1),
        (("/gravemaw/bypass", 0), "bypass", 0),
        (("/gravemaw/preset", "legion-horde"), "horde", 100),
        (("/gravemaw/gate", -38.0), "gate:threshold", -38),
        (("/gravemaw/gate", 0), "gate:enabled", 0),
        (("/gravemaw/match", 1), "match:Gain 1", 1),
        (("/gravemaw/match", 0), "match:Gain 1", 0),
    ]
    for message, key, value in table:
        sent = time.time()
        send(*message)
        if key.startswith(("gate:", "match:")):
            wait_for(f"OSC {message}", lambda: controls(env).get(key) == value, 3)
        else:
            watch.when(key, value, sent)
        check(abs(controls(env)[key] - value) < 1e-3, f"OSC {message}: PipeWire has {controls(env)}")
    check(controls(env)["voice"] == 3, "the preset did not set its voice")
    # Feedback to the sender: the current voice, with its name.
    deadline = time.time() + 3
    while time.time() < deadline and ("/gravemaw/voice/name", ["The Legion"]) not in feedback:
        server.recv(50)
    check(("/gravemaw/voice", [3]) in feedback and ("/gravemaw/voice/name", ["The Legion"]) in feedback,
          f"OSC feedback: {feedback[-12:]}")
    print(f"OSC: {len(table)} messages each changed what they say; the sender that asked for feedback with its key "
          "got the voice and its name")

    # Malformed or refused: nothing changes. A raw socket for bytes no library makes.
    before = controls(env)
    raw = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for data in (b"\x00\x01garbage", b"/gravemaw/voice\x00", b"/gravemaw/voice\x00,i\x00\x00\x00\x00",
                 b"#bundle\x00" + bytes(8) + bytes([0, 0, 0, 16]) + b"/gravemaw/voice\x00,i\x00\x00\x00\x00\x00\x07",
                 b"/gravemaw/voice\x00,i\x00\x00" + bytes(3), bytes(2000)):
        raw.sendto(data, target)
    refused = []
    for message in (("/gravemaw/voice", 99), ("/gravemaw/voice", "No Such Voice"), ("/gravemaw/nosuch", 1.0),
                    ("/gravemaw/possession", "high"), ("/gravemaw/voice/next", 0.0), ("/elsewhere/voice", 1),
                    ("/gravemaw/preset", "none"), ("/gravemaw/possession\n", 5.0)):
        send(*message)
        refused.append(message)
    # A last good message: it and nothing before it shows.
    sent = time.time()
    send("/gravemaw/mix", 50.0)
    watch.when("mix", 50, sent)
    after = controls(env)
    before["mix"] = 50
    check(after == before, f"malformed OSC changed {set(k for k in after if after[k] != before.get(k))}")
    while server.recv(200):
        pass
    errors = [a[0] for p, a in feedback if p == "/gravemaw/error"]
    check(len(errors) >= 3, f"refused OSC requests got {errors}")
    print(f"OSC: 6 malformed datagrams and {len(refused)} wrong requests changed nothing; "
          f"{len(errors)} answered with /gravemaw/error (e.g. {errors[0]!r})")
    raw.close()
    osc_strangers(env, target, server, feedback)
    server.free()


def subscribe(server, target, feedback):
    """Asks for feedback as the README says: /gravemaw/feedback, then again with the key it was sent."""
    server.send(target, "/gravemaw/feedback")
    deadline = time.time() + 3
    while time.time() < deadline and not any(p == "/gravemaw/feedback/key" for p, a in feedback):
        server.recv(50)
    keys = [a[0] for p, a in feedback if p == "/gravemaw/feedback/key"]
    check(len(keys) == 1, f"the feedback key: {feedback}")
    server.send(target, "/gravemaw/feedback", keys[0])
    while time.time() < deadline and not any(p == "/gravemaw/voice/name" for p, a in feedback):
        server.recv(50)
    check(any(p == "/gravemaw/voice/name" for p, a in feedback), f"no state after the key: {feedback}")


def osc_message(path, *ints):
    """An OSC message with int32 arguments, as bytes."""
    def padded(b):
        return b + bytes(4 - len(b) % 4)
    return padded(path.encode()) + padded(b"," + b"i" * len(ints)) + b"".join(i.to_bytes(4, "big", signed=True)
                                                                          for i in ints)


def received(sock, seconds):
    """Every datagram `sock` gets within `seconds`."""
    got, deadline = [], time.time() + seconds
    while True:
        left = deadline - time.time()
        if left <= 0:
            return got
        sock.settimeout(left)
        try:
            got.append(sock.recv(65536))
        except socket.timeout:
            return got


def osc_strangers(env, target, controller, feedback):
    """A sender that never proved its address stands for a forged source
    (the microphone sees the same datagram either way): what each kind of
    datagram makes the microphone send it is bounded by the request's size,
    a change made elsewhere sends it nothing, and one sender's flood of junk
    leaves another's /state answered."""
    victim = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    victim.bind(("127.0.0.1", 0))
    worst = 0.0
    for data in (osc_message("/gravemaw/state"), osc_message("/gravemaw/feedback"),
                 osc_message("/gravemaw/feedback", 12345), osc_message("/gravemaw/voice", 99),
                 osc_message("/gravemaw/voice", 4), osc_message("/gravemaw/nosuch", 1), b"\x00junk"):
        victim.sendto(data, target)
        back = sum(len(d) for d in received(victim, 0.4))
        worst = max(worst, back / len(data))
        check(back <= 2 * len(data), f"{data!r} ({len(data)} bytes) made the microphone send {back} bytes")
    # A change from elsewhere: the proven sender hears of it, the stranger not.
    feedback.clear()
    controller.send(target, "/gravemaw/voice", 6)
    deadline = time.time() + 3
    while time.time() < deadline and ("/gravemaw/voice", [6]) not in feedback:
        controller.recv(50)
    check(("/gravemaw/voice", [6]) in feedback, f"the proven sender's feedback: {feedback[-6:]}")
    late = received(victim, 0.5)
    check(not late, f"a sender that never proved its address got {len(late)} datagrams after a change")

    # The flood: junk and unknown messages from one sender, as fast as 10 000 a second.
    stop, sent = threading.Event(), [0]

    def flood():
        junk = [b"\x00\x01garbage", b"/gravemaw/voice\x00", b"#bundle\x00" + bytes(12), bytes(64),
                osc_message("/gravemaw/nosuch", 1), osc_message("/gravemaw/voice", 99)]
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        started = time.time()
        while not stop.is_set():
            for d in junk:
                s.sendto(d, target)
                sent[0] += 1
            ahead = sent[0] / 10000.0 - (time.time() - started)
            if ahead > 0:
                time.sleep(ahead)
        s.close()

    flooder = threading.Thread(target=flood)
    started = time.time()
    flooder.start()
    answered = 0
    try:
        for k in range(18):
            for attempt in range(2):  # a controller asks again when an answer does not come
                feedback.clear()
                controller.send(target, "/gravemaw/state")
                deadline = time.time() + 1.0
                while time.time() < deadline and not any(p == "/gravemaw/voice/name" for p, a in feedback):
                    controller.recv(20)
                if any(p == "/gravemaw/voice/name" for p, a in feedback):
                    answered += 1
                    break
            time.sleep(0.1)
    finally:
        stop.set()
        flooder.join()
    rate = sent[0] / (time.time() - started)
    check(rate > 5000, f"the flood reached only {rate:.0f} datagrams a second")
    check(answered == 18, f"during the flood {answered} of 18 /state requests were answered")
    victim.close()
    print(f"OSC: a sender that never proved its address (a forged one) gets at most {worst:.1f} times the bytes it "
          f"sent and nothing after a change; one sender's flood of {rate:.0f} junk datagrams a second left every "
          "one of another's 18 /state requests answered")


# ---------------------------------------------------------------- 3. off loopback

def misbehave(p, kind):
    """A page that breaks a rule of the server's."""
    if kind == "binary":
        p.ws.send_binary(b"voice=3")
    elif kind == "long":
        p.ws.send("possession=" + "1" * 400)
    elif kind == "utf8":
        p.ws.send_frame(websocket.ABNF.create_frame(b"voice=\xff\xfe", websocket.ABNF.OPCODE_TEXT))
    elif kind == "frame":
        p.ws.sock.sendall(b"\x8f\x85\x00\x00\x00\x00hello")  # a reserved opcode
    else:
        for k in range(200):
            p.ws.send(f"horde={k % 100}")


def secured(env, args, watch, booted, browser):
    host, port = "127.0.0.2", free_port("127.0.0.2")
    # A secret file others may read is refused, as the kept one is.
    shared = os.path.join(env.root, "shared-secret")
    with open(shared, "w") as f:
        f.write("a-secret-others-may-read-0123456789\n")
    os.chmod(shared, 0o644)
    out = env.run([args.mic, "--source", lt.SOURCE, "--web", f"{host}:{port}", "--web-secret", shared])
    check(out.returncode == 2 and out.stderr == f"gravemaw-mic: the secret file {shared!r} can be read by others "
          "(mode 0644); chmod 600 it\n" and lt.no_gravemaw_nodes(env), f"a secret file of mode 0644: {out.returncode} "
          f"{out.stderr!r}")
    mic = start_mic(env, ["--web", f"{host}:{port}"])
    m = re.search(r"Control page: (http://127\.0\.0\.2:\d+/\?k=([0-9a-f]{32}))  \(a new pairing secret, kept in (\S+)\)",
                  mic.text)
    check(m is not None, f"the paired page's address: {mic.text!r}")
    url, secret, kept = m.groups()
    mic.wait_text("\u2588", "the QR code after the address")  # its lines may come in a later read
    st = os.stat(kept)
    check(stat.S_IMODE(st.st_mode) == 0o600 and open(kept).read().strip() == secret,
          f"the kept secret: mode {oct(st.st_mode)}")
    first = Page(host, port, secret)
    up = time.time() - booted
    first.close()
    print(f"from the daemon's start to a page showing the voice: {up:.2f} s (PipeWire, WirePlumber, the test's "
          "source, then the microphone with its page, as a board's user services start them)")
    stop_mic(env, mic)
    mic = start_mic(env, ["--web", f"{host}:{port}"])
    check(f"Control page: {url}  (the pairing secret kept in {kept})" in mic.text,
          f"after a restart the address changed: {mic.text!r}")
    print(f"paired page on {host}: secret kept in {os.path.relpath(kept, env.home)} (mode 600), "
          "the same after a restart, printed with a QR code")

    wrong = ("0" if secret[0] != "0" else "1") + secret[1:]
    for query in ("", "?k=", f"?k={wrong}", f"?k={secret[:-1]}", f"?k={secret}x", f"?x={secret}"):
        status, _, body = http_status(host, port, "/" + query)
        check(status == 403 and b"Abyss" not in body, f"the page with {query!r}: {status}")
        status, data = handshake_status(host, port, query)
        check(status == 403 and b"Abyss" not in data and b"hello" not in data, f"the WebSocket with {query!r}: {status}")
        status, _, _ = http_status(host, port, "/" + query, method="POST", headers={"Content-Length": "0"})
        check(status == 403, f"a POST with {query!r}: {status}")
    for origin in ("http://evil.example", f"http://{host}:{port}.evil.example", f"https://{host}:{port}", "null", False):
        status, _ = handshake_status(host, port, f"?k={secret}", origin)
        check(status == 403, f"the WebSocket from Origin {origin}: {status}")
    status, _, body = http_status(host, port, f"/?k={secret}")
    check(status == 200 and b"<html" in body, f"the page with the secret: {status}")
    # The overlay beyond 127.0.0.1: with the secret; without it only for this machine's own address.
    for query, expected in (("", 403), (f"?k={wrong}", 403), (f"?k={secret}", 200)):
        status, _, _ = http_status(host, port, "/overlay" + query)
        check(status == expected, f"/overlay on {host} with {query!r}: {status}")
    print("without the secret (6 forms) the page, the WebSocket and a POST get 403; "
          "5 wrong Origins refused; with it, the page")

    # The storm, recorded through the bypassed microphone.
    good = Page(host, port, secret)
    good.ws.send("bypass=1")
    good.until(lambda s: s["values"]["bypass"]["value"] == 1)
    watch.when("bypass", 1, 0)
    record = os.path.join(env.root, "storm.wav")
    recorder = env.start("recorder", ["pw-record", "-P", "{ node.name = gravemaw_test_recorder }", "--target", "0",
                                      "--format", "f32", "--channels", "5", "--channel-map", "FL,FR,RL,RR,FC", record])
    wait_for("the recorder", lambda: "gravemaw_test_recorder:input_FC" in lt.ports(env, "-i"))
    for a, b, passive in ((f"{lt.SOURCE}:capture_FL", "input_FL", True), (f"{lt.SOURCE}:capture_FR", "input_FR", True),
                          (f"{lt.MIC}:capture_FL", "input_RL", True), (f"{lt.MIC}:capture_FR", "input_RR", True),
                          (f"{lt.MIC}:capture_FL", "input_FC", False)):
        lt.link(env, a, f"gravemaw_test_recorder:{b}", passive)
    time.sleep(1.0)

    # One that never reads, with a small receive buffer.
    sleeper = Page(host, port, secret, sockopt=((socket.SOL_SOCKET, socket.SO_RCVBUF, 2048),))
    hostile = []
    for kind in ("binary", "long", "utf8", "frame", "flood"):
        p = Page(host, port, secret)
        try:
            misbehave(p, kind)
        except (OSError, websocket.WebSocketConnectionClosedException):
            pass  # closed while it still sent: as it should be
        hostile.append((kind, p))

    storm_started = time.time()
    errors, counts = [], []

    def client(k):
        try:
            p = Page(host, port, secret)
            for j in range(10):
                p.ws.send(f"possession={(k * 7 + j) % 100}")
                time.sleep(0.02)
            seen = 0
            p.ws.settimeout(3)
            try:
                while True:
                    p.ws.recv()
                    seen += 1
                    if seen >= 40:
                        break
            except websocket.WebSocketTimeoutException:
                pass
            counts.append(seen)
            p.close()
        except Exception as e:  # noqa: BLE001  (reported below)
            errors.append(f"client {k}: {e!r}")

    threads = [threading.Thread(target=client, args=(k,)) for k in range(STORM_CLIENTS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    check(not errors, f"storm clients failed: {errors[:3]}")
    storm_seconds = time.time() - storm_started

    # The misbehaving pages are closed, each alone; the good one still works.
    for kind, p in hostile:
        p.ws.settimeout(3)
        closed = False
        try:
            while True:
                m = p.ws.recv()
                if m == "" or m is None:
                    closed = True
                    break
        except (websocket.WebSocketConnectionClosedException, ConnectionError, OSError):
            closed = True
        except websocket.WebSocketTimeoutException:
            pass
        check(closed, f"the page that sent {kind} is still open")
    # More changes, slower: by now the kernel holds all it takes for the
    # page that never reads, so its state waits, and it is closed.
    for k in range(20):
        good.ws.send(f"crypt={k}")
        good.until(lambda s: s["values"]["crypt"]["value"] == k)
        time.sleep(0.05)
    time.sleep(SLOW_SECONDS + 1.0)
    good.ws.send("possession=77")
    good.until(lambda s: s["values"]["possession"]["value"] == 77)
    # The page that never read: the server has given up on it.
    sleeper.ws.sock.settimeout(2.0)
    sleeper_closed = False
    try:
        while sleeper.ws.sock.recv(65536):
            pass
        sleeper_closed = True
    except socket.timeout:
        pass
    except OSError:
        sleeper_closed = True
    check(sleeper_closed, "the page that never reads is still open")

    one_request_each(host, port, secret)
    ping_flood(host, port, secret)
    lockout(env, browser, host, port, secret, 1)

    # The cap on pages: the rest are refused with 503, nothing else hurt.
    many, refused_status = [], None
    for _ in range(80):
        status, _ = handshake_status(host, port, f"?k={secret}") if len(many) >= 64 else (101, None)
        if len(many) >= 64:
            refused_status = status
            break
        try:
            many.append(Page(host, port, secret))
        except websocket.WebSocketBadStatusException as e:
            refused_status = e.status_code
            break
    check(refused_status == 503 and len(many) <= 64, f"past {len(many)} pages: {refused_status}")
    for p in many:
        p.close()

    time.sleep(0.5)
    env.stop(recorder, signal.SIGINT)
    channels, rec = lt.read_float_wav(record)
    frames = len(rec) // channels
    dry, wet = lt.channel_pair(rec, 5, 0, 1), lt.channel_pair(rec, 5, 2, 3)
    start = lt.first_sounding(dry)
    wet_start = lt.first_sounding(wet)
    check(start is not None and wet_start is not None, "the storm recording is silent")
    lag = wet_start - start
    n = frames - max(start, wet_start) - 1
    check(n > 5 * lt.RATE, f"the storm recording has only {n} frames")
    a = dry[2 * start:2 * (start + n)]
    b = wet[2 * wet_start:2 * (wet_start + n)]
    if a.tobytes() != b.tobytes():
        first = next(i for i in range(len(a)) if a[i] != b[i]) // 2
        raise Failure(f"the bypassed microphone's recording differs from its input from frame {first} of {n}")
    print(f"{STORM_CLIENTS} pages sending 10 requests each ({storm_seconds:.1f} s, each got up to "
          f"{max(counts)} states), one that never reads (closed), binary/too long/bad UTF-8/bad frame/flood "
          f"pages (each closed alone), {len(many)} pages at once then 503: the microphone's recording of "
          f"{n / lt.RATE:.1f} s equals its input bit for bit (lag {lag} frames), no frame lost")
    good.close()
    stop_mic(env, mic)




def closed_by_server(sock, timeout):
    """(closed, data): whether the server closed `sock` within `timeout` s, and all it sent."""
    data, deadline = b"", time.time() + timeout
    while True:
        left = deadline - time.time()
        if left <= 0:
            return False, data
        sock.settimeout(left)
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            return False, data
        except OSError:
            return True, data
        if not chunk:
            return True, data
        data += chunk


def lockout(env, browser, host, port, secret, open_pages):
    """Strangers on 17 addresses, the owner's among them, 20 connections each
    (more than the server keeps of one address and of all): idle, slow (a byte every half second),
    CONNECT, and refused (403) then held open. Meanwhile the owner's page
    loads in the browser within a second, and 64 pages at once still end in
    a 503; every stranger's connection is closed, a refused one at once, the
    others by the deadline for a request's header."""
    kinds = ("idle", "slow", "connect", "refused")
    conns = []
    # The last from 127.0.0.1, the browser's own address: another user of this machine.
    for address in [f"127.0.1.{a + 1}" for a in range(16)] + ["127.0.0.1"]:
        for j in range(20):
            kind = kinds[j % 4]
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind((address, 0))
            s.settimeout(5)
            s.connect((host, port))
            if kind == "slow":
                s.sendall(b"GET / HTTP/1.1\r\nHost: ")
            elif kind == "connect":
                s.sendall(b"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n")
            elif kind == "refused":
                s.sendall(f"GET /?k=wrong HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode())
            conns.append((kind, s, time.time()))
    stop = threading.Event()
    closed_at, answers = {}, {}

    def drip_and_watch():
        """Drips the slow ones and notes when the server closes each."""
        watched = selectors.DefaultSelector()
        for _, s, _ in conns:
            watched.register(s, selectors.EVENT_READ)
        next_drip = time.time() + 0.5
        while len(closed_at) < len(conns) and not stop.is_set():
            for key, _ in watched.select(0.05):
                s = key.fileobj
                try:
                    chunk = s.recv(65536)
                except OSError:
                    chunk = b""
                if chunk:
                    answers[s] = answers.get(s, b"") + chunk
                else:
                    closed_at[s] = time.time()
                    watched.unregister(s)
            if time.time() >= next_drip:
                next_drip += 0.5
                for kind, s, _ in conns:
                    if kind == "slow" and s not in closed_at:
                        try:
                            s.send(b"x")
                        except OSError:
                            pass
        watched.close()
    watcher = threading.Thread(target=drip_and_watch)
    watcher.start()
    try:
        started = time.time()
        browser.open(f"http://{host}:{port}/?k={secret}")
        load = time.time() - started
        check(load < 1.0, f"with strangers' connections held, the page took {load:.2f} s to show its state")
        pages, refused_after = [], None
        while refused_after is None and len(pages) < 80:
            t = time.time()
            try:
                pages.append(Page(host, port, secret))
            except websocket.WebSocketBadStatusException as e:
                refused_after = (e.status_code, time.time() - t)
        check(refused_after is not None and refused_after[0] == 503 and refused_after[1] < 1.0 and
              len(pages) + open_pages + 1 == 64,
              f"with strangers' connections held: {len(pages) + open_pages + 1} pages, then {refused_after}")
        for p in pages:
            p.close()
        deadline = time.time() + SERVER_HEADER_SECONDS + 5
        while len(closed_at) < len(conns) and time.time() < deadline:
            time.sleep(0.05)
        still = {}
        for kind, s, opened in conns:
            if s not in closed_at:
                still[kind] = still.get(kind, 0) + 1
        check(not still, f"strangers' connections still open {SERVER_HEADER_SECONDS + 5} s after the pages: {still}")
    finally:
        stop.set()
        watcher.join()
        for _, s, _ in conns:
            s.close()
    latest = {}
    for kind, s, opened in conns:
        limit = 1.5 if kind == "refused" else SERVER_HEADER_SECONDS + 1.5
        lasted = closed_at[s] - opened
        check(lasted <= limit, f"a stranger's {kind} connection was closed after {lasted:.2f} s")
        data = answers.get(s, b"")
        check(not data or (re.match(rb"HTTP/1\.1 4\d\d ", data) and data.count(b"HTTP/1.1 ") == 1),
              f"a stranger's {kind} connection got {data[:80]!r}")
        latest[kind] = max(latest.get(kind, 0.0), lasted)
    print(f"{len(conns)} strangers' connections from 17 addresses, the owner's too (idle, slow, CONNECT, refused and "
          "held): the owner's page "
          f"showed its state {ms(load)} after it was opened, 64 pages then 503 in {ms(refused_after[1])}; refused ones "
          f"closed within {latest['refused']:.1f} s, the others within {max(latest.values()):.1f} s "
          f"(the header deadline is {SERVER_HEADER_SECONDS} s)")


def one_request_each(host, port, secret):
    """Each connection carries one request: what follows a refusal or a page
    is never answered, and a request framed two ways is refused whole, its
    body never read as a request of its own."""
    good = f"GET /?k={secret} HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n"
    cases = (
        ("a refusal, then a request", f"GET /?k=wrong HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n" + good, 403),
        ("the page, then another", good + good, 200),
        ("two Content-Length", f"GET /?k={secret} HTTP/1.1\r\nHost: {host}:{port}\r\nContent-Length: 0\r\n"
                               "Content-Length: 44\r\n\r\n" + good, 400),
        ("Content-Length and Transfer-Encoding",
         f"POST /?k={secret} HTTP/1.1\r\nHost: {host}:{port}\r\nContent-Length: {5 + len(good)}\r\n"
         "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + good, 400),
    )
    for what, request, status in cases:
        with socket.create_connection((host, port), timeout=5) as s:
            s.sendall(request.encode())
            closed, data = closed_by_server(s, 3)
        m = re.match(rb"HTTP/1\.1 (\d+) ", data)
        check(closed and m and int(m.group(1)) == status and data.count(b"HTTP/1.1 ") == 1,
              f"{what}: closed {closed}, {data.count(b'HTTP/1.1 ')} responses, {data[:60]!r}")
    print(f"one request per connection: {', '.join(c[0] for c in cases)}: one response each "
          "(403, 200, 400, 400), then closed")


def ping_flood(host, port, secret):
    """A page with the secret that sends pings as fast as it can is closed
    (they count against its budget), and another page goes on."""
    flooder, other = Page(host, port, secret), Page(host, port, secret)
    frame = websocket.ABNF.create_frame(b"", websocket.ABNF.OPCODE_PING).format()
    sent, started, closed_after = 0, time.time(), None
    while time.time() - started < 5:
        try:
            flooder.ws.sock.sendall(frame * 1000)
            sent += 1000
        except OSError:
            closed_after = time.time() - started
            break
    check(closed_after is not None and closed_after < 2.0, f"a page sending pings is open after {sent} pings")
    other.ws.send("crypt=33")
    other.until(lambda s: s["values"]["crypt"]["value"] == 33)
    other.close()
    print(f"a page sending pings as fast as it can was closed {ms(closed_after)} after its first; another went on")


def default_port(env, args, browser):
    """--web 80: a browser leaves the port out of Host and Origin, and the
    page still opens. Port 80 needs root (as CI runs); elsewhere this says
    it was left out."""
    try:
        with socket.socket() as probe:
            probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # as the server's: past a run's TIME_WAIT
            probe.bind(("127.0.0.1", 80))
    except PermissionError:
        print("--web 80: left out (port 80 needs root here)")
        return
    mic = lt.Mic(env, ["--source", lt.SOURCE, "--name", "Port eighty", "--web", "80"])
    try:
        mic.wait_text(r"Control page: http://127\.0\.0\.1:80/", "the page's address on port 80")
        for host, want in (("127.0.0.1", 200), ("localhost", 200), ("127.0.0.1:80", 200), ("evil.example", 403)):
            status, _, _ = http_status("127.0.0.1", 80, headers={"Host": host})
            check(status == want, f"--web 80 with Host {host}: {status}")
        browser.open("http://127.0.0.1/")
        check(browser.eval("document.querySelectorAll('.voice').length") == 12, "the page on port 80")
    finally:
        code = env.stop(mic.proc, signal.SIGTERM, 10)
        mic.close()
    check(code == 0, f"the microphone on port 80 ended with {code}")
    wait_for("the second microphone's nodes to go", lambda: not any("port_eighty" in (n or "") for n in lt.nodes(env)), 5)
    print("--web 80: Host without the port (127.0.0.1, localhost) takes the page, the browser opens http://127.0.0.1/")


def status_pipe(env, args):
    """The microphone's standard output a pipe nobody reads (a supervisor,
    a paused session), while a page changes things inside its limit: the
    pipe fills, and the loop goes on: the page gets every state, `set`
    works, SIGTERM ends it."""
    port = free_port("127.0.0.1")
    r, w = os.pipe()
    fcntl.fcntl(w, 1031, 4096)  # F_SETPIPE_SZ: one page, full after a few status lines
    proc = env.start("piped", [args.mic, "--source", lt.SOURCE, "--name", "Piped", "--web", str(port)], stdout=w)
    os.close(w)
    try:
        page = wait_for("the page of the microphone whose output nobody reads", lambda: try_page(port)
                        or check(proc.poll() is None, "gravemaw-mic exited:\n" + env.log("piped")))
        for k in range(100):
            page.ws.send(f"possession={k}")
            time.sleep(0.04)  # 25 a second, inside the page's rate
        page.until(lambda s: s["values"]["possession"]["value"] == 99)
        waiting = array.array("i", [0])
        fcntl.ioctl(r, 0x541B, waiting)  # FIONREAD
        check(waiting[0] >= 3000, f"the pipe holds only {waiting[0]} bytes: it never filled")
        out = env.run([args.mic, "set", "--name", "Piped", "voice=3"])
        check(out.returncode == 0, f"set beside a full status pipe: {out.returncode} {out.stderr!r}")
        page.until(lambda s: round(s["values"]["voice"]["value"]) == 3)
        page.close()
        started = time.time()
        code = env.stop(proc, signal.SIGTERM, 5)
        took = time.time() - started
        check(code == 0 and took < 5.0, f"SIGTERM beside a full status pipe: exit {code} after {took:.1f} s")
    finally:
        env.stop(proc)
        os.close(r)
    wait_for("the piped microphone's nodes to go", lambda: not any("piped" in (n or "") for n in lt.nodes(env)), 5)
    print(f"status to a pipe nobody reads ({waiting[0]} bytes waiting in it): 100 page changes, then set and "
          f"SIGTERM ({ms(took)}) worked")


def installed_page(env, args):
    """gravemaw-mic control: the page for the installed microphone, whose
    changes stay across a restart of the daemon."""
    out = env.run([args.mic, "install", "--voice", "Ferryman", "--source", lt.SOURCE], 30)
    check(out.returncode == 0 and "it runs now" in out.stdout, f"install: {out.returncode} {out.stdout!r} {out.stderr!r}")
    wait_for("the installed microphone", lambda: controls(env).get("voice") == 2)
    dropin = os.path.join(env.config, "pipewire", "pipewire.conf.d", lt.MIC + ".conf")

    def control():
        port = free_port("127.0.0.1")
        proc = env.start("control", [args.mic, "control", "--web", str(port)])
        page = wait_for("the installed microphone's page", lambda: try_page(port)
                        or check(proc.poll() is None, "control exited:\n" + env.log("control")))
        return proc, page

    proc, page = control()
    check(page.voice() == 2, f"the page shows voice {page.voice()}, the microphone 2")
    page.ws.send("voice=7")
    page.ws.send("gate=-40")
    wait_for("voice 7 and the gate in PipeWire", lambda: controls(env).get("voice") == 7 and
             controls(env).get("gate:threshold") == -40 and controls(env).get("gate:enabled") == 1, 3)
    wait_for("voice 7 in the drop-in", lambda: '"voice" = 7' in open(dropin).read(), 5)
    page.close()
    check(env.stop(proc) == 0, "control did not end cleanly:\n" + env.log("control"))

    lt.stop_pipewire(env)
    lt.start_pipewire(env, os.path.dirname(os.path.abspath(args.bundle)))
    wait_for("the microphone from the drop-in", lambda: controls(env).get("voice") == 7 and
             controls(env).get("gate:enabled") == 1 and controls(env).get("gate:threshold") == -40)
    proc, page = control()
    page.ws.send("voice=next")
    wait_for("voice 8 in PipeWire", lambda: controls(env).get("voice") == 8, 3)
    page.close()
    check(env.stop(proc) == 0, "control did not end cleanly:\n" + env.log("control"))
    print("gravemaw-mic control: the installed microphone's page; voice 7 and the gate at -40 dBFS from it were "
          "in the drop-in and back after a restart of the daemon, where the page stepped the voice on")


def try_page(port):
    try:
        return Page("127.0.0.1", port)
    except (OSError, websocket.WebSocketException):
        return None


def run_test(args, root):
    try:
        run_parts(args, root)
    except websocket.WebSocketException as e:
        raise Failure(f"a WebSocket failed: {e!r}")


def run_parts(args, root):
    started = time.monotonic()
    env = lt.Env(root, args)
    try:
        lt.write_configuration(env)
        lt.start_pipewire(env, os.path.dirname(os.path.abspath(args.bundle)))
        watch = ParamWatch(env)
        time.sleep(0.5)
        player = start_source(env, SOURCE_SECONDS)
        out_dir = args.out or root
        os.makedirs(out_dir, exist_ok=True)
        mic, browser, osc_port = page_in_browser(env, args, watch, out_dir)
        osc(env, watch, mic, osc_port)
        mic.keys("\x03")
        check(mic.proc.wait(10) == 0, "gravemaw-mic did not end on Ctrl-C")
        mic.close()
        wait_for("the microphone's nodes to go", lambda: lt.no_gravemaw_nodes(env), 5)
        status_pipe(env, args)
        default_port(env, args, browser)
        # As a board boots: the daemon again, and everything after it.
        lt.stop_pipewire(env)
        env.stop(player)
        env.stop(watch.proc)
        booted = time.time()
        lt.start_pipewire(env, os.path.dirname(os.path.abspath(args.bundle)))
        watch = ParamWatch(env)
        player = start_source(env, SOURCE_SECONDS)
        secured(env, args, watch, booted, browser)
        installed_page(env, args)
    finally:
        env.stop_all()
    print(f"whole test {time.monotonic() - started:.1f} s")


def main():
    return lt.daemon_test_main(__doc__, run_test, "gravemaw-web-", TEST_LIMIT, ("pw-mon", "chromium"), (
        (("--bundle",), dict(required=True, help="the gravemaw.lv2 bundle folder")),
        (("--out",), dict(help="where the screenshots go (default: the work folder)"))))


if __name__ == "__main__":
    sys.exit(main())
