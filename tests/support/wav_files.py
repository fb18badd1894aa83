"""WAV files for the test scripts: 32-bit float ones written, PCM 24-bit and
32-bit float ones read (plain or extensible format tags)."""

import array
import struct

FLOAT, PCM24 = "float", "pcm24"


class WavError(Exception):
    """A file that is not a WAV file of the kinds read here."""


def write_float_wav(path, channels, rate, samples):
    """Interleaved floats (an array of "f") as a 32-bit float WAV."""
    data = samples.tobytes()
    fmt = struct.pack("<HHIIHH", 3, channels, rate, rate * 4 * channels, 4 * channels, 32)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(data)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data)


def read_wav(path):
    """(channels, rate, sample format, interleaved floats); the format is FLOAT
    or PCM24, whose samples come scaled to -1..1."""
    with open(path, "rb") as f:
        b = f.read()
    if b[:4] != b"RIFF" or b[8:12] != b"WAVE":
        raise WavError(f"{path} is not a WAV file")
    pos, fmt, data = 12, None, None
    while pos + 8 <= len(b):
        cid, size = b[pos:pos + 4], struct.unpack("<I", b[pos + 4:pos + 8])[0]
        if cid == b"fmt ":
            fmt = b[pos + 8:pos + 8 + size]
        elif cid == b"data":
            data = b[pos + 8:pos + 8 + size]
        pos += 8 + size + (size & 1)
    if fmt is None or data is None:
        raise WavError(f"{path} lacks a fmt or data chunk")
    tag, channels, rate = struct.unpack("<HHI", fmt[:8])
    bits = struct.unpack("<H", fmt[14:16])[0]
    if tag == 0xFFFE:
        tag = struct.unpack("<H", fmt[24:26])[0]
    frame = (bits // 8) * channels
    if channels < 1 or frame == 0:
        raise WavError(f"{path}: {channels} channels of {bits} bits")
    data = data[:len(data) // frame * frame]
    if tag == 3 and bits == 32:
        samples = array.array("f")
        samples.frombytes(data)
        return channels, rate, FLOAT, samples
    if tag == 1 and bits == 24:
        samples = array.array("f", (int.from_bytes(data[i:i + 3], "little", signed=True) / 8388608.0
                                    for i in range(0, len(data), 3)))
        return channels, rate, PCM24, samples
    raise WavError(f"{path}: unexpected sample format {tag}/{bits}")
