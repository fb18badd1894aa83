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
5. Hostile paths, names and environment: for a table of names, sources,
   HOME values and bundle folders holding newlines, quotes, braces and `#`,
   the printed file, read by PipeWire's own parser (spa-json-dump), holds
   exactly the one filter-chain module with the name and source as given;
   names PipeWire cannot hold are refused in one line.
6. Messages: a socket this user may not open is said to be one; input
   repeated in a message has its control characters quoted; a given but
   empty --voice or --preset is refused with exit 2.
7. install and uninstall: bad names, folders, settings, gate thresholds, the
   page's service without a page or with a bad address, and nothing to
   uninstall each refused in one line, with nothing written; an install
   that fails half-way takes back the record, the bundle's copy and the
   folders it made.
"""
import argparse
import json
import os
import re
import shutil
import socket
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
                                                            f"'pipewire-0' in '{no_daemon}'; start it"),
                        ([args.mic, "set", "voice=Ferryman"], "gravemaw-mic: no PipeWire running")):
        out = run(cmd, env)
        check(out.returncode == 1 and out.stderr.startswith(expect) and out.stderr.count("\n") == 1,
              f"{cmd[1:]} with no daemon: {out.returncode} {out.stderr!r}")

    # The page's and OSC's options, refused before anything starts.
    short = os.path.join(root, "short-secret")
    with open(short, "w") as f:
        f.write("abc\x1b[2J\n")
    for extra, expect in ((["--web", "abc"], "--web needs [ADDRESS:]PORT with an IPv4 address and a port 1 to 65535, "
                                             "not 'abc'"),
                          (["--web", "127.0.0.1:70000"], "--web needs [ADDRESS:]PORT"),
                          (["--osc", "localhost:9000"], "--osc needs [ADDRESS:]PORT"),
                          (["--web", "0.0.0.0:8080", "--web-secret", short],
                           f"the secret file {short!r} needs one line of 16 to 256 characters"),
                          (["--web", "8080", "--web-secret", os.path.join(root, "none")], "cannot read the secret file"),
                          (["--web-secret", short], "--web-secret goes with --web"),
                          (["--osc-allow", "10.0.0.2"], "--osc-allow goes with --osc"),
                          (["control"], "control needs --web, --osc, --midi or --now-file"),
                          (["control", "--osc", "70000"], "--osc needs [ADDRESS:]PORT"),
                          # The voice's file for a stream: its folder must be there, and it no folder.
                          (["--now-file", os.path.join(root, "none", "voice.txt")],
                           f"--now-file {os.path.join(root, 'none', 'voice.txt')!r}: the folder "
                           f"{os.path.join(root, 'none')!r} does not exist"),
                          (["control", "--now-file", os.path.join(root, "none", "voice.txt")], "--now-file "),
                          (["--now-file", root], f"--now-file {root!r} is not a regular file"),
                          (["--now-file", ""], "--now-file needs a file's name, not ''")):
        out = run([args.mic] + extra, env)
        check(out.returncode == 2 and out.stderr.startswith("gravemaw-mic: " + expect) and out.stderr.count("\n") == 1,
              f"{extra}: {out.returncode} {out.stderr!r}")
    print("the page's and OSC's options: bad addresses and secret files refused in one line, exit 2")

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
        out = run([lone], dict(env, LV2_PATH=empty + "\n\x1b[2J"))
        check(out.returncode == 1 and out.stderr.count("\n") == 1 and f"LV2_PATH ('{empty}\\n\\x1b[2J')" in out.stderr,
              f"no bundle, control characters in LV2_PATH: {out.stderr!r}")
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
                       "horde": "100", "crypt": "12.5", "rasp": "1", "bypass": "0", "enabled": "0",
                       "threshold": "-45"}, f"the controls: {controls}")
    for line in ('node.description = "Say \\"hi\\" \\\\ now"', 'target.object = "alsa_input.usb-1"',
                 'node.name = "gravemaw_say_hi_now"', 'gravemaw.mic = "gravemaw_say_hi_now"',
                 "name = libpipewire-module-filter-chain", 'plugin = "urn:hollowquill:gravemaw"',
                 'plugin = "urn:hollowquill:gravemaw:gate"', 'inputs = [ "gate:in_l" "gate:in_r" ]',
                 '{ output = "gate:out_l" input = "gravemaw:in_l" }', '{ output = "gate:out_r" input = "gravemaw:in_r" }',
                 '{ output = "gravemaw:out_l" input = "match_l:In 1" }',
                 '{ output = "gravemaw:out_r" input = "match_r:In 1" }',
                 '{ output = "gravemaw:out_l" input = "match_l:In 2" }',
                 '{ output = "gravemaw:out_r" input = "match_r:In 2" }', 'outputs = [ "match_l:Out" "match_r:Out" ]',
                 "media.class = Audio/Source", "node.passive = true"):
        check(line in text, f"--print-config lacks {line!r}:\n{text}")
    # The match stage after the voice, off: each channel on its first input alone at 1, its switch 0.
    stage = {name: (first, second) for name, first, second in re.findall(
        r'name = (match\w*)\s*label = mixer\s*control = \{\s*"Gain 1" = (\S+)\s*"Gain 2" = (\S+)', text)}
    check(stage == {"match_l": ("1", "0"), "match_r": ("1", "0"), "match": ("0", "0")},
          f"the match stage without --match-voices: {stage}")
    check(text.count("{") == text.count("}") and text.count("[") == text.count("]"), "unbalanced configuration")
    print("--print-config: values and quoting as expected")

    hostile_config(args, root, env)
    hostile_messages(args, root, env)


# The text that once put a second section, one that runs a command, into the file.
PAYLOAD = '\ncontext.exec = [ { path = "/usr/bin/touch" args = "/tmp/PWNED" } ]\n#'

CONFIG_CASES = [
    # (what, --name, --source, HOME, folder of the bundle under the test's root (LV2_PATH) or None)
    ("a plain start", "Gravemaw microphone", None, None, None),
    ("the command in the bundle's folder", "Gravemaw microphone", None, None, "x" + PAYLOAD),
    ("the command in HOME", "Gravemaw microphone", None, "/tmp/h" + PAYLOAD, None),
    ("a carriage return in HOME", "Gravemaw microphone", None, "/tmp/h\r}] context.exec = []", None),
    ("quotes, braces and # in every text", 'x"} ] context.exec = [ ] # {', '"}#{ [', '/tmp/"#{}[]', 'd"#{}[],= \\'),
    ("a backslash at the end of each", "name \\", "src\\", "/tmp/home\\", "dir\\"),
    ("UTF-8 and a C1 control in a folder", "Stimme \u00fc \U0001f3a4", "qu\u00e9", "/tmp/\u0085h", "\u009bd"),
    ("tabs and escapes in the folder", "n", None, "/tmp/\x1b[2J", "a\tb\x7f"),
    ("the longest name", "N" * 256, None, None, None),
]
REFUSED_NAMES = ["two\nlines", "tab\there", "", "cr\r", "del\x7f", "c1 \u0085", "N" * 257]


def dumped_config(text, root):
    """The printed configuration as PipeWire's parser reads it."""
    path = os.path.join(root, "printed.conf")
    with open(path, "w") as f:
        f.write(text)
    out = subprocess.run(["spa-json-dump", path], capture_output=True, text=True, timeout=30)
    check(out.returncode == 0, f"spa-json-dump refuses the file: {out.stderr}\n{text}")
    return json.loads(out.stdout)


def hostile_config(args, root, env):
    bundle = os.path.abspath(args.bundle)
    for what, name, source, home, folder in CONFIG_CASES:
        e = dict(env)
        if home is not None:
            e["HOME"] = home
        if folder is not None:
            where = os.path.join(root, "lv2", folder)
            os.makedirs(where, exist_ok=True)
            if not os.path.isdir(os.path.join(where, "gravemaw.lv2")):
                shutil.copytree(bundle, os.path.join(where, "gravemaw.lv2"))
            e["LV2_PATH"] = where
        cmd = [args.mic, "--print-config", "--name", name] + (["--source", source] if source else [])
        out = run(cmd, e)
        check(out.returncode == 0, f"{what}: --print-config failed: {out.stderr!r}")
        if folder is not None:
            check(any(ln.startswith("# The bundle found here") for ln in out.stdout.splitlines()),
                  f"{what}: the printed file does not name the folder found:\n{out.stdout}")
        config = dumped_config(out.stdout, root)
        check(list(config) == ["context.modules"] and len(config["context.modules"]) == 1,
              f"{what}: the file holds {list(config)} with {len(config.get('context.modules', []))} modules:\n"
              f"{out.stdout}")
        module = config["context.modules"][0]
        a = module.get("args", {})
        check(module.get("name") == "libpipewire-module-filter-chain" and a.get("node.description") == name and
              a.get("playback.props", {}).get("node.description") == name and
              a.get("capture.props", {}).get("target.object") == source,
              f"{what}: the module reads back as {module}")
    for bad in REFUSED_NAMES:
        for option in ("--name", "--source"):
            out = run([args.mic, "--print-config", option, bad], env)
            code = 2 if bad == "" and option == "--source" else 1
            check(out.returncode == code and out.stdout == "" and out.stderr.count("\n") == 1 and
                  (option == "--source" or "--name needs a text without control characters" in out.stderr),
                  f"{option} {bad!r}: {out.returncode} {out.stderr!r}")
    print(f"--print-config: {len(CONFIG_CASES)} hostile paths, names and HOME values each one filter-chain module "
          f"by spa-json-dump; {len(REFUSED_NAMES)} names refused as --name and --source")


def hostile_messages(args, root, env):
    # A socket this user may not open: as root, without the right to pass
    # over file permissions.
    locked = os.path.join(root, "locked-run")
    os.makedirs(locked, mode=0o700)
    server = socket.socket(socket.AF_UNIX)
    try:
        server.bind(os.path.join(locked, "pipewire-0"))
        server.listen(1)
        os.chmod(os.path.join(locked, "pipewire-0"), 0)
        drop = ["setpriv", "--bounding-set=-dac_override,-dac_read_search",
                "--inh-caps=-dac_override,-dac_read_search"] if os.geteuid() == 0 else []
        if drop and shutil.which("setpriv") is None:
            print("setpriv not found: the socket this user may not open is left out")
        else:
            for cmd in ([args.mic], [args.mic, "set", "voice=1"]):
                out = run(drop + cmd, dict(env, XDG_RUNTIME_DIR=locked))
                check(out.returncode == 1 and out.stderr.count("\n") == 1 and
                      out.stderr.startswith(f"gravemaw-mic: PipeWire's socket 'pipewire-0' in '{locked}' may not be "
                                            "opened by this user (Permission denied)"),
                      f"a socket this user may not open: {out.returncode} {out.stderr!r}")
            print("a socket this user may not open: " + out.stderr.strip())
    finally:
        server.close()
    for cmd, code, expect in (
            (["--source", "a\nb"], 1, "gravemaw-mic: --source needs a node name, not 'a\\nb'"),
            (["--monitor", "a\x1b[2Jb"], 1, "gravemaw-mic: --monitor needs an output's node name, not 'a\\x1b[2Jb'"),
            (["--name", "a\rb"], 1, "gravemaw-mic: --name needs a text without control characters"),
            (["set", "--name", "a\nb", "voice=1"], 1, "gravemaw-mic: --name needs a text without control characters"),
            (["--voice", "a\nb"], 1, "gravemaw-mic: Voice has no value 'a\\nb'"),
            (["set", "voice=\x1b[31m"], 1, "gravemaw-mic: Voice has no value '\\x1b[31m'"),
            (["set", "monitor=ye\ns"], 1, "gravemaw-mic: Monitor refuses 'ye\\ns'"),
            (["set", "crypt=+5\n"], 1, "gravemaw-mic: no PipeWire running"),
            (["set", "voice=toggle"], 1, "gravemaw-mic: Voice is not a switch"),
            (["--voice", ""], 2, "gravemaw-mic: --voice needs a voice's name or index, not ''"),
            (["--voice", " "], 2, "gravemaw-mic: --voice needs a voice's name or index, not ''"),
            (["--preset", ""], 2, "gravemaw-mic: --preset needs a preset's name or slug, not ''"),
            (["set", "--voice", ""], 2, "gravemaw-mic: --voice needs a voice's name or index, not ''"),
            (["set", "--preset", ""], 2, "gravemaw-mic: --preset needs a preset's name or slug, not ''"),
            (["--print-config", "--voice", ""], 2, "gravemaw-mic: --voice needs"),
            (["--print-config", "--monitor"], 2, "gravemaw-mic: --monitor is no part of the printed configuration")):
        out = run([args.mic] + cmd, env)
        check(out.returncode == code and out.stderr.startswith(expect) and out.stderr.count("\n") == 1,
              f"{cmd}: {out.returncode} {out.stderr!r}")
    print("messages: control characters quoted, empty --voice and --preset refused with exit 2")

    # 7. install and uninstall refused before anything is written: one line, exit 1, the home folder unchanged.
    home = os.path.join(root, "home")
    os.makedirs(home)
    calm = dict(env, HOME=home)
    for cmd, extra, expect in (
            (["uninstall"], {}, "gravemaw-mic: no Gravemaw microphone is installed"),
            (["uninstall", "--name", "Nobody"], {}, 'gravemaw-mic: no Gravemaw microphone named "Nobody" is installed'),
            (["install", "--name", "two\nlines"], {}, "gravemaw-mic: --name needs a text without control characters"),
            (["install", "--source", "a\nb"], {}, "gravemaw-mic: --source needs a node name, not 'a\\nb'"),
            (["install", "--default"], {}, "gravemaw-mic: no PipeWire running"),
            (["install"], {"XDG_CONFIG_HOME": home + "/x\ny"}, "gravemaw-mic: the configuration or state folder has "
                                                            "control characters"),
            (["install", "--set", "voice=Bob"], {}, "gravemaw-mic: Voice has no value 'Bob'")):
        out = run([args.mic] + cmd, dict(calm, **extra))
        check(out.returncode == 1 and out.stderr.startswith(expect) and out.stderr.count("\n") == 1,
              f"{cmd}: {out.returncode} {out.stderr!r}")
        check(not os.listdir(home), f"{cmd} wrote {os.listdir(home)}")
    # The page's service: what it would serve checked first, exit 2.
    for cmd, expect in ((["install", "--service"], "--service needs --web [ADDR:]PORT or --osc"),
                        (["install", "--web", "8080x"], "--web needs [ADDRESS:]PORT"),
                        (["install", "--osc", "0.0.0.0:70000", "--service"], "--osc needs [ADDRESS:]PORT"),
                        (["install", "--osc-allow", "10.0.0.2", "--web", "8080"], "--osc-allow goes with --osc")):
        out = run([args.mic] + cmd, calm)
        check(out.returncode == 2 and out.stderr.startswith("gravemaw-mic: " + expect) and out.stderr.count("\n") == 1,
              f"{cmd}: {out.returncode} {out.stderr!r}")
        check(not os.listdir(home), f"{cmd} wrote {os.listdir(home)}")
    # A write that fails half-way (the drop-in's name is taken by a folder) takes back what it made.
    occupied = os.path.join(home, ".config", "pipewire", "pipewire.conf.d", "gravemaw_microphone.conf")
    os.makedirs(occupied)
    out = run([args.mic, "install", "--voice", "2"], calm)
    check(out.returncode == 1 and out.stderr == f"gravemaw-mic: cannot write {occupied}: Is a directory\n",
          f"install onto a folder: {out.returncode} {out.stderr!r}")
    left = sorted(os.path.relpath(os.path.join(d, n), home) for d, ds, fs in os.walk(home) for n in ds + fs)
    check(left == [".config", ".config/pipewire", ".config/pipewire/pipewire.conf.d",
                   ".config/pipewire/pipewire.conf.d/gravemaw_microphone.conf"], f"a failed install left {left}")
    print("install and uninstall: bad input refused in one line, nothing written")

    # 5. The gate: on at a threshold, off, and what it refuses (one line, before PipeWire).
    for given, enabled, threshold in (("-45", "1", "-45"), ("-32.5", "1", "-32.5"), ("OFF", "0", "-45")):
        out = run([args.mic, "--print-config", "--gate", given], env)
        controls = dict(re.findall(r'^\s*"(\w+)" = (\S+)$', out.stdout, re.M))
        check(out.returncode == 0 and controls.get("enabled") == enabled and controls.get("threshold") == threshold,
              f"--gate {given}: {out.returncode} {controls} {out.stderr!r}")
    for cmd, shown in (([args.mic, "--gate", "5"], "--gate"), ([args.mic, "--gate", "-81"], "--gate"),
                       ([args.mic, "--gate", "loud"], "--gate"), ([args.mic, "--gate", ""], "--gate"),
                       ([args.mic, "--gate", "nan"], "--gate"), ([args.mic, "set", "gate=on\x1b[2J"], "gate"),
                       ([args.mic, "set", "crypt=10", "GATE=1e9"], "gate"),
                       # install refuses the same before it writes anything.
                       ([args.mic, "install", "--gate", "0.5"], "--gate"),
                       ([args.mic, "install", "--gate", "-80.01"], "--gate"),
                       ([args.mic, "install", "--voice", "2", "--gate", "quiet"], "--gate"),
                       ([args.mic, "install", "--gate", ""], "--gate"),
                       ([args.mic, "install", "--gate", "-inf"], "--gate")):
        out = run(cmd, calm)
        given = cmd[-1].split("=", 1)[-1].replace("\x1b", "\\x1b")
        # A value refused exits 1, as every setting's does; one not given (empty) 2.
        check(out.returncode == (2 if given == "" else 1) and out.stderr.count("\n") == 1 and
              out.stderr == f"gravemaw-mic: {shown} takes a threshold from -80 to 0 dBFS, or off; not '{given}'\n",
              f"{cmd[1:]}: {out.returncode} {out.stderr!r}")
        check(not os.path.exists(os.path.join(home, ".local")), f"{cmd[1:]} wrote a record")
    # One exit status for one kind of fault: a refused value of the gate and of a parameter alike.
    codes = {cmd: run([args.mic, *cmd], calm).returncode for cmd in (("set", "gate=-81"), ("set", "possession=nan"),
                                                                   ("--gate", "-81"), ("--set", "possession=nan"),
                                                                   ("install", "--gate", "nan"),
                                                                   ("install", "--set", "possession=nan"))}
    check(set(codes.values()) == {1}, f"refused values exit with {codes}")
    helped = run([args.mic, "--help"], env).stdout + run([args.mic, "install", "--help"], env).stdout
    check("at most 256 bytes" in helped and "at most 200 characters" in helped,
          "--help does not give the name's limits")
    out = run([args.mic, "set", "gate=-45"], env)
    check(out.returncode == 1 and "no PipeWire running" in out.stderr, f"set gate=-45 with no daemon: {out.stderr!r}")
    print("--gate, install --gate and set gate=: thresholds taken, out of range and not numbers refused")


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
