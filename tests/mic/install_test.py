#!/usr/bin/env python3
"""gravemaw-mic install, set, status and uninstall on a real PipeWire daemon
and WirePlumber, started by this test as the live test starts them, but with
no LV2_PATH: the daemon's lilv looks where it looks for a user.

1. Nothing installed: uninstall and set say so in one line, exit 1.
2. install --gate -50 --default: the bundle copied to ~/.lv2, the drop-in
   what --print-config prints for the same settings, the microphone up at
   once (no restart) with its gate on, the default input, its capture on the
   source that was the default. Installed again with other settings:
   replaced, said so; `set` changes it and its drop-in, also ten at once, and
   `set gate=-40` its record too.
3. The daemon restarted: PipeWire itself creates the microphone with the last
   settings, the gate on at -40, and WirePlumber makes it the default input
   again. `set gate=off` stays across the next restart.
4. A second source appears (a headset), the real one is unplugged and plugged
   back: the default stays the Gravemaw microphone, its capture is never
   itself and goes back to the real one. A recording from the default source
   is the Gravemaw microphone's voice.
5. Bad input: a microphone installed while PipeWire is down (the daemon
   makes it when it starts); its record without gate lines, as written
   before the gate was kept (reads as the gate off); its record damaged, a
   gate line too (status and set: one line each, set writes it anew from
   the running microphone); its drop-in
   damaged by hand, whole (PipeWire starts without it; installed but not running: set
   refuses in one line, status says so, install writes it anew).
6. uninstall: the microphones stop, the previous default input comes back,
   the home folder holds exactly the files it held before install, and
   WirePlumber's saved defaults (its history too) are what they were.
7. --default on a microphone that runs as a command: the default input until
   it ends, then the previous one again.
"""
import array
import math
import os
import subprocess
import re
import signal
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from live_test import (RATE, Env, check, daemon_test_main, links, nodes, start_pipewire,  # noqa: E402
                       stop_pipewire, wait_for, write_configuration)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from wav_files import read_wav, write_float_wav  # noqa: E402

MIC = "gravemaw_microphone"
CAPTURE = MIC + ".capture"
REAL = "gravemaw_test_source"
HEADSET = "gravemaw_test_headset"
TEST_LIMIT = 170


def home_files(env):
    """Every file and folder under HOME, WirePlumber's own state aside."""
    out = set()
    for top, dirs, files in os.walk(env.home):
        rel = os.path.relpath(top, env.home)
        if rel.startswith(os.path.join(".state", "wireplumber")):
            continue
        out.update(os.path.join(rel, n) for n in dirs + files)
    return out


def saved_defaults(env):
    """WirePlumber's saved defaults (its state file default-nodes) as a dict; {} when there is none."""
    try:
        with open(os.path.join(env.home, ".state", "wireplumber", "default-nodes")) as f:
            return dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
    except FileNotFoundError:
        return {}


def mic(env, *args):
    return env.run([env.args.mic] + list(args), timeout=20)


def one_line_error(out, code, start, what):
    check(out.returncode == code and out.stderr.startswith("gravemaw-mic: " + start) and out.stderr.count("\n") == 1,
          f"{what}: exit {out.returncode}, {out.stderr!r}, expected {code} and one line starting {start!r}")


def defaults(env):
    out = env.run(["pw-metadata", "0"]).stdout
    found = dict(re.findall(r"key:'(default\.(?:configured\.)?audio\.source)' value:'\{ ?\"name\": ?\"([^\"]*)\" ?\}'", out))
    return found.get("default.audio.source"), found.get("default.configured.audio.source")


def controls(env, graph="gravemaw"):
    """The capture node's reported control values of one node of its graph
    (Gravemaw's, or the gate's in front of it), by port symbol."""
    node = nodes(env).get(CAPTURE)
    if not node:
        return {}
    for p in node["info"]["params"].get("Props", []):
        values = p.get("params") or []
        pairs = dict(zip(values[0::2], values[1::2]))
        if any(str(k).startswith(graph + ":") for k in pairs):
            return {k.split(":", 1)[1]: v for k, v in pairs.items() if str(k).startswith(graph + ":")}
    return {}


def gate(env):
    """The gate's (enabled, threshold) as the capture node reports them."""
    c = controls(env, "gate")
    return c.get("enabled"), c.get("threshold")


def drop_in_controls(path):
    """The control values a drop-in holds, by port symbol (the gate's are enabled and threshold)."""
    with open(path) as f:
        return {k: float(v) for k, v in re.findall(r'^\s*"(\w+)" = (\S+)$', f.read(), re.M)}


def capture_sources(env):
    return sorted({o.split(":")[0] for o, i in links(env) if i.startswith(CAPTURE + ":")})


def source(env, name, description, file, priority=None):
    props = f"media.class = Audio/Source node.name = {name} node.description = \"{description}\""
    if priority is not None:
        props += f" priority.session = {priority}"
    p = env.start(name, ["pw-play", "-P", "{ " + props + " }", file])
    wait_for(f"the source {name}", lambda: name in nodes(env) or check(p.poll() is None, f"pw-play {name} exited"))
    return p


def write_tone(root, seconds):
    """A mono 220 Hz tone at 0.3 for the test sources to play."""
    tone = os.path.join(root, "voice.wav")
    write_float_wav(tone, 1, RATE, array.array("f", (0.3 * math.sin(2 * math.pi * 220 * i / RATE)
                                                     for i in range(seconds * RATE))))
    return tone


def our_processes(env):
    """gravemaw-mic processes of this test's runtime folder (the background microphones)."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmd = f.read().split(b"\0")
            with open(f"/proc/{pid}/environ", "rb") as f:
                mine = ("XDG_RUNTIME_DIR=" + env.run_dir).encode() in f.read().split(b"\0")
        except OSError:
            continue
        if mine and cmd and os.path.basename(cmd[0]) == b"gravemaw-mic":
            found.append(int(pid))
    return found


def daemon_with_real_source(env, root):
    """The private daemon and WirePlumber, a real microphone playing a tone as the
    default source: (the tone's file, the microphone's process)."""
    write_configuration(env)
    start_pipewire(env, None)
    tone = write_tone(root, 120)
    real = source(env, REAL, "Real microphone", tone)
    env.run(["pw-metadata", "0", "default.configured.audio.source", f'{{ "name": "{REAL}" }}', "Spa:String:JSON"])
    wait_for("the real microphone as the default", lambda: defaults(env) == (REAL, REAL))
    return tone, real


def end_all(env):
    """Every process the test started, and the background microphones install started."""
    for pid in our_processes(env):
        os.kill(pid, signal.SIGKILL)
    env.stop_all()


def run_test(args, root):
    started = time.monotonic()
    env = Env(root, args)
    try:
        tone, real = daemon_with_real_source(env, root)
        before = home_files(env)
        wait_for("WirePlumber to keep the real microphone", lambda: saved_defaults(env) == {
            "default.configured.audio.source": REAL, "default.configured.audio.source.0": REAL})
        wp_before = saved_defaults(env)

        # 1. Nothing installed.
        one_line_error(mic(env, "uninstall"), 1, "no Gravemaw microphone is installed", "uninstall of nothing")
        one_line_error(mic(env, "set", "voice=1"), 1, "no Gravemaw microphone is running", "set with none")

        # 2. Installed, up at once, the default input.
        out = mic(env, "install", "--voice", "Ferryman", "--set", "possession=70", "--gate", "-50", "--default")
        check(out.returncode == 0 and "copied " in out.stdout and "it runs now" in out.stdout and
              f"it is the default input (before: {REAL})" in out.stdout,
              f"install: {out.returncode} {out.stdout!r} {out.stderr!r}")
        check(os.path.isfile(os.path.join(env.home, ".lv2", "gravemaw.lv2", "manifest.ttl")), "no bundle in ~/.lv2")
        dropin = os.path.join(env.config, "pipewire", "pipewire.conf.d", MIC + ".conf")
        printed = mic(env, "--voice", "Ferryman", "--set", "possession=70", "--gate", "-50", "--source", REAL,
                      "--print-config")
        with open(dropin) as f:
            check(printed.returncode == 0 and f.read() == printed.stdout, "the drop-in is not what --print-config prints")
        wait_for("the installed microphone", lambda: controls(env).get("voice") == 2 and controls(env).get("possession") == 70)
        check(gate(env) == (1, -50), f"installed with --gate -50, the gate reports {gate(env)}")
        wait_for("the default input", lambda: defaults(env) == (MIC, MIC))
        wait_for("the capture on the real microphone", lambda: capture_sources(env) == [REAL])
        out = mic(env, "install", "--voice", "Hell Priest", "--default")
        check(out.returncode == 0 and out.stdout.startswith('replaced the installed "Gravemaw microphone" (Ferryman  '
                                                            "Output 100%  Possession 70%") and
              "Gate -50 dBFS)\n" in out.stdout
              and "the microphone running in the background took the new settings" in out.stdout,
              f"install over another: {out.returncode} {out.stdout!r} {out.stderr!r}")
        wait_for("the new settings in place", lambda: controls(env).get("voice") == 4 and controls(env).get("possession") == 85
                 and gate(env)[0] == 0)
        # Many at once: the drop-in ends with what the microphone ends with.
        many = [subprocess.Popen([args.mic, "set", f"voice={v}", f"horde={10 * v}"], env=env.env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for v in range(10)]
        for p in many:
            p.wait(20)
        live = controls(env)
        with open(dropin) as f:
            kept = dict(re.findall(r'^\s*"(\w+)" = (\S+)$', f.read(), re.M))
        check(float(kept["voice"]) == live["voice"] and float(kept["horde"]) == live["horde"],
              f"after 10 sets at once the microphone has voice {live['voice']} horde {live['horde']}, its drop-in {kept}")
        out = mic(env, "set", "voice=The Legion", "crypt=50", "gate=-40")
        check(out.returncode == 0, f"set: {out.returncode} {out.stderr!r}")
        held = drop_in_controls(dropin)
        check((held["voice"], held["crypt"], held["enabled"], held["threshold"]) == (3, 50, 1, -40),
              f"set did not reach the drop-in: {held}")
        record = os.path.join(env.home, ".state", "gravemaw-mic", MIC + ".state")
        with open(record) as f:
            text = f.read()
        check("\ngate=on\ngate-threshold=-40\n" in text, f"set gate=-40 did not reach the record:\n{text}")
        out = mic(env, "status")
        check(out.returncode == 0 and f'installed "Gravemaw microphone" ({MIC}) from the source {REAL}, the default '
              "input: running in a background gravemaw-mic" in out.stdout and
              "The Legion  Output 100%  Possession 85%" in out.stdout and "Crypt 50%" in out.stdout and
              "Gate -40 dBFS\n" in out.stdout,
              f"status: {out.stdout!r} {out.stderr!r}")
        print("installed: up at once in the background, the default input, set reached the drop-in")

        # 3. A restart: PipeWire's daemon runs it, with the last settings.
        # WirePlumber keeps the default in its state a moment after a change.
        wp_state = os.path.join(env.home, ".state", "wireplumber", "default-nodes")
        wait_for("WirePlumber to keep the default input", lambda: os.path.isfile(wp_state) and
                 f"default.configured.audio.source={MIC}" in open(wp_state).read())
        env.stop(real)
        stop_pipewire(env)
        wait_for("the background microphone to end with its daemon", lambda: not our_processes(env), 5)
        start_pipewire(env, None)
        wait_for("the microphone from the drop-in", lambda: controls(env).get("voice") == 3 and controls(env).get("crypt") == 50)
        check(gate(env) == (1, -40), f"after the restart the gate reports {gate(env)}, not on at -40")
        check(len([n for n in nodes(env) if n == MIC]) == 1 and not our_processes(env), "not one microphone in PipeWire")
        out = mic(env, "status")
        check("the default input: running in PipeWire\n" in out.stdout, f"status after the restart: {out.stdout!r}")
        real = source(env, REAL, "Real microphone", tone)
        wait_for("the default input after the restart", lambda: defaults(env)[0] == MIC)
        wait_for("the capture back on the real microphone", lambda: capture_sources(env) == [REAL])
        print("restarted: the daemon made the microphone with the last settings and gate, still the default input")

        # 4. A headset appears, the real microphone goes and comes back.
        headset = source(env, HEADSET, "Headset", tone, priority=3000)
        time.sleep(0.5)
        check(defaults(env)[0] == MIC and capture_sources(env) == [REAL],
              f"a headset appeared: default {defaults(env)}, capture from {capture_sources(env)}")
        env.stop(real)
        wait_for("the capture on the headset", lambda: capture_sources(env) == [HEADSET])
        check(defaults(env)[0] == MIC, f"the real one unplugged: default {defaults(env)}")
        real = source(env, REAL, "Real microphone", tone)
        wait_for("the capture back on the real microphone", lambda: capture_sources(env) == [REAL])
        check(defaults(env)[0] == MIC, f"the real one back: default {defaults(env)}")
        check(not any(o.startswith(MIC + ":") for o, i in links(env) if i.startswith(CAPTURE + ":")),
              "the microphone records itself")
        recording = os.path.join(root, "default.wav")
        recorder = env.start("recorder", ["pw-record", "--format", "f32", "--channels", "2", recording])
        wait_for("the recorder on the default source", lambda: any(
            o.startswith(MIC + ":") and i.startswith("pw-record") for o, i in links(env)) or
            check(recorder.poll() is None, "pw-record exited"))
        time.sleep(1.5)
        fed = {o.split(":")[0] for o, i in links(env) if i.startswith("pw-record")}
        check(fed == {MIC}, f"the default source's recorder records from {fed}")
        env.stop(recorder, signal.SIGINT)
        channels, rate, kind, samples = read_wav(recording)
        voiced = sum(1 for s in samples if abs(s) > 1e-4)
        check(voiced > RATE // 2, f"the default source's recording is silent ({voiced} samples sound)")
        print(f"headset and re-plug: the default stayed, the capture went back to {REAL}; "
              f"the default source's recording is the microphone's ({voiced} samples sound)")
        env.stop(headset)

        # The gate switched off stays off (its threshold kept) across the next restart.
        out = mic(env, "set", "gate=off")
        check(out.returncode == 0 and out.stdout.rstrip().endswith("Gate off"), f"set gate=off: {out.stdout!r}")

        # 5. Bad input.
        stop_pipewire(env)
        out = mic(env, "install", "--name", "Second voice", "--voice", "0")
        check(out.returncode == 0 and "PipeWire is not running; it creates the microphone when it starts" in out.stdout,
              f"install with PipeWire down: {out.returncode} {out.stdout!r} {out.stderr!r}")
        start_pipewire(env, None)
        real = source(env, REAL, "Real microphone", tone)
        wait_for("the second microphone", lambda: "gravemaw_second_voice" in nodes(env))
        wait_for("the first microphone", lambda: controls(env).get("voice") == 3)
        check(gate(env) == (0, -40), f"after set gate=off and a restart the gate reports {gate(env)}")
        # A record from before the gate was kept (no gate lines) reads as the gate off.
        record = os.path.join(env.home, ".state", "gravemaw-mic", "gravemaw_second_voice.state")
        with open(record) as f:
            older = "".join(line for line in f if not line.startswith("gate"))
        with open(record, "w") as f:
            f.write(older)
        out = mic(env, "status")
        check(out.returncode == 0 and 'installed "Second voice" (gravemaw_second_voice) from the default source: '
              "running in PipeWire\n" in out.stdout and "damaged" not in out.stdout,
              f"status of a record without gate lines: {out.stdout!r}")
        out = mic(env, "set", "--name", "Second voice", "voice=2")
        with open(record) as f:
            check(out.returncode == 0 and out.stderr == "" and "\ngate=off\n" in f.read(),
                  f"set on a record without gate lines: {out.returncode} {out.stderr!r}")
        # Damaged records, a gate line among them: one line each, written anew by set.
        for damage, setting, written in (("control.voice=three", "voice=1", "control.voice=1\n"),
                                         ("gate-threshold=-90", "gate=-30", "gate=on\ngate-threshold=-30\n")):
            with open(record, "w") as f:
                f.write(f"name=Second voice\n{damage}\n")
            out = mic(env, "status")
            check(out.returncode == 0 and re.search(r"^installed gravemaw_second_voice: its record .* is damaged \(line 2 ",
                                                    out.stdout, re.M), f"status of a damaged record: {out.stdout!r}")
            out = mic(env, "set", "--name", "Second voice", setting)
            check(out.returncode == 0 and out.stderr.count("\n") == 1 and "damaged" in out.stderr and
                  "written anew from the running microphone" in out.stderr, f"set on a damaged record: {out.stderr!r}")
            with open(record) as f:
                check(written in f.read(), f"the record damaged with {damage!r} was not written anew")
        # Its drop-in damaged by a hand edit (the plug-in's name mistyped): PipeWire still starts,
        # without it. (A drop-in cut short would be no fair test: PipeWire 0.3's own configuration
        # parser reads past the end of such a file and can bring the daemon down.)
        second = os.path.join(env.config, "pipewire", "pipewire.conf.d", "gravemaw_second_voice.conf")
        with open(second) as f:
            text = f.read()
        check(text.count('plugin = "urn:hollowquill:gravemaw"') == 1, "the drop-in names no Gravemaw plug-in")
        with open(second, "w") as f:
            f.write(text.replace('plugin = "urn:hollowquill:gravemaw"', 'plugin = "urn:hollowquill:gravemaww"'))
        env.stop(real)
        stop_pipewire(env)
        start_pipewire(env, None)
        real = source(env, REAL, "Real microphone", tone)
        wait_for("the first microphone", lambda: controls(env).get("voice") == 3)
        check("gravemaw_second_voice" not in nodes(env), "a damaged drop-in made a microphone")
        one_line_error(mic(env, "set", "--name", "Second voice", "voice=2"), 1,
                       "'Second voice' is installed but not running", "set on an installed one not running")
        out = mic(env, "status")
        check('installed "Second voice" (gravemaw_second_voice) from the default source: installed, not running; '
              "its drop-in was changed by hand" in out.stdout, f"status of one not running: {out.stdout!r}")
        out = mic(env, "install", "--name", "Second voice", "--voice", "1")
        check(out.returncode == 0 and out.stdout.startswith("its drop-in was changed by hand: written anew\n") and
              "it runs now" in out.stdout, f"install over a damaged drop-in: {out.stdout!r} {out.stderr!r}")
        wait_for("the second microphone again", lambda: "gravemaw_second_voice" in nodes(env))
        print("bad input: PipeWire down, a record without gate lines (gate off), damaged records (a gate line too), "
              "a damaged drop-in, installed but not running: one line each")

        # 6. Uninstall: nothing of it stays.
        for name in ("Second voice", "Gravemaw microphone"):
            out = mic(env, "uninstall", "--name", name)
            check(out.returncode == 0 and out.stdout.startswith(f'uninstalled "{name}"'),
                  f"uninstall {name}: {out.returncode} {out.stdout!r} {out.stderr!r}")
        check("the default input is " + REAL + " again" in out.stdout, f"uninstall: {out.stdout!r}")
        wait_for("the microphone to go", lambda: MIC not in nodes(env))
        wait_for("the previous default input", lambda: defaults(env) == (REAL, REAL))
        after = home_files(env)
        check(after == before, f"uninstall left {sorted(after - before)} and took {sorted(before - after)}")
        # WirePlumber's own saved defaults, which it falls back on at its next start, as before.
        check(saved_defaults(env) == wp_before, f"WirePlumber's saved defaults were {wp_before}, are {saved_defaults(env)}")
        check("WirePlumber's saved defaults no longer name it" in out.stdout, f"uninstall: {out.stdout!r}")
        one_line_error(mic(env, "uninstall"), 1, "no Gravemaw microphone is installed", "uninstall twice")
        print(f"uninstalled: the default input is {REAL} again, the home folder as before ({len(before)} entries)")

        # 7. --default while it runs: the default input until it ends.
        live = env.start("live", [args.mic, "--name", "Live voice", "--default"])
        wait_for("the running microphone as the default", lambda: defaults(env) == ("gravemaw_live_voice",) * 2 or
                 check(live.poll() is None, "gravemaw-mic --default exited:\n" + env.log("live")))
        wait_for("its capture on the real microphone", lambda: REAL in {
            o.split(":")[0] for o, i in links(env) if i.startswith("gravemaw_live_voice.capture:")})
        code = env.stop(live)
        check(code == 0, f"gravemaw-mic --default ended with {code}:\n{env.log('live')}")
        check(defaults(env)[1] == REAL, f"after gravemaw-mic --default: {defaults(env)}")
        print(f"--default while it runs: the default input, then {REAL} again")
    finally:
        end_all(env)
    print(f"whole test {time.monotonic() - started:.1f} s")


def main():
    return daemon_test_main(__doc__, run_test, "gravemaw-mic-install-", TEST_LIMIT, ("pw-metadata",))


if __name__ == "__main__":
    sys.exit(main())
