#!/usr/bin/env python3
"""gravemaw-mic install --web --osc --service on a real PipeWire daemon and
WirePlumber started by this test, with no systemd user manager (there is
none here): what the manager would run is run by hand.

1. install with a name holding every character the unit syntax treats
   specially (quote, backslash, %, $, spaces), the page on 127.0.0.2
   (standing for a LAN address), OSC on 127.0.0.1: the unit and its link in
   default.target.wants, lingering asked for (or the exact command said),
   the unit passes systemd-analyze verify without a word, holds the ordering
   after PipeWire and no secret; status shows the service and the address
   without the secret, status --secret with it.
2. The unit's ExecStart, unquoted as systemd's rules say, run with its
   Environment= against the private daemon: the page answers 403 without the
   kept secret and 200 with it; the monitor (--monitor) is on the default
   output; an OSC message changes the voice and the change is kept in the
   record the unit's environment points at.
3. Installed again without --web: the service goes, said so.
4. uninstall: the unit, its link and the kept secret go, and the home
   folder holds exactly the files it held before.
5. A link planted at default.target.wants/<unit> (to elsewhere) is
   replaced by install, and status never reports such a link as enabled.
6. A systemd user manager that takes the connection and never answers:
   install, status and uninstall each end within a few seconds and say in
   one line what was done and what was not.
"""
import os
import re
import shutil
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from live_test import (Env, check, daemon_test_main, make_sink, monitor_links, nodes, start_pipewire,  # noqa: E402
                       wait_for, write_configuration)
from install_test import home_files, mic, source, write_tone  # noqa: E402

NAME = 'Stage "voice" 100% $HOME \\ x'
NODE = "gravemaw_stage_voice_100_home_x"
UNIT = f"gravemaw-mic-control-{NODE}.service"
TEST_LIMIT = 170


def free_port(address, kind):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind((address, 0))
        return s.getsockname()[1]


def unit_words(value):
    """A command line or an assignment list of a unit, split and unquoted as
    systemd.syntax says: words apart by spaces, double quotes around a word,
    C escapes in it; then %% is %, and $$ is $ (in a command line)."""
    words, word, quoted, i, any_char = [], "", False, 0, False
    escapes = {"n": "\n", "t": "\t", "\\": "\\", '"': '"', "'": "'", "s": " "}
    while i < len(value):
        c = value[i]
        if c == "\\":
            check(value[i + 1] in escapes, f"an escape systemd does not know: {value[i:i + 2]!r}")
            word += escapes[value[i + 1]]
            i += 2
            any_char = True
            continue
        if c == '"':
            quoted = not quoted
            any_char = True
        elif c == " " and not quoted:
            if any_char:
                words.append(word)
            word, any_char = "", False
        else:
            word += c
            any_char = True
        i += 1
    check(not quoted, f"unbalanced quotes in {value!r}")
    if any_char:
        words.append(word)
    return words


def unspecified(word, command):
    out = re.sub(r"%(.)", lambda m: "%" if m.group(1) == "%" else check(False, f"a specifier in {word!r}"), word)
    return out.replace("$$", "$") if command else out


def unit_fields(path):
    fields = {}
    with open(path) as f:
        for line in f:
            if "=" in line and not line.startswith(("#", "[")):
                key, value = line.rstrip("\n").split("=", 1)
                fields.setdefault(key, []).append(value)
    return fields


def http_status(url):
    try:
        with urllib.request.urlopen(url, timeout=5) as r:
            return r.status, r.read().decode("utf-8", "replace")
    except urllib.error.HTTPError as e:
        return e.code, ""
    except (urllib.error.URLError, ConnectionError, socket.timeout):
        return None, ""


def record_voice(env):
    with open(os.path.join(env.state, "gravemaw-mic", NODE + ".state")) as f:
        found = re.search(r"^control\.voice=(\S+)$", f.read(), re.M)
    return float(found.group(1)) if found else None


def run_test(args, root):
    env = Env(root, args)
    try:
        write_configuration(env)
        start_pipewire(env, None)
        tone = write_tone(root, 60)
        source(env, "gravemaw_test_source", "Real microphone", tone)
        make_sink(env)
        before = home_files(env)
        units = os.path.join(env.config, "systemd", "user")
        unit, wants = os.path.join(units, UNIT), os.path.join(units, "default.target.wants", UNIT)
        # 5. A link planted where install puts its own.
        os.makedirs(os.path.dirname(wants))
        os.symlink("/dev/null", wants)

        # 1. The unit.
        web_port, osc_port = free_port("127.0.0.2", socket.SOCK_STREAM), free_port("127.0.0.1", socket.SOCK_DGRAM)
        out = mic(env, "install", "--voice", "1", "--name", NAME, "--web", f"127.0.0.2:{web_port}",
                  "--osc", f"127.0.0.1:{osc_port}", "--monitor", "--service")
        check(out.returncode == 0 and f"{UNIT} was enabled by its link in default.target.wants" in out.stdout and
              re.search(r"^(lingering is on|turned lingering on|lingering is off .*run sudo loginctl enable-linger \S+ )",
                        out.stdout, re.M), f"install --service: {out.returncode} {out.stdout!r} {out.stderr!r}")
        check(os.path.islink(wants) and os.readlink(wants) == unit, f"the planted link was not replaced: {wants}")
        with open(os.path.join(env.state, "gravemaw-mic", NODE + ".web-secret")) as f:
            secret = f.read().strip()
        check(os.stat(os.path.join(env.state, "gravemaw-mic", NODE + ".web-secret")).st_mode & 0o077 == 0,
              "the kept secret can be read by others")
        with open(unit) as f:
            text = f.read()
        check(secret not in text, "the secret is in the unit")
        fields = unit_fields(unit)
        for key, want in (("After", "pipewire.service wireplumber.service"), ("Wants", "pipewire.service wireplumber.service"),
                          ("PartOf", "pipewire.service"), ("Restart", "on-failure"), ("WantedBy", "default.target")):
            check(fields.get(key) == [want], f"{key}= is {fields.get(key)}, expected {want}")
        if shutil.which("systemd-analyze"):
            v = env.run(["systemd-analyze", "verify", unit])
            check(v.returncode == 0 and v.stderr.strip() == "", f"systemd-analyze verify: {v.returncode} {v.stderr!r}")
        else:
            print("systemd-analyze not found: the unit's syntax was not verified")
        status = mic(env, "status")
        check(status.returncode == 0 and f"service {UNIT}, enabled, not running" in status.stdout and
              f"page http://127.0.0.2:{web_port}/ with its pairing secret" in status.stdout and secret not in status.stdout,
              f"status: {status.stdout!r}")
        status = mic(env, "status", "--secret")
        check(f"page http://127.0.0.2:{web_port}/?k={secret}" in status.stdout and "\u2588" in status.stdout,
              f"status --secret, with the address's QR code: {status.stdout!r}")

        # 2. What the manager would run.
        command = [unspecified(w, True) for w in unit_words(fields["ExecStart"][0])]
        # The monitor is a kept setting the command reads from the record.
        check(command[-1] == "--name=" + NAME and command[1] == "control" and "--monitor" not in command,
              f"ExecStart unquotes to {command}")
        with open(os.path.join(env.state, "gravemaw-mic", NODE + ".state")) as f:
            check("\nmonitor=yes\n" in f.read(), "install --monitor is not in the record")
        assigned = dict(unspecified(w, False).split("=", 1) for w in unit_words(fields["Environment"][0]))
        check(assigned == {"XDG_CONFIG_HOME": env.config, "XDG_STATE_HOME": env.state}, f"Environment= gives {assigned}")
        wait_for("the installed microphone", lambda: NODE + ".capture" in nodes(env))
        served = env.start("control", command, assigned)
        page = f"http://127.0.0.2:{web_port}/"
        wait_for("the page", lambda: http_status(page)[0] is not None or check(served.poll() is None, "control ended:\n" +
                                                                                env.log("control")))
        wait_for("the monitor on the default output", lambda: len(monitor_links(env, NODE)) == 2)
        check(http_status(page)[0] == 403, "the page without the secret is not 403")
        code, body = http_status(page + "?k=" + secret)
        check(code == 200 and "<html" in body.lower(), f"the page with the secret: {code}")
        sent = env.run(["oscsend", "127.0.0.1", str(osc_port), "/gravemaw/voice", "i", "6"])
        check(sent.returncode == 0, f"oscsend: {sent.stderr}")
        wait_for("the voice kept in the record", lambda: record_voice(env) == 6, timeout=10)
        env.stop(served)

        # 3. Installed again with no page.
        out = mic(env, "install", "--voice", "1", "--name", NAME)
        check(out.returncode == 0 and "this install has no --web or --osc: removed " + UNIT in out.stdout and
              not os.path.exists(unit) and not os.path.lexists(wants), f"install without --web: {out.stdout!r}")
        out = mic(env, "install", "--name", NAME, "--web", f"127.0.0.2:{web_port}", "--service")
        check(out.returncode == 0 and os.path.isfile(unit), f"install again: {out.stdout!r} {out.stderr!r}")

        os.unlink(wants)
        os.symlink(os.path.join(units, "elsewhere.service"), wants)
        status = mic(env, "status")
        check(f"service {UNIT}, not enabled" in status.stdout, f"status with a link to elsewhere: {status.stdout!r}")
        os.unlink(wants)
        os.symlink(unit, wants)

        # 4. Gone, and nothing else.
        out = mic(env, "uninstall", "--name", NAME)
        check(out.returncode == 0 and f"removed {UNIT}" in out.stdout, f"uninstall: {out.stdout!r} {out.stderr!r}")
        wait_for("the microphone gone", lambda: NODE + ".capture" not in nodes(env))
        after = home_files(env)
        # The folders the planted link was put into were there before install: they stay.
        check(after == before | {".config/systemd", ".config/systemd/user", ".config/systemd/user/default.target.wants"},
              f"uninstall left {sorted(after - before)} and took {sorted(before - after)}")
        before = after

        # 6. A user manager that never answers.
        private = os.path.join(env.run_dir, "systemd", "private")
        os.makedirs(os.path.dirname(private))
        silent = socket.socket(socket.AF_UNIX)
        silent.bind(private)
        silent.listen(64)
        try:
            started = time.monotonic()
            out = mic(env, "install", "--name", NAME, "--web", f"127.0.0.2:{web_port}")
            took = time.monotonic() - started
            check(out.returncode == 1 and took < 15 and os.path.isfile(unit) and os.readlink(wants) == unit and
                  f"wrote {UNIT} and enabled it by its link in default.target.wants; the systemd user manager did not "
                  f"answer within 5 s, so it was not started (systemctl --user start {UNIT} starts it)\n" in out.stdout and
                  "lingering" not in out.stdout,
                  f"install with a silent manager ({took:.1f} s): {out.returncode} {out.stdout!r} {out.stderr!r}")
            status = mic(env, "status")
            check(status.returncode == 0 and f"service {UNIT}, enabled, not known whether running (the systemd user "
                  "manager did not answer within 5 s)" in status.stdout, f"status with a silent manager: {status.stdout!r}")
            started = time.monotonic()
            out = mic(env, "uninstall", "--name", NAME)
            took = time.monotonic() - started
            check(out.returncode == 0 and took < 15 and not os.path.exists(unit) and not os.path.lexists(wants) and
                  out.stdout.count("\n") == 1 and f"removed {UNIT} and its link; the systemd user manager did not answer "
                  f"within 5 s, so a running {UNIT} was not stopped" in out.stdout,
                  f"uninstall with a silent manager ({took:.1f} s): {out.returncode} {out.stdout!r} {out.stderr!r}")
        finally:
            silent.close()
            os.unlink(private)
            os.rmdir(os.path.dirname(private))
        wait_for("the microphone gone", lambda: NODE + ".capture" not in nodes(env))
        # systemctl's own disable, done on the files before it waits for the manager, removes the
        # .wants folder it leaves empty, as it does with a manager that answers.
        check(home_files(env) ^ before <= {".config/systemd/user/default.target.wants"},
              f"after a silent manager the home differs in {sorted(home_files(env) ^ before)}")
        print("page service: unit verified, its command reached the page and kept an OSC change, uninstall left the "
              "home folder as it was; a planted link replaced; a silent user manager cost each command a bounded wait")
        return 0
    finally:
        env.stop_all()


def main():
    return daemon_test_main(__doc__, run_test, "gravemaw-mic-service-", TEST_LIMIT, ("oscsend",))


if __name__ == "__main__":
    sys.exit(main())
