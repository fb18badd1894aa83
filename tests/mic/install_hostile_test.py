#!/usr/bin/env python3
"""gravemaw-mic install, set, status and uninstall against what a racing
command, a stranger's file or a lost state does, on a real PipeWire daemon
and WirePlumber started by this test.

1. Two installs at the same instant, ten rounds: both succeed, the later
   replaces the earlier, and each round ends wholly installed once (record,
   drop-in and the running microphone agree, one background process); an
   uninstall then leaves the home folder as it was.
2. A FIFO at each path the program reads (the drop-in, the record, the
   page's kept secret, WirePlumber's saved defaults): every command ends
   and says what it found.
3. A record naming a folder outside the places install makes: uninstall
   keeps that folder and says so.
4. A lost record (its folder removed): uninstall rebuilds it from the
   drop-in's marker and the running microphone, stops it, gives the default
   input back and removes the bundle's copy.
5. A microphone started by hand beside the installed default one takes the
   real source, says so, and takes the Gravemaw one only when --source names it.
6. The monitor a kept setting: install --monitor alone turns it on now and
   writes the user service that turns it on at every start (its command,
   run by hand after a restart, does); set monitor=off keeps it off and
   removes that service, set monitor=on brings both back.
7. Messages: set on an installed microphone whose background process died;
   set with a folder at the record's path; a symbolic link at the secret's path.
"""
import os
import re
import signal
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from live_test import (Env, check, daemon_test_main, links, make_sink, monitor_links, nodes,  # noqa: E402
                       start_pipewire, stop_pipewire, wait_for)
from install_test import (MIC, REAL, controls, daemon_with_real_source, defaults, end_all, home_files,  # noqa: E402
                          mic, one_line_error, our_processes, saved_defaults, source)
from service_test import unit_fields, unit_words, unspecified  # noqa: E402

TEST_LIMIT = 250
ENDS = 20  # seconds: a command that takes longer hangs


def record_path(env, node=MIC):
    return os.path.join(env.state, "gravemaw-mic", node + ".state")


def drop_in_path(env, node=MIC):
    return os.path.join(env.config, "pipewire", "pipewire.conf.d", node + ".conf")


def kept_voice(path, pattern):
    with open(path) as f:
        found = re.search(pattern, f.read(), re.M)
    return float(found.group(1)) if found else None


def ends(env, *args):
    """A command that must end (a FIFO must never hold it): its result."""
    try:
        return env.run([env.args.mic] + list(args), timeout=ENDS)
    except subprocess.TimeoutExpired:
        check(False, f"gravemaw-mic {' '.join(args)} did not end within {ENDS} s")


def fifo_at(path):
    if os.path.lexists(path):
        os.unlink(path)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    os.mkfifo(path)


def capture_from(env, node):
    return sorted({o.split(":")[0] for o, i in links(env) if i.startswith(node + ".capture:")})


def uninstall_all(env, before):
    out = mic(env, "uninstall")
    check(out.returncode == 0, f"uninstall: {out.returncode} {out.stdout!r} {out.stderr!r}")
    wait_for("the microphone to go", lambda: MIC not in nodes(env) and not our_processes(env))
    after = home_files(env)
    check(after == before, f"uninstall left {sorted(after - before)} and took {sorted(before - after)}")


def races(env, before):
    for round_ in range(10):
        racers = [subprocess.Popen([env.args.mic, "install", "--voice", voice], env=env.env, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True) for voice in ("3", "7")]
        results = [(p.wait(ENDS), *p.communicate()) for p in racers]
        check(all(code == 0 for code, _, _ in results), f"round {round_}: two installs at once: {results}")
        kept = kept_voice(record_path(env), r"^control\.voice=(\S+)$")
        dropped = kept_voice(drop_in_path(env), r'^\s*"voice" = (\S+)$')
        check(kept in (3, 7) and dropped == kept, f"round {round_}: the record keeps voice {kept}, the drop-in {dropped}")
        wait_for("the running microphone to have the kept voice", lambda: controls(env).get("voice") == kept)
        check(len(our_processes(env)) == 1 and list(nodes(env)).count(MIC) == 1,
              f"round {round_}: {len(our_processes(env))} background microphones")
        uninstall_all(env, before)
    print("two installs at once, ten rounds: each ended wholly installed once, the later one's voice kept, "
          "and uninstalled without a trace")


def fifos(env, before):
    out = mic(env, "install", "--voice", "2", "--web", "127.0.0.2:1")
    check(out.returncode == 0, f"install: {out.stdout!r} {out.stderr!r}")
    secret = os.path.join(env.state, "gravemaw-mic", MIC + ".web-secret")
    # The drop-in: status says so, install writes it anew.
    fifo_at(drop_in_path(env))
    out = ends(env, "status")
    check(out.returncode == 0 and "its drop-in cannot be read (it is not a regular file)" in out.stdout,
          f"status over a FIFO drop-in: {out.stdout!r}")
    out = ends(env, "install", "--voice", "2", "--web", "127.0.0.2:1")
    check(out.returncode == 0 and os.path.isfile(drop_in_path(env)), f"install over a FIFO drop-in: {out.stderr!r}")
    # The record: status says it is damaged, set writes it anew.
    fifo_at(record_path(env))
    out = ends(env, "status")
    check(re.search(r"^installed gravemaw_microphone: its record .* is damaged \(it is not a regular file\)",
                    out.stdout, re.M), f"status over a FIFO record: {out.stdout!r}")
    out = ends(env, "set", "voice=4")
    check(out.returncode == 0 and "written anew from the running microphone" in out.stderr and
          os.path.isfile(record_path(env)), f"set over a FIFO record: {out.returncode} {out.stderr!r}")
    out = ends(env, "install", "--voice", "2", "--web", "127.0.0.2:1")
    check(out.returncode == 0, f"install: {out.stderr!r}")
    # The page's kept secret.
    fifo_at(secret)
    out = ends(env, "status", "--secret")
    check(out.returncode == 0 and "is not a readable file" in out.stdout, f"status --secret over a FIFO: {out.stdout!r}")
    os.unlink(secret)
    # WirePlumber's saved defaults, and the record and the drop-in at once, at uninstall.
    wp = os.path.join(env.state, "wireplumber", "default-nodes")
    saved = open(wp).read()
    fifo_at(wp)
    fifo_at(record_path(env))
    fifo_at(drop_in_path(env))
    out = ends(env, "uninstall")
    check(out.returncode == 0 and "the record was damaged (it is not a regular file)" in out.stdout,
          f"uninstall over FIFOs: {out.returncode} {out.stdout!r} {out.stderr!r}")
    if os.path.exists(wp) and not os.path.isfile(wp):
        os.unlink(wp)
        with open(wp, "w") as f:
            f.write(saved)
    wait_for("the microphone to go", lambda: MIC not in nodes(env) and not our_processes(env))
    # What a damaged record cannot say (its folders, its bundle's copy) is taken by hand.
    subprocess.run(["rm", "-rf", os.path.join(env.state, "gravemaw-mic"), os.path.join(env.home, ".lv2"),
                    os.path.join(env.config, "systemd")], check=True)
    after = home_files(env)
    check(after == before, f"left {sorted(after - before)} and took {sorted(before - after)}")
    print("a FIFO at the drop-in, the record, the kept secret and WirePlumber's saved defaults: every command ended "
          "and said what it found")


def outside_folder(env, root, before):
    outside = os.path.join(root, "outside")
    os.makedirs(outside)
    out = mic(env, "install")
    check(out.returncode == 0, f"install: {out.stderr!r}")
    with open(record_path(env), "a") as f:
        f.write(f"created={outside}\ncreated={env.home}/.config/../..\n")
    out = mic(env, "uninstall")
    check(out.returncode == 0 and f"kept '{outside}' that the record names: install makes no folder there" in out.stdout,
          f"uninstall of a record naming {outside}: {out.stdout!r} {out.stderr!r}")
    check(os.path.isdir(outside) and os.path.isdir(env.home), "uninstall removed a folder outside install's places")
    wait_for("the microphone to go", lambda: MIC not in nodes(env) and not our_processes(env))
    check(home_files(env) == before, "uninstall of a record naming other folders left the home changed")
    print("a record naming folders outside install's places: kept, said so")


def lost_record(env, before):
    out = mic(env, "install", "--voice", "5", "--default")
    check(out.returncode == 0, f"install --default: {out.stderr!r}")
    wait_for("the default input", lambda: defaults(env) == (MIC, MIC))
    subprocess.run(["rm", "-rf", os.path.join(env.state, "gravemaw-mic")], check=True)
    out = mic(env, "uninstall")
    check(out.returncode == 0 and out.stdout.count("\n") == 1 and "its record was lost" in out.stdout and
          "stopped it" in out.stdout and f"the default input is {REAL} again" in out.stdout and
          "removed the bundle's copy in ~/.lv2" in out.stdout, f"uninstall of a lost record: {out.stdout!r} {out.stderr!r}")
    wait_for("the microphone to go", lambda: MIC not in nodes(env) and not our_processes(env))
    wait_for("the previous default input", lambda: defaults(env) == (REAL, REAL))
    check(not os.path.exists(drop_in_path(env)) and not os.path.exists(os.path.join(env.home, ".lv2", "gravemaw.lv2")),
          "uninstall of a lost record left the drop-in or the bundle's copy")
    # The folders install made are not known without the record: ~/.lv2 stays.
    os.rmdir(os.path.join(env.home, ".lv2"))
    check(home_files(env) == before, f"a lost record's uninstall left {sorted(home_files(env) - before)}")
    # A drop-in without the marker is not ours: refused, left alone.
    with open(drop_in_path(env), "w") as f:
        f.write("context.modules = [ ]\n")
    one_line_error(mic(env, "uninstall"), 1, '"Gravemaw microphone" was not installed by gravemaw-mic install',
                   "uninstall of a drop-in not ours")
    check(os.path.isfile(drop_in_path(env)), "uninstall removed a drop-in not ours")
    os.unlink(drop_in_path(env))
    print("a lost record: rebuilt from the drop-in's marker and the running microphone, all of it removed; "
          "a drop-in without the marker refused")


def beside(env, before):
    out = mic(env, "install", "--default")
    check(out.returncode == 0, f"install --default: {out.stderr!r}")
    wait_for("the default input", lambda: defaults(env) == (MIC, MIC))
    for extra, taken in (([], REAL), (["--source", MIC], MIC)):
        hand = env.start("beside", [env.args.mic, "--name", "Beside"] + extra)
        wait_for("the microphone beside", lambda: capture_from(env, "gravemaw_beside") == [taken] or
                 check(hand.poll() is None, "gravemaw-mic --name Beside ended:\n" + env.log("beside")))
        time.sleep(0.5)
        check(capture_from(env, "gravemaw_beside") == [taken], f"beside: captures {capture_from(env, 'gravemaw_beside')}")
        env.stop(hand)
    said = env.log("beside", 400)
    check(f"from the source '{REAL}' (the default source '{MIC}' is a Gravemaw microphone: --source '{MIC}' takes it)"
          in said, f"the microphone beside does not say which source it took:\n{said}")
    uninstall_all(env, before)
    print(f"a microphone beside the installed default one: took {REAL} and said so; --source {MIC} took that one")


def monitor_kept(env, tone, before):
    make_sink(env)
    sink_before = home_files(env)
    unit = os.path.join(env.config, "systemd", "user", f"gravemaw-mic-control-{MIC}.service")
    out = mic(env, "install", "--monitor")
    check(out.returncode == 0 and os.path.isfile(unit), f"install --monitor: {out.returncode} {out.stdout!r} {out.stderr!r}")
    wait_for("the monitor now", lambda: len(monitor_links(env, MIC)) == 2)
    command = [unspecified(w, True) for w in unit_words(unit_fields(unit)["ExecStart"][0])]
    check(command[1:] == ["control", "--monitor", "--name=Gravemaw microphone"], f"the monitor's service runs {command}")
    assigned = dict(unspecified(w, False).split("=", 1) for w in unit_words(unit_fields(unit)["Environment"][0]))
    # A restart: PipeWire's daemon runs the microphone, the service's command turns the monitor on.
    stop_pipewire(env)
    wait_for("the background microphone to end with its daemon", lambda: not our_processes(env))
    start_pipewire(env, None)
    source(env, REAL, "Real microphone", tone)
    make_sink(env)
    wait_for("the microphone from the drop-in", lambda: MIC in nodes(env))
    served = env.start("monitor-service", command, assigned)
    wait_for("the monitor after the restart", lambda: len(monitor_links(env, MIC)) == 2 or
             check(served.poll() is None, "the monitor's service ended:\n" + env.log("monitor-service")))
    env.stop(served)
    out = mic(env, "set", "monitor=off")
    check(out.returncode == 0 and "the monitor stays off; removed" in out.stdout and not os.path.exists(unit) and
          "\nmonitor=yes\n" not in open(record_path(env)).read(), f"set monitor=off: {out.stdout!r} {out.stderr!r}")
    check(not monitor_links(env, MIC), "set monitor=off left the monitor on")
    out = mic(env, "set", "monitor=on")
    check(out.returncode == 0 and "the monitor stays on at every start" in out.stdout and os.path.isfile(unit) and
          "\nmonitor=yes\n" in open(record_path(env)).read(), f"set monitor=on: {out.stdout!r} {out.stderr!r}")
    uninstall_all(env, sink_before)
    print("the monitor kept: on now and, through its service, after a restart; set monitor=off and on kept too")


def messages(env, before):
    out = mic(env, "install", "--voice", "1")
    check(out.returncode == 0, f"install: {out.stderr!r}")
    for pid in our_processes(env):
        os.kill(pid, signal.SIGKILL)
    wait_for("the background microphone to go", lambda: MIC not in nodes(env))
    one_line_error(mic(env, "set", "voice=2"), 1, f"no Gravemaw microphone is running in PipeWire, though {MIC} is "
                   "installed: gravemaw-mic install", "set with the background process gone")
    out = mic(env, "install", "--voice", "1")
    check(out.returncode == 0, f"install: {out.stderr!r}")
    kept = open(record_path(env)).read()
    os.unlink(record_path(env))
    os.mkdir(record_path(env))
    out = mic(env, "set", "voice=2")
    check(out.returncode == 1 and out.stderr.count("\n") == 1 and "written anew from" not in out.stderr and
          "is damaged (it is a folder) and cannot be written anew" in out.stderr, f"set over a folder: {out.stderr!r}")
    os.rmdir(record_path(env))
    with open(record_path(env), "w") as f:
        f.write(kept)
    out = mic(env, "install", "--voice", "1")
    check(out.returncode == 0, f"install: {out.stderr!r}")
    secret = os.path.join(env.state, "gravemaw-mic", MIC + ".web-secret")
    elsewhere = os.path.join(env.root, "secret")
    with open(elsewhere, "w") as f:
        f.write("a" * 32 + "\n")
    os.chmod(elsewhere, 0o600)
    os.symlink(elsewhere, secret)
    out = mic(env, "install", "--web", "127.0.0.2:1")
    check(out.returncode == 1 and out.stderr.count("\n") == 1 and "is a symbolic link" in out.stderr and
          "chmod" not in out.stderr, f"install over a linked secret: {out.stderr!r}")
    os.unlink(secret)
    uninstall_all(env, before)
    print("messages: an installed microphone not running, a folder at the record, a linked secret: what happened, "
          "in one line each")


def run_test(args, root):
    env = Env(root, args)
    try:
        tone, _ = daemon_with_real_source(env, root)
        wait_for("WirePlumber to keep it", lambda: saved_defaults(env).get("default.configured.audio.source") == REAL)
        before = home_files(env)
        races(env, before)
        fifos(env, before)
        outside_folder(env, root, before)
        lost_record(env, before)
        beside(env, before)
        messages(env, before)
        monitor_kept(env, tone, before)
    finally:
        end_all(env)


def main():
    return daemon_test_main(__doc__, run_test, "gravemaw-mic-hostile-", TEST_LIMIT, ("pw-metadata",))


if __name__ == "__main__":
    sys.exit(main())
