#!/usr/bin/env python3
"""How fast a desktop shortcut takes: `gravemaw-mic set voice=next` on a
running microphone, 100 times, each timed from the command's start until
the microphone's filter reports the new value (the command waits for that
report before it exits, so its exit marks it; for monitor=toggle, until
the links to the output are in the graph). Prints the median and the
worst, and the worst against the 50 ms a shortcut may take.

It starts its own private PipeWire and WirePlumber as the microphone's
tests do (tests/mic/live_test.py), with a test source playing into the
microphone and a recorder taking from it, so the graph runs as it does
during a call.

    bench/mic-set-latency.py build/x86_64/tools/mic/gravemaw-mic build/x86_64/lv2/bundles/gravemaw.lv2
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "mic"))
import live_test as harness  # noqa: E402

TARGET_MS = 50.0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("mic", help="gravemaw-mic")
    parser.add_argument("bundle", help="the gravemaw.lv2 bundle folder")
    parser.add_argument("--count", type=int, default=100)
    parser.add_argument("--setting", default="voice=next", help="what each command sets (default voice=next)")
    args = parser.parse_args()
    root = tempfile.mkdtemp(prefix="gravemaw-mic-bench-")
    env = harness.Env(root, argparse.Namespace(mic=args.mic, bundle=args.bundle))
    try:
        harness.write_configuration(env)
        harness.start_pipewire(env, os.path.dirname(os.path.abspath(args.bundle)))
        harness.make_sink(env)  # an output for monitor=toggle
        source = os.path.join(root, "voice.wav")
        harness.write_float_wav(source, 2, harness.RATE, harness.voice_like(2))
        env.start("source", ["pw-play", "-P", f"{{ media.class = Audio/Source node.name = {harness.SOURCE} }}",
                             "--volume", "1", source])
        harness.wait_for("the source", lambda: f"{harness.SOURCE}:capture_FL" in harness.ports(env, "-o"))
        mic = harness.Mic(env, ["--source", harness.SOURCE])
        mic.wait_text("stop with Ctrl-C", "that it is live")
        env.start("recorder", ["pw-record", "--target", harness.MIC, "--format", "f32", os.path.join(root, "rec.wav")])
        harness.wait_for("the recorder on the microphone", lambda: any(
            o.startswith(harness.MIC + ":") for o, i in harness.links(env)))
        times = []
        for _ in range(args.count):
            start = time.perf_counter()
            out = subprocess.run([args.mic, "set", args.setting], env=env.env, capture_output=True, text=True,
                                 timeout=30, stdin=subprocess.DEVNULL)
            times.append(1000.0 * (time.perf_counter() - start))
            if out.returncode != 0:
                print(f"gravemaw-mic set {args.setting} failed: {out.stderr.strip()}", file=sys.stderr)
                return 1
        median, worst = statistics.median(times), max(times)
        print(f"gravemaw-mic set {args.setting}, {len(times)} times, from the command's start to the filter's report:")
        print(f"  median {median:.1f} ms, worst {worst:.1f} ms; worst / {TARGET_MS:.0f} ms = {worst / TARGET_MS:.2f}")
        return 0
    except harness.Failure as e:
        print(f"FAILED: {e}", file=sys.stderr)
        return 1
    finally:
        env.stop_all()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
