#!/usr/bin/env python3
"""gravemaw-mic on a real PipeWire daemon, started by this test.

A private PipeWire daemon and WirePlumber (the session manager: without one
no stream gets its ports configured or linked) run in a temporary runtime
folder with no sound card; the Dummy-Driver clocks the graph at a fixed
quantum. The test's "microphone" is pw-play playing a generated voice-like
file as an Audio/Source node. pw-record records, in one file, that source
(the dry channels) and the virtual microphone (the wet channels); its links
are made with pw-link, passive ones first and one active link last, so that
nothing runs until all are in place.

1. A --source that does not exist: a one-line error, nothing left behind.
2. Stereo: gravemaw-mic --source ... with settings; during the recording
   `gravemaw-mic set voice=...` changes the voice. The dry channels are the
   file, bit for bit. The wet channels are, bit for bit, the offline render
   through the LV2 plug-in: N silent blocks of the quantum from the switch-on,
   then the file, with the voice switched between two blocks (N and the
   block found by search): no frame lost, repeated or reset at the change.
   The frames between the dry and wet arrival are the latency it adds.
   SIGTERM ends it: exit 0 and no node left.
3. Mono: the same in a terminal (a pty): a preset, a voice picked by its
   number key, the status line showing it, the gate's key g switching it on
   and off after the recording, Ctrl-C ending it. The source's one channel
   feeds both inputs.
4. One name, one microphone: two starts with one --name, a few ms apart,
   leave exactly one running and give the other a one-line error. Twenty
   simultaneous `set voice=N` all succeed. The steps of `set` for hotkeys:
   voice=next wraps from the last voice to the first, prev back; toggles;
   +5 and -10 held inside the range.
5. The monitor: with --monitor the microphone plays into the default
   output; a recording of that sink's monitor equals, frame for frame, a
   recording of the microphone in the same cycles. The key `l` and
   `set monitor=toggle` switch it; it moves with the default output (a
   second sink appearing as the default, then going); a sink that does not
   exist is refused.
6. The --print-config output as a PipeWire configuration fragment in
   ~/.config/pipewire/pipewire.conf.d/: after a restart the daemon has the
   microphone, `gravemaw-mic set` changes it (the gate in front of it too),
   and a second one of the same name is refused.

Every process runs in its own process group under a hard time limit; the
test ends those groups on every path.
"""
import argparse
import array
import fcntl
import json
import math
import os
import pty
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import termios
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from wav_files import FLOAT, WavError, read_wav, write_float_wav  # noqa: E402
import harness  # noqa: E402
from harness import Failure, check  # noqa: E402

RATE = 48000
QUANTUM = 1024
VOICE_SECONDS = 2.5   # then silence, so the source keeps running
FILE_SECONDS = 4.0
RECORD_SECONDS = 3.0  # stopped before the file ends
CHANGE_AT = 1.2       # seconds of recording before the live change
MAX_SILENT_BLOCKS = 400
STEP_TIMEOUT = 10.0
TEST_LIMIT = 150

SOURCE = "gravemaw_test_source"
SINK = "gravemaw_test_sink"
RECORDER = "gravemaw_test_recorder"
MIC = "gravemaw_microphone"
CAPTURE = MIC + ".capture"
PORTS = ["output", "voice", "possession", "mix", "throat", "horde", "crypt", "rasp", "bypass"]
DEFAULTS = [100, 0, 85, 95, 60, 46, 33, 1, 0]
VOICES = ["The Abyss", "Iron Tyrant", "Ferryman", "The Legion", "Hell Priest", "World Eater",
          "The Corruption", "The Void", "The White Hand", "Dark Sovereign", "Serpent Tongue", "Frostmourne"]


# ---------------------------------------------------------------- audio

def voice_like(channels):
    """A gliding harmonic tone in syllables, a different mix on each side,
    sounding from its first frame, then silence."""
    frames, voiced = int(FILE_SECONDS * RATE), int(VOICE_SECONDS * RATE)
    out = array.array("f")
    for i in range(frames):
        if i >= voiced:
            out.extend([0.0] * channels)
            continue
        t = i / RATE
        env = min(1.0, (voiced - i) / 960.0) * (0.3 + 0.7 * math.sin(math.pi * ((t * 2.0) % 1.0)) ** 2)
        phase = 2.0 * math.pi * (130.0 * t - 35.0 / (2.0 * math.pi * 0.6) * math.cos(2.0 * math.pi * 0.6 * t))
        left = sum(math.sin(k * phase + 0.3) / k for k in range(1, 9)) * 0.3 * env
        if channels == 1:
            out.append(left)
        else:
            right = sum(math.sin(k * phase + 0.4 * k + 0.2) / (k * k) for k in range(1, 7)) * 0.45 * env
            out.extend([left, right])
    return out


def read_float_wav(path):
    """(channels, interleaved floats) of a 32-bit float WAV at the test's rate."""
    channels, rate, kind, samples = read_wav(path)
    check(kind == FLOAT and rate == RATE, f"{path}: {kind} samples at {rate} Hz")
    return channels, samples


def channel_pair(samples, channels, left, right):
    out = array.array("f", bytes(8 * (len(samples) // channels)))
    out[0::2] = samples[left::channels]
    out[1::2] = samples[right::channels]
    return out


def first_sounding(stereo):
    for i in range(len(stereo) // 2):
        if stereo[2 * i] != 0.0 or stereo[2 * i + 1] != 0.0:
            return i
    return None


def bits_equal(a, b):
    return a.tobytes() == b.tobytes()


# ---------------------------------------------------------------- processes

class Env(harness.Env):
    def __init__(self, root, args):
        super().__init__(root, args, drop=("PIPEWIRE_", "DBUS_", "LV2_", "WIREPLUMBER_"), step_timeout=STEP_TIMEOUT,
                         extra={"DBUS_SESSION_BUS_ADDRESS": "disabled:", "PIPEWIRE_LOG_SYSTEMD": "false"})
        os.makedirs(os.path.join(self.config, "pipewire", "pipewire.conf.d"))
        os.makedirs(os.path.join(self.config, "wireplumber", "main.lua.d"))
        self.daemon = self.session = None


def wait_for(what, predicate, timeout=STEP_TIMEOUT, interval=0.02):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"timed out waiting for {what}")
        time.sleep(interval)


def dump(env):
    out = env.run(["pw-dump"])
    check(out.returncode == 0, f"pw-dump failed: {out.stderr}")
    # While objects come and go it may print a second array of updates: the
    # first is the whole state.
    return json.JSONDecoder().raw_decode(out.stdout.strip() or "[]")[0]


def nodes(env):
    return {o["info"]["props"].get("node.name"): o for o in dump(env)
            if o.get("type") == "PipeWire:Interface:Node" and o.get("info")}


def ports(env, flag):
    out = env.run(["pw-link", flag])
    return set(out.stdout.split()) if out.returncode == 0 else set()


def links(env):
    """{(output port, input port)}."""
    out = env.run(["pw-link", "-l"])
    result, current = set(), None
    for line in out.stdout.splitlines():
        if not line.startswith(" "):
            current = line.strip()
        elif "|->" in line:
            result.add((current, line.split("|->", 1)[1].strip()))
    return result


def link(env, out_port, in_port, passive):
    r = env.run(["pw-link"] + (["-P"] if passive else []) + [out_port, in_port])
    check(r.returncode == 0, f"pw-link {out_port} {in_port}: {r.stderr.strip()}")


def start_pipewire(env, bundle_dir):
    """The daemon with the shipped configuration and this test's fragments,
    then WirePlumber without device monitors. No `bundle_dir`: the daemon's
    lilv looks where it does for a user (~/.lv2, the system's folders)."""
    env.daemon = env.start("pipewire", ["pipewire"], {"LV2_PATH": bundle_dir} if bundle_dir else {})
    wait_for("the PipeWire daemon", lambda: env.run(["pw-cli", "info", "0"]).returncode == 0
             or check(env.daemon.poll() is None, "pipewire exited:\n" + env.log("pipewire")))
    env.session = env.start("wireplumber", ["wireplumber"])
    wait_for("WirePlumber's default metadata", lambda: 'metadata.name = "default"' in
             env.run(["pw-cli", "ls", "Metadata"]).stdout
             or check(env.session.poll() is None, "wireplumber exited:\n" + env.log("wireplumber")))


def stop_pipewire(env):
    for p in (env.session, env.daemon):
        if p is not None:
            env.stop(p)
    env.session = env.daemon = None


def write_configuration(env, quantum=None, min_quantum=None, max_quantum=None):
    """The daemon's clock (fixed at QUANTUM unless a range is given) and WirePlumber's configuration."""
    quantum = quantum or QUANTUM
    with open(os.path.join(env.config, "pipewire", "pipewire.conf.d", "10-gravemaw-test-clock.conf"), "w") as f:
        f.write(f"""context.properties = {{
    default.clock.rate = {RATE}
    default.clock.allowed-rates = [ {RATE} ]
    default.clock.quantum = {quantum}
    default.clock.min-quantum = {min_quantum or quantum}
    default.clock.max-quantum = {max_quantum or quantum}
}}
""")
    wp = os.path.join(env.config, "wireplumber")
    with open(os.path.join(wp, "wireplumber.conf"), "w") as f:
        f.write("""context.properties = { log.level = 2 wireplumber.script-engine = lua-scripting }
context.spa-libs = { audio.convert.* = audioconvert/libspa-audioconvert support.* = support/libspa-support }
context.modules = [
  { name = libpipewire-module-protocol-native }
  { name = libpipewire-module-client-node }
  { name = libpipewire-module-client-device }
  { name = libpipewire-module-adapter }
  { name = libpipewire-module-metadata }
  { name = libpipewire-module-session-manager }
]
wireplumber.components = [
  { name = libwireplumber-module-lua-scripting, type = module }
  { name = main.lua, type = config/lua }
  { name = policy.lua, type = config/lua }
]
""")
    with open(os.path.join(wp, "main.lua.d", "60-gravemaw-test.lua"), "w") as f:
        f.write("""alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
default_access.properties["enable-flatpak-portal"] = false
""")


# ---------------------------------------------------------------- the mic

class Mic:
    """gravemaw-mic with its output read line by line (a pipe or a pty)."""

    def __init__(self, env, args, terminal=False):
        self.env, self.text, self.master = env, "", None
        cmd = [env.args.mic] + args
        if terminal:
            self.master, slave = pty.openpty()
            fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 250, 0, 0))

            def controlling_terminal():
                fcntl.ioctl(0, termios.TIOCSCTTY, 0)
            self.proc = env.start("mic", cmd, stdin=slave, stdout=slave, stderr=subprocess.PIPE,
                                  preexec_fn=controlling_terminal)
            os.close(slave)
            self.fd = self.master
        else:
            self.proc = env.start("mic", cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            self.fd = self.proc.stdout.fileno()

    def read(self, timeout):
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if ready:
            try:
                chunk = os.read(self.fd, 65536)
            except OSError:
                chunk = b""
            self.text += chunk.decode(errors="replace")
            return bool(chunk)
        return True

    def wait_text(self, pattern, what, timeout=STEP_TIMEOUT):
        deadline = time.monotonic() + timeout
        while not re.search(pattern, self.text):
            if time.monotonic() > deadline or (self.proc.poll() is not None and not self.read(0)):
                raise Failure(f"gravemaw-mic did not show {what}; it wrote:\n{self.text}\n{self.errors()}")
            self.read(0.05)

    def keys(self, text):
        os.write(self.master, text.encode())

    def errors(self):
        if self.proc.poll() is None:
            return ""
        return self.proc.stderr.read().decode(errors="replace")

    def close(self):
        if self.master is not None:
            os.close(self.master)


def mic_config_controls(env, args):
    """The control values gravemaw-mic loads for these arguments."""
    out = env.run([env.args.mic, "--print-config"] + args)
    check(out.returncode == 0, f"--print-config failed: {out.stderr}")
    # Each node's controls: the gate in front, off, so that Gravemaw gets the input bit for bit.
    blocks = dict(re.findall(r'plugin = "([^"]+)"\s*control = \{([^}]*)\}', out.stdout))
    gate = dict(re.findall(r'^\s*"(\w+)" = (\S+)$', blocks.get("urn:hollowquill:gravemaw:gate", ""), re.M))
    check(gate.get("enabled") == "0", f"--print-config sets the gate to {gate}")
    values = dict(re.findall(r'^\s*"(\w+)" = (\S+)$', blocks.get("urn:hollowquill:gravemaw", ""), re.M))
    check(sorted(values) == sorted(PORTS), f"--print-config sets {sorted(values)}")
    return [float(values[p]) for p in PORTS]


def no_gravemaw_nodes(env):
    return not any(name and name.startswith("gravemaw_microphone") for name in nodes(env))


# ---------------------------------------------------------------- one run

def live_run(env, label, channels, mic_args, expected, change, terminal, gains=None):
    """One recording through the microphone. `change` is (port, value, how):
    how is a key for the terminal or the arguments of `gravemaw-mic set`.
    `gains`: the match stage's gain (before, after) the change."""
    source_file = os.path.join(env.root, f"{label}-input.wav")
    samples = voice_like(channels)
    write_float_wav(source_file, channels, RATE, samples)
    stereo_in = samples if channels == 2 else channel_pair(samples, 1, 0, 0)
    input_raw = os.path.join(env.root, f"{label}-input.f32")
    with open(input_raw, "wb") as f:
        f.write(stereo_in.tobytes())

    controls = mic_config_controls(env, mic_args)
    check(controls == expected, f"{label}: the microphone loads {controls}, expected {expected}")

    source_port = ["capture_FL", "capture_FR"] if channels == 2 else ["capture_MONO", "capture_MONO"]
    player = env.start(f"{label}-source", ["pw-play", "-P",
                       f"{{ media.class = Audio/Source node.name = {SOURCE} node.description = \"Test microphone\" }}",
                       source_file])
    wait_for("the test source's ports", lambda: f"{SOURCE}:{source_port[0]}" in ports(env, "-o")
             or check(player.poll() is None, "pw-play exited:\n" + env.log(f"{label}-source")))

    mic = Mic(env, ["--source", SOURCE] + mic_args, terminal)
    mic.wait_text(r"Gravemaw microphone .*from Test microphone", "that it is live")
    mic.wait_text(re.escape(VOICES[int(expected[1])]) + r"  Output", "its status line")
    # The session manager links the source to the microphone's input.
    capture_inputs = wait_for("the source linked to the microphone", lambda: sorted(
        i for o, i in links(env) if o.startswith(SOURCE + ":") and i.startswith(CAPTURE + ":")))
    check(all(o.startswith(SOURCE) for o, i in links(env) if i.startswith(CAPTURE + ":")),
          f"{label}: the microphone takes other sources too: {links(env)}")

    record_file = os.path.join(env.root, f"{label}-recording.wav")
    recorder = env.start(f"{label}-recorder", ["pw-record", "-P", f"{{ node.name = {RECORDER} }}", "--target", "0",
                                               "--format", "f32", "--channels", "5",
                                               "--channel-map", "FL,FR,RL,RR,FC", record_file])
    wait_for("the recorder's ports", lambda: f"{RECORDER}:input_FC" in ports(env, "-i"))
    link(env, f"{SOURCE}:{source_port[0]}", f"{RECORDER}:input_FL", True)
    link(env, f"{SOURCE}:{source_port[1]}", f"{RECORDER}:input_FR", True)
    link(env, f"{MIC}:capture_FL", f"{RECORDER}:input_RL", True)
    link(env, f"{MIC}:capture_FR", f"{RECORDER}:input_RR", True)
    link(env, f"{MIC}:capture_FL", f"{RECORDER}:input_FC", False)  # starts the graph

    def recorded_frames():
        try:
            with open(record_file, "rb") as f:
                head = f.read(4096)
            data = head.find(b"data")
            return max(0, os.path.getsize(record_file) - data - 8) // 20 if data > 0 else 0
        except OSError:
            return 0

    wait_for("the recording to reach the change", lambda: recorded_frames() >= CHANGE_AT * RATE, 30)
    before = recorded_frames()
    port, value, how = change
    if terminal:
        mic.keys(how)
    else:
        out = env.run([env.args.mic, "set"] + how)
        check(out.returncode == 0, f"{label}: gravemaw-mic set failed ({out.returncode}): {out.stderr}")
        check(VOICES[int(value)] in out.stdout, f"{label}: gravemaw-mic set printed {out.stdout!r}")
    mic.wait_text(re.escape(VOICES[int(value)]) + r"  Output", "the new voice")
    after = recorded_frames()
    wait_for("the end of the recording", lambda: recorded_frames() >= RECORD_SECONDS * RATE, 30)
    # pw-record closes its file on SIGINT (and then exits with 1).
    env.stop(recorder, signal.SIGINT)

    # The gate's key, once the recording is done: on at its threshold, then off again.
    if terminal:
        mic.keys("g")
        mic.wait_text(r"Gate -45 dBFS", "the gate switched on by its key")
        mic.keys("g")
        mic.wait_text(r"Gate -45 dBFS[\s\S]*Gate off", "the gate switched off by its key")

    # Ended as a user ends it: exit 0, no node left behind.
    if terminal:
        mic.keys("\x03")
        code = mic.proc.wait(STEP_TIMEOUT)
    else:
        code = env.stop(mic.proc, signal.SIGTERM, STEP_TIMEOUT)
    check(code == 0, f"{label}: gravemaw-mic ended with {code}: {mic.errors()}")
    mic.close()
    wait_for("the microphone's nodes to go", lambda: no_gravemaw_nodes(env), 5)
    env.stop(player)

    # The analysis.
    rec_channels, rec = read_float_wav(record_file)
    check(rec_channels == 5 and len(rec) // 5 >= RECORD_SECONDS * RATE,
          f"{label}: the recording has {rec_channels} channels, {len(rec) // max(rec_channels, 1)} frames")
    dry, wet = channel_pair(rec, 5, 0, 1), channel_pair(rec, 5, 2, 3)
    dry_start = first_sounding(dry)
    check(dry_start is not None, f"{label}: the source's channels are silent")
    n = min(len(dry) // 2 - dry_start, len(stereo_in) // 2)
    check(bits_equal(dry[2 * dry_start:2 * (dry_start + n)], stereo_in[:2 * n]),
          f"{label}: the source's channels are not the file")
    wet_raw = os.path.join(env.root, f"{label}-wet.f32")
    with open(wet_raw, "wb") as f:
        f.write(wet.tobytes())
    cmd = [env.args.matcher, env.args.bundle, input_raw, wet_raw, str(RATE), str(QUANTUM), str(MAX_SILENT_BLOCKS),
           ",".join(repr(v) for v in expected), f"{port}={value}"] + ([",".join(repr(g) for g in gains)] if gains else [])
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
    fields = out.stdout.split()
    if out.returncode == 1 and fields[:1] == ["none"]:
        raise Failure(f"{label}: no switch-on distance up to {MAX_SILENT_BLOCKS} blocks makes the offline render "
                      f"equal the recording; the best, N={fields[1]}, matches {fields[2]} of {fields[3]} frames "
                      f"(largest difference {fields[4]}, difference {fields[5]} dB against the recording)")
    check(out.returncode == 0 and fields[:1] == ["match"] and len(fields) == 6,
          f"{label}: the matcher failed ({out.returncode}): {out.stdout}{out.stderr}")
    silent_blocks, offset, wet_start, frames, change_block = (int(x) for x in fields[1:])
    # The change went in between two blocks while the command ran.
    change_frame = wet_start - offset + change_block * QUANTUM
    slack = 4 * QUANTUM
    check(before - slack <= change_frame <= after + slack,
          f"{label}: the change came at frame {change_frame}, the command ran from {before} to {after}")
    # No silence in the voice around the change: (also implied by the match).
    voiced_end = wet_start + int(VOICE_SECONDS * RATE)
    run = longest = 0
    for i in range(wet_start, min(voiced_end, len(wet) // 2)):
        run = run + 1 if wet[2 * i] == 0.0 and wet[2 * i + 1] == 0.0 else 0
        longest = max(longest, run)
    check(longest < 16, f"{label}: {longest} silent frames in the voice")
    latency = wet_start - dry_start
    print(f"{label}: {', '.join(capture_inputs)} from the source; equals the offline render bit for bit over "
          f"{frames} frames after N={silent_blocks} silent blocks of {QUANTUM} (file at +{offset} in its block), "
          f"the change between blocks {change_block - 1} and {change_block} of the file "
          f"(frame {change_frame}; the command ran at {before}..{after}); "
          f"latency {latency} frames = {1000.0 * latency / RATE:.2f} ms at a quantum of {QUANTUM}")
    return latency


# ---------------------------------------------------------------- names, sets, steps

def one_line_error(out_text):
    return out_text.count("\n") == 1 and out_text.startswith("gravemaw-mic: ")


def claims_and_sets(env):
    """Two starts of one name; concurrent sets; the hotkey steps."""
    for gap in (0.0, 0.0, 0.01, 0.03):
        first = Mic(env, ["--name", "Twin voice"])
        time.sleep(gap)
        second = Mic(env, ["--name", "Twin voice"])
        wait_for("one of the twins to give up", lambda: first.proc.poll() is not None or second.proc.poll() is not None)
        time.sleep(0.5)
        running = [m for m in (first, second) if m.proc.poll() is None]
        check(len(running) == 1, f"two starts {gap * 1000:.0f} ms apart: {len(running)} run")
        loser = second if running[0] is first else first
        err = loser.errors()
        check(loser.proc.returncode == 1 and one_line_error(err) and
              ("another gravemaw-mic runs a microphone with this name" in err or "already has a node named" in err),
              f"the second twin: {loser.proc.returncode} {err!r}")
        running[0].wait_text("stop with Ctrl-C", "that it is live")
        check(env.stop(running[0].proc) == 0, "the twin that ran did not end with 0")
        wait_for("the twin's nodes to go", lambda: "gravemaw_twin_voice" not in nodes(env), 5)
    print(f"one name: of two starts 0 to 30 ms apart exactly one ran, 4 times; the other said: {err.strip()}")

    mic = Mic(env, [])
    mic.wait_text("stop with Ctrl-C", "that it is live")
    sets = [subprocess.Popen([env.args.mic, "set", f"voice={k % 12}"], env=env.env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True) for k in range(20)]
    results = [(p.wait(30), p.stdout.read(), p.stderr.read()) for p in sets]
    failed = [(k, r) for k, r in enumerate(results) if r[0] != 0 or VOICES[k % 12] not in r[1]]
    check(not failed, f"of 20 simultaneous sets {len(failed)} failed: {failed[:3]}")
    print("20 simultaneous `set voice=N`: all exit 0, each showing its voice")

    steps = [("voice=11", "Frostmourne  "), ("voice=next", "The Abyss  "), ("voice=prev", "Frostmourne  "),
             ("voice=next", "The Abyss  "), ("voice=prev", "Frostmourne  "),
             ("bypass=toggle", "Bypass On"), ("bypass=toggle", "Bypass Off"), ("rasp=toggle", "Rasp Off"),
             ("possession=+5", "Possession 90%"), ("possession=+50", "Possession 100%"), ("crypt=-10", "Crypt 23%"),
             ("crypt=-100", "Crypt 0%"), ("throat=+2 %", "Throat 62%")]
    # From the defaults: Possession 85, Crypt 33, Throat 60, Rasp on.
    env.run([env.args.mic, "set", "possession=85", "crypt=33", "throat=60", "rasp=on", "bypass=off"])
    for arg, shown in steps:
        out = env.run([env.args.mic, "set", arg])
        check(out.returncode == 0 and shown in out.stdout, f"set {arg}: {out.returncode} {out.stdout!r} {out.stderr!r}")
    for arg, expect in (("voice=toggle", "Voice is not a switch"), ("possession=+x", "Possession refuses '+x'"),
                        ("monitor=maybe", "Monitor refuses 'maybe'")):
        out = env.run([env.args.mic, "set", arg])
        check(out.returncode == 1 and one_line_error(out.stderr) and expect in out.stderr,
              f"set {arg}: {out.returncode} {out.stderr!r}")
    props = [p for p in nodes(env)[CAPTURE]["info"]["params"]["Props"] if "params" in p and
             any(str(x).startswith("gravemaw:") for x in p["params"])][0]["params"]
    shown = dict(zip(props[0::2], props[1::2]))
    check((shown["gravemaw:voice"], shown["gravemaw:bypass"], shown["gravemaw:rasp"], shown["gravemaw:possession"],
           shown["gravemaw:crypt"]) == (11, 0, 0, 100, 0), f"after the steps the controls are {shown}")
    check(env.stop(mic.proc) == 0, "gravemaw-mic did not end with 0")
    wait_for("the microphone's nodes to go", lambda: no_gravemaw_nodes(env), 5)
    print(f"steps: {len(steps)} of them; voice=next wraps from Frostmourne (11) to The Abyss (0), prev back; "
          "toggles flip; +5, +50, -10, -100 held inside 0..100")


# ---------------------------------------------------------------- the monitor

def make_sink(env, name=SINK):
    """A null sink, made the default output."""
    out = env.run(["pw-cli", "create-node", "adapter", f"{{ factory.name = support.null-audio-sink "
                   f"node.name = {name} node.description = \"Test headphones\" media.class = Audio/Sink "
                   "object.linger = true audio.channels = 2 audio.position = [ FL FR ] }"])
    check(out.returncode == 0, f"pw-cli create-node: {out.stderr}")
    wait_for("the sink", lambda: name in nodes(env))
    env.run(["pw-metadata", "0", "default.configured.audio.sink", f'{{ "name": "{name}" }}', "Spa:String:JSON"])
    wait_for("the test sink as the default output", lambda: f'"name":"{name}"' in
             env.run(["pw-metadata", "0", "default.audio.sink"]).stdout)


def monitor_links(env, mic=MIC, sink=SINK):
    return sorted((o, i) for o, i in links(env) if o.startswith(mic + ":") and i.startswith(sink + ":"))


def monitor_run(env):
    make_sink(env)
    out = env.run([env.args.mic, "--monitor", "no_such_sink"])
    check(out.returncode == 1 and one_line_error(out.stderr) and
          out.stderr.startswith("gravemaw-mic: no output 'no_such_sink' in PipeWire; the outputs are "),
          f"a monitor sink that does not exist: {out.returncode} {out.stderr!r}")
    check(no_gravemaw_nodes(env), "a refused monitor left a node behind")

    source_file = os.path.join(env.root, "monitor-input.wav")
    write_float_wav(source_file, 2, RATE, voice_like(2))
    player = env.start("monitor-source", ["pw-play", "-P", f"{{ media.class = Audio/Source node.name = {SOURCE} }}",
                                          source_file])
    wait_for("the test source's ports", lambda: f"{SOURCE}:capture_FL" in ports(env, "-o"))
    mic = Mic(env, ["--source", SOURCE, "--voice", "Ferryman", "--monitor"])
    mic.wait_text(f"heard on {SINK}; stop", "that it monitors")
    mic.wait_text(r"Monitor on", "the monitor in its status line")
    check(monitor_links(env) == [(f"{MIC}:capture_FL", f"{SINK}:playback_FL"),
                                 (f"{MIC}:capture_FR", f"{SINK}:playback_FR")],
          f"the monitor's links: {monitor_links(env)}")
    out = env.run([env.args.mic, "set", "monitor=toggle"])
    check(out.returncode == 0 and "Monitor on" not in out.stdout and not monitor_links(env),
          f"set monitor=toggle (off): {out.returncode} {out.stdout!r} {out.stderr!r} {monitor_links(env)}")
    check(env.stop(mic.proc) == 0, "gravemaw-mic --monitor did not end with 0")
    wait_for("the microphone's nodes to go", lambda: no_gravemaw_nodes(env), 5)

    # The recording: a sink that records what it takes (pw-record as an
    # Audio/Sink node, a follower of the graph's driver), four channels: the
    # monitor links feed FL and FR, the test links the microphone to RL and
    # RR of the same node. (A null sink's own monitor ports show a cycle
    # later what it took, whatever plays to it: the sink recording is taken
    # at its input.)
    rec = "gravemaw_test_recording_sink"
    record_file = os.path.join(env.root, "monitor-recording.wav")
    recorder = env.start("monitor-recorder", ["pw-record", "-P", f"{{ node.name = {rec} media.class = Audio/Sink }}",
                                              "--target", "0", "--format", "f32", "--channels", "4",
                                              "--channel-map", "FL,FR,RL,RR", record_file])
    port_names = wait_for("the recording sink's ports", lambda: sorted(
        p for p in ports(env, "-i") if p.startswith(rec + ":") and p.endswith(("_RL", "_RR"))))
    prefix = port_names[0][:-2]  # "...:playback_" or "...:input_"
    mic = Mic(env, ["--source", SOURCE, "--voice", "Ferryman", "--monitor", rec])
    mic.wait_text(f"heard on {rec}; stop", "that it monitors")
    check(monitor_links(env, MIC) == [] and sorted(i for o, i in links(env) if o.startswith(MIC + ":")) ==
          [f"{prefix}FL", f"{prefix}FR"], f"the monitor's links: {links(env)}")
    wait_for("the source linked to the microphone", lambda: any(
        o.startswith(SOURCE + ":") and i.startswith(CAPTURE + ":") for o, i in links(env)))
    link(env, f"{MIC}:capture_FL", f"{prefix}RL", True)
    link(env, f"{MIC}:capture_FR", f"{prefix}RR", True)
    time.sleep(2.0)
    env.stop(recorder, signal.SIGINT)
    channels, samples = read_float_wav(record_file)
    sink_side, mic_side = channel_pair(samples, 4, 0, 1), channel_pair(samples, 4, 2, 3)
    # The monitor plays from the start; the test's two links come a little
    # later, one after the other: compared from the first cycle with both.
    starts = [next((i for i in range(k, len(mic_side), 2) if mic_side[i] != 0.0), None) for k in (0, 1)]
    sounding = None if None in starts else max(starts) // 2
    check(sounding is not None and len(mic_side) // 2 - sounding > RATE,
          f"the microphone's recording has {len(mic_side) // 2} frames, sounding from {sounding}")
    mic_side, sink_side = mic_side[2 * sounding:], sink_side[2 * sounding:]
    if not bits_equal(mic_side, sink_side):
        first = next(i for i in range(len(mic_side)) if mic_side[i:i + 1].tobytes() != sink_side[i:i + 1].tobytes())
        raise Failure(f"the sink's recording is not the microphone's, frame for frame: first difference at frame "
                      f"{sounding + first // 2}")
    frames = len(mic_side) // 2
    check(env.stop(mic.proc) == 0, "gravemaw-mic --monitor SINK did not end with 0")
    wait_for("the microphone's nodes to go", lambda: no_gravemaw_nodes(env), 5)

    # The key, and a set from outside shown in the status line.
    mic = Mic(env, ["--source", SOURCE, "--name", "Keyed"], terminal=True)
    mic.wait_text("stop with Ctrl-C", "that it is live")
    mic.wait_text(r"Bypass Off", "its status line")
    keyed = "gravemaw_keyed"
    check(not monitor_links(env, keyed), "a monitor without --monitor")
    mic.text = ""
    mic.keys("l")
    mic.wait_text(r"Monitor on", "the monitor switched on by its key")
    check(len(monitor_links(env, keyed)) == 2, f"after l: {monitor_links(env, keyed)}")
    mic.text = ""
    out = env.run([env.args.mic, "set", "--name", "Keyed", "monitor=off"])
    check(out.returncode == 0 and not monitor_links(env, keyed), f"set monitor=off: {out.stderr!r}")
    mic.wait_text(r"Bypass Off  Gate off\s*$", "the status line without the monitor")
    out = env.run([env.args.mic, "set", "--name", "Keyed", "monitor=on"])
    check(out.returncode == 0 and out.stdout.rstrip().endswith("Monitor on") and len(monitor_links(env, keyed)) == 2,
          f"set monitor=on: {out.stdout!r} {out.stderr!r}")
    mic.wait_text(r"Monitor on", "the monitor switched on from outside")
    mic.keys("l")
    wait_for("the key to switch the monitor off", lambda: not monitor_links(env, keyed), 5)
    # It follows the default output: a headset appears and becomes the
    # default, then goes again.
    mic.keys("l")
    wait_for("the key to switch the monitor on", lambda: len(monitor_links(env, keyed)) == 2, 5)
    headset = SINK + "_headset"
    make_sink(env, headset)
    wait_for("the monitor on the new default output", lambda: len(monitor_links(env, keyed, headset)) == 2 and
             not monitor_links(env, keyed), 5)
    check(env.run(["pw-cli", "destroy", str(nodes(env)[headset]["id"])]).returncode == 0, "pw-cli destroy failed")
    wait_for("the monitor back on the first output", lambda: len(monitor_links(env, keyed)) == 2, 5)
    mic.keys("q")
    check(mic.proc.wait(STEP_TIMEOUT) == 0, f"q did not end it: {mic.errors()}")
    mic.close()
    env.stop(player)
    print(f"monitor: the sink's recording equals the microphone's over {frames} frames, in the same cycles; "
          "set monitor=on|off|toggle and the key l switch it, it follows the default output, a missing sink is "
          "refused")


# ---------------------------------------------------------------- the test

def run_test(args, root):
    started = time.monotonic()
    env = Env(root, args)
    try:
        write_configuration(env)
        bundle_dir = os.path.dirname(os.path.abspath(args.bundle))
        start_pipewire(env, bundle_dir)

        # 1. A missing source: refused before anything is loaded.
        out = env.run([args.mic, "--source", "no_such_source"])
        check(out.returncode == 1 and out.stderr.startswith("gravemaw-mic: no source 'no_such_source' in PipeWire;")
              and out.stderr.count("\n") == 1, f"a missing source: {out.returncode} {out.stderr!r}")
        check(no_gravemaw_nodes(env), "a refused start left a node behind")
        out = env.run([args.mic, "set", "voice=2"])
        check(out.returncode == 1 and "no Gravemaw microphone is running" in out.stderr,
              f"set without a microphone: {out.returncode} {out.stderr!r}")

        # 2. Stereo, changed from outside.
        stereo = [100, 2, 70, 95, 60, 46, 50, 1, 0]
        live_run(env, "stereo", 2, ["--voice", "Ferryman", "--set", "possession=70", "--set", "Crypt=50"], stereo,
                 (1, 3, ["voice=The Legion"]), terminal=False)
        # 3. Mono, in a terminal: a preset, then key 6 for the sixth voice.
        legion = [100, 3, 90, 95, 60, 100, 33, 1, 0]
        live_run(env, "mono", 1, ["--preset", "The Legion, the whole horde"], legion, (1, 5, "6"), terminal=True)

        # 4. Names, concurrent sets, steps; 5. the monitor.
        claims_and_sets(env)
        monitor_run(env)

        # 6. The configuration fragment, loaded by the daemon itself.
        out = env.run([args.mic, "--voice", "Frostmourne", "--print-config"])
        check(out.returncode == 0, f"--print-config: {out.stderr}")
        with open(os.path.join(env.config, "pipewire", "pipewire.conf.d", "50-gravemaw-mic.conf"), "w") as f:
            f.write(out.stdout)
        stop_pipewire(env)
        start_pipewire(env, bundle_dir)
        mic = wait_for("the configured microphone", lambda: nodes(env).get(MIC))
        check(mic["info"]["props"].get("media.class") == "Audio/Source", f"the configured node is {mic['info']['props']}")
        out = env.run([args.mic, "set", "--name", "Gravemaw microphone", "voice=0", "possession=55"])
        check(out.returncode == 0 and out.stdout.startswith("Gravemaw microphone: The Abyss  Output 100%  "
                                                            "Possession 55%"),
              f"set on the configured microphone: {out.returncode} {out.stdout!r} {out.stderr!r}")
        props = [p for p in nodes(env)[CAPTURE]["info"]["params"]["Props"] if "params" in p and
                 any(str(x).startswith("gravemaw:") for x in p["params"])][0]["params"]
        shown = dict(zip(props[0::2], props[1::2]))
        check(shown.get("gravemaw:voice") == 0 and shown.get("gravemaw:possession") == 55,
              f"the configured microphone's controls: {shown}")
        # The gate in front of it, switched on at a threshold and off again from outside.
        for given, status, enabled in (("gate=-45", "Gate -45 dBFS", 1), ("gate=off", "Gate off", 0)):
            out = env.run([args.mic, "set", given])
            check(out.returncode == 0 and out.stdout.rstrip().endswith(status),
                  f"set {given}: {out.returncode} {out.stdout!r} {out.stderr!r}")
            props = [p for p in nodes(env)[CAPTURE]["info"]["params"]["Props"] if "params" in p and
                     any(str(x).startswith("gate:") for x in p["params"])][0]["params"]
            shown = dict(zip(props[0::2], props[1::2]))
            check(shown.get("gate:enabled") == enabled and shown.get("gate:threshold") == -45,
                  f"the gate's controls after set {given}: {shown}")
        out = env.run([args.mic])
        check(out.returncode == 1 and "already has a node named gravemaw_microphone" in out.stderr,
              f"a second microphone of the same name: {out.returncode} {out.stderr!r}")
        print(f"the --print-config fragment in pipewire.conf.d: the daemon has {MIC}, set changed it")
    finally:
        env.stop_all()
    print(f"whole test {time.monotonic() - started:.1f} s")


def main():
    global QUANTUM
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mic", required=True, help="gravemaw-mic")
    parser.add_argument("--matcher", required=True, help="mic_offline_match")
    parser.add_argument("--bundle", required=True, help="the gravemaw.lv2 bundle folder")
    parser.add_argument("--quantum", type=int, default=QUANTUM, help="the daemon's fixed quantum")
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder")
    args = parser.parse_args()
    QUANTUM = args.quantum
    return run_on_daemon(run_test, args, "gravemaw-mic-", TEST_LIMIT)


def run_on_daemon(test, args, prefix, limit, tools=()):
    """`test(args, root)` in a new temporary folder under a time limit: 0 when
    it passes, 1 with the failure, 77 when PipeWire's programs are missing."""
    for tool in ("pipewire", "wireplumber", "pw-play", "pw-record", "pw-link", "pw-dump", "pw-cli") + tuple(tools):
        if shutil.which(tool) is None:
            print(f"{tool} not found: install pipewire, pipewire-bin and wireplumber", file=sys.stderr)
            # Skipped, but never under CI, where every package is installed.
            return 1 if os.environ.get("CI") == "true" else 77

    return harness.run_in_work_folder(test, args, prefix, limit)


def daemon_test_main(doc, test, prefix, limit, tools=(), options=()):
    """The command line of a test on the private daemon: --mic, --keep and
    the test's own `options` (argparse's (flags, keywords) pairs), then
    `run_on_daemon`."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--mic", required=True, help="gravemaw-mic")
    for flags, keywords in options:
        parser.add_argument(*flags, **keywords)
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder")
    return run_on_daemon(test, parser.parse_args(), prefix, limit, tools)

if __name__ == "__main__":
    sys.exit(main())
