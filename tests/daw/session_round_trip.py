#!/usr/bin/env python3
"""Gravemaw in a real DAW: an Ardour 7 session round trip, headless.

1. Ardour's VST scanner indexes the library; the index names it Gravemaw with
   its unique identifier, and the session tool offers it.
2. A session gets a stereo track playing a generated 24-bit input, Gravemaw on
   the track with Voice and Possession set through Ardour's parameter
   interface, and an export of the master bus. The export differs from the
   input, is finite and stays within the effect's 0.995 limit.
3. The session is saved, closed and reopened in a new process: Ardour shows the
   same parameter values, the chunk in the session file decodes to those
   values (147 bytes), and saving again stores the same chunk.
4. Each export equals an offline render through the same library (reset, N
   silent blocks, then the input, in Ardour's block size, from the chunk of the
   first session) within Ardour's float export grid, for an N found by search.

Every Ardour process runs in its own process group with a temporary HOME and
XDG folders, under a hard time limit; the test ends only those groups.
"""
import argparse
import array
import base64
import math
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import wave
import xml.etree.ElementTree as ET

RATE = 48000
BLOCK = 1024
FRAMES = 3 * RATE
UNIQUE_ID = 0x4871476D
TOLERANCE = 2.0 ** -24  # Ardour's float export puts samples on this grid
LIMIT = struct.unpack("<f", struct.pack("<f", 0.995))[0]
MAX_SILENT_BLOCKS = 2000  # about 43 s of the engine running before an export
STEP_TIMEOUT = 90.0       # seconds for one Ardour process
CLOSE_GRACE = 5.0         # seconds allowed for closing once the session is saved

# Through Ardour's parameter interface: Voice's control spans 0..11 in Ardour
# (it takes the range from the parameter properties) but the value goes to
# the plug-in unscaled, so the control value is the normalized one: 2/11 is
# the third character, "Ferryman". Possession 0.4 is 40 percent.
VOICE = 2.0 / 11.0
VOICE_INDEX = 2
POSSESSION = 0.4
PARAMETER_IDS = ["output", "voice", "possession", "mix", "throat", "horde", "crypt", "rasp", "bypass"]

PRESET_ID = "2c9d4a71-0e3f-4b8a-a5d6-81f0c3b7e254"
FORMAT_ID = "6f1b7e52-5a8c-4d0e-9b61-3c2d7a4e9f10"
EXPORT_FORMAT = f"""<?xml version="1.0" encoding="UTF-8"?>
<ExportFormatSpecification name="Gravemaw test float" id="{FORMAT_ID}" with-cue="false" with-toc="false" with-mp4chaps="false" command="" analyse="false" soundcloud-upload="false">
  <Encoding id="F_WAV" type="T_Sndfile" extension="wav" name="WAV" has-sample-format="true" channel-limit="256"/>
  <SampleRate rate="1"/>
  <SRCQuality quality="SRC_SincBest"/>
  <EncodingOptions>
    <Option name="sample-format" value="SF_Float"/>
    <Option name="dithering" value="D_None"/>
    <Option name="tag-metadata" value="false"/>
    <Option name="tag-support" value="false"/>
    <Option name="broadcast-info" value="false"/>
  </EncodingOptions>
  <Processing>
    <Normalize enabled="false" loudness="no" dbfs="0" lufs="-23" dbtp="-1"/>
    <Silence>
      <Start><Trim enabled="false"/><Add enabled="false"><Duration format="Timecode" hours="0" minutes="0" seconds="0" frames="0"/></Add></Start>
      <End><Trim enabled="false"/><Add enabled="false"><Duration format="Timecode" hours="0" minutes="0" seconds="0" frames="0"/></Add></End>
    </Silence>
  </Processing>
</ExportFormatSpecification>
"""
EXPORT_PRESET = f"""<?xml version="1.0" encoding="UTF-8"?>
<ExportPreset id="{PRESET_ID}" name="Gravemaw test float">
  <ExportFormat id="{FORMAT_ID}"/>
  <ExportFilename>
    <Folder relative="1" path="export"/>
    <Field name="label" enabled="1"/>
    <Field name="session" enabled="0"/>
    <Field name="snapshot" enabled="0"/>
    <Field name="timespan" enabled="0"/>
    <Field name="revision" enabled="0"/>
    <Field name="time" enabled="0" value="T_None"/>
    <Field name="date" enabled="0" value="D_None"/>
  </ExportFilename>
</ExportPreset>
"""


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


# ---------------------------------------------------------------- audio files

def generate_input():
    """A voice-like stereo test signal as 24-bit integers: a gliding harmonic
    tone in syllables, a different mix on each side. It starts and ends
    with 64 silent frames, so that region fades, if a host applied any, would
    meet silence."""
    left, right = [], []
    full = 8388607
    for i in range(FRAMES):
        t = i / RATE
        if i < 64 or i >= FRAMES - 64:
            left.append(0)
            right.append(0)
            continue
        syllable = math.sin(math.pi * ((t * 1.25) % 1.0)) ** 2
        env = min(1.0, (i - 64) / 960.0, (FRAMES - 64 - i) / 960.0) * (0.25 + 0.75 * syllable)
        f0 = 130.0 + 35.0 * math.sin(2.0 * math.pi * 0.6 * t)
        phase = 2.0 * math.pi * (130.0 * t - 35.0 / (2.0 * math.pi * 0.6) * math.cos(2.0 * math.pi * 0.6 * t))
        l = sum(math.sin(k * phase) / k for k in range(1, 9)) * 0.3
        r = sum(math.sin(k * phase + 0.4 * k) / (k * k) for k in range(1, 7)) * 0.45
        r += 0.05 * math.sin(2.0 * math.pi * (5.0 * f0) * t)
        left.append(max(-full - 1, min(full, round(l * env * full))))
        right.append(max(-full - 1, min(full, round(r * env * full))))
    return left, right


def write_wav24(path, channels):
    data = bytearray()
    for frame in zip(*channels):
        for s in frame:
            data += (s & 0xFFFFFF).to_bytes(3, "little")
    with wave.open(path, "wb") as w:
        w.setnchannels(len(channels))
        w.setsampwidth(3)
        w.setframerate(RATE)
        w.writeframes(bytes(data))


def read_wav(path):
    """(channels, rate, interleaved floats) of a PCM 16/24-bit or float WAV."""
    with open(path, "rb") as f:
        b = f.read()
    check(b[:4] == b"RIFF" and b[8:12] == b"WAVE", f"{path} is not a WAV file")
    pos, fmt, data = 12, None, None
    while pos + 8 <= len(b):
        cid, size = b[pos:pos + 4], struct.unpack("<I", b[pos + 4:pos + 8])[0]
        if cid == b"fmt ":
            fmt = b[pos + 8:pos + 8 + size]
        elif cid == b"data":
            data = b[pos + 8:pos + 8 + size]
        pos += 8 + size + (size & 1)
    check(fmt is not None and data is not None, f"{path} lacks a fmt or data chunk")
    tag, channels, rate = struct.unpack("<HHI", fmt[:8])
    bits = struct.unpack("<H", fmt[14:16])[0]
    if tag == 0xFFFE:
        tag = struct.unpack("<H", fmt[24:26])[0]
    if tag == 3 and bits == 32:
        samples = array.array("f")
        samples.frombytes(data[:len(data) // 4 * 4])
    elif tag == 1 and bits == 24:
        samples = array.array("f", (int.from_bytes(data[i:i + 3], "little", signed=True) / 8388608.0
                                    for i in range(0, len(data) - 2, 3)))
    else:
        raise Failure(f"{path}: unexpected sample format {tag}/{bits}")
    return channels, rate, samples


# ------------------------------------------------------------ running Ardour

class Env:
    def __init__(self, root, args):
        self.root = root
        self.args = args
        self.vst_dir = os.path.join(root, "vst")
        self.home = os.path.join(root, "home")
        self.config = os.path.join(root, "config")
        self.cache = os.path.join(root, "cache")
        self.logs = os.path.join(root, "logs")
        for d in (self.vst_dir, self.home, self.config, self.cache, self.logs,
                  os.path.join(root, "data"), os.path.join(root, "state")):
            os.makedirs(d, exist_ok=True)
        runtime = os.path.join(root, "runtime")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        self.vars = {k: v for k, v in os.environ.items()
                     if not k.startswith(("XDG_", "JACK_", "ARDOUR", "LXVST", "VST", "LADSPA", "LV2"))
                     and k not in ("DISPLAY", "WAYLAND_DISPLAY", "HOME")}
        self.vars.update(HOME=self.home, XDG_CONFIG_HOME=self.config, XDG_CACHE_HOME=self.cache,
                         XDG_DATA_HOME=os.path.join(root, "data"), XDG_STATE_HOME=os.path.join(root, "state"),
                         XDG_RUNTIME_DIR=runtime, LXVST_PATH=self.vst_dir)

    def run(self, name, command, extra_env=None, done_file=None):
        """Runs one process in its own group and ends that group afterwards.
        With done_file, a process still running CLOSE_GRACE seconds after the
        file says "saved=1" is taken as hung in its close and ended."""
        env = dict(self.vars)
        env.update(extra_env or {})
        log_path = os.path.join(self.logs, name + ".log")
        with open(log_path, "wb") as log:
            proc = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=log,
                                    stderr=subprocess.STDOUT, start_new_session=True, cwd=self.root)
        started = time.monotonic()
        saved_at = None
        hung = False
        try:
            while proc.poll() is None:
                now = time.monotonic()
                if now - started > STEP_TIMEOUT:
                    raise Failure(f"{name}: no end after {STEP_TIMEOUT:.0f} s\n{tail(log_path)}")
                if done_file and saved_at is None and saved(done_file):
                    saved_at = now
                if saved_at is not None and now - saved_at > CLOSE_GRACE:
                    hung = True
                    break
                time.sleep(0.05)
        finally:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait()
        if hung:
            print(f"{name}: the close hung after the save; process {proc.pid} ended")
        elif proc.returncode != 0:
            raise Failure(f"{name}: exit status {proc.returncode}\n{tail(log_path)}")
        return time.monotonic() - started


def saved(path):
    try:
        with open(path) as f:
            return "saved=1" in f.read().split()
    except OSError:
        return False


def tail(path, lines=30):
    with open(path, errors="replace") as f:
        return "".join(f.readlines()[-lines:])


def read_results(path):
    check(saved(path), f"{path}: the step did not finish")
    out = {}
    with open(path) as f:
        for line in f:
            if "=" in line:
                k, v = line.rstrip("\n").split("=", 1)
                out[k] = v
    return out


# ------------------------------------------------------------- session file

def add_input_to_session(session_dir, name, left, right):
    """Puts the input on the track: two mono 24-bit sources in the session's
    audio folder, a region on the track's playlist and a session range of the
    input's length (what the export renders)."""
    audio_dir = os.path.join(session_dir, "interchange", os.path.basename(session_dir), "audiofiles")
    os.makedirs(audio_dir, exist_ok=True)
    write_wav24(os.path.join(audio_dir, "input%L.wav"), [left])
    write_wav24(os.path.join(audio_dir, "input%R.wav"), [right])

    path = os.path.join(session_dir, name + ".ardour")
    with open(path) as f:
        text = f.read()
    counter = re.search(r'id-counter="(\d+)"', text)
    check(counter, "the session file has no id counter")
    base = int(counter.group(1))
    src_l, src_r, whole, region, location = range(base, base + 5)
    text = text.replace(counter.group(0), f'id-counter="{base + 5}"', 1)

    length = "a%d" % (FRAMES * (282240000 // RATE))  # superclock ticks

    def region_xml(rid, region_name, whole_file):
        return (f'<Region name="{region_name}" muted="0" opaque="1" locked="0" video-locked="0" automatic="0" '
                f'whole-file="{whole_file}" import="0" external="0" sync-marked="0" left-of-split="0" '
                f'right-of-split="0" hidden="0" position-locked="0" valid-transients="0" start="a0" '
                f'length="{length}@a0" sync-position="a0" ancestral-start="a0" ancestral-length="a0@a0" '
                f'stretch="1" shift="1" layering-index="0" tags="" contents="0" envelope-active="0" '
                f'default-fade-in="0" default-fade-out="0" fade-in-active="0" fade-out-active="0" '
                f'scale-amplitude="1" id="{rid}" type="audio" first-edit="nothing" source-0="{src_l}" '
                f'source-1="{src_r}" master-source-0="{src_l}" master-source-1="{src_r}" channels="2"/>')

    sources = "".join(f'<Source name="input%{side}.wav" type="audio" flags="" id="{sid}" natural-position="a0" '
                      f'channel="0" origin="" gain="1"/>' for side, sid in (("L", src_l), ("R", src_r)))
    for empty, filled in (("<Sources/>", f"<Sources>{sources}</Sources>"),
                          ("<Regions/>", f"<Regions>{region_xml(whole, 'input', 1)}</Regions>"),
                          ("<Locations/>", f'<Locations><Location id="{location}" name="session" start="a0" '
                                           f'end="{length}" flags="IsSessionRange" locked="0" timestamp="0" '
                                           f'cue="0"/></Locations>')):
        check(empty in text, f"the new session file has no {empty}")
        text = text.replace(empty, filled, 1)
    text, count = re.subn(r'(<Playlist [^>]*type="audio"[^>]*?)/>',
                          lambda m: m.group(1) + ">" + region_xml(region, "input.1", 0) + "</Playlist>", text, 1)
    check(count == 1, "the new session file has no empty audio playlist")
    with open(path, "w") as f:
        f.write(text)


def session_chunk(path):
    """The chunk of the session's one Gravemaw insert, decoded."""
    root = ET.parse(path).getroot()
    inserts = [p for p in root.iter("Processor") if p.get("type") == "lxvst"]
    check(len(inserts) == 1, f"{path}: {len(inserts)} VST inserts, expected 1")
    insert = inserts[0]
    check(insert.get("unique-id") == str(UNIQUE_ID), f"{path}: the insert's unique-id is {insert.get('unique-id')}")
    chunks = [c for c in insert.iter("chunk")]
    check(len(chunks) == 1 and chunks[0].text, f"{path}: the insert stores no chunk")
    return base64.b64decode(chunks[0].text.strip())


def decode_chunk(chunk):
    """[(id, plain, normalized)] of a version 2 state chunk; fails on anything
    else, on trailing bytes or a non-empty extra block."""
    check(len(chunk) == 147, f"the chunk is {len(chunk)} bytes, expected 147")
    check(chunk[:4] == b"OVRP", f"the chunk starts with {chunk[:4]!r}")
    version, count = struct.unpack_from("<II", chunk, 4)
    check(version == 2, f"chunk version {version}")
    pos, records = 12, []
    for _ in range(count):
        n = chunk[pos]
        ident = chunk[pos + 1:pos + 1 + n].decode("ascii")
        plain, normalized = struct.unpack_from("<ff", chunk, pos + 1 + n)
        records.append((ident, plain, normalized))
        pos += 1 + n + 8
    (extra,) = struct.unpack_from("<I", chunk, pos)
    check(extra == 0 and pos + 4 == len(chunk), f"the chunk ends with {len(chunk) - pos} bytes, extra length {extra}")
    return records


# ------------------------------------------------------------------ the test

def shown_parameters(results, where):
    count = int(results.get("parameter_count", "0"))
    check(count == len(PARAMETER_IDS), f"{where}: Ardour shows {count} parameters")
    return [float(results[f"parameter_{i}"]) for i in range(count)]


def find_silent_blocks(env, chunk_path, input_path, export_path, label):
    out = subprocess.run([env.args.renderer, env.args.plugin, chunk_path, input_path, export_path, str(RATE),
                          str(BLOCK), str(MAX_SILENT_BLOCKS), repr(TOLERANCE)],
                         capture_output=True, text=True, timeout=120)
    fields = out.stdout.split()
    if out.returncode == 0 and fields[:1] == ["match"]:
        return int(fields[1]), float(fields[2])
    if out.returncode == 1 and fields[:1] == ["none"]:
        raise Failure(f"{label}: no N up to {MAX_SILENT_BLOCKS} makes the offline render equal the export; "
                      f"the best, N={fields[1]}, matches the first {fields[2]} of {FRAMES} frames")
    raise Failure(f"{label}: the offline renderer failed ({out.returncode}): {out.stdout}{out.stderr}")


def check_export(path, dry, label):
    channels, rate, wet = read_wav(path)
    check(channels == 2 and rate == RATE, f"{label}: {channels} channels at {rate} Hz")
    check(len(wet) == 2 * FRAMES, f"{label}: {len(wet) // 2} frames, expected {FRAMES}")
    check(all(math.isfinite(x) for x in wet), f"{label}: samples that are not finite")
    peak = max(abs(x) for x in wet)
    check(peak <= LIMIT + TOLERANCE, f"{label}: peak {peak:.9f} above the 0.995 limit")
    diff = max(abs(a - b) for a, b in zip(wet, dry))
    check(diff > 0.05, f"{label}: the export is the dry input (largest difference {diff:.3g})")
    return wet, peak


def run_test(args, root):
    started = time.monotonic()
    env = Env(root, args)
    export_dir = os.path.join(env.config, "ardour7", "export")
    os.makedirs(export_dir, exist_ok=True)
    with open(os.path.join(export_dir, "gravemaw-test-float.format"), "w") as f:
        f.write(EXPORT_FORMAT)
    with open(os.path.join(export_dir, "gravemaw-test-float.preset"), "w") as f:
        f.write(EXPORT_PRESET)

    # 1. The scanner indexes a copy of the library in a folder of its own.
    library = os.path.join(env.vst_dir, os.path.basename(args.plugin))
    shutil.copyfile(args.plugin, library)
    env.run("scan", [args.scanner, "-f", library],
            extra_env={"LD_LIBRARY_PATH": os.path.dirname(args.scanner)})
    index_dir = os.path.join(env.cache, "ardour7", "vst")
    indexes = [os.path.join(index_dir, f) for f in os.listdir(index_dir)] if os.path.isdir(index_dir) else []
    check(len(indexes) == 1, f"the scanner wrote {len(indexes)} index files")
    info = ET.parse(indexes[0]).getroot()
    check(info.get("binary") == library, f"the index is for {info.get('binary')}")
    entries = [(e.get("name"), e.get("id")) for e in info.iter("VST2Info")]
    check(entries == [("Gravemaw", str(UNIQUE_ID))], f"the index lists {entries}")
    # The session tool reads an index only when it is newer, in whole
    # seconds, than the library.
    lib_mtime = int(os.stat(library).st_mtime)
    os.utime(indexes[0], (lib_mtime + 2, lib_mtime + 2))

    left, right = generate_input()
    input_wav = os.path.join(root, "input.wav")
    write_wav24(input_wav, [left, right])
    _, _, dry = read_wav(input_wav)
    input_f32 = os.path.join(root, "input.f32")
    with open(input_f32, "wb") as f:
        f.write(dry.tobytes())

    session_name = "gravemaw"
    session_dir = os.path.join(root, "session")
    session_file = os.path.join(session_dir, session_name + ".ardour")

    def step(name):
        results = os.path.join(root, name + ".results")
        export = os.path.join(root, "export-" + name)
        os.makedirs(export, exist_ok=True)
        seconds = env.run(name, [args.ardour_lua, args.script], done_file=results, extra_env={
            "GRAVEMAW_DAW_STEP": name,
            "GRAVEMAW_DAW_SESSION_DIR": session_dir,
            "GRAVEMAW_DAW_SESSION_NAME": session_name,
            "GRAVEMAW_DAW_RESULTS": results,
            "GRAVEMAW_DAW_EXPORT_DIR": export,
            "GRAVEMAW_DAW_EXPORT_PRESET": PRESET_ID,
            "GRAVEMAW_DAW_VOICE": repr(VOICE),
            "GRAVEMAW_DAW_POSSESSION": repr(POSSESSION),
        })
        wavs = [os.path.join(export, f) for f in os.listdir(export) if f.endswith(".wav")]
        return read_results(results), wavs, seconds

    # 2. A new session, the input on its track, Gravemaw inserted and set,
    # one export.
    created, _, t_create = step("create")
    check(created.get("rate") == str(RATE) and created.get("block") == str(BLOCK),
          f"the session runs at {created.get('rate')} Hz in blocks of {created.get('block')}")
    add_input_to_session(session_dir, session_name, left, right)
    first, first_wavs, t_first = step("first")
    check(first.get("plugin_name") == "Gravemaw" and first.get("plugin_id") == str(UNIQUE_ID)
          and first.get("plugin_path") == library,
          f"Ardour offers {first.get('plugin_name')} {first.get('plugin_id')} from {first.get('plugin_path')}")
    shown_first = shown_parameters(first, "first session")
    check(shown_first[1] == f32(VOICE) and shown_first[2] == f32(POSSESSION),
          f"first session: Ardour shows Voice {shown_first[1]!r} and Possession {shown_first[2]!r}")
    check(len(first_wavs) == 1, f"first session: {len(first_wavs)} exported files")
    _, first_peak = check_export(first_wavs[0], dry, "first export")

    # 3. The chunk in the saved session: Gravemaw's state as Ardour shows it.
    first_file = os.path.join(root, "first.ardour")
    shutil.copyfile(session_file, first_file)
    first_chunk = session_chunk(first_file)
    records = decode_chunk(first_chunk)
    check([r[0] for r in records] == PARAMETER_IDS, f"the chunk's parameters are {[r[0] for r in records]}")
    check([r[2] for r in records] == shown_first,
          f"the chunk's values {[r[2] for r in records]} are not the ones Ardour shows {shown_first}")
    check(records[1][1] == VOICE_INDEX, f"the chunk's Voice is {records[1][1]}")
    check(abs(records[2][1] - 100.0 * POSSESSION) < 1e-3, f"the chunk's Possession is {records[2][1]}")
    chunk_path = os.path.join(root, "first.chunk")
    with open(chunk_path, "wb") as f:
        f.write(first_chunk)

    # Reopened in a new process: the same values, the same chunk saved again.
    before = os.stat(session_file)
    reopened, reopen_wavs, t_reopen = step("reopen")
    after = os.stat(session_file)
    check((after.st_ino, after.st_mtime_ns) != (before.st_ino, before.st_mtime_ns),
          "the reopened session was not saved again")
    check(reopened.get("plugin_name") == "Gravemaw" and reopened.get("plugin_id") == str(UNIQUE_ID),
          f"the reopened session holds {reopened.get('plugin_name')} {reopened.get('plugin_id')}")
    shown_reopened = shown_parameters(reopened, "reopened session")
    check(shown_reopened == shown_first,
          f"the reopened session shows {shown_reopened}, the first showed {shown_first}")
    resaved_chunk = session_chunk(session_file)
    check(resaved_chunk == first_chunk, "saving the reopened session stored another chunk")
    check(len(reopen_wavs) == 1, f"reopened session: {len(reopen_wavs)} exported files")
    _, reopen_peak = check_export(reopen_wavs[0], dry, "reopened export")

    # 4. Both exports against the offline render from the first session's
    # chunk: the second match shows that the state restored in the new process
    # sounds like the original.
    found = []
    for label, wav in (("first export", first_wavs[0]), ("reopened export", reopen_wavs[0])):
        _, _, wet = read_wav(wav)
        raw = os.path.join(root, label.replace(" ", "-") + ".f32")
        with open(raw, "wb") as f:
            f.write(wet.tobytes())
        n, diff = find_silent_blocks(env, chunk_path, input_f32, raw, label)
        found.append((label, n, diff))

    for label, n, diff in found:
        print(f"{label}: equals the offline render after N={n} silent blocks of {BLOCK}, "
              f"largest difference {diff:.3g}")
    print(f"peaks: first {first_peak:.6f}, reopened {reopen_peak:.6f}")
    print(f"Ardour steps: create {t_create:.1f} s, first {t_first:.1f} s, reopen {t_reopen:.1f} s; "
          f"whole test {time.monotonic() - started:.1f} s")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--plugin", required=True, help="the built plug-in library")
    parser.add_argument("--renderer", required=True, help="daw_offline_render")
    parser.add_argument("--ardour-lua", required=True, help="ardour7-lua")
    parser.add_argument("--scanner", required=True, help="ardour-vst-scanner")
    parser.add_argument("--script", default=os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                         "ardour_session.lua"))
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder")
    args = parser.parse_args()
    args.plugin = os.path.abspath(args.plugin)

    root = tempfile.mkdtemp(prefix="gravemaw-daw-")
    try:
        run_test(args, root)
    except (Failure, subprocess.TimeoutExpired, OSError) as e:
        print(f"FAILED: {e}", file=sys.stderr)
        print(f"(work folder: {root})" if args.keep else "(rerun with --keep to look at the work folder)",
              file=sys.stderr)
        return 1
    finally:
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)
    if args.keep:
        print(f"work folder: {root}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
