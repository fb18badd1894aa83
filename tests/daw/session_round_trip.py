#!/usr/bin/env python3
"""Gravemaw in a real DAW: Ardour 7 session round trips, headless, through
the ways in Ardour loads (the VST 2.x library, the LV2 bundle and, when
given, the VST3 bundle).

1. Ardour's VST scanner indexes the library; the index names it Gravemaw with
   its unique identifier, and the session tool offers it. The LV2 bundle is
   found on LV2_PATH, which points at the build's bundles folder.
2. What Ardour makes of each control is recorded from its parameter
   descriptors: name, range, steps, toggle, enumeration and scale points; the
   text Ardour shows for each control at its default and at the values set
   (for the VST 2.x library the plug-in's display and label as Ardour joins
   them, for LV2 Ardour's own text from its descriptor); and for the VST 2.x
   Voice the plug-in's value at each of the control's twelve positions with
   the text Ardour shows for it.
3. A session per format gets a stereo track playing a generated 24-bit input
   and Gravemaw on the track. For each of several voices, one Ardour process
   opens the session, sets Voice and Possession through Ardour's own
   controls as a user sets them (the VST 2.x Voice stepped to position k of
   the range its descriptor reports, the LV2 Voice picked by name from the
   scale points Ardour lists), exports the master bus and saves. Ardour reads
   voice k back, the saved state holds voice k, and the export differs from
   the input, is finite and stays within the effect's 0.995 limit. Each
   process after the first finds the values the one before saved.
4. A last process reopens the session: Ardour shows the same values, saving
   again stores the same state (the VST 2.x chunk, 147 bytes; the LV2 port
   values), and it exports once more.
5. Each export equals an offline render through the VST 2.x library (reset,
   N silent blocks, then the input, in Ardour's block size) within Ardour's
   float export grid, for an N found by search. The VST 2.x exports are
   rendered from the chunk Ardour saved; the LV2 exports from the voice's name
   and the Possession percentage typed into the library's text entries, a
   path that shares nothing with the LV2 port handling but the effect itself,
   so that an LV2 port the plug-in read wrongly would show.

The VST3 bundle is found where Ardour looks on Linux, ~/.vst3 of the
temporary HOME, after Ardour's own VST3 scanner has indexed it; its
controls are plain values (Voice 0 to 11 in twelve steps, Ardour 7.3 lists
no names for a VST3 list, the plug-in's text names the voice), the saved
state is the VST3 component's stream inside Ardour's preset-file chunk,
which holds the same chunk as the VST 2.x library's; its exports are
rendered through the VST 2.x library from that chunk, so the state crosses
formats on the way. Ardour's preset list holds the five factory presets
the plug-in's program list names.

One export per Ardour process: Ardour 7.3 corrupts its heap now and then
when one process exports more than once, and in the first export after a
VST 2.x plug-in was inserted into the running session; so a process of its
own inserts Gravemaw, records its controls and saves, and exports nothing. Every Ardour process runs in its
own process group with a temporary HOME and XDG folders, under a hard time
limit; the test ends only those groups.
"""
import argparse
import base64
import math
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import time
import wave
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from wav_files import WavError, read_wav  # noqa: E402
import harness  # noqa: E402
from harness import Failure, check  # noqa: E402

RATE = 48000
BLOCK = 1024
FRAMES = 3 * RATE
UNIQUE_ID = 0x4871476D
LV2_URI = "urn:hollowquill:gravemaw"
UNITS_BUNDLE = "/usr/lib/lv2/units.lv2"  # Debian's LV2 units vocabulary
TOLERANCE = 2.0 ** -24  # Ardour's float export puts samples on this grid
LIMIT = struct.unpack("<f", struct.pack("<f", 0.995))[0]
MAX_SILENT_BLOCKS = 2000  # about 43 s of the engine running before an export
STEP_TIMEOUT = 90.0       # seconds for one Ardour process
CLOSE_GRACE = 5.0         # seconds allowed for closing once the session is saved

PARAMETER_IDS = ["output", "voice", "possession", "mix", "throat", "horde", "crypt", "rasp", "bypass"]
PARAMETER_NAMES = ["Output", "Voice", "Possession", "Mix", "Throat", "Horde", "Crypt", "Rasp", "Bypass"]
VOICE_NAMES = ["The Abyss", "Iron Tyrant", "Ferryman", "The Legion", "Hell Priest", "World Eater",
               "The Corruption", "The Void", "The White Hand", "Dark Sovereign", "Serpent Tongue", "Frostmourne"]
VOICE, POSSESSION = 1, 2
TOGGLES = (7, 8)
# Possession as a fraction of its control's range: 40 percent.
POSSESSION_FRACTION = 0.4
POSSESSION_PLAIN = 40.0

VST3_NAME = "Gravemaw"
FACTORY_PRESETS = ["The Abyss, all the way down", "The Abyss without the rasp", "The Legion, the whole horde",
                   "Ferryman across the crypt", "Frostmourne, a cold whisper"]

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


# ------------------------------------------------------------ running Ardour

class Env(harness.Env):
    def __init__(self, root, args):
        super().__init__(root, args, drop=("JACK_", "ARDOUR", "LXVST", "VST", "LADSPA", "LV2"))
        self.vst_dir = os.path.join(root, "vst-library")
        self.logs = os.path.join(root, "logs")
        for d in (self.vst_dir, self.logs):
            os.makedirs(d, exist_ok=True)
        self.env["LXVST_PATH"] = self.vst_dir
        # LV2: the build's bundles, and beside them the LV2 units vocabulary
        # that a system's LV2 folder holds (Ardour takes a unit's display
        # format from it), without the system's plug-ins.
        specs = os.path.join(root, "lv2-specs")
        os.makedirs(specs, exist_ok=True)
        self.units_vocabulary = os.path.isdir(UNITS_BUNDLE)
        if self.units_vocabulary:
            os.symlink(UNITS_BUNDLE, os.path.join(specs, os.path.basename(UNITS_BUNDLE)))
        self.env["LV2_PATH"] = args.lv2_bundles + ":" + specs

    def run_step(self, name, command, extra_env=None, done_file=None):
        """Runs one process in its own group and ends that group afterwards.
        With done_file, a process still running CLOSE_GRACE seconds after the
        file says "saved=1" is taken as hung in its close and ended."""
        env = dict(self.env)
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


def session_insert(path, kind, plugin_id):
    """The session's one Gravemaw insert of that kind (lxvst, lv2)."""
    root = ET.parse(path).getroot()
    inserts = [p for p in root.iter("Processor") if p.get("type") == kind]
    check(len(inserts) == 1, f"{path}: {len(inserts)} {kind} inserts, expected 1")
    check(inserts[0].get("unique-id") == plugin_id,
          f"{path}: the insert's unique-id is {inserts[0].get('unique-id')}")
    return inserts[0]


def session_chunk(path):
    """The chunk of the session's VST 2.x insert, decoded from base64."""
    chunks = [c for c in session_insert(path, "lxvst", str(UNIQUE_ID)).iter("chunk")]
    check(len(chunks) == 1 and chunks[0].text, f"{path}: the insert stores no chunk")
    return base64.b64decode(chunks[0].text.strip())


def session_vst3_state(path, plugin_id):
    """The VST3 component's state in the session's VST3 insert: Ardour keeps
    it in a preset-file chunk ('VST3', version, class id, list offset, the
    chunks, then the 'List' of id, offset and size)."""
    chunks = [c for c in session_insert(path, "vst3", plugin_id).iter("chunk")]
    check(len(chunks) == 1 and chunks[0].text, f"{path}: the VST3 insert stores no chunk")
    data = base64.b64decode(chunks[0].text.strip())
    check(data[:4] == b"VST3" and len(data) >= 48, f"{path}: the VST3 chunk starts with {data[:4]!r}")
    check(data[8:40].decode("ascii") == plugin_id, f"{path}: the VST3 chunk is for class {data[8:40]!r}")
    (list_at,) = struct.unpack_from("<q", data, 40)
    check(0 < list_at <= len(data) - 8 and data[list_at:list_at + 4] == b"List", f"{path}: no chunk list")
    (count,) = struct.unpack_from("<i", data, list_at + 4)
    entries = {}
    for i in range(count):
        ident = data[list_at + 8 + 20 * i:list_at + 12 + 20 * i]
        offset, size = struct.unpack_from("<qq", data, list_at + 12 + 20 * i)
        entries[ident] = data[offset:offset + size]
    check(b"Comp" in entries, f"{path}: the VST3 chunk holds no component state ({list(entries)})")
    return entries[b"Comp"]


def session_ports(path):
    """{symbol: value} of the control ports the session stores for its LV2 insert."""
    ports = {}
    for port in session_insert(path, "lv2", LV2_URI).iter("Port"):
        ports[port.get("symbol")] = float(port.get("value"))
    check(list(ports) == PARAMETER_IDS, f"{path}: the insert stores the ports {list(ports)}")
    return ports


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

def control_descriptors(results, where):
    """Ardour's descriptor of each of the nine controls, as the step wrote it."""
    controls = []
    for i in range(len(PARAMETER_IDS)):
        key = f"control_{i}_"
        check(key + "label" in results, f"{where}: Ardour describes no control {i}")
        d = {k[len(key):]: v for k, v in results.items() if k.startswith(key)}
        for field in ("lower", "upper", "normal", "step", "smallstep", "largestep"):
            d[field] = float(d[field])
        d["rangesteps"] = int(d["rangesteps"])
        for field in ("integer", "enumeration", "toggled", "logarithmic"):
            d[field] = d[field] == "true"
        d["scale_points"] = [(p.rsplit("=", 1)[0], float(p.rsplit("=", 1)[1]))
                             for p in d["scale_points"].split(";") if p]
        controls.append(d)
    return controls


def values_read_back(results, prefix, where):
    count = int(results.get(prefix + "count", "0"))
    check(count == len(PARAMETER_IDS), f"{where}: Ardour shows {count} parameters")
    return [float(results[f"{prefix}{i}"]) for i in range(count)]


def vst_texts(args, index, values):
    """[(display, label)] the VST 2.x library answers for the parameter at
    each normalized value."""
    out = subprocess.run([args.renderer, "text", args.plugin, str(index)] + [repr(v) for v in values],
                         capture_output=True, text=True, timeout=60)
    check(out.returncode == 0, f"the text query failed ({out.returncode}): {out.stderr}")
    lines = out.stdout.split("\n")[:len(values)]
    return [tuple(line.split("\t", 1)) for line in lines]


def ardour_vst_text(display, label):
    """The text Ardour 7 shows for a VST 2.x parameter (VSTPlugin::print_parameter):
    the display text without leading blanks, then a blank and the label, of
    which strncat keeps no more than the display's length less one bytes."""
    text = display.lstrip()
    if label:
        text += (" " + label)[:max(len(text) - 1, 0)]
    return text


def ardour_value_text(d, value):
    """The text Ardour 7 shows for a control it describes itself, as an LV2
    port (ARDOUR::value_as_string): the label of a scale point at that value,
    on or off for a toggle, else the value in the descriptor's print format,
    or as an integer, or with two or three decimals by the span."""
    for name, point in d["scale_points"]:
        if point == value:
            return name
    if d["toggled"]:
        return "on" if value > 0 else "off"
    if d["print_fmt"]:
        return d["print_fmt"] % value
    if d["integer"]:
        return "%d" % int(value)
    span = d["upper"] - d["lower"]
    return ("%.1f" if span >= 1000 else "%.2f" if span >= 100 else "%.3f") % value


def find_silent_blocks(args, settings, input_path, export_path, label):
    out = subprocess.run([args.renderer, "render", args.plugin, settings, input_path, export_path, str(RATE),
                          str(BLOCK), str(MAX_SILENT_BLOCKS), repr(TOLERANCE)],
                         capture_output=True, text=True, timeout=120)
    fields = out.stdout.split()
    if out.returncode == 0 and fields[:1] == ["match"]:
        return int(fields[1]), float(fields[2])
    if out.returncode == 1 and fields[:1] == ["none"]:
        raise Failure(f"{label}: no N up to {MAX_SILENT_BLOCKS} makes the offline render equal the export; "
                      f"the best, N={fields[1]}, matches the first {fields[2]} of {FRAMES} frames")
    raise Failure(f"{label}: the offline renderer failed ({out.returncode}): {out.stdout}{out.stderr}")


def check_export(folder, dry, label):
    wavs = [os.path.join(folder, f) for f in os.listdir(folder) if f.endswith(".wav")]
    check(len(wavs) == 1, f"{label}: {len(wavs)} exported files")
    channels, rate, _, wet = read_wav(wavs[0])
    check(channels == 2 and rate == RATE, f"{label}: {channels} channels at {rate} Hz")
    check(len(wet) == 2 * FRAMES, f"{label}: {len(wet) // 2} frames, expected {FRAMES}")
    check(all(math.isfinite(x) for x in wet), f"{label}: samples that are not finite")
    peak = max(abs(x) for x in wet)
    check(peak <= LIMIT + TOLERANCE, f"{label}: peak {peak:.9f} above the 0.995 limit")
    diff = max(abs(a - b) for a, b in zip(wet, dry))
    check(diff > 0.05, f"{label}: the export is the dry input (largest difference {diff:.3g})")
    raw = folder + ".f32"
    with open(raw, "wb") as f:
        f.write(wet.tobytes())
    return raw, peak


class Vst:
    """The VST 2.x library: a normalized 0..1 control per parameter, the state
    a chunk, the reference rendered from the chunk Ardour saved."""
    name, title, plugin_id = "vst", "VST 2.x", str(UNIQUE_ID)
    voices = [2, 11, 7]  # the last is the state the session is reopened with

    def check_controls(self, controls):
        for i, d in enumerate(controls):
            check((d["lower"], d["upper"]) == (0.0, 1.0), f"VST {d['label']}: range {d['lower']}..{d['upper']}")
            check(d["toggled"] == (i in TOGGLES), f"VST {d['label']}: toggled is {d['toggled']}")
            check(not d["enumeration"] and not d["scale_points"], f"VST {d['label']}: an enumeration")
        voice = controls[VOICE]
        step = f32(1.0 / 11.0)
        check((voice["step"], voice["smallstep"], voice["largestep"]) == (step, step, step),
              f"VST Voice: steps {voice['step']}, {voice['smallstep']}, {voice['largestep']}, expected 1/11")
        check(voice["rangesteps"] == 12 and not voice["integer"],
              f"VST Voice: {voice['rangesteps']} positions, integer step {voice['integer']}")

    def texts(self, args, controls, values):
        """What Ardour shows for each control at these values: the plug-in's
        display and label, as Ardour puts them together."""
        return [ardour_vst_text(*vst_texts(args, i, [v])[0]) for i, v in enumerate(values)]

    def state(self, path):
        return session_chunk(path)

    def check_state(self, chunk, k, values, where):
        records = decode_chunk(chunk)
        check([r[0] for r in records] == PARAMETER_IDS, f"{where}: the chunk's parameters are {[r[0] for r in records]}")
        check([r[2] for r in records] == values,
              f"{where}: the chunk's values {[r[2] for r in records]} are not the ones Ardour reads back {values}")
        check(records[VOICE][1] == k, f"{where}: the chunk's Voice is {records[VOICE][1]}, expected {k}")
        check(abs(records[POSSESSION][1] - POSSESSION_PLAIN) < 1e-3,
              f"{where}: the chunk's Possession is {records[POSSESSION][1]}")

    def settings(self, chunk, k, path):
        with open(path, "wb") as f:
            f.write(chunk)
        return "chunk:" + path


class Lv2:
    """The LV2 bundle: control ports in plain units, Voice an enumeration, the
    state the port values, the reference typed into the VST 2.x library's
    text entries (Voice by name)."""
    name, title, plugin_id = "lv2", "LV2", LV2_URI
    voices = [9, 4]

    def __init__(self, units_vocabulary):
        self.units_vocabulary = units_vocabulary

    def check_controls(self, controls):
        for i, d in enumerate(controls):
            upper = 11.0 if i == VOICE else 1.0 if i in TOGGLES else 100.0
            check((d["lower"], d["upper"]) == (0.0, upper), f"LV2 {d['label']}: range {d['lower']}..{d['upper']}")
            check(d["toggled"] == (i in TOGGLES), f"LV2 {d['label']}: toggled is {d['toggled']}")
            check(d["enumeration"] == d["integer"] == (i == VOICE),
                  f"LV2 {d['label']}: enumeration {d['enumeration']}, integer {d['integer']}")
            if upper == 100.0 and self.units_vocabulary:
                check(d["print_fmt"].endswith("%%"), f"LV2 {d['label']}: shown as {d['print_fmt']!r}, not percent")
        points = controls[VOICE]["scale_points"]
        check(points == [(n, float(k)) for k, n in enumerate(VOICE_NAMES)], f"LV2 Voice: scale points {points}")

    def texts(self, args, controls, values):
        """What Ardour shows for each control at these values, from its own
        descriptors of the ports."""
        return [ardour_value_text(d, v) for d, v in zip(controls, values)]

    def state(self, path):
        return session_ports(path)

    def check_state(self, ports, k, values, where):
        check([ports[p] for p in PARAMETER_IDS] == values,
              f"{where}: the stored port values {ports} are not the ones Ardour reads back {values}")

    def settings(self, ports, k, path):
        with open(path, "w") as f:
            f.write(f"{VOICE} {VOICE_NAMES[k]}\n{POSSESSION} {POSSESSION_PLAIN:g}\n")
        return "entries:" + path


class Vst3:
    """The VST3 bundle: plain-valued controls (Voice stepped 0 to 11), the
    state the component's stream (the VST 2.x chunk), the reference
    rendered through the VST 2.x library from it."""
    name, title = "vst3", "VST3"
    voices = [5, 10]

    def __init__(self, plugin_id, module):
        self.plugin_id, self.module = plugin_id, module

    def check_controls(self, controls):
        for i, d in enumerate(controls):
            upper = 11.0 if i == VOICE else 1.0 if i in TOGGLES else 100.0
            check((d["lower"], d["upper"]) == (0.0, upper), f"VST3 {d['label']}: range {d['lower']}..{d['upper']}")
            check(d["toggled"] == (i in TOGGLES), f"VST3 {d['label']}: toggled is {d['toggled']}")
        voice = controls[VOICE]
        check(voice["integer"] and voice["rangesteps"] == 12,
              f"VST3 Voice: integer step {voice['integer']}, {voice['rangesteps']} positions")
        points = voice["scale_points"]
        check(not points or points == [(n, float(k)) for k, n in enumerate(VOICE_NAMES)],
              f"VST3 Voice: scale points {points}")

    def texts(self, args, controls, values):
        """What Ardour shows for each control: the plug-in's own text for the
        value (its string by value, no unit), the framework's text rule,
        asked here of the VST 2.x library at the same normalized value."""
        return [vst_texts(args, i, [(v - d["lower"]) / (d["upper"] - d["lower"])])[0][0].strip()
                for i, (d, v) in enumerate(zip(controls, values))]

    def state(self, path):
        return session_vst3_state(path, self.plugin_id)

    def check_state(self, chunk, k, values, where):
        records = decode_chunk(chunk)
        check([r[0] for r in records] == PARAMETER_IDS, f"{where}: the state's parameters are {[r[0] for r in records]}")
        check([r[1] for r in records] == values,
              f"{where}: the state's values {[r[1] for r in records]} are not the ones Ardour reads back {values}")
        check(records[VOICE][1] == k, f"{where}: the state's Voice is {records[VOICE][1]}, expected {k}")

    # The reference renders from the saved chunk, as the VST 2.x round trip's.
    settings = Vst.settings


def scan_vst3(env, args):
    """Ardour's VST3 scanner over the bundle in ~/.vst3: the index names both
    classes; returns the effect's class id, the binary and the seconds."""
    folder = os.path.join(env.home, ".vst3")
    os.makedirs(folder, exist_ok=True)
    bundle = os.path.join(folder, "gravemaw.vst3")
    shutil.copytree(os.path.join(args.vst3_bundles, "gravemaw.vst3"), bundle)
    index_dir = os.path.join(env.cache, "ardour7", "vst")
    seconds = env.run_step("scan-vst3", [args.vst3_scanner, "-f", bundle],
                           extra_env={"LD_LIBRARY_PATH": os.path.dirname(args.vst3_scanner)})
    indexes = [os.path.join(index_dir, f) for f in os.listdir(index_dir) if f.endswith(".v3i")]
    check(len(indexes) == 1, f"the VST3 scanner wrote {len(indexes)} index files")
    info = ET.parse(indexes[0]).getroot()
    module = info.get("module")
    check(module == os.path.join(bundle, "Contents", "x86_64-linux", "gravemaw.so"), f"the VST3 index is for {module}")
    entries = [(e.get("name"), e.get("uid"), e.get("n_inputs"), e.get("n_outputs")) for e in info.iter("VST3Info")]
    names = [e[0] for e in entries]
    check(names == ["Gravemaw", "Gravemaw Gate"] and all(e[2:] == ("2", "2") for e in entries),
          f"the VST3 index lists {entries}")
    # As for the VST 2.x index: newer, in whole seconds, than the binary.
    mtime = int(os.stat(module).st_mtime)
    os.utime(indexes[0], (mtime + 2, mtime + 2))
    return entries[0][1], module, seconds


def run_format(fmt, env, args, root, template_dir, dry, input_f32):
    """One format's round trip: a step per voice, each on the session the one
    before saved, then one that reopens the last. Returns the lines to print."""
    session_name = "gravemaw"
    session_dir = os.path.join(root, fmt.name, "session")
    shutil.copytree(template_dir, session_dir)
    session_file = os.path.join(session_dir, session_name + ".ardour")
    seconds = {}

    def step(name, extra):
        results = os.path.join(root, fmt.name, name + ".results")
        export = os.path.join(root, fmt.name, "export", name)
        os.makedirs(export)
        variables = {
            "GRAVEMAW_DAW_FORMAT": fmt.name,
            "GRAVEMAW_DAW_PLUGIN": fmt.plugin_id,
            "GRAVEMAW_DAW_SESSION_DIR": session_dir,
            "GRAVEMAW_DAW_SESSION_NAME": session_name,
            "GRAVEMAW_DAW_RESULTS": results,
            "GRAVEMAW_DAW_EXPORT_DIR": export,
            "GRAVEMAW_DAW_EXPORT_PRESET": PRESET_ID,
            "GRAVEMAW_DAW_PRESET_NAMES": ";".join(FACTORY_PRESETS),
        }
        variables.update(extra)
        before = os.stat(session_file)
        seconds[name] = env.run_step(f"{fmt.name}-{name}", [args.ardour_lua, args.script],
                                done_file=results, extra_env=variables)
        after = os.stat(session_file)
        check((after.st_ino, after.st_mtime_ns) != (before.st_ino, before.st_mtime_ns),
              f"{fmt.title} {name}: the session was not saved")
        out = read_results(results)
        check(out.get("plugin_name") == "Gravemaw" and out.get("plugin_id") == fmt.plugin_id,
              f"{fmt.title} {name}: Ardour holds {out.get('plugin_name')} {out.get('plugin_id')}")
        # The session as this step saved it, kept for the state checks.
        saved = os.path.join(root, fmt.name, name + ".ardour")
        shutil.copyfile(session_file, saved)
        return out, fmt.state(saved), export

    # Inserted by a process of its own: what Ardour makes of its controls.
    inserted, _, _ = step("insert", {"GRAVEMAW_DAW_STEP": "insert"})
    if fmt.name == "vst":
        check(inserted.get("plugin_path") == env.library, f"Ardour offers the library {inserted.get('plugin_path')}")
    lines = []
    if fmt.name == "vst3":
        check(inserted.get("plugin_path") == fmt.module, f"Ardour offers the VST3 binary {inserted.get('plugin_path')}")
        uris = [inserted.get(f"preset_{i}", "") for i in range(len(FACTORY_PRESETS))]
        check(uris == [f"VST3-P:{fmt.plugin_id}:{i:04d}" for i in range(len(FACTORY_PRESETS))],
              f"Ardour's presets for the VST3 plug-in: {uris}")
        lines.append("Ardour's VST3 presets: " + ", ".join(f"{n!r} ({u})" for n, u in zip(FACTORY_PRESETS, uris)))
    controls = control_descriptors(inserted, fmt.title)
    check([d["label"] for d in controls] == PARAMETER_NAMES,
          f"{fmt.title}: Ardour names the controls {[d['label'] for d in controls]}")
    fmt.check_controls(controls)
    lines += describe_controls(fmt, controls, inserted, args)
    voices = []
    for k in fmt.voices:
        label = f"{fmt.title} voice {k}"
        results, state, export = step(f"voice-{k}", {
            "GRAVEMAW_DAW_STEP": "voice",
            "GRAVEMAW_DAW_VOICE": f"{k}={VOICE_NAMES[k]}",
            "GRAVEMAW_DAW_POSSESSION": repr(POSSESSION_FRACTION),
        })
        # Each step reopened the session the one before saved.
        restored = values_read_back(results, "restored_", label)
        before = voices[-1]["values"] if voices else values_read_back(inserted, "value_", f"{fmt.title} inserted")
        check(restored == before, f"{label}: the session reopened with {restored}, saved with {before}")

        values = values_read_back(results, "value_", label)
        control = float(results["control"])
        possession = controls[POSSESSION]
        expected = [d["normal"] for d in controls]
        expected[VOICE] = f32(control)
        expected[POSSESSION] = f32(possession["lower"] + POSSESSION_FRACTION * (possession["upper"] - possession["lower"]))
        check(values == expected, f"{label}: Ardour reads back {values}, expected {expected}")
        texts = fmt.texts(args, controls, values)
        text = texts[VOICE]
        check(text == VOICE_NAMES[k], f"{label}: Ardour shows Voice as {text!r}")
        fmt.check_state(state, k, values, label)
        raw, peak = check_export(export, dry, label)
        settings = fmt.settings(state, k, os.path.join(root, fmt.name, f"voice-{k}.settings"))
        voices.append(dict(k=k, label=label, control=control, values=values, text=text,
                           possession_text=texts[POSSESSION], state=state,
                           raw=raw, peak=peak, settings=settings,
                           export_seconds=float(results["export_seconds"]), seconds=seconds[f"voice-{k}"]))

    # Reopened once more: the same values, the same state saved again, and
    # the export of the state as restored.
    last = voices[-1]
    reopened, state, export = step("reopen", {"GRAVEMAW_DAW_STEP": "reopen"})
    shown = values_read_back(reopened, "value_", f"{fmt.title} reopened")
    check(shown == last["values"], f"{fmt.title}: the reopened session shows {shown}, saved with {last['values']}")
    check(state == last["state"], f"{fmt.title}: saving the reopened session stored another state")
    raw, peak = check_export(export, dry, f"{fmt.title} reopened")
    voices.append(dict(last, label=f"{fmt.title} reopened (voice {last['k']})", raw=raw, peak=peak,
                       export_seconds=float(reopened["export_seconds"]), seconds=seconds["reopen"]))

    # Every export against the offline render of its settings.
    for v in voices:
        v["n"], v["diff"] = find_silent_blocks(args, v["settings"], input_f32, v["raw"], v["label"])
        lines.append(f"{v['label']}: control {v['control']:.9g}, read back {v['values'][VOICE]:.9g} "
                     f"({v['text']!r}), Possession {v['values'][POSSESSION]:.9g} ({v['possession_text']!r}); equals the offline render "
                     f"after N={v['n']} silent blocks of {BLOCK}, largest difference {v['diff']:.3g}, "
                     f"peak {v['peak']:.6f}; Ardour step {v['seconds']:.1f} s, export {v['export_seconds']:.2f} s")
    return lines


def describe_controls(fmt, controls, results, args):
    """What Ardour's generic controls show, as lines to print."""
    lines = [f"Ardour's generic controls for the {fmt.title} plug-in:"]
    for i, d in enumerate(controls):
        kind = ("toggle" if d["toggled"] else "enumeration" if d["enumeration"] else
                "integer" if d["integer"] else "continuous")
        line = (f"  {i} {d['label']}: {d['lower']:g} to {d['upper']:g}, default {d['normal']:.6g}, {kind}, "
                f"steps {d['step']:.6g}/{d['smallstep']:.6g}/{d['largestep']:.6g}")
        if d["rangesteps"]:
            line += f", {d['rangesteps']} positions"
        if d["print_fmt"]:
            line += f", value format {d['print_fmt']!r} ({d['print_fmt'] % d['normal']} at the default)"
        if d["scale_points"]:
            line += ", listed as " + ", ".join(f"{v:g} {n}" for n, v in d["scale_points"])
        lines.append(line)
    if fmt.name == "vst":
        # Every position of Voice's control: the plug-in's value, its text.
        positions = [float(results[f"position_{k}"]) for k in range(12)]
        voice = controls[VOICE]
        expected = [f32(voice["lower"] + k * (voice["upper"] - voice["lower"]) / 11) for k in range(12)]
        check(positions == expected, f"VST Voice: the positions read back as {positions}, expected {expected}")
        shown = [ardour_vst_text(*t) for t in vst_texts(args, VOICE, positions)]
        check(shown == VOICE_NAMES, f"VST Voice: the positions show {shown}")
        lines.append("  Voice at its positions (value read back, text): " +
                     ", ".join(f"{k} {positions[k]:.6g} {shown[k]}" for k in range(12)))
    defaults = fmt.texts(args, controls, [d["normal"] for d in controls])
    lines.append("  texts at the defaults: " + ", ".join(f"{PARAMETER_NAMES[i]} {defaults[i]!r}"
                                                        for i in range(len(controls))))
    return lines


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
    env.library = library
    shutil.copyfile(args.plugin, library)
    t_scan = env.run_step("scan", [args.scanner, "-f", library],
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
    check(os.path.isfile(os.path.join(args.lv2_bundles, "gravemaw.lv2", "manifest.ttl")),
          f"no gravemaw.lv2 bundle in {args.lv2_bundles}")

    left, right = generate_input()
    input_wav = os.path.join(root, "input.wav")
    write_wav24(input_wav, [left, right])
    _, _, _, dry = read_wav(input_wav)
    input_f32 = os.path.join(root, "input.f32")
    with open(input_f32, "wb") as f:
        f.write(dry.tobytes())

    # 2. One new session with the input on its track, copied for each format.
    # Ardour names the session's audio folder after the session's folder, so
    # every copy keeps that folder's name.
    template_dir = os.path.join(root, "template", "session")
    results = os.path.join(root, "create.results")
    # The empty session, made before Gravemaw is loaded anywhere: a crash of
    # Ardour here (it happens, rarely, on a loaded machine) is Ardour's own
    # and is tried once more, said; every step that loads Gravemaw counts.
    for attempt in (1, 2):
        try:
            t_create = env.run_step("create", [args.ardour_lua, args.script], done_file=results, extra_env={
                "GRAVEMAW_DAW_STEP": "create",
                "GRAVEMAW_DAW_SESSION_DIR": template_dir,
                "GRAVEMAW_DAW_SESSION_NAME": "gravemaw",
                "GRAVEMAW_DAW_RESULTS": results,
            })
            break
        except Failure as e:
            if attempt == 2 or not str(e).startswith("create: exit status -"):
                raise
            print(f"Ardour crashed making the empty session ({str(e).splitlines()[0]}); made again")
            shutil.rmtree(template_dir, ignore_errors=True)
            if os.path.exists(results):
                os.unlink(results)
    created = read_results(results)
    check(created.get("rate") == str(RATE) and created.get("block") == str(BLOCK),
          f"the session runs at {created.get('rate')} Hz in blocks of {created.get('block')}")
    add_input_to_session(template_dir, "gravemaw", left, right)

    formats = [Vst(), Lv2(env.units_vocabulary)]
    t_scan_vst3 = None
    if args.vst3_bundles:
        # After the VST 2.x index was counted: both go to the same folder.
        uid, module, t_scan_vst3 = scan_vst3(env, args)
        formats.append(Vst3(uid, module))
    lines = []
    for fmt in formats:
        if args.formats and fmt.name not in args.formats.split(","):
            continue
        lines += run_format(fmt, env, args, root, template_dir, dry, input_f32)
    if not env.units_vocabulary:
        lines.append(f"(no LV2 units vocabulary at {UNITS_BUNDLE}: Ardour shows the percentages without a unit)")
    print("\n".join(lines))
    if t_scan_vst3 is not None:
        print(f"Ardour's VST3 scan {t_scan_vst3:.1f} s")
    print(f"Ardour steps: scan {t_scan:.1f} s, create {t_create:.1f} s; "
          f"whole test {time.monotonic() - started:.1f} s")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--plugin", required=True, help="the built VST 2.x library")
    parser.add_argument("--lv2-bundles", required=True, help="the folder holding the built gravemaw.lv2 bundle")
    parser.add_argument("--renderer", required=True, help="daw_offline_render")
    parser.add_argument("--ardour-lua", required=True, help="ardour7-lua")
    parser.add_argument("--scanner", required=True, help="ardour-vst-scanner")
    parser.add_argument("--vst3-bundles", help="the folder holding the built gravemaw.vst3 bundle")
    parser.add_argument("--vst3-scanner", help="ardour-vst3-scanner (with --vst3-bundles)")
    parser.add_argument("--formats", help="only these round trips, ',' between them (vst, lv2, vst3)")
    parser.add_argument("--script", default=os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                         "ardour_session.lua"))
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder")
    args = parser.parse_args()
    args.plugin = os.path.abspath(args.plugin)
    args.lv2_bundles = os.path.abspath(args.lv2_bundles)
    if args.vst3_bundles:
        if not args.vst3_scanner:
            parser.error("--vst3-bundles needs --vst3-scanner")
        args.vst3_bundles = os.path.abspath(args.vst3_bundles)

    return harness.run_in_work_folder(run_test, args, "gravemaw-daw-")


if __name__ == "__main__":
    sys.exit(main())
