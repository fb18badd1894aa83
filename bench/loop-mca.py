#!/usr/bin/env python3
"""Estimated cycles per stereo frame of the per-sample loop on ARM cores, from
LLVM's machine-code analyser (llvm-mca), for every voice.

    bench/loop-mca.py BUILD_DIR [--loop NAME] [--cpu CPU]... [--show VOICE]

BUILD_DIR is an ARM build folder (build/aarch64 or build/armhf; configured is
enough, nothing is built). How the analyser is fed:

1. The loop's translation unit is compiled once more by the cross compiler
   with the exact command the build uses for it (from the folder's
   compile_commands.json; the command is configured with
   CMAKE_EXPORT_COMPILE_COMMANDS=ON when missing), with -S in place of -c:
   the same instructions as the build's object, as assembly text.
2. Each voice is its own function (runVoice<V>). In it the loops are found
   from their back edges (a branch to a label above it; a block placed out
   of line after a loop that jumps back into it makes no loop of its own).
   The voice's per-sample loop is the longest innermost one; the other
   innermost loops inside the same per-block loop (today the one that
   advances the modulators the voice does not read) are counted with it.
3. Of each loop only its hot path goes to the analyser: from the loop's
   label, straight on at every conditional branch, except that a branch that
   jumps over a call (the library call behind a square root of a negative
   number) is taken, and blocks out of line (the rare phase wraps, placed
   after the loop) are left out. Directives and labels are dropped.
4. llvm-mca runs each path as a steady loop of 300 iterations on each core;
   cycles per iteration count the dependencies carried from one iteration to
   the next. The figure per frame is their sum over the loops, one iteration
   of each being one stereo frame, as in today's loops; a loop that handles
   k frames an iteration (one in vector lanes across samples) counts its
   cycles / k per frame: --loops prints every loop's own figures for that.

The control update every 32 samples is not in the figure (about 2 % of it
by instruction count). The estimate is the analyser's model of the core,
not a measurement: it takes every load as a cache hit, and for an in-order
core (Cortex-A53) it models the issue rules only roughly.

--loop picks the build of the loop (baseline, or vfpv4 on armhf; default
the one boards run: baseline on aarch64, vfpv4 on armhf). --cpu replaces the
default cores (cortex-a53 and cortex-a72 on aarch64; cortex-a72 on armhf, as
LLVM 14 models neither Cortex-A7 nor Cortex-A53 in 32-bit mode). --show V
prints the hot paths of voice V as they are fed; --loops prints every loop
of every voice with its own cycles per iteration.
"""
import argparse
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

CONDITIONS = "eq|ne|cs|hs|cc|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le"
COND_BRANCH = re.compile(r"^(b\.?(%s)(\.[nw])?|cbn?z|tbn?z)\s" % CONDITIONS)
JUMP = re.compile(r"^b(\.[nw])?\s")
CALL = re.compile(r"^blx?\s")
LEAVE = re.compile(r"^(ret|bx\s+lr|pop\s+\{[^}]*pc\})")
VOICE_FUNCTION = re.compile(r"^(_Z\w*runVoiceILi(\d+)EE\w*):$")

TARGETS = {
    "aarch64": {"triple": "aarch64-linux-gnu", "attrs": [], "cpus": ["cortex-a53", "cortex-a72"],
                "loop": "baseline"},
    "arm": {"triple": "thumbv7-linux-gnueabihf", "attrs": [], "cpus": ["cortex-a72"], "loop": "vfpv4"},
}


def fail(message, status=1):
    print(message, file=sys.stderr)
    sys.exit(status)


def find_mca():
    for name in ("llvm-mca-14", "llvm-mca"):
        path = shutil.which(name)
        if path:
            return path
    fail("llvm-mca not found: install the Debian package llvm")


def loop_commands(build):
    """The build's compile commands of the loop: build name -> (folder, arguments)."""
    commands = os.path.join(build, "compile_commands.json")
    if not os.path.exists(commands):
        subprocess.run(["cmake", "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON", build], check=True, stdout=subprocess.DEVNULL)
    with open(commands, encoding="utf-8") as f:
        entries = json.load(f)
    found = {}
    for e in entries:
        args = e.get("arguments") or shlex.split(e["command"])
        for a in args:
            m = re.match(r"^-DGRAVEMAW_LOOP_NAMESPACE=loop_(\w+)$", a)
            if m and e["file"].endswith("dsp/voice_loop.cpp"):
                found[m.group(1)] = (e["directory"], args)
    if not found:
        fail("no build of the loop in %s" % commands)
    return found


def architecture(args):
    machine = subprocess.run([args[0], "-dumpmachine"], capture_output=True, text=True, check=True).stdout
    return "aarch64" if machine.startswith("aarch64") else "arm" if machine.startswith("arm") else machine.strip()


def assemble_text(directory, args, out):
    """The compile command with -S in place of -c, writing `out`."""
    args = list(args)
    args[args.index("-o") + 1] = out
    args[args.index("-c")] = "-S"
    subprocess.run(args, cwd=directory, check=True)


def functions(text):
    """Voice number -> the function's lines of labels and instructions."""
    found, current = {}, None
    for raw in text.splitlines():
        line = raw.split("//")[0].split("@")[0].strip() if not raw.lstrip().startswith("@") else ""
        m = VOICE_FUNCTION.match(raw)
        if m:
            current = found.setdefault(int(m.group(2)), [])
            continue
        if current is None:
            continue
        if raw.startswith("\t.size"):
            current = None
        elif re.match(r"^\.L\w+:$", line):
            current.append(("label", line[:-1]))
        elif line and not line.startswith(".") and not line.endswith(":"):
            current.append(("insn", re.sub(r"\s+", " ", line)))
    return found


def branch_target(insn):
    return insn.replace(",", " ").split()[-1]


class Body:
    def __init__(self, items):
        self.insns, self.labels, self.label_before = [], {}, {}
        for kind, text in items:
            if kind == "label":
                self.labels[text] = len(self.insns)
            else:
                self.insns.append(text)

    def loops(self):
        """(head, back edge) of every backward branch, by instruction index."""
        out = []
        for k, insn in enumerate(self.insns):
            if COND_BRANCH.match(insn) or JUMP.match(insn):
                head = self.labels.get(branch_target(insn))
                if head is not None and head <= k:
                    out.append((head, k))
        return out

    def hot_path(self, head, back):
        path, k, steps = [], head, 0
        while steps < 4 * len(self.insns):
            steps += 1
            insn = self.insns[k]
            path.append(insn)
            if k == back:
                return path
            if LEAVE.match(insn):
                return None
            if JUMP.match(insn):
                target = self.labels.get(branch_target(insn))
                if target is None or not head <= target <= back:
                    return None
                k = target
                continue
            if COND_BRANCH.match(insn):
                target = self.labels.get(branch_target(insn))
                if target is not None and head <= target <= back and target > k and any(
                        CALL.match(s) for s in self.insns[k + 1:target]):
                    k = target
                    continue
            k += 1
        return None


def loops_of_voice(body):
    # A branch back into a loop from a block placed out of line after it
    # also reads as a back edge: its region starts inside the loop and ends
    # past it. Such a region is no loop of its own.
    found = body.loops()
    loops = [(h, b) for h, b in found if not any(h2 < h <= b2 < b for h2, b2 in found)]
    innermost = [(h, b) for h, b in loops
                 if not any((h2, b2) != (h, b) and h <= h2 and b2 <= b for h2, b2 in loops)]
    paths = [(h, b, body.hot_path(h, b)) for h, b in innermost]
    paths = [p for p in paths if p[2]]
    if not paths:
        return []
    main = max(paths, key=lambda p: len(p[2]))
    # The per-block loop: the smallest loop around the per-sample one.
    around = [(h, b) for h, b in loops if h <= main[0] and main[1] <= b and (h, b) != main[:2]]
    chosen = [("per-sample", main[2])]
    if around:
        h0, b0 = min(around, key=lambda r: r[1] - r[0])
        for h, b, path in paths:
            overlaps = h <= main[1] and main[0] <= b
            if not overlaps and h0 <= h and b <= b0:
                chosen.append(("other", path))
    return chosen


def mca_cycles(mca, target, cpu, path, folder):
    source = os.path.join(folder, "path.s")
    with open(source, "w", encoding="utf-8") as f:
        if target["triple"].startswith("thumb"):
            f.write(".syntax unified\n.thumb\n")
        f.write("\n".join(path) + "\n")
    command = [mca, "-mtriple=" + target["triple"], "-mcpu=" + cpu, "-iterations=300", source]
    run = subprocess.run(command, capture_output=True, text=True)
    if run.returncode != 0:
        fail("llvm-mca failed on the path (%s):\n%s" % (" ".join(command), run.stderr.strip()))
    total = int(re.search(r"^Total Cycles:\s+(\d+)", run.stdout, re.M).group(1))
    ipc = float(re.search(r"^IPC:\s+([\d.]+)", run.stdout, re.M).group(1))
    return total / 300.0, ipc


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build")
    parser.add_argument("--loop")
    parser.add_argument("--cpu", action="append")
    parser.add_argument("--show", type=int)
    parser.add_argument("--loops", action="store_true")
    o = parser.parse_args()
    if not os.path.isdir(o.build):
        fail("no build folder %r" % o.build, 2)
    mca = find_mca()
    with tempfile.TemporaryDirectory() as folder:
        asm = os.path.join(folder, "voice_loop.s")
        builds = loop_commands(o.build)
        arch = architecture(next(iter(builds.values()))[1])
        if arch not in TARGETS:
            fail("%s is a build for %s: this estimate is for the ARM builds" % (o.build, arch), 2)
        target = TARGETS[arch]
        loop = o.loop or target["loop"]
        if loop not in builds:
            fail("no build of the loop called %r here (there are: %s)" % (loop, ", ".join(sorted(builds))), 2)
        assemble_text(*builds[loop], asm)
        cpus = o.cpu or target["cpus"]
        with open(asm, encoding="utf-8") as f:
            voices = functions(f.read())
        if len(voices) != 12:
            fail("found %d voice functions in the assembly, not 12" % len(voices))
        print("llvm-mca estimate, cycles per stereo frame: %s, loop %s, %s" % (arch, loop, os.path.basename(mca)))
        print("fed: the build's own compile command with -S; per voice the hot path of its per-sample loop")
        header = "%-6s %6s %6s" % ("voice", "insns", "+other")
        for cpu in cpus:
            header += "  %11s %5s" % (cpu, "ipc")
        print(header)
        for voice in range(12):
            chosen = loops_of_voice(Body(voices[voice]))
            if not chosen:
                fail("voice %d: no per-sample loop found in the assembly" % voice)
            if o.show == voice:
                for name, path in chosen:
                    print("# %s loop, %d instructions" % (name, len(path)))
                    print("\n".join("\t" + s for s in path))
            # cycles and ipc of every loop on every core
            figures = [[mca_cycles(mca, target, cpu, path, folder) for cpu in cpus] for _, path in chosen]
            line = "%-6d %6d %6d" % (voice, len(chosen[0][1]), sum(len(p) for _, p in chosen[1:]))
            for c in range(len(cpus)):
                line += "  %11.1f %5.2f" % (sum(f[c][0] for f in figures), figures[0][c][1])
            print(line)
            if o.loops:
                for (name, path), f in zip(chosen, figures):
                    print("       %s loop, %d instructions:%s" % (
                        name, len(path), "".join("  %s %.1f cycles an iteration (ipc %.2f)" % (cpu, x[0], x[1])
                                                 for cpu, x in zip(cpus, f))))
        print("cycles per stereo frame: the per-sample loop and the other loops of the block (+other), "
              "each as a steady loop; ipc: the per-sample loop's")


if __name__ == "__main__":
    main()
