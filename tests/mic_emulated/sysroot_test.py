#!/usr/bin/env python3
"""devkit/scripts/make-sysroot.sh refusing a sysroot it cannot trust, with
no network: each case exits 1 with one line that names what is wrong, and
leaves nothing half-made.

1. A kept sysroot (a copy of the build's, hard-linked; a changed file is
   replaced, never written through the link): as it is, it is checked and
   kept (exit 0). Then, one at a time: an archive with other bytes, a file
   unpacked from a package changed, a file of the merged tree gone, the
   record gone or cut short (a sysroot left half-made). The line names the package (or
   the tree), and the sysroot stays as it was.
2. A download: a mirror on 127.0.0.1 serving Debian's own signed lists
   (those the build's sysroot was made from), so apt's signature checks
   pass, but no archives (404): the line names the package whose download
   failed. The same with other bytes for every archive: apt's SHA256 check
   fails and the line names the package. A mirror that does not answer at
   all: the lists could not be fetched. No sysroot and no temporary folder
   is left behind.
"""
import argparse
import functools
import http.server
import os
import shutil
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import harness  # noqa: E402
from harness import check  # noqa: E402


def make_sysroot(args, dest, env=None):
    return subprocess.run([args.script, args.arch, dest], capture_output=True, text=True, timeout=240,
                          env=dict(os.environ, **(env or {})), stdin=subprocess.DEVNULL)


def refused(out, words, what):
    check(out.returncode == 1 and out.stderr.count("\n") == 1 and out.stderr.startswith("make-sysroot.sh: ")
          and all(w in out.stderr for w in words), f"{what}: exit {out.returncode}, {out.stderr!r}")
    print(f"{what}: {out.stderr.strip()}")


def replace(path, data):
    """Other bytes at path, without touching the file a hard link shares."""
    os.unlink(path)
    with open(path, "wb") as f:
        f.write(data)


def packages(sysroot):
    with open(os.path.join(sysroot, "record")) as f:
        return [line.split()[1:3] for line in f if line.startswith("package ")]


def archive_sizes(lists):
    """Each archive's pool path -> its size, from the lists' Packages files."""
    sizes = {}
    for name in os.listdir(lists):
        if name.endswith("_Packages"):
            archive = "/" + name.split("_")[1] + "/"
            with open(os.path.join(lists, name)) as f:
                for stanza in f.read().split("\n\n"):
                    fields = dict(line.split(": ", 1) for line in stanza.splitlines() if ": " in line)
                    if "Filename" in fields:
                        sizes[archive + fields["Filename"]] = int(fields["Size"])
    return sizes


class Mirror(http.server.SimpleHTTPRequestHandler):
    """Serves `lists` (the apt list files of the build's sysroot) at their
    archive paths; a pool path gets `pool` (None: 404; "same size": as many
    bytes as the archive has, none of them its own)."""

    def __init__(self, *a, lists, pool, **kw):
        self.lists, self.pool = lists, pool
        super().__init__(*a, **kw)

    def log_message(self, *a):
        pass

    def do_GET(self):
        # deb.debian.org_debian_dists_bookworm_InRelease <- /debian/dists/bookworm/InRelease
        name = "deb.debian.org" + self.path.replace("/", "_")
        path = os.path.join(self.lists, name)
        if "/pool/" not in self.path and os.path.isfile(path):
            with open(path, "rb") as f:
                body = f.read()
        elif "/pool/" in self.path and self.pool is not None:
            body = b"x" * self.pool.get(self.path, 1)
        else:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def serve(lists, pool):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Mirror, lists=lists, pool=pool))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def run_test(args, work):
    # 1. A kept sysroot.
    kept = os.path.join(work, "kept")
    os.makedirs(kept)
    dest = os.path.join(kept, os.path.basename(args.sysroot))
    subprocess.run(["cp", "-al", args.sysroot, dest], check=True)
    out = make_sysroot(args, dest)
    check(out.returncode == 0 and "checked" in out.stdout, f"the intact copy: {out.returncode} {out.stderr!r}")
    listed = packages(dest)
    name, version = next(p for p in listed if p[0].startswith("libpipewire-0.3-0"))
    deb = next(f for f in os.listdir(os.path.join(dest, "debs")) if f.startswith(name + "_"))

    def damaged(change, words, what):
        scratch = os.path.join(work, "scratch")
        subprocess.run(["cp", "-al", dest, scratch], check=True)
        change(scratch)
        before = subprocess.run(["find", scratch, "-printf", "%p %s %y\n"], capture_output=True, text=True).stdout
        refused(make_sysroot(args, scratch), words, what)
        after = subprocess.run(["find", scratch, "-printf", "%p %s %y\n"], capture_output=True, text=True).stdout
        check(before == after, f"{what}: the sysroot changed while it was refused")
        shutil.rmtree(scratch)

    damaged(lambda d: replace(os.path.join(d, "debs", deb), b"not the archive\n"),
            [name, version, "hash", "changed"], "an archive with other bytes")
    so = os.path.join("usr", "lib", args.triple, "libpipewire-0.3.so.0")
    real = os.path.realpath(os.path.join(dest, "pkgs", name, so))
    damaged(lambda d: replace(os.path.join(d, "pkgs", name, os.path.relpath(real, os.path.join(dest, "pkgs", name))),
                              b"\x7fELF but not the library"),
            [name, version, "unpacked"], "an unpacked library changed")
    damaged(lambda d: os.unlink(os.path.join(d, "root", "usr", "include", "lo", "lo.h")),
            ["merged tree"], "a file of the merged tree gone")
    damaged(lambda d: os.unlink(os.path.join(d, "record")), ["no complete record", "half-made"], "the record gone")

    def cut_short(d):
        with open(os.path.join(d, "record"), "rb") as f:
            head = b"".join(f.readlines()[:3])
        replace(os.path.join(d, "record"), head)
    damaged(cut_short, ["no complete record", "half-made"], "the record cut short")

    # 2. Downloads.
    sizes = {k.replace("+", "%2b").replace(":", "%3a"): v for k, v in archive_sizes(args.lists).items()}
    for pool, words, what in ((None, ["the download of", "failed", "404"], "archives that are not there"),
                              (sizes, ["the download of", "failed", "Hash Sum mismatch"], "archives with other bytes")):
        server = serve(args.lists, pool)
        try:
            url = f"http://127.0.0.1:{server.server_address[1]}"
            fresh = os.path.join(work, "fresh", os.path.basename(args.sysroot))
            os.makedirs(os.path.dirname(fresh), exist_ok=True)
            out = make_sysroot(args, fresh, {"GRAVEMAW_SYSROOT_MIRROR": url + "/debian",
                                             "GRAVEMAW_SYSROOT_SECURITY": url + "/debian-security",
                                             "GRAVEMAW_SYSROOT_VALID_UNTIL": "off"})
            refused(out, words, what)
            named = out.stderr.split("the download of ", 1)[1].split(" ", 1)[0]
            check(named in {p[0] for p in listed}, f"{what}: '{named}' is not a package of the sysroot")
            left = sorted(os.listdir(os.path.dirname(fresh)))
            check(left == sorted([os.path.basename(fresh) + ".apt", os.path.basename(fresh) + ".lock"]),
                  f"{what}: left behind: {left}")
            shutil.rmtree(os.path.dirname(fresh))
        finally:
            server.shutdown()
    out = make_sysroot(args, os.path.join(work, "none", "sysroot"),
                       {"GRAVEMAW_SYSROOT_MIRROR": "http://127.0.0.1:9/debian",
                        "GRAVEMAW_SYSROOT_SECURITY": "http://127.0.0.1:9/debian-security"})
    refused(out, ["lists could not be fetched"], "a mirror that does not answer")
    check(not os.path.exists(os.path.join(work, "none", "sysroot")), "a mirror that does not answer: a sysroot made")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--script", required=True, help="devkit/scripts/make-sysroot.sh")
    parser.add_argument("--arch", required=True, help="arm64 or armhf")
    parser.add_argument("--triple", required=True, help="the target's multiarch triple")
    parser.add_argument("--sysroot", required=True, help="the build's sysroot of that architecture")
    parser.add_argument("--work", required=True, help="a folder on the sysroot's file system, for copies")
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder")
    args = parser.parse_args()
    args.lists = args.sysroot + ".apt/lists"
    if not os.path.isdir(args.lists):
        print(f"no apt lists in {args.lists}: the sysroot was not downloaded here", file=sys.stderr)
        return 77
    # The copies are hard links: the work folder is on the sysroot's file system.
    os.makedirs(args.work, exist_ok=True)
    tempfile.tempdir = args.work
    return harness.run_in_work_folder(run_test, args, "sysroot-test-")


if __name__ == "__main__":
    sys.exit(main())
