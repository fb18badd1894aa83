#!/usr/bin/env python3
"""The delay a live user hears through gravemaw-mic at each --latency, and
whether the machine holds that quantum: for each quantum, a click train
plays into a test source; one recorder takes the source and the first
microphone in the same cycles (as tests/mic/live_test.py does), so the
frames between a click on the source's channels and on the microphone's
are what the microphone adds (it runs with bypass on, so its output is its
input bit for bit). It prints those frames, the quantum the graph runs at
(PipeWire's profiler, through `gravemaw-mic status`), the CPU a
microphone and the daemon take (% of one CPU), and the dropouts a minute with one and with four microphones while other CPUs are busy: breaks
in the click train's spacing on either side of the recording (what a
listener hears), and the late cycles PipeWire's driver counts. The same run
without any microphone (the quantum forced with clock.force-quantum
instead) tells what the machine does apart from what the microphone does.

It starts its own private PipeWire and WirePlumber (no sound card: the
dummy driver clocks the graph, without real-time priority unless the
daemon gets it), like the microphone's tests.

    bench/mic-quantum-latency.py build/x86_64/tools/mic/gravemaw-mic build/x86_64/plugins/lv2/bundles/gravemaw.lv2
"""
import argparse
import array
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "mic"))
import live_test as lt  # noqa: E402

SPACING = 997  # frames between clicks: prime, so no quantum divides it
RECORDER = "gravemaw_bench_recorder"


def usable_cpus():
    """The CPUs this process may use (its affinity), not the machine's."""
    return len(os.sched_getaffinity(0))


def click_train(path, seconds):
    frames = int(seconds * lt.RATE)
    out = array.array("f", bytes(8 * frames))
    for i in range(0, frames, SPACING):
        out[2 * i] = out[2 * i + 1] = 0.5
    lt.write_float_wav(path, 2, lt.RATE, out)


def clicks(samples, channels, channel):
    return [i for i, x in enumerate(samples[channel::channels]) if x > 0.25]


def breaks(positions):
    """Where the spacing is not the train's, as the click before each run of
    wrong gaps: each run is one dropout (a block lost or repeated)."""
    found, inside = [], False
    for a, b in zip(positions, positions[1:]):
        wrong = b - a != SPACING
        if wrong and not inside:
            found.append(a)
        inside = wrong
    return found


def cpu_seconds(pid):
    """User and system time of a process so far, in seconds."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return 0.0


def graph(env, mic_bin):
    """(quantum, late cycles) from the first microphone's status, or (None, None)."""
    out = env.run([mic_bin, "status"], 30).stdout
    m = re.search(r'"Bench 1".*?\n.*?\n\s*(.*)', out)
    line = m.group(1) if m else ""
    q = re.search(r"the graph runs at (\d+) frames", line)
    x = re.search(r"(\d+) late cycles", line)
    return (int(q.group(1)) if q else None), (int(x.group(1)) if x else None)


def one_run(env, args, frames, mics, source_file):
    ms = f"{1000.0 * frames / lt.RATE:.4f}"
    env.run(["pw-metadata", "-n", "settings", "0", "clock.force-quantum", "0" if mics else str(frames)])
    player = env.start("source", ["pw-play", "-P", f"{{ media.class = Audio/Source node.name = {lt.SOURCE} }}",
                                  source_file])
    lt.wait_for("the source", lambda: f"{lt.SOURCE}:capture_FL" in lt.ports(env, "-o"))
    started = []
    others = []
    for k in range(1, mics + 1):
        m = lt.Mic(env, ["--source", lt.SOURCE, "--name", f"Bench {k}", "--set", "bypass=on", "--latency", ms])
        m.wait_text("stop with Ctrl-C", f"microphone {k} live", 30)
        started.append(m)
        node = f"gravemaw_bench_{k}"
        lt.wait_for(f"microphone {k} on the source", lambda: any(
            o.startswith(lt.SOURCE + ":") and i.startswith(node + ".capture:") for o, i in lt.links(env)), 30)
        if k > 1:  # each further microphone has a recorder of its own, as a call program would
            others.append(env.start(f"recorder{k}", ["pw-record", "--target", node,
                                                     os.path.join(env.root, f"other{k}.wav")]))
    record = os.path.join(env.root, "bench.wav")
    recorder = env.start("recorder", ["pw-record", "-P", f"{{ node.name = {RECORDER} }}", "--target", "0",
                                      "--format", "f32", "--channels", "5", "--channel-map", "FL,FR,RL,RR,FC", record])
    lt.wait_for("the recorder", lambda: f"{RECORDER}:input_FC" in lt.ports(env, "-i"))
    lt.link(env, f"{lt.SOURCE}:capture_FL", f"{RECORDER}:input_FL", True)
    lt.link(env, f"{lt.SOURCE}:capture_FR", f"{RECORDER}:input_FR", True)
    if mics:
        lt.link(env, "gravemaw_bench_1:capture_FL", f"{RECORDER}:input_RL", True)
        lt.link(env, "gravemaw_bench_1:capture_FR", f"{RECORDER}:input_RR", True)
        lt.link(env, "gravemaw_bench_1:capture_FL", f"{RECORDER}:input_FC", False)
    else:
        lt.link(env, f"{lt.SOURCE}:capture_FL", f"{RECORDER}:input_FC", False)
    time.sleep(1.0)
    quantum, late0 = graph(env, args.mic) if mics else (frames, None)
    busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"], start_new_session=True)
            for _ in range(args.busy)]
    watched = [m.proc.pid for m in started] + [env.daemon.pid]
    cpu0 = [cpu_seconds(pid) for pid in watched]
    t0 = time.monotonic()
    try:
        time.sleep(args.seconds)
    finally:
        for b in busy:
            b.kill()
            b.wait()
    elapsed = time.monotonic() - t0
    cpu = [(cpu_seconds(pid) - c) / elapsed for pid, c in zip(watched, cpu0)]
    late1 = graph(env, args.mic)[1] if mics else None
    env.stop(recorder, signal.SIGINT)
    for p in others:
        env.stop(p, signal.SIGINT)
    for m in started:
        env.stop(m.proc)
        m.close()
    env.stop(player)
    lt.wait_for("the microphones to go", lambda: lt.no_gravemaw_nodes(env), 10)
    channels, samples = lt.read_float_wav(record)
    dry = clicks(samples, channels, 0)
    wet = clicks(samples, channels, 2) if mics else []
    # The frames from a click on the source's side to the same click on the microphone's: the
    # commonest distance from each of the microphone's clicks back to the source's last one
    # (a dropout at the start shifts which click comes first).
    added = None
    if mics and dry and wet:
        distances, k = {}, 0
        for w in wet:
            while k + 1 < len(dry) and dry[k + 1] <= w:
                k += 1
            if dry[k] <= w:
                distances[w - dry[k]] = distances.get(w - dry[k], 0) + 1
        added = max(distances, key=distances.get) if distances else None
    per_minute = 60.0 / elapsed
    # The source's own breaks reach the microphone too (bypassed, it is a copy): the
    # microphone's are those on its side that the source's side does not have.
    source_breaks = breaks(dry)
    mine = [p for p in breaks(wet) if p - (added or 0) not in set(source_breaks)] if mics else []
    return {"quantum": quantum, "added": added, "recorded": len(samples) // channels,
            "source": len(source_breaks) * per_minute, "mic": len(mine) * per_minute,
            "late": None if late0 is None or late1 is None else (late1 - late0) * per_minute,
            "mic_cpu": (sum(cpu[:-1]) / len(cpu[:-1])) if mics else None, "daemon_cpu": cpu[-1]}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("mic", help="gravemaw-mic")
    parser.add_argument("bundle", help="the gravemaw.lv2 bundle folder")
    parser.add_argument("--quanta", default="1024,256,128,64", help="frames at 48 kHz, each given as --latency")
    parser.add_argument("--microphones", default="0,1,4", help="how many microphones run at once (0: none)")
    parser.add_argument("--seconds", type=float, default=60.0, help="each run's length")
    parser.add_argument("--busy", type=int, default=max(0, min(usable_cpus() - 1, 4)),
                        help="busy loops on the other CPUs this process may use (default: those CPUs less one, "
                             "at most 4)")
    args = parser.parse_args()
    root = tempfile.mkdtemp(prefix="gravemaw-mic-quantum-")
    env = lt.Env(root, argparse.Namespace(mic=args.mic, bundle=args.bundle))
    try:
        lt.write_configuration(env, 1024, 16, 8192)
        lt.start_pipewire(env, os.path.dirname(os.path.abspath(args.bundle)))
        source_file = os.path.join(root, "clicks.wav")
        click_train(source_file, args.seconds + 30)
        print(f"{args.seconds:.0f} s a run, {args.busy} busy loops beside it on {usable_cpus()} usable CPUs; "
              "dropouts a minute: breaks in the click train on the source's side (the machine), more on the "
              "microphone's side (its own), and the driver's late cycles")
        for frames in (int(x) for x in args.quanta.split(",")):
            row = []
            for mics in (int(x) for x in args.microphones.split(",")):
                r = one_run(env, args, frames, mics, source_file)
                late = "-" if r["late"] is None else f"{r['late']:.1f}"
                what = "no microphone (forced)" if mics == 0 else f"{mics} microphone{'s' if mics > 1 else ''}"
                added = "" if r["added"] is None else f", adds {r['added']} frames"
                mine = f" + {r['mic']:.1f} of the microphone's" if mics else ""
                cpu = (f", CPU {100 * r['mic_cpu']:.1f} % a microphone" if mics else "") + \
                    f", {100 * r['daemon_cpu']:.1f} % the daemon"
                row.append(f"{what}: quantum {r['quantum']}{added}, dropouts/min {r['source']:.1f} on the source"
                           f"{mine} / {late} late cycles{cpu}")
            print(f"--latency {1000.0 * frames / lt.RATE:.3f} ms ({frames} frames): " + "; ".join(row), flush=True)
        return 0
    except lt.Failure as e:
        print(f"FAILED: {e}", file=sys.stderr)
        return 1
    finally:
        env.stop_all()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
