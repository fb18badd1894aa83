#!/usr/bin/env python3
"""gravemaw-mic --latency on a private PipeWire daemon whose quantum may
move (clock.min-quantum 32, clock.max-quantum 8192), as a desktop's does.

1. Bad --latency values (negative, not a number, above what PipeWire takes,
   empty), for a microphone and for install: one line, exit 2, no node and
   no file written.
2. Both nodes of a microphone carry the asked quantum as node.latency in
   pw-dump; with a recorder asking for 100 ms (pw-record's default) the
   graph runs at the microphone's quantum, read from PipeWire's profiler
   through `status`; with --latency 0 the recorder's request sets it; with
   clock.force-quantum set, `status` says the graph runs at another one
   and why.
3. An installed microphone keeps its latency: in its drop-in, its record,
   and on its nodes after a restart of the daemon.
"""
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import live_test as lt  # noqa: E402
from live_test import check, wait_for  # noqa: E402

TEST_LIMIT = 150


def node_latency(env, name):
    node = lt.nodes(env).get(name)
    return node["info"]["props"].get("node.latency") if node else None


def status_quantum(env):
    out = env.run([env.args.mic, "status"])
    check(out.returncode == 0, f"status: {out.returncode} {out.stderr!r}")
    m = re.search(r"the graph runs at (\d+) frames", out.stdout)
    return (int(m.group(1)) if m else None), out.stdout


def home_files(env):
    found = []
    for folder in (env.config, env.state):
        for base, dirs, files in os.walk(folder):
            found += [os.path.join(base, f) for f in files]
    return sorted(found)


def run_test(args, root):
    env = lt.Env(root, args)
    try:
        lt.write_configuration(env, 1024, 32, 8192)
        # The daemon finds the plug-in where a user's does: install copies it there.
        bundle_dir = None
        lt.start_pipewire(env, bundle_dir)

        # 1. Bad input: refused before anything is made.
        before = home_files(env)
        for given in ("-1", "abc", "171", "1e9", "nan", "0.01", "", " "):
            for cmd in ([args.mic, "--latency", given], [args.mic, "install", "--latency", given]):
                out = env.run(cmd, 30)
                check(out.returncode == 2 and lt.one_line_error(out.stderr) and "--latency" in out.stderr,
                      f"{cmd[1:]}: {out.returncode} {out.stderr!r}")
        check(lt.no_gravemaw_nodes(env) and home_files(env) == before,
              f"a refused --latency left something: {set(home_files(env)) - set(before)}")
        print("bad --latency (-1, abc, 171, 1e9, nan, 0.01, empty, blank): one line, exit 2, nothing made, "
              "for a microphone and for install")

        # 2. The asked quantum against a recorder that asks for 100 ms.
        source = os.path.join(root, "voice.wav")
        lt.write_float_wav(source, 2, lt.RATE, lt.voice_like(2))
        player = env.start("source", ["pw-play", "--latency", "100ms", "-P",
                                      f"{{ media.class = Audio/Source node.name = {lt.SOURCE} }}", source])
        wait_for("the source", lambda: f"{lt.SOURCE}:capture_FL" in lt.ports(env, "-o"))
        seen = []
        for given, asked, quantum in (([], "512/48000", 512), (["--latency", "2.667"], "128/48000", 128),
                                      (["--latency", "0"], None, 4096)):
            mic = lt.Mic(env, ["--source", lt.SOURCE] + given)
            mic.wait_text("stop with Ctrl-C", "that it is live")
            check((node_latency(env, lt.MIC), node_latency(env, lt.CAPTURE)) == (asked, asked),
                  f"{given}: the nodes ask for {node_latency(env, lt.MIC)} and {node_latency(env, lt.CAPTURE)}")
            recorder = env.start("recorder", ["pw-record", "--latency", "100ms", "--target", lt.MIC,
                                              os.path.join(root, "recording.wav")])
            wait_for("the recorder on the microphone", lambda: any(
                o.startswith(lt.MIC + ":") and i.startswith("pw-record") for o, i in lt.links(env)))
            got, text = wait_for(f"the graph at {quantum} frames", lambda: (lambda q: q if q[0] == quantum else None)(
                status_quantum(env)), 10, 0.2)
            check(("as asked" in text) == (asked is not None), f"{given}: status says {text!r}")
            seen.append(f"{asked or 'nothing'} -> {got}")
            if asked == "512/48000":
                # Another client forces a larger one: said, with the reason.
                env.run(["pw-metadata", "-n", "settings", "0", "clock.force-quantum", "1024"])
                forced = wait_for("the forced quantum", lambda: (lambda q: q if q[0] == 1024 else None)(
                    status_quantum(env)), 10, 0.2)[1]
                check("not as asked: clock.force-quantum is 1024" in forced, f"status when forced: {forced!r}")
                env.run(["pw-metadata", "-n", "settings", "0", "clock.force-quantum", "0"])
                wait_for("the quantum back", lambda: status_quantum(env)[0] == 512, 10, 0.2)
            env.stop(recorder)
            check(env.stop(mic.proc) == 0, f"{given}: gravemaw-mic did not end with 0")
            wait_for("the microphone's nodes to go", lambda: lt.no_gravemaw_nodes(env), 5)
        print("with a recorder and a source asking for 100 ms, the nodes' node.latency and the graph's quantum: " +
              ", ".join(seen) + "; clock.force-quantum 1024 shown by status as not as asked")

        # 3. Installed: the latency kept over a restart.
        out = env.run([args.mic, "install", "--latency", "2.667", "--source", lt.SOURCE], 30)
        check(out.returncode == 0, f"install --latency: {out.returncode} {out.stdout!r} {out.stderr!r}")
        dropin = os.path.join(env.config, "pipewire", "pipewire.conf.d", lt.MIC + ".conf")
        record = os.path.join(env.state, "gravemaw-mic", lt.MIC + ".state")
        check(open(dropin).read().count('"node.latency": "128/48000"') == 2 and
              "\nlatency=128/48000\n" in open(record).read(), "the drop-in or the record lacks the latency")
        wait_for("the installed microphone", lambda: node_latency(env, lt.MIC) == "128/48000")
        env.stop(player)
        lt.stop_pipewire(env)
        lt.start_pipewire(env, bundle_dir)
        wait_for("the microphone from the drop-in", lambda: node_latency(env, lt.MIC) == "128/48000" and
                 node_latency(env, lt.CAPTURE) == "128/48000")
        out = env.run([args.mic, "status"])
        check("running in PipeWire" in out.stdout and "asks for 128 frames (2.7 ms)" in out.stdout,
              f"status after the restart: {out.stdout!r}")
        out = env.run([args.mic, "uninstall"], 30)
        check(out.returncode == 0, f"uninstall: {out.stderr!r}")
        print("installed with --latency 2.667: node.latency 128/48000 in the drop-in, the record and on both "
              "nodes after a restart of the daemon; status shows it")
    finally:
        env.stop_all()


def main():
    return lt.daemon_test_main(__doc__, run_test, "gravemaw-latency-", TEST_LIMIT, (), (
        (("--bundle",), dict(required=True, help="the gravemaw.lv2 bundle folder")),))


if __name__ == "__main__":
    sys.exit(main())
