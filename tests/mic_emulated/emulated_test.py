#!/usr/bin/env python3
"""The cross-built gravemaw-mic under qemu-user, with the cross runtime first
in the guest's library path and the target sysroot's libraries (libpipewire,
libwebsockets, liblo, libqrencode) behind it; no PipeWire daemon.

1. --help: exit 0, the usage with its options and commands, nothing on
   stderr (the program loads and its libraries resolve on the target).
2. --list: the parameters, the twelve voices and the presets; each voice's
   name and description as the target's renderer reads them from the
   target's plug-in library under the same emulator.
3. Names and values: for the command-line test's table of settings, the same
   exit status and messages as the target's renderer (CLI11's exceptions and
   the settings' checks on the target).
4. --print-config: the values set, the name quoted; the text read by
   PipeWire's own parser (spa-json-dump of this machine) as one filter-chain
   module.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "support"))
sys.path.insert(0, os.path.join(here, "..", "mic"))
import harness  # noqa: E402
from harness import check  # noqa: E402
from cli_test import CASES, messages  # noqa: E402


def run(cmd, env):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=60, env=env, stdin=subprocess.DEVNULL)


def voices(listing, with_keys):
    """index -> (name, description) from a --list text's Voices section."""
    section = listing.split("\nVoices", 1)[1].split("\n\n", 1)[0]
    key = r"\s+key \S" if with_keys else ""
    return {int(m[0]): (m[1], m[2]) for m in re.findall(r"^\s+(\d+)\s+(\S.*?)" + key + r"\s{2,}(\S.*)$", section, re.M)}


def run_test(args, root):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PIPEWIRE_", "LV2_"))}
    no_daemon = os.path.join(root, "run")
    os.makedirs(no_daemon, mode=0o700)
    env.update({"XDG_RUNTIME_DIR": no_daemon, "HOME": root})
    mic = args.mic_emulator.split("|") + [args.mic]
    render = args.render_emulator.split("|") + [args.render, "--plugin", args.plugin] if args.render else None

    # 1. --help
    out = run(mic + ["--help"], env)
    check(out.returncode == 0 and out.stderr == "", f"--help: {out.returncode} {out.stderr!r}")
    for word in ("--print-config", "--list", "--voice", "install", "set"):
        check(word in out.stdout, f"--help does not mention {word}")
    print(f"--help: {len(out.stdout.splitlines())} lines")

    # 2. --list
    out = run(mic + ["--list"], env)
    check(out.returncode == 0 and out.stderr == "", f"--list: {out.returncode} {out.stderr!r}")
    listed = voices(out.stdout, True)
    check(sorted(listed) == list(range(12)), f"--list shows voices {sorted(listed)}")
    check("Presets" in out.stdout and "Parameters" in out.stdout, "--list has no parameters or presets")
    if render:
        ren = run(render + ["--list"], env)
        check(ren.returncode == 0, f"the renderer's --list: {ren.returncode} {ren.stderr!r}")
        check(voices(ren.stdout, False) == listed,
              f"the voices differ from the renderer's: {listed} against {voices(ren.stdout, False)}")
        print("--list: the twelve voices as the target's plug-in names and describes them")

        # 3. The same texts as the renderer.
        for case, what in CASES:
            m = run(mic + ["--list"] + case, env)
            r = run(render + ["--list"] + case, env)
            check(m.returncode == r.returncode and messages(m, "gravemaw-mic") == messages(r, "gravemaw-render"),
                  f"{what} {case}: gravemaw-mic says ({m.returncode}) {m.stderr!r}, "
                  f"gravemaw-render ({r.returncode}) {r.stderr!r}")
        print(f"{len(CASES)} settings: the same exit status and messages as gravemaw-render")

    # 4. --print-config
    name = 'Say "hi" \\ now'
    out = run(mic + ["--print-config", "--name", name, "--source", "alsa_input.usb-1", "--preset", "legion-horde",
                     "--set", "crypt=12.5", "--gate", "-40"], env)
    check(out.returncode == 0, f"--print-config: {out.returncode} {out.stderr!r}")
    controls = dict(re.findall(r'^\s*"(\w+)" = (\S+)$', out.stdout, re.M))
    check(controls.get("voice") == "3" and controls.get("crypt") == "12.5" and controls.get("enabled") == "1"
          and controls.get("threshold") == "-40" and len(controls) == 11, f"the controls: {controls}")
    for line in ('node.description = "Say \\"hi\\" \\\\ now"', 'target.object = "alsa_input.usb-1"',
                 "name = libpipewire-module-filter-chain", 'plugin = "urn:hollowquill:gravemaw"'):
        check(line in out.stdout, f"--print-config has no line {line!r}")
    parser = shutil.which("spa-json-dump")
    if parser:
        path = os.path.join(root, "gravemaw-mic.conf")
        with open(path, "w") as f:
            f.write(out.stdout)
        parsed = subprocess.run([parser, path], capture_output=True, text=True, timeout=30)
        check(parsed.returncode == 0 and parsed.stdout.count('"libpipewire-module-filter-chain"') == 1,
              f"spa-json-dump: {parsed.returncode} {parsed.stderr!r}")
        print("--print-config: the values set, one filter-chain module as PipeWire's parser reads it")
    else:
        print("--print-config: the values set (spa-json-dump not found: the parse is left out)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mic", required=True, help="the cross-built gravemaw-mic")
    parser.add_argument("--mic-emulator", required=True, help="its emulator's command, words separated by |")
    parser.add_argument("--render", help="the cross-built gravemaw-render")
    parser.add_argument("--render-emulator", default="", help="its emulator's command, words separated by |")
    parser.add_argument("--plugin", help="the VST 2.x library for gravemaw-render")
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder")
    return harness.run_in_work_folder(run_test, parser.parse_args(), "gravemaw-mic-emulated-")


if __name__ == "__main__":
    sys.exit(main())
