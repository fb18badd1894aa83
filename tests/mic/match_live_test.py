#!/usr/bin/env python3
"""gravemaw-mic --match-voices on a private PipeWire daemon, started as the
live test starts it.

1. Two microphones on one source, one plain and one with --match-voices,
   for two voices (one raised, one lowered): the plain recording is, bit for
   bit, the offline render through the plug-in, and the matched one that
   render times the voice's gain from the table, as the stage's mixer
   applies it; the level between the two voices moves by the table's
   difference in dB. The stage's gain in --print-config is the table's, as
   a float.
2. A voice change while matching: the recording is, bit for bit, the
   offline render through the plug-in times the old voice's gain, then from
   the block the voice changed in on times the new one's: the gain changed in
   the same cycle as the voice, not one earlier or later.
3. `set match=toggle` on a running microphone reaches the filter's Props
   (pw-dump): the switch and both gains, which follow `set voice=...`
   while on and go back to exactly 1 when off; `status` and `set` show it;
   `set match=maybe` is refused in one line, exit 2, nothing changed. The
   key v switches it; a voice set by pw-cli gets its gain after it.
4. An installed microphone keeps matching: its record and drop-in, and its
   Props after a restart of the daemon; `set match=off` is kept too.
"""
import math
import os
import re
import signal
import struct
import subprocess
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import live_test as lt  # noqa: E402
from live_test import check, wait_for  # noqa: E402

TEST_LIMIT = 170
TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "settings", "voice_match.cpp")
PLAIN, MATCHED = "gravemaw_plain_voice", "gravemaw_matched_voice"
RECORD_FRAMES = int(1.5 * lt.RATE)


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def table_db():
    """The gain table's dB per voice, as the settings library holds it."""
    with open(TABLE) as f:
        found = re.search(r"kGainDb\[kMatchedVoices\]\s*=\s*\{([^}]*)\}", f.read())
    check(found is not None, f"no gain table in {TABLE}")
    db = [float(x) for x in found.group(1).split(",")]
    check(len(db) == len(lt.VOICES), f"the table has {len(db)} voices")
    return db


def table_gain(voice):
    return f32(10.0 ** (table_db()[voice] / 20.0))


def props(env, capture):
    """Every control the capture node reports, as {"graph-node:port": value}."""
    node = lt.nodes(env).get(capture)
    shown = {}
    for p in (node or {}).get("info", {}).get("params", {}).get("Props", []):
        values = p.get("params") or []
        shown.update(zip(values[0::2], values[1::2]))
    return shown


def stage(env, capture):
    """(switch, left gain, right gain) as the capture node reports them: each
    channel's gain is the sum of its mixer's two inputs' (the same samples)."""
    c = props(env, capture)

    def gain(node):
        halves = [c.get(f"{node}:Gain 1"), c.get(f"{node}:Gain 2")]
        return None if None in halves else halves[0] + halves[1]
    return c.get("match:Gain 1"), gain("match_l"), gain("match_r")


def stage_is(env, capture, on, gain):
    s = stage(env, capture)
    return s[0] == (1 if on else 0) and all(g is not None and abs(g - gain) <= 1e-6 for g in s[1:])


def rms_db(samples):
    return 10.0 * math.log10(sum(x * x for x in samples) / len(samples))


def pair_recording(env, label, voice):
    """A plain and a matched microphone on one source, recorded together; the
    input as raw floats beside."""
    source_file = os.path.join(env.root, f"{label}-input.wav")
    samples = lt.voice_like(2)
    lt.write_float_wav(source_file, 2, lt.RATE, samples)
    with open(os.path.join(env.root, f"{label}-input.f32"), "wb") as f:
        f.write(samples.tobytes())
    printed = env.run([env.args.mic, "--print-config", "--voice", str(voice), "--match-voices"])
    gains = re.findall(r'name = match_[lr]\s*label = mixer\s*control = \{\s*"Gain 1" = (\S+)', printed.stdout)
    check(printed.returncode == 0 and [f32(2 * float(g)) for g in gains] == [table_gain(voice)] * 2,
          f"{label}: --print-config gives the stage {gains}, the table {table_gain(voice)}")
    player = env.start(f"{label}-source", ["pw-play", "-P", f"{{ media.class = Audio/Source node.name = {lt.SOURCE} "
                                           "node.description = \"Test microphone\" }", source_file])
    wait_for("the test source", lambda: f"{lt.SOURCE}:capture_FR" in lt.ports(env, "-o")
             or check(player.poll() is None, "pw-play exited"))
    mics = []
    for name, extra in (("Plain voice", []), ("Matched voice", ["--match-voices"])):
        m = lt.Mic(env, ["--source", lt.SOURCE, "--name", name, "--voice", str(voice)] + extra)
        m.wait_text(r"Gravemaw microphone .*from Test microphone", f"{name} live")
        mics.append(m)
    for node in (PLAIN, MATCHED):
        wait_for(f"the source linked to {node}", lambda: len([1 for o, i in lt.links(env) if o.startswith(lt.SOURCE + ":")
                                                              and i.startswith(node + ".capture:")]) == 2)
    wait_for(f"{label}: the matched stage on, the plain one off",
             lambda: stage_is(env, MATCHED + ".capture", True, table_gain(voice)) and
             stage_is(env, PLAIN + ".capture", False, 1.0))
    record_file = os.path.join(env.root, f"{label}-recording.wav")
    recorder = env.start(f"{label}-recorder", ["pw-record", "-P", f"{{ node.name = {lt.RECORDER} }}", "--target", "0",
                                               "--format", "f32", "--channels", "5",
                                               "--channel-map", "FL,FR,RL,RR,FC", record_file])
    wait_for("the recorder's ports", lambda: f"{lt.RECORDER}:input_FC" in lt.ports(env, "-i"))
    # Every link passive but the last: nothing runs before all are in place.
    for out_port, in_port in ((f"{PLAIN}:capture_FL", "input_FL"), (f"{PLAIN}:capture_FR", "input_FR"),
                              (f"{MATCHED}:capture_FL", "input_RL"), (f"{MATCHED}:capture_FR", "input_RR")):
        lt.link(env, out_port, f"{lt.RECORDER}:{in_port}", True)
    lt.link(env, f"{PLAIN}:capture_FL", f"{lt.RECORDER}:input_FC", False)

    def frames():
        try:
            return max(0, os.path.getsize(record_file) - 4096) // 20
        except OSError:
            return 0
    wait_for("the recording", lambda: frames() >= RECORD_FRAMES + lt.RATE // 2, 30)
    env.stop(recorder, signal.SIGINT)
    for m in mics:
        check(env.stop(m.proc, signal.SIGTERM, lt.STEP_TIMEOUT) == 0, f"{label}: a microphone ended badly: {m.errors()}")
        m.close()
    env.stop(player)
    wait_for("the microphones' nodes to go", lambda: lt.no_gravemaw_nodes(env) and
             not any(n and n.startswith("gravemaw_") for n in lt.nodes(env)), 5)
    channels, rec = lt.read_float_wav(record_file)
    check(channels == 5, f"{label}: the recording has {channels} channels")
    return lt.channel_pair(rec, 5, 0, 1), lt.channel_pair(rec, 5, 2, 3)


def offline_match(env, label, voice, wet, gain):
    """The recording against the offline render times `gain`: (the frame where the file arrived, the frames compared)."""
    wet_raw = os.path.join(env.root, f"{label}-wet.f32")
    with open(wet_raw, "wb") as f:
        f.write(wet.tobytes())
    controls = list(lt.DEFAULTS)
    controls[1] = voice
    cmd = [env.args.matcher, env.args.bundle, os.path.join(env.root, f"{label}-input.f32"), wet_raw, str(lt.RATE),
           str(lt.QUANTUM), str(lt.MAX_SILENT_BLOCKS), ",".join(repr(float(v)) for v in controls), "none",
           f"{gain!r},{gain!r}"]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
    fields = out.stdout.split()
    check(out.returncode == 0 and fields[:1] == ["match"] and len(fields) == 5,
          f"{label}: not the offline render times {gain} ({out.returncode}): {out.stdout}{out.stderr}")
    return int(fields[3]), int(fields[4])


def levels_follow_the_table(env):
    """1: the matched voice is the offline render times its table gain, the plain one the render, for two voices."""
    db = table_db()
    levels = {}
    for voice in (7, 5):  # raised and lowered by the table
        plain, matched = pair_recording(env, f"voice{voice}", voice)
        g = table_gain(voice)
        plain_start, n = offline_match(env, f"voice{voice}", voice, plain, 1.0)
        matched_start, m = offline_match(env, f"voice{voice}", voice, matched, g)
        check(min(n, m) >= RECORD_FRAMES, f"voice {voice}: {n} and {m} frames compared")
        # The same stretch of the file in both, from where it arrived in each.
        a = plain[2 * plain_start:2 * (plain_start + RECORD_FRAMES)]
        b = matched[2 * matched_start:2 * (matched_start + RECORD_FRAMES)]
        levels[voice] = (rms_db(a), rms_db(b))
        print(f"{lt.VOICES[voice]}: the plain microphone is the offline render bit for bit over {n} frames, the "
              f"matched one the render times {g} ({db[voice]:+.2f} dB) over {m}; "
              f"RMS {levels[voice][0]:.2f} -> {levels[voice][1]:.2f} dBFS")
    moved = (levels[7][1] - levels[5][1]) - (levels[7][0] - levels[5][0])
    check(abs(moved - (db[7] - db[5])) < 0.01,
          f"the level between the voices moved by {moved:.3f} dB, the table says {db[7] - db[5]:.3f}")
    print(f"{lt.VOICES[7]} against {lt.VOICES[5]}: {moved:+.3f} dB with --match-voices, the table {db[7] - db[5]:+.2f}")


def gain_in_the_voice_cycle(env):
    """2: the gain and the voice change in one cycle, checked against the offline render."""
    expected = list(lt.DEFAULTS)
    expected[1] = 7
    lt.live_run(env, "matched-change", 2, ["--voice", "The Void", "--match-voices"], expected,
                (1, 5, ["voice=World Eater"]), terminal=False, gains=(table_gain(7), table_gain(5)))
    print(f"with --match-voices the voice and its gain ({table_gain(7)} -> {table_gain(5)}) changed in one cycle")


def toggle_reaches_props(env):
    """3: set match=toggle and set voice on a running microphone, in its Props; then its key v."""
    m = lt.Mic(env, ["--voice", "Ferryman"], terminal=True)
    m.wait_text(r"Ferryman  Output", "its status line")
    capture = lt.CAPTURE
    wait_for("the stage off", lambda: stage_is(env, capture, False, 1.0))
    for given, on, voice in (("match=toggle", True, 2), ("voice=The Void", True, 7), ("match=toggle", False, 7),
                             ("match=on", True, 7), ("voice=0", True, 0), ("match=off", False, 0)):
        m.read(0)
        m.text = ""  # only what it shows after this set
        out = env.run([env.args.mic, "set", given])
        check(out.returncode == 0 and out.stdout.rstrip().endswith("Match on") == on,
              f"set {given}: {out.returncode} {out.stdout!r} {out.stderr!r}")
        gain = table_gain(voice) if on else 1.0
        # set returns once the microphone reported the gains with the voice.
        check(stage_is(env, capture, on, gain), f"after set {given} the stage reports {stage(env, capture)}, "
              f"not {'on' if on else 'off'} at {gain}")
        m.wait_text(re.escape(lt.VOICES[voice]) + r"  Output.*Gate off" + ("  Match on" if on else r"(?!  Match)"),
                    f"the status after set {given}")
        if given == "match=on":
            status = env.run([env.args.mic, "status"])
            check(status.returncode == 0 and "Gate off  Match on\n" in status.stdout, f"status: {status.stdout!r}")
    out = env.run([env.args.mic, "set", "match=maybe"])
    check(out.returncode == 2 and out.stderr == "gravemaw-mic: Match refuses 'maybe'; it takes on, off or toggle\n"
          and out.stdout == "", f"set match=maybe: {out.returncode} {out.stdout!r} {out.stderr!r}")
    check(stage_is(env, capture, False, 1.0), f"a refused set changed the stage: {stage(env, capture)}")
    out = env.run([env.args.mic, "set", "voice=7"])
    check(out.returncode == 0, f"set voice=7: {out.returncode} {out.stderr!r}")
    for on in (True, False):
        m.keys("v")
        wait_for(f"the key v switching matching {'on' if on else 'off'}",
                 lambda: stage_is(env, capture, on, table_gain(7) if on else 1.0))
        if on:
            # A voice changed by another client: the microphone sends its gain after it.
            out = env.run(["pw-cli", "set-param", capture, "Props", '{ params = [ "gravemaw:voice" 5.0 ] }'])
            check(out.returncode == 0, f"pw-cli set-param: {out.stderr!r}")
            wait_for("the gain following a voice set with pw-cli", lambda: stage_is(env, capture, True, table_gain(5)))
    check(env.stop(m.proc, signal.SIGTERM, lt.STEP_TIMEOUT) == 0, f"the microphone ended badly: {m.errors()}")
    m.close()
    wait_for("the microphone's nodes to go", lambda: lt.no_gravemaw_nodes(env), 5)
    print("set match=toggle|on|off reached the filter's Props with the voice's gain; set voice moved it; "
          "match=maybe refused, exit 2; the key v switched it; a voice from pw-cli got its gain")


def installed_keeps_match(env, bundle_dir):
    """4: install --match-voices, a restart, set match=off, a restart."""
    out = env.run([env.args.mic, "install", "--voice", "The Void", "--match-voices"], timeout=20)
    check(out.returncode == 0, f"install --match-voices: {out.returncode} {out.stdout!r} {out.stderr!r}")
    capture = lt.CAPTURE
    record = os.path.join(env.state, "gravemaw-mic", lt.MIC + ".state")
    dropin = os.path.join(env.config, "pipewire", "pipewire.conf.d", lt.MIC + ".conf")
    wait_for("the installed microphone matching", lambda: stage_is(env, capture, True, table_gain(7)))
    with open(record) as f:
        check("\nmatch=on\n" in f.read(), "the record does not keep match=on")
    for step, (given, on, gain) in enumerate(((None, True, table_gain(7)), ("match=off", False, 1.0))):
        if given is not None:
            out = env.run([env.args.mic, "set", given], timeout=20)
            check(out.returncode == 0, f"set {given}: {out.returncode} {out.stderr!r}")
            with open(record) as f:
                check(("\nmatch=on\n" in f.read()) == on, f"set {given} did not reach the record")
        lt.stop_pipewire(env)
        lt.start_pipewire(env, bundle_dir)
        wait_for(f"the microphone from the drop-in, match {'on' if on else 'off'}",
                 lambda: stage_is(env, capture, on, gain) and props(env, capture).get("gravemaw:voice") == 7)
        status = env.run([env.args.mic, "status"])
        check(("Gate off  Match on\n" in status.stdout) == on, f"status after the restart: {status.stdout!r}")
    with open(dropin) as f:
        kept = dict(re.findall(r'name = (match\w*)\s*label = mixer\s*control = \{\s*"Gain 1" = (\S+)', f.read()))
    check(kept == {"match_l": "1", "match_r": "1", "match": "0"}, f"the drop-in after set match=off: {kept}")
    out = env.run([env.args.mic, "uninstall"], timeout=20)
    check(out.returncode == 0, f"uninstall: {out.returncode} {out.stderr!r}")
    print("installed with --match-voices: kept in its record and drop-in across a restart, set match=off too")


def run_test(args, root):
    env = lt.Env(root, args)
    try:
        lt.write_configuration(env)
        bundle_dir = os.path.dirname(os.path.abspath(args.bundle))
        lt.start_pipewire(env, bundle_dir)
        levels_follow_the_table(env)
        gain_in_the_voice_cycle(env)
        toggle_reaches_props(env)
        installed_keeps_match(env, bundle_dir)
    finally:
        env.stop_all()


def main():
    return lt.daemon_test_main(__doc__, run_test, "gravemaw-mic-match-", TEST_LIMIT,
                               options=((("--bundle",), {"required": True, "help": "the gravemaw.lv2 bundle folder"}),
                                        (("--matcher",), {"required": True, "help": "mic_offline_match"})))


if __name__ == "__main__":
    sys.exit(main())
