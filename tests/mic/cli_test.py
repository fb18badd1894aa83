#!/usr/bin/env python3
"""gravemaw-mic's command line, with no PipeWire daemon.

1. Names and values: for a table of settings, gravemaw-mic gives the same
   exit status and the same messages (errors and warnings) as gravemaw-render,
   word for word after the program's name.
2. Everything is checked before anything is started: with no daemon, bad
   settings still get their own error; good ones get "no PipeWire running",
   one line, exit 1 (for `set` too).
3. The LV2 bundle: not found, the one-line error names the folders it looked
   in and LV2_PATH; LV2_PATH pointing at the build's bundle is honoured.
4. --print-config: the values set, names quoted safely, control characters
   refused.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from harness import Failure, check  # noqa: E402

CASES = [
    # (arguments, what they show)
    (["--set", "foo=1"], "an unknown parameter"),
    (["--set", "voice=Bob"], "a voice that does not exist"),
    (["--voice", "12"], "a voice index past the list"),
    (["--voice", "ferryman"], "a voice in another case"),
    (["--set", "1=11"], "a parameter by index, a voice by index"),
    (["--set", "rasp=maybe"], "a switch value that does not exist"),
    (["--set", "Rasp=off", "--set", "BYPASS=1"], "switches by text and by index"),
    (["--set", "possession=abc"], "a number that is not one"),
    (["--set", "possession=nan"], "not a number"),
    (["--set", "possession"], "no '='"),
    (["--set", "=3"], "no name"),
    (["--set", "possession=150", "--set", "mix=-5"], "values outside the range (warnings)"),
    (["--set", " possession = 70.5 %"], "spaces and a unit"),
    (["--set", "crypt=inf"], "infinity"),
]


def run(cmd, env=None):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=30, env=env, stdin=subprocess.DEVNULL)


def messages(out, tool):
    return out.stderr.replace(tool + ":", "TOOL:")


def lilv_default_folders_hold_bundle():
    triple = subprocess.run(["gcc", "-dumpmachine"], capture_output=True, text=True).stdout.strip()
    for d in ("/usr/lib/lv2", "/usr/local/lib/lv2", f"/usr/lib/{triple}/lv2"):
        if os.path.isdir(os.path.join(d, "gravemaw.lv2")):
            return d
    return None


def run_test(args, root):
    no_daemon = os.path.join(root, "run")
    os.makedirs(no_daemon, mode=0o700)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PIPEWIRE_", "LV2_"))}
    env.update({"XDG_RUNTIME_DIR": no_daemon, "HOME": root})

    # 1. The same texts as the renderer.
    if args.render:
        for case, what in CASES:
            mic = run([args.mic, "--list"] + case, env)
            ren = run([args.render, "--plugin", args.plugin, "--list"] + case, env)
            check(mic.returncode == ren.returncode and messages(mic, "gravemaw-mic") == messages(ren, "gravemaw-render"),
                  f"{what} {case}: gravemaw-mic says ({mic.returncode}) {mic.stderr!r}, "
                  f"gravemaw-render ({ren.returncode}) {ren.stderr!r}")
        print(f"{len(CASES)} settings: the same exit status and messages as gravemaw-render")
    out = run([args.mic, "--preset", "nothing-like-it"], env)
    check(out.returncode == 1 and out.stderr.startswith("gravemaw-mic: no preset 'nothing-like-it'; Gravemaw has "
                                                        "\"The Abyss, all the way down\" (abyss-deep), "),
          f"an unknown preset: {out.returncode} {out.stderr!r}")

    # 2. Settings before PipeWire.
    for cmd, expect in (([args.mic, "--set", "voice=Bob"], "gravemaw-mic: Voice has no value 'Bob'"),
                        ([args.mic, "set", "possession=abc"], "gravemaw-mic: Possession refuses 'abc'"),
                        ([args.mic, "--voice", "Ferryman"], "gravemaw-mic: no PipeWire running: nothing answers at "
                                                            f"pipewire-0 in {no_daemon}; start it"),
                        ([args.mic, "set", "voice=Ferryman"], "gravemaw-mic: no PipeWire running")):
        out = run(cmd, env)
        check(out.returncode == 1 and out.stderr.startswith(expect) and out.stderr.count("\n") == 1,
              f"{cmd[1:]} with no daemon: {out.returncode} {out.stderr!r}")

    # 3. The bundle: a copy of the program in a folder of its own finds none.
    lone = os.path.join(root, "bin", "gravemaw-mic")
    os.makedirs(os.path.dirname(lone))
    shutil.copy(args.mic, lone)
    installed = lilv_default_folders_hold_bundle()
    if installed is None:
        empty = os.path.join(root, "no-plugins")
        out = run([lone], dict(env, LV2_PATH=empty))
        check(out.returncode == 1 and out.stderr.count("\n") == 1 and
              out.stderr.startswith(f"gravemaw-mic: the Gravemaw LV2 bundle (gravemaw.lv2) is not in LV2_PATH ({empty}), ")
              and "/usr/lib/lv2" in out.stderr and "point LV2_PATH at the folder that holds gravemaw.lv2" in out.stderr,
              f"no bundle: {out.returncode} {out.stderr!r}")
        print("no bundle: " + out.stderr.strip())
    else:
        print(f"a gravemaw.lv2 is installed in {installed}: the not-found case is left out")
    out = run([lone], dict(env, LV2_PATH=os.path.dirname(os.path.abspath(args.bundle))))
    check(out.returncode == 1 and "no PipeWire running" in out.stderr, f"LV2_PATH to the build: {out.stderr!r}")

    # 4. The configuration text.
    name = 'Say "hi" \\ now'
    out = run([args.mic, "--print-config", "--name", name, "--source", "alsa_input.usb-1", "--preset", "legion-horde",
               "--set", "crypt=12.5"], env)
    check(out.returncode == 0, f"--print-config: {out.stderr}")
    text = out.stdout
    controls = dict(re.findall(r'^\s*"(\w+)" = (\S+)$', text, re.M))
    check(controls == {"output": "100", "voice": "3", "possession": "90", "mix": "95", "throat": "60",
                       "horde": "100", "crypt": "12.5", "rasp": "1", "bypass": "0"}, f"the controls: {controls}")
    for line in ('node.description = "Say \\"hi\\" \\\\ now"', 'target.object = "alsa_input.usb-1"',
                 'node.name = "gravemaw_say_hi_now"', 'gravemaw.mic = "gravemaw_say_hi_now"',
                 "name = libpipewire-module-filter-chain", 'plugin = "urn:hollowquill:gravemaw"',
                 "media.class = Audio/Source", "node.passive = true"):
        check(line in text, f"--print-config lacks {line!r}:\n{text}")
    check(text.count("{") == text.count("}") and text.count("[") == text.count("]"), "unbalanced configuration")
    for bad in ("two\nlines", "tab\there", ""):
        out = run([args.mic, "--print-config", "--name", bad], env)
        check(out.returncode == 1 and "--name needs a text without control characters" in out.stderr,
              f"--name {bad!r}: {out.returncode} {out.stderr!r}")
    print("--print-config: values, quoting and refused names as expected")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mic", required=True)
    parser.add_argument("--bundle", required=True, help="the gravemaw.lv2 bundle folder of this build")
    parser.add_argument("--render", help="gravemaw-render, for the comparison of messages")
    parser.add_argument("--plugin", help="the VST 2.x library for gravemaw-render")
    args = parser.parse_args()
    root = tempfile.mkdtemp(prefix="gravemaw-mic-cli-")
    try:
        run_test(args, root)
    except (Failure, subprocess.TimeoutExpired, OSError) as e:
        print(f"FAILED: {e}", file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
