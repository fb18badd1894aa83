#!/usr/bin/env python3
"""How fast a MIDI footswitch or knob takes, and what a busy MIDI stream
costs: a running microphone with --midi NAME, fed through PipeWire's own
MIDI by mic_midi_send (a MIDI output node this build makes for the
benchmark, tests/mic/midi_send.cpp).

Latency: 100 control changes (the possession, a new value each time), each
timed from the moment it is handed to the sender, at a random phase of the
graph's cycle as a pedal's press comes, until the microphone prints the
status line of the filter's report of the new value. Prints the median and
the worst, and the worst above the graph's cycle against the 10 ms a control
may add.

CPU: the microphone's processor time over 10 s while the sender streams
1 000 control changes a second into it (three controllers in turn), against
10 s without.

It starts its own private PipeWire and WirePlumber as the microphone's
tests do (tests/mic/live_test.py), with a test source playing into the
microphone and a recorder taking from it, so the graph runs as it does
during a call.

    bench/mic-midi-latency.py build/x86_64/tools/mic/gravemaw-mic build/x86_64/lv2/bundles/gravemaw.lv2 \
        build/x86_64/tests/mic/mic_midi_send
"""
import argparse
import os
import random
import statistics
import subprocess
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "mic"))
import live_test as harness  # noqa: E402
from harness import run_in_work_folder  # noqa: E402  (tests/support, on the path through live_test)

TARGET_MS = 10.0
SENDER = "gravemaw_bench_midi"
STREAM_SECONDS = 10


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("mic", help="gravemaw-mic")
    parser.add_argument("bundle", help="the gravemaw.lv2 bundle folder")
    parser.add_argument("sender", help="mic_midi_send")
    parser.add_argument("--count", type=int, default=100)
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder")
    args = parser.parse_args()
    return run_in_work_folder(bench, args, "gravemaw-mic-midi-bench-")


def bench(args, root):
    env = harness.Env(root, argparse.Namespace(mic=args.mic, bundle=args.bundle))
    try:
        harness.write_configuration(env)
        harness.start_pipewire(env, os.path.dirname(os.path.abspath(args.bundle)))
        source = os.path.join(root, "voice.wav")
        harness.write_float_wav(source, 2, harness.RATE, harness.voice_like(2) * 10)
        env.start("source", ["pw-play", "-P", f"{{ media.class = Audio/Source node.name = {harness.SOURCE} }}",
                             "--volume", "1", source])
        harness.wait_for("the source", lambda: f"{harness.SOURCE}:capture_FL" in harness.ports(env, "-o"))
        sender = env.start("sender", [args.sender, SENDER], stdin=subprocess.PIPE)
        harness.wait_for("the sender", lambda: f"{SENDER}:out" in harness.ports(env, "-o"))
        mic = harness.Mic(env, ["--source", harness.SOURCE, "--midi", SENDER])
        mic.wait_text("MIDI in ", "that it is live")
        env.start("recorder", ["pw-record", "--target", harness.MIC, "--format", "f32", os.path.join(root, "rec.wav")])
        harness.wait_for("the recorder on the microphone", lambda: any(
            o.startswith(harness.MIC + ":") for o, i in harness.links(env)))
        mic.read(0.5)

        def send(text):
            sender.stdin.write((text + "\n").encode())
            sender.stdin.flush()

        # Latency: each change a new possession value, at a random phase of the cycle.
        rng = random.Random(7)
        times, last = [], None
        for k in range(args.count):
            value = 1 + (k * 37) % 126
            if value == last:
                value += 1
            last = value
            time.sleep(rng.uniform(0.03, 0.08))
            mic.read(0)
            before = mic.text.count("\n")
            start = time.perf_counter()
            send(f"B0 01 {value:02X}")
            deadline = start + 5
            while mic.text.count("\n") == before:
                if time.perf_counter() > deadline:
                    raise harness.Failure(f"change {k} (possession {value}) was not reported")
                mic.read(0.002)
            times.append(1000.0 * (time.perf_counter() - start))
        cycle_ms = 1000.0 * harness.QUANTUM / harness.RATE
        median, worst = statistics.median(times), max(times)
        print(f"MIDI control change to the filter's report, {len(times)} changes (graph cycle {cycle_ms:.1f} ms):")
        print(f"  median {median:.1f} ms, worst {worst:.1f} ms; worst above the cycle "
              f"{worst - cycle_ms:.1f} ms / {TARGET_MS:.0f} ms = {(worst - cycle_ms) / TARGET_MS:.2f}")

        # CPU with and without a stream of 1 000 events a second.
        quiet_start = cpu_seconds(mic.proc.pid)
        time.sleep(STREAM_SECONDS)
        quiet = cpu_seconds(mic.proc.pid) - quiet_start
        busy_start = cpu_seconds(mic.proc.pid)
        send("stream 1000")
        end = time.perf_counter() + STREAM_SECONDS
        while time.perf_counter() < end:
            mic.read(0.05)  # its status lines are read, as a terminal would
        busy = cpu_seconds(mic.proc.pid) - busy_start
        send("stream 0")
        print(f"microphone CPU over {STREAM_SECONDS} s: {100 * quiet / STREAM_SECONDS:.1f} % of a core without MIDI, "
              f"{100 * busy / STREAM_SECONDS:.1f} % with 1 000 control changes a second; ratio {busy / max(quiet, 1e-9):.2f}")
        if mic.proc.poll() is not None:
            raise harness.Failure("the microphone ended during the stream")
    finally:
        env.stop_all()


if __name__ == "__main__":
    sys.exit(main())
