#!/usr/bin/env python3
"""gravemaw-mic --midi on a real PipeWire daemon and WirePlumber started by
this test: MIDI through PipeWire's own MIDI, from pw-midiplay playing a small
Standard MIDI File, read back through pw-dump (the filter's Props).

1. Refused before anything is made, each with one line and exit 2: a channel
   out of range, a map file with a bad line, a MIDI output that does not
   exist; no node is left behind.
2. A microphone with --midi pw-midiplay --midi-channel 1: the file's program
   change, control changes (one in running status), a system exclusive, a
   momentary pedal's press and release, a program above the voices and
   messages on channel 2 give exactly the values the map says.
3. install --midi: the record and the service's command carry it; that
   command, run by hand as the user manager would, takes the file's changes
   and the installed microphone keeps them (its drop-in holds them).
"""
import os
import re
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from live_test import (MIC, Env, Mic, check, daemon_test_main, no_gravemaw_nodes,  # noqa: E402
                       start_pipewire, wait_for, write_configuration)
from install_test import controls, drop_in_controls, mic, source, write_tone  # noqa: E402
from service_test import unit_fields, unit_words, unspecified  # noqa: E402

TEST_LIMIT = 150
PLAYER = "pw-midiplay"


def vlq(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.insert(0, (n & 0x7F) | 0x80)
        n >>= 7
    return bytes(out)


def write_smf(path, events):
    """A format-0 Standard MIDI File: (delta ticks, bytes) events at 96 ticks
    a quarter note (120 bpm: about 5 ms a tick)."""
    track = b"".join(vlq(d) + e for d, e in events) + b"\x00\xff\x2f\x00"
    with open(path, "wb") as f:
        f.write(b"MThd" + (6).to_bytes(4, "big") + (0).to_bytes(2, "big") + (1).to_bytes(2, "big") +
                (96).to_bytes(2, "big") + b"MTrk" + len(track).to_bytes(4, "big") + track)


# Channel 1 (status nibble 0) unless said: what the default map makes of it.
EVENTS = [
    (96, bytes([0xC0, 5])),               # voice 5
    (4, bytes([0xB0, 1, 64])),            # possession 64/127 of 100 %
    (4, bytes([7, 0])),                   # running status: output 0
    (4, bytes([0xF0, 4, 0x7E, 0x7F, 0x06, 0xF7])),  # a system exclusive (an identity request)
    (4, bytes([0xB0, 93, 127])),          # horde 100
    (4, bytes([0xB0, 80, 0])),            # rasp off (a latching switch)
    (4, bytes([0xB0, 64, 127])),          # the sustain pedal pressed: bypass toggles on
    (4, bytes([0xB0, 64, 0])),            # and released: nothing
    (4, bytes([0xC0, 20])),               # a program above the voices: ignored
    (4, bytes([0xC1, 3])),                # channel 2: ignored with --midi-channel 1
    (4, bytes([0xB1, 91, 0])),            # channel 2: crypt stays
]
EXPECTED = {"voice": 5, "possession": 50.3937, "output": 0, "horde": 100, "rasp": 0, "bypass": 1, "crypt": 33,
            "mix": 95, "throat": 60}


def matches(values):
    return values and all(abs(values.get(k, -1) - v) < 1e-3 for k, v in EXPECTED.items())


def one_line_refusal(out, start, what):
    check(out.returncode == 2 and out.stderr.startswith("gravemaw-mic: " + start) and out.stderr.count("\n") == 1 and
          out.stdout == "", f"{what}: {out.returncode} {out.stdout!r} {out.stderr!r}")


def player(env, midi_file):
    """pw-midiplay, linked by nobody: PipeWire runs it from the moment the
    microphone links it, so the file plays from its start."""
    p = env.start(PLAYER, [PLAYER, "--target", "0", midi_file])
    wait_for("the player's MIDI output", lambda: f"{PLAYER}:" in env.run(["pw-link", "-o"]).stdout
             or check(p.poll() is None, "pw-midiplay exited:\n" + env.log(PLAYER)))
    return p


def run_test(args, root):
    env = Env(root, args)
    try:
        write_configuration(env)
        start_pipewire(env, os.path.dirname(os.path.abspath(args.bundle)))
        tone = write_tone(root, 60)
        source(env, "gravemaw_test_source", "Real microphone", tone)
        midi_file = os.path.join(root, "changes.mid")
        write_smf(midi_file, EVENTS)

        # 1. Refusals.
        bad_map = os.path.join(root, "pedal.map")
        with open(bad_map, "w") as f:
            f.write("# a pedal board\n64 bypass press\n65 loudness\n")
        one_line_refusal(mic(env, "--midi", "--midi-channel", "17"), "--midi-channel takes 1 to 16 or omni, not '17'",
                         "channel 17")
        one_line_refusal(mic(env, "--midi", "--midi-map", bad_map), f"'{bad_map}':3: no control 'loudness'", "a bad map")
        one_line_refusal(mic(env, "--midi-channel", "2"), "--midi-channel and --midi-map go with --midi",
                         "a channel without --midi")
        one_line_refusal(mic(env, "--midi", "no_such_midi_port"), "no MIDI output 'no_such_midi_port' in PipeWire;",
                         "a MIDI output that does not exist")
        one_line_refusal(mic(env, "install", "--midi", "--midi-channel", "0"), "--midi-channel takes 1 to 16",
                         "install with channel 0")
        check(no_gravemaw_nodes(env), "a refused start left a node behind")
        check(not os.path.exists(os.path.join(env.config, "pipewire", "pipewire.conf.d", MIC + ".conf")),
              "a refused install wrote its drop-in")

        # 2. A microphone that runs here.
        played = player(env, midi_file)
        running = Mic(env, ["--source", "gravemaw_test_source", "--midi", PLAYER, "--midi-channel", "1"])
        running.wait_text("MIDI in gravemaw_microphone.midi:midi_in, from 'pw-midiplay'", "its MIDI input")
        wait_for("the file's changes in the filter's Props", lambda: matches(controls(env)))
        running.wait_text(r"World Eater  Output 0%  Possession 50%  Mix 95%  Throat 60%  Horde 100%  Crypt 33%  "
                          r"Rasp Off  Bypass On", "the changes on its status line")
        env.stop(running.proc)
        env.stop(played)
        wait_for("the microphone gone", lambda: no_gravemaw_nodes(env))
        print(f"MIDI from {PLAYER}: {controls(env) or 'the microphone is gone'}; the file's changes were {EXPECTED}")

        # 3. Installed, with MIDI in its service.
        played = player(env, midi_file)
        out = mic(env, "install", "--voice", "0", "--midi", PLAYER, "--midi-channel", "1")
        check(out.returncode == 0, f"install --midi: {out.returncode} {out.stdout!r} {out.stderr!r}")
        record = os.path.join(env.state, "gravemaw-mic", MIC + ".state")
        with open(record) as f:
            kept = f.read()
        check("midi=yes\nmidi-source=pw-midiplay\nmidi-channel=1\n" in kept, f"the record: {kept!r}")
        status = mic(env, "status")
        check(status.returncode == 0 and "; MIDI from 'pw-midiplay', channel 1" in status.stdout, f"status: {status.stdout!r}")
        unit = os.path.join(env.config, "systemd", "user", f"gravemaw-mic-control-{MIC}.service")
        fields = unit_fields(unit)
        command = [unspecified(w, True) for w in unit_words(fields["ExecStart"][0])]
        check(command[1] == "control" and "--midi=pw-midiplay" in command and "--midi-channel=1" in command,
              f"ExecStart unquotes to {command}")
        assigned = dict(unspecified(w, False).split("=", 1) for w in unit_words(fields["Environment"][0]))
        wait_for("the installed microphone", lambda: controls(env).get("voice") == 0)
        served = env.start("control", command, assigned)
        wait_for("the file's changes on the installed microphone", lambda: matches(controls(env)))
        dropin = os.path.join(env.config, "pipewire", "pipewire.conf.d", MIC + ".conf")
        wait_for("the changes kept in the drop-in", lambda: matches(drop_in_controls(dropin)))
        env.stop(served)
        env.stop(played)
        out = mic(env, "uninstall")
        check(out.returncode == 0, f"uninstall: {out.returncode} {out.stdout!r} {out.stderr!r}")
        print("install --midi: the service's command took the file's changes, the drop-in keeps them")
    finally:
        env.stop_all()


if __name__ == "__main__":
    sys.exit(daemon_test_main(__doc__, run_test, "gravemaw-mic-midi-", TEST_LIMIT, tools=(PLAYER,),
                              options=((["--bundle"], {"required": True, "help": "the gravemaw.lv2 bundle folder"}),)))
