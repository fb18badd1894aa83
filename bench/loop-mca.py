#!/usr/bin/env python3
"""Estimated cycles per stereo frame of the voice loop on ARM cores, from
LLVM's machine-code analyser (llvm-mca), for every voice.

    bench/loop-mca.py BUILD_DIR [--loop NAME] [--cpu CPU]... [--show VOICE] [--loops]

BUILD_DIR is an ARM build folder (build/aarch64 or build/armhf; configured is
enough, nothing is built). The loop's source is plugins/dsp/voice_loop.cpp, or
engine/voice_loop.cpp in older trees (one loop over every sample). How the
analyser is fed:

1. The loop's translation unit is compiled once more by the cross compiler
   with the exact command the build uses for it (from the folder's
   compile_commands.json; the command is configured with
   CMAKE_EXPORT_COMPILE_COMMANDS=ON when missing), with -S in place of -c:
   the same instructions as the build's object, as assembly text.
2. Each voice is its own function (runVoice<V>, every stage inlined into
   it). Its basic blocks, their dominators and natural loops are worked out;
   the per-stretch loop is the outermost loop around the longest innermost
   one (the loop over the control stretches of up to 32 samples).
3. One pass of the per-stretch loop is followed as a full stretch of 32
   samples runs it: at a test of low bits (below 32) of a value, the way
   a zero goes (the count, the write index and the start of a full stretch
   are multiples of 32, the voice-change and bypass flags are off: the
   remainders after the stages unrolled in vector lanes are skipped, the
   control update runs); elsewhere straight on at a conditional branch,
   except that the side with the control update (its exp2f calls) is
   taken, a short block with a library call (the square root of a negative
   number) is stepped over, and a branch that would end the pass without meeting a loop (no
   samples left) is not taken. Where it meets an innermost loop, that loop
   counts and the pass goes on at the loop's exit. Of the versions the
   compiler made of a stage (both inputs or one, the wet mix or the plain
   copy) this meets the one laid out straight on, the common case here.
4. Of each loop met only its hot path goes to the analyser: from its
   header, straight on where the loop goes on, past a block with a call,
   back to the header (the rare phase wraps, placed out of line, are left
   out). Its frames a pass come from its stores and its counter: a loop that
   stores anything narrower than a whole 128-bit register handles one frame
   a pass (the head pairs' loop holds one frame's values in lanes and stores
   them lane by lane); one whose stores are all whole registers handles the
   counter's step in bytes over 4 (or its step in floats, or 4 per pass of a
   counter that counts passes). The code between the loops on that pass
   (the control update, the setups, the stages the compiler unrolled
   completely, the stretch's bookkeeping) goes to the analyser as one more
   path. A call to a function of the same file (the software fused
   multiply-add of the VFPv3-D16 build, a stage left out of line) adds the
   cycles and instructions of that function's common path (straight on to
   its return, its own such calls two deep); a library call counts as the
   one instruction. Directives and labels are dropped.
5. llvm-mca runs each path as a steady loop of 300 iterations on each core.
   The figure per frame is the sum over the loops of cycles a pass / frames
   a pass, plus the cycles of the code between them / 32. --loops prints
   every loop with its frames a pass and how they were read. The same sum
   of instructions (insns) is printed beside it, to hold against the count
   of instructions per frame under qemu (devkit/qemu-insn).

The estimate is the analyser's model of the core, not a measurement: it
takes every load as a cache hit, a library call as one instruction (the
three exp2f of the control update), and for an in-order core (Cortex-A53)
it models the issue rules only roughly. Of the versions the compiler made
of a stage the one laid out straight on is taken; --show says which.

--loop picks the build of the loop (baseline, or vfpv4 on armhf; default
the one boards run: baseline on aarch64, vfpv4 on armhf). --cpu replaces the
default cores (cortex-a53 and cortex-a72 on aarch64; cortex-a72 on armhf, as
LLVM 14 models neither Cortex-A7 nor Cortex-A53 in 32-bit mode). --show V
prints the paths of voice V as they are fed.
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
            if m and re.search(r"(dsp|engine)/voice_loop\.cpp$", e["file"]):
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
    found = {}
    for name, lines in named_functions(text).items():
        m = VOICE_FUNCTION.match(name + ":")
        if m:
            found[int(m.group(2))] = lines
    return found


VOICE_FUNCTION = re.compile(r"^(_Z\w*runVoiceILi(\d+)EE\w*):$")


def named_functions(text):
    """Every function of the file by its name: its lines, as functions() gives them."""
    found, current, typed = {}, None, set()
    for raw in text.splitlines():
        line = raw.split("//")[0].split("@")[0].strip() if not raw.lstrip().startswith("@") else ""
        m = re.match(r"^\s*\.type\s+([\w.$]+),\s*[%@]function", raw)
        if m:
            typed.add(m.group(1))
            continue
        m = re.match(r"^([\w.$]+):$", raw)
        if m and m.group(1) in typed:
            current = found.setdefault(m.group(1), [])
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


def callee(insn):
    """The name a call instruction calls."""
    return re.sub(r"(\(PLT\)|@PLT)$", "", insn.split()[-1])


def function_path(items):
    """A called function's common path: from its entry straight on, past a
    block with a call where there is another way, to its return; a loop in
    it counts one pass."""
    g = Graph(items)
    path, n, seen = [], 0, set()
    while n is not None and n not in seen:
        seen.add(n)
        path.extend(g.blocks[n].insns)
        succ = g.blocks[n].succ
        if not succ:
            break
        succ = [t for t in succ if t not in seen] or succ
        if len(succ) > 1 and g.has_call(succ[0]):
            succ = succ[1:]
        n = succ[0]
    return path


class Callees:
    """Cycles and instructions of a call to a function of the same file, its
    own calls followed two deep; other calls (the library's) count as the one
    call instruction."""
    def __init__(self, mca, target, folder, functions):
        self.mca, self.target, self.folder, self.functions, self.cache = mca, target, folder, functions, {}

    def cost(self, name, cpu, depth=0):
        if name not in self.functions or depth > 2:
            return 0.0, 0
        key = (name, cpu)
        if key not in self.cache:
            path = function_path(self.functions[name])
            cycles = mca_cycles(self.mca, self.target, cpu, path, self.folder)[0] if path else 0.0
            insns = len(path)
            for i in path:
                if CALL.match(i):
                    c, n = self.cost(callee(i), cpu, depth + 1)
                    cycles, insns = cycles + c, insns + n
            self.cache[key] = (cycles, insns)
        return self.cache[key]

    def of_path(self, path, cpu):
        cycles = insns = 0.0
        for i in path:
            if CALL.match(i):
                c, n = self.cost(callee(i), cpu)
                cycles, insns = cycles + c, insns + n
        return cycles, insns


CONDITIONS = "eq|ne|cs|hs|cc|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le"
COND_BRANCH = re.compile(r"^(b\.?(%s)(\.[nw])?|cbn?z|tbn?z)\s" % CONDITIONS)
JUMP = re.compile(r"^b(\.[nw])?\s")
CALL = re.compile(r"^blx?\s")
LEAVE = re.compile(r"^(ret|bx\s+lr|pop\s+\{[^}]*pc\}|ldm\S*\s+sp!?,\s*\{[^}]*pc\})")

def branch_target(insn):
    return insn.replace(",", " ").split()[-1]

class Block:
    def __init__(self, index):
        self.index, self.labels, self.insns, self.succ = index, [], [], []

class Graph:
    """Basic blocks of one function, their edges, dominators and natural loops."""
    def __init__(self, items):
        self.blocks = [Block(0)]
        for kind, text in items:
            b = self.blocks[-1]
            if kind == "label":
                if b.insns:
                    b = Block(len(self.blocks)); self.blocks.append(b)
                b.labels.append(text)
            else:
                b.insns.append(text)
                if COND_BRANCH.match(text) or JUMP.match(text) or LEAVE.match(text):
                    self.blocks.append(Block(len(self.blocks)))
        self.blocks = [b for b in self.blocks if b.insns or b.labels]
        for k, b in enumerate(self.blocks): b.index = k
        where = {l: b.index for b in self.blocks for l in b.labels}
        for k, b in enumerate(self.blocks):
            last = b.insns[-1] if b.insns else ""
            nxt = k + 1 if k + 1 < len(self.blocks) else None
            if LEAVE.match(last):
                continue
            if JUMP.match(last):
                t = where.get(branch_target(last))
                if t is not None: b.succ.append(t)
                continue
            if nxt is not None: b.succ.append(nxt)          # straight on first
            if COND_BRANCH.match(last):
                t = where.get(branch_target(last))
                if t is not None and t not in b.succ: b.succ.append(t)
        self.pred = [[] for _ in self.blocks]
        for b in self.blocks:
            for s in b.succ: self.pred[s].append(b.index)
        self._dominators()
        self._loops()

    def _dominators(self):
        order, seen = [], set()
        def dfs(n):
            stack = [(n, iter(self.blocks[n].succ))]; seen.add(n)
            while stack:
                node, it = stack[-1]
                for s in it:
                    if s not in seen:
                        seen.add(s); stack.append((s, iter(self.blocks[s].succ))); break
                else:
                    order.append(node); stack.pop()
        dfs(0)
        rpo = order[::-1]
        num = {n: i for i, n in enumerate(rpo)}
        idom = {0: 0}
        changed = True
        while changed:
            changed = False
            for n in rpo[1:]:
                ps = [p for p in self.pred[n] if p in idom]
                new = ps[0]
                for p in ps[1:]:
                    a, b = p, new
                    while a != b:
                        while num[a] > num[b]: a = idom[a]
                        while num[b] > num[a]: b = idom[b]
                    new = a
                if idom.get(n) != new:
                    idom[n] = new; changed = True
        self.idom, self.reachable = idom, seen

    def dominates(self, a, b):
        while True:
            if a == b: return True
            if b == 0: return False
            b = self.idom[b]

    def _loops(self):
        loops = {}
        for b in self.blocks:
            if b.index not in self.reachable: continue
            for h in b.succ:
                if self.dominates(h, b.index):
                    body = loops.setdefault(h, {h})
                    work = [b.index]
                    while work:
                        n = work.pop()
                        if n not in body:
                            body.add(n); work.extend(p for p in self.pred[n] if p in self.reachable)
        self.loops = loops   # header -> set of blocks
        self.innermost = [h for h, body in loops.items()
                          if not any(h2 != h and h2 in body for h2 in loops)]

    def size(self, blocks):
        return sum(len(self.blocks[n].insns) for n in blocks)

    def has_call(self, n, pattern=None):
        return any(CALL.match(i) and (pattern is None or re.search(pattern, i)) for i in self.blocks[n].insns)

def loop_path(g, h):
    """The hot path of innermost loop h: blocks from its header, straight on
    where the loop goes on, past a block with a call, back to the header."""
    body, path, n = g.loops[h], [], h
    for _ in range(len(body) + 1):
        path.append(n)
        succ = [s for s in g.blocks[n].succ if s in body]
        if h in succ and len(succ) == 1 or not succ:
            return path if h in succ else None
        succ = [s for s in succ if s != h] or succ
        if len(succ) > 1 and g.has_call(succ[0]):
            succ = succ[1:]
        n = succ[0]
        if n == h: return path
    return None

def exits(g, blocks):
    return [s for n in sorted(blocks) for s in g.blocks[n].succ if s not in blocks]

def walk_finds(g, start, stop, body, pattern, limit=12, largest=None):
    """Whether going straight on from start, through the blocks only start
    leads to, meets a call to pattern (in a block of at most `largest`
    instructions)."""
    n = start
    for _ in range(limit):
        if n == stop or n not in body or not g.dominates(start, n): return False
        if g.has_call(n, pattern) and (largest is None or len(g.blocks[n].insns) <= largest): return True
        s = g.blocks[n].succ
        if not s: return False
        n = s[0]
    return False

def walk_ends_pass(g, start, outer, body, limit=12):
    """Whether going straight on from start ends the outer loop's pass
    without meeting a loop (a branch that skips the rest when there are no
    samples left)."""
    n = start
    for _ in range(limit):
        if n == outer: return True
        if n in g.innermost or n not in body: return False
        s = [t for t in g.blocks[n].succ if t in body]
        if not s: return False
        n = s[0]
    return False


def low_bits_branch(insns):
    """For a block that ends testing low bits (below 32) of a value, the
    way the branch goes when they are all zero: "taken", "on" or None. In a
    run of full stretches the count, the write index and the stretch's start
    are multiples of 32 and the flags (a voice change, bypass) are off, so
    such a test (the remainder after the stages the compiler unrolled in
    vector lanes, the control update's turn) comes out zero."""
    last = insns[-1] if insns else ""
    m = re.match(r"^(tbn?z)\s+[xw]\d+,\s*#?(\d+),", last)
    if m and int(m.group(2)) < 5:
        return "taken" if m.group(1) == "tbz" else "on"
    m = re.match(r"^b\.?(eq|ne)\s", last)
    setter = next((i for i in reversed(insns[:-1]) if re.match(r"^(tst|ands|cmp|cmn|subs|adds|fcmp|lsls)\s", i)), "")
    t = re.match(r"^tst\s+[xwr]\d+,\s*#?(\d+)$", setter)
    if m and t and 0 < int(t.group(1)) < 32:
        return "taken" if m.group(1) == "eq" else "on"
    return None


def stretch_trace(g, outer, control_call, rare_call):
    """One pass of the outer loop: the innermost loops met in order, and the
    blocks between them."""
    body = g.loops[outer]
    met, between, seen, n = [], [], set(), outer
    for _ in range(4 * len(g.blocks)):
        if n in seen and n != outer:
            break
        seen.add(n)
        if n != outer and n in g.innermost and n in body:
            met.append(n)
            out = [s for s in exits(g, g.loops[n]) if s in body]
            if not out: break
            n = out[0]
            continue
        between.append(n)
        succ = [s for s in g.blocks[n].succ if s in body]
        if not succ: break
        if len(succ) > 1:
            a, b = succ[0], succ[1]
            low = low_bits_branch(g.blocks[n].insns)
            if low:
                succ = [b] if low == "taken" else [a]
            elif walk_finds(g, b, a, body, control_call) and not walk_finds(g, a, b, body, control_call):
                succ = [b]
            elif walk_finds(g, a, b, body, rare_call, largest=16) and not walk_finds(g, b, a, body, rare_call):
                succ = [b]
            elif walk_ends_pass(g, a, outer, body) and not walk_ends_pass(g, b, outer, body):
                succ = [b]
        n = succ[0]
        if n == outer:
            return met, between
    return met, between


REGISTER = re.compile(r"^[xwr](\d+)$")
STORE = re.compile(r"^(str|stp|stur|st1|st2|vst|vstr|vstm|stm)\S*\s")
FULL_VECTOR_STORE = re.compile(r"^(str|stur)\s+q\d|^stp\s+q\d|^st1\s+\{v\d+\.(4s|2d|16b)[^}]*\}\s*,"
                               r"|^vst1\.\d+\s+\{d\d+(-d\d+|,\s*d\d+)\}\s*,")


def register(text):
    m = REGISTER.match(text.strip())
    return m.group(1) if m else None


def operands(insn):
    return [s.strip() for s in insn.split(None, 1)[1].split(",")] if " " in insn else []


def frames_per_iteration(insns):
    """Stereo frames one pass of a stretch's loop handles, from its counter.

    A loop that stores anything narrower than a whole 128-bit register (a
    float, a double, one lane) handles one frame a pass: the compiler's vector
    loops store whole registers only, and the per-sample loops that hold a
    frame's values in lanes (the head pairs) store them lane by lane. A loop
    whose stores are all whole registers handles 4 floats per register: the
    counter's step in bytes over 4, or its step times 4 where it counts
    passes.
    """
    stores = [i for i in insns if STORE.match(i)]
    if not stores or not all(FULL_VECTOR_STORE.match(i) for i in stores):
        return 1, "stores narrower than a vector: one frame a pass"
    compare = next((i for i in reversed(insns[:-1]) if re.match(r"^(cmp|cmn|subs|adds)\s", i)), None)
    last = insns[-1]
    regs = []
    if re.match(r"^cbn?z\s", last):
        regs = [register(operands(last)[0])]
    elif compare:
        regs = [register(o) for o in operands(compare)[:2 if compare.startswith(("cmp", "cmn")) else 1]]
    for r in filter(None, regs):
        step = None
        for i in insns:
            ops = operands(i)
            if re.match(r"^(add|adds|sub|subs)(\.w)?\s", i) and ops and register(ops[0]) == r:
                rest = ops[1:]
                if len(rest) == 2 and register(rest[0]) == r and rest[1].lstrip("#").isdigit():
                    step = int(rest[1].lstrip("#"))
                elif len(rest) == 1 and rest[0].lstrip("#").isdigit():
                    step = int(rest[0].lstrip("#"))
            m = re.search(r"\[([xr]%s)\](,\s*#?(\d+))" % r, i) or re.search(r"\[([xr]%s),\s*#?(\d+)\]!" % r, i)
            if m and step is None:
                step = int(m.groups()[-1])
        if not step:
            continue
        uses = [m.group(1).split(",") for i in insns for m in re.finditer(r"\[([^\]]*)\]", i)]
        scaled = any(len(u) > 2 and register(u[1]) == r and re.search(r"#?[1-9]", u[2]) for u in uses)
        as_bytes = any(register(u[0]) == r or (len(u) == 2 and register(u[1]) == r) for u in uses)
        if scaled:
            return step, "counter +%d floats, whole-vector stores" % step
        if as_bytes:
            return max(1, step // 4), "counter +%d bytes, whole-vector stores" % step
        return 4 * step, "counter +%d passes of 4 floats, whole-vector stores" % step
    return 4, "whole-vector stores, counter not read: 4 floats a pass"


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


STRETCH = 32  # samples between two control updates


def voice_figures(items):
    """The loops one full stretch runs and the code between them, each as
    (label, instructions, frames per pass, how that was read)."""
    g = Graph(items)
    paths = {h: loop_path(g, h) for h in g.innermost}
    paths = {h: p for h, p in paths.items() if p}
    if not paths:
        return None
    insns = lambda blocks: [i for n in blocks for i in g.blocks[n].insns]
    longest = max(paths, key=lambda h: len(insns(paths[h])))
    top = [h for h in g.loops if longest in g.loops[h] and h != longest
           and not any(h2 != h and h in b2 for h2, b2 in g.loops.items())]
    if not top:  # a loop with nothing around it: that loop alone
        p = insns(paths[longest])
        return [((g.blocks[longest].labels or ["?"])[0], p) + frames_per_iteration(p)], []
    met, between = stretch_trace(g, top[0], r"\bexp2", r"\bsqrt")
    loops = []
    for h in met:
        if h in paths:
            p = insns(paths[h])
            loops.append(((g.blocks[h].labels or ["?"])[0], p) + frames_per_iteration(p))
    return loops, insns(between)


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
            text = f.read()
            voices = functions(text)
        callees = Callees(mca, target, folder, named_functions(text))
        if len(voices) != 12:
            fail("found %d voice functions in the assembly, not 12" % len(voices))
        print("llvm-mca estimate, cycles per stereo frame: %s, loop %s, %s" % (arch, loop, os.path.basename(mca)))
        print("fed: the build's own compile command with -S; per voice the hot path of every loop a full "
              "stretch of %d samples runs, and the code between them" % STRETCH)
        header = "%-6s %5s %7s %6s" % ("voice", "loops", "between", "insns")
        for cpu in cpus:
            header += "  %11s %7s %7s" % (cpu, "loops", "between")
        print(header)
        for voice in range(12):
            found = voice_figures(voices[voice])
            if not found or not found[0]:
                fail("voice %d: no loop found in the assembly" % voice)
            loops, between = found
            if o.show == voice:
                for label, path, frames, how in loops:
                    print("# loop %s, %d instructions, %d frames a pass (%s)" % (label, len(path), frames, how))
                    print("\n".join("\t" + s for s in path))
                print("# between the loops, once a stretch, %d instructions" % len(between))
                print("\n".join("\t" + s for s in between))
            # cycles and ipc of every loop on every core, a called function's
            # cycles added for each call to it
            figures = [[mca_cycles(mca, target, cpu, path, folder) for cpu in cpus] for _, path, _, _ in loops]
            figures = [[(f[0] + callees.of_path(path, cpu)[0], f[1]) for f, cpu in zip(fs, cpus)]
                       for fs, (_, path, _, _) in zip(figures, loops)]
            rest = [(mca_cycles(mca, target, cpu, between, folder)[0] + callees.of_path(between, cpu)[0]) / STRETCH
                    if between else 0.0 for cpu in cpus]
            insns = (sum((len(p) + callees.of_path(p, cpus[0])[1]) / frames for _, p, frames, _ in loops) +
                     (len(between) + callees.of_path(between, cpus[0])[1]) / STRETCH)
            line = "%-6d %5d %7d %6.0f" % (voice, len(loops), len(between), insns)
            for c in range(len(cpus)):
                part = sum(f[c][0] / l[2] for f, l in zip(figures, loops))
                line += "  %11.1f %7.1f %7.1f" % (part + rest[c], part, rest[c])
            print(line)
            if o.loops:
                for (label, path, frames, how), f in zip(loops, figures):
                    print("       %-8s %3d instructions, %d frames a pass (%s):%s" % (
                        label, len(path), frames, how,
                        "".join("  %s %.1f cycles a pass (ipc %.2f)" % (cpu, x[0], x[1]) for cpu, x in zip(cpus, f))))
        print("cycles per stereo frame: the sum over the loops of cycles a pass / frames a pass, and the code "
              "between the loops (its cycles / %d); loops, between: the figure's two parts; insns: instructions a "
              "frame as fed, to hold against the count under qemu" % STRETCH)


if __name__ == "__main__":
    main()
