#!/usr/bin/env python3
"""Files written by the module through `flthost encode`, checked with native
reference tools: every sample encoding x channel count x bitrate mode passes
ogginfo without a warning, has the page layout of the writer (identification
header alone on the first page, audio on a fresh page, one serial number, one
end-of-stream page and it is the last, no user comments), and decodes with
oggdec to exactly the frames written and to the input signal within codec
noise. Managed bitrates land near the bitrate asked for. Also the command's
own behaviour: WAV variants, errors, settings words, several files at once.
"""
import os
import re
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import numpy as np

SOURCE = os.environ.get("OVF_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("OVF_BUILD_DIR", os.path.join(SOURCE, "build", "win32"))
FLTHOST = os.path.join(SOURCE, "scripts", "flthost")
MAKE_SAMPLE = os.path.join(SOURCE, "scripts", "make_sample.py")

FORMATS = ["pcm8", "pcm16", "pcm24", "float32"]
MODES = {  # name: (flthost options, asked kbps or None)
    "default": ([], None),
    "quality-floor": (["--quality", "-2"], None),
    "quality-top": (["--quality", "10"], None),
    "abr": (["--abr", "128"], 128),
    "abr-bounded": (["--abr", "112", "--min", "96", "--max", "160"], 112),
    "cbr": (["--cbr", "96"], 96),
}

# Decoded audio against the input, SNR in dB over the whole file. Vorbis is
# a perceptual codec and does not aim at SNR; on this material (3 s from
# make_sample.py) the modes measured: default 27-28, quality -2 (the
# library's floor) 19-20, quality 10 about 39, Abr 128 kbps 29-36, Abr 112
# within 96..160 28-35, Cbr 96 kbps 25-33, alike for every encoding. The
# floors sit 3 to 4 dB below the lowest of each. The faults this is after,
# a wrong scale, sign, byte order or zero point of a sample encoding, or
# swapped channels, measure well under 15 dB; lost or doubled frames show
# in the frame count.
SNR_FLOOR_DB = {"default": 24.0, "quality-floor": 16.0, "quality-top": 35.0,
                "abr": 25.0, "abr-bounded": 24.0, "cbr": 22.0}
# Managed bitrates over 20 s: within this fraction of the bitrate asked
# (measured: Abr 128 -> about 130, Abr 112 in 96..160 -> 113.7, Cbr 96 ->
# 97.7 kbps, Ogg framing included).
BITRATE_TOLERANCE = 0.12


def run(args, env_extra=None):
    """Runs a Windows program through its launcher; output through files, so
    no Wine process is left holding a pipe of ours."""
    env = dict(os.environ, OVF_BUILD_DIR=BUILD)
    if env_extra:
        env.update(env_extra)
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        code = subprocess.call(args, stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=env)
        out.seek(0)
        err.seek(0)
        return code, out.read().decode("utf-8", "replace"), err.read().decode("utf-8", "replace")


def flthost(*args):
    return run([FLTHOST, "encode", *args])


def make_sample(path, fmt="pcm16", channels=2, seconds=3.0, seed=1, rate=44100):
    subprocess.check_call([sys.executable, MAKE_SAMPLE, path, "--format", fmt, "--channels",
                           str(channels), "--seconds", str(seconds), "--seed", str(seed),
                           "--rate", str(rate)])


def read_wav(path):
    """(rate, samples as float64 frames x channels on the +/-1 scale)."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:4] == b"RIFF" and data[8:12] == b"WAVE", path
    at, fmt, body = 12, None, None
    while at + 8 <= len(data):
        cid, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        if cid == b"fmt ":
            fmt = data[at + 8:at + 8 + size]
        elif cid == b"data":
            body = data[at + 8:at + 8 + size]
            break
        at += 8 + size + (size & 1)
    tag, channels, rate, _, _, bits = struct.unpack("<HHIIHH", fmt[:16])
    if tag == 0xFFFE:
        tag = struct.unpack("<H", fmt[24:26])[0]
    if tag == 3:
        samples = np.frombuffer(body, "<f4").astype(np.float64)
    elif bits == 8:
        samples = (np.frombuffer(body, np.uint8).astype(np.float64) - 128) / 128
    elif bits == 16:
        samples = np.frombuffer(body, "<i2").astype(np.float64) / 32768
    elif bits == 24:
        raw = np.frombuffer(body, np.uint8).reshape(-1, 3).astype(np.int32)
        value = raw[:, 0] | (raw[:, 1] << 8) | (raw[:, 2] << 16)
        value = np.where(value >= 1 << 23, value - (1 << 24), value)
        samples = value.astype(np.float64) / 8388608
    else:
        raise AssertionError("unexpected WAV encoding in " + path)
    return rate, samples.reshape(-1, channels)


def to_extensible(src, dst):
    """The same audio with a WAVE_FORMAT_EXTENSIBLE fmt chunk."""
    with open(src, "rb") as f:
        data = f.read()
    tag, channels, rate, byte_rate, block, bits = struct.unpack("<HHIIHH", data[20:36])
    sub = struct.pack("<H", tag) + bytes([0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                          0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71])
    mask = 4 if channels == 1 else 3
    fmt = struct.pack("<HHIIHHHHI", 0xFFFE, channels, rate, byte_rate, block, bits, 22, bits,
                      mask) + sub
    body = data[36:]  # the data chunk, header included
    riff = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"LIST" + \
        struct.pack("<I", 5) + b"hello\x00" + body  # an odd-sized chunk to step over
    with open(dst, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", len(riff)) + riff)


def write_raw_wav(path, tag, channels, bits, body, rate=44100):
    block = channels * bits // 8
    fmt = struct.pack("<HHIIHH", tag, channels, rate, rate * block, block, bits)
    riff = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + \
        struct.pack("<I", len(body)) + body
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", len(riff)) + riff)


def read_pages(path):
    with open(path, "rb") as f:
        data = f.read()
    pages, at = [], 0
    while at < len(data):
        assert data[at:at + 4] == b"OggS", "not a page at byte %d" % at
        flags = data[at + 5]
        granule, serial = struct.unpack("<qI", data[at + 6:at + 18])
        count = data[at + 26]
        lacing = list(data[at + 27:at + 27 + count])
        body_at = at + 27 + count
        body = data[body_at:body_at + sum(lacing)]
        pages.append({"flags": flags, "granule": granule, "serial": serial, "lacing": lacing,
                      "body": body})
        at = body_at + sum(lacing)
    return pages, len(data)


def packets_of(pages):
    """Yields (packet bytes, index of the page it ends on)."""
    current = b""
    for index, page in enumerate(pages):
        at = 0
        for lace in page["lacing"]:
            current += page["body"][at:at + lace]
            at += lace
            if lace < 255:
                yield current, index
                current = b""


def snr_db(reference, decoded):
    noise = np.sum((reference - decoded) ** 2)
    return float("inf") if noise == 0 else 10 * np.log10(np.sum(reference ** 2) / noise)


class EncodedFiles(unittest.TestCase):
    """Every encoding x channels x mode, written in one flthost call per mode."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="ovf-encode-")
        cls.inputs = {}
        seed = 1
        for fmt in FORMATS:
            for channels in (1, 2):
                name = "%s-%dch" % (fmt, channels)
                path = os.path.join(cls.tmp, name + ".wav")
                make_sample(path, fmt, channels, seconds=3.0, seed=seed)
                cls.inputs[name] = path
                seed += 1
        for fmt in ("pcm24", "float32"):
            path = os.path.join(cls.tmp, "ext-%s-2ch.wav" % fmt)
            to_extensible(cls.inputs["%s-2ch" % fmt], path)
            cls.inputs["ext-%s-2ch" % fmt] = path
        cls.outputs = {}
        cls.results = {}
        for mode, (options, _) in MODES.items():
            folder = os.path.join(cls.tmp, mode)
            os.mkdir(folder)
            cls.results[mode] = flthost(*options, "-o", folder, *cls.inputs.values())
            for name in cls.inputs:
                cls.outputs[(mode, name)] = os.path.join(folder, name + ".ogg")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def each_file(self):
        for (mode, name), path in sorted(self.outputs.items()):
            with self.subTest(mode=mode, input=name):
                yield mode, name, path

    def test_every_conversion_succeeds_and_says_where_its_file_went(self):
        for mode, (code, out, err) in self.results.items():
            with self.subTest(mode=mode):
                self.assertEqual(0, code, err)
                for name, path in self.inputs.items():
                    self.assertIn(path + " -> " + self.outputs[(mode, name)], out)
                self.assertEqual(len(self.inputs), len(out.strip().splitlines()), out)

    def test_ogginfo_finds_nothing_to_warn_about(self):
        for mode, name, path in self.each_file():
            code, out, err = run(["ogginfo", path])
            self.assertEqual(0, code, out + err)
            self.assertNotIn("warning", (out + err).lower(), out + err)

    def test_page_layout(self):
        for mode, name, path in self.each_file():
            pages, _ = read_pages(path)
            self.assertGreaterEqual(len(pages), 4)
            self.assertEqual(1, len({p["serial"] for p in pages}), "one logical stream")
            # First page: the identification header and nothing else.
            first = pages[0]
            self.assertEqual(2, first["flags"], "first page: beginning of stream only")
            self.assertEqual(1, sum(1 for lace in first["lacing"] if lace < 255))
            self.assertTrue(first["body"].startswith(b"\x01vorbis"))
            self.assertEqual(0, first["granule"])
            packets = list(packets_of(pages))
            kinds = [packet[:7] for packet, _ in packets[:3]]
            self.assertEqual([b"\x01vorbis", b"\x03vorbis", b"\x05vorbis"], kinds)
            # Audio starts on a fresh page: the codebook header ends its page.
            headers_end = packets[2][1]
            self.assertEqual(packets[2][1], max(index for _, index in packets[:3]))
            self.assertTrue(all(index > headers_end for _, index in packets[3:]),
                            "audio shares a page with the headers")
            self.assertEqual(0, pages[headers_end + 1]["flags"] & 1, "audio page continues a packet")
            for page in pages[:headers_end + 1]:
                self.assertEqual(0, page["granule"])
            # One end-of-stream page, the last; one beginning page, the first.
            self.assertEqual([len(pages) - 1], [i for i, p in enumerate(pages) if p["flags"] & 4])
            self.assertEqual([0], [i for i, p in enumerate(pages) if p["flags"] & 2])
            # The comment header: the library's vendor string, no user comments.
            comment = packets[1][0]
            vendor_length = struct.unpack("<I", comment[7:11])[0]
            self.assertEqual(0, struct.unpack("<I", comment[11 + vendor_length:15 + vendor_length])[0])

    def test_oggdec_decodes_exactly_the_frames_written_close_to_the_input(self):
        decoded_dir = os.path.join(self.tmp, "decoded")
        os.makedirs(decoded_dir, exist_ok=True)
        measured = []
        for mode, name, path in self.each_file():
            wav = os.path.join(decoded_dir, "%s-%s.wav" % (mode, name))
            code, out, err = run(["oggdec", "-Q", "-o", wav, path])
            self.assertEqual(0, code, err)
            rate, decoded = read_wav(wav)
            _, original = read_wav(self.inputs[name])
            self.assertEqual(44100, rate)
            self.assertEqual(original.shape, decoded.shape, "frames or channels differ")
            snr = snr_db(original, decoded)
            measured.append("%s %s %.1f" % (mode, name, snr))
            self.assertGreater(snr, SNR_FLOOR_DB[mode])
        if os.environ.get("OVF_VERBOSE"):
            print("\n".join(measured))


class ManagedBitrates(unittest.TestCase):
    def test_abr_and_cbr_come_out_near_the_bitrate_asked(self):
        tmp = tempfile.mkdtemp(prefix="ovf-bitrate-")
        try:
            wav = os.path.join(tmp, "in.wav")
            seconds = 20.0
            make_sample(wav, "pcm16", 2, seconds=seconds, seed=11)
            for mode, (options, kbps) in MODES.items():
                if kbps is None:
                    continue
                with self.subTest(mode=mode):
                    ogg = os.path.join(tmp, mode + ".ogg")
                    code, _, err = flthost(*options, wav, ogg)
                    self.assertEqual(0, code, err)
                    pages, size = read_pages(ogg)
                    headers_end = list(packets_of(pages))[2][1]
                    header_bytes = sum(27 + len(p["lacing"]) + len(p["body"])
                                       for p in pages[:headers_end + 1])
                    actual = (size - header_bytes) * 8 / seconds / 1000
                    if os.environ.get("OVF_VERBOSE"):
                        print("%s: %.1f kbps for %d asked" % (mode, actual, kbps))
                    self.assertLess(abs(actual - kbps) / kbps, BITRATE_TOLERANCE,
                                    "%s: %.1f kbps for %d asked" % (mode, actual, kbps))
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


class EncodeCommand(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="ovf-encode-cmd-")
        self.wav = os.path.join(self.tmp, "in.wav")
        make_sample(self.wav, "pcm16", 2, seconds=1.0, seed=21)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.tmp, name)

    def decoded(self, ogg):
        wav = ogg + ".wav"
        code, _, err = run(["oggdec", "-Q", "-o", wav, ogg])
        self.assertEqual(0, code, err)
        return read_wav(wav)[1]

    def test_inputs_it_cannot_take_fail_with_one_line_and_no_file(self):
        silence16 = bytes(4 * 100)
        cases = {
            "missing.wav": None,
            "not-riff.wav": b"this is not a WAV file at all" * 10,
            "adpcm.wav": (2, 2, 16, silence16),
            "three-channels.wav": (1, 3, 16, bytes(6 * 100)),
            "int32.wav": (1, 2, 32, bytes(8 * 100)),
            "float64.wav": (3, 2, 64, bytes(16 * 100)),
            "pcm12.wav": (1, 1, 12, bytes(200)),
        }
        for name, content in cases.items():
            with self.subTest(input=name):
                path = self.path(name)
                if isinstance(content, bytes):
                    with open(path, "wb") as f:
                        f.write(content)
                elif content is not None:
                    write_raw_wav(path, *content)
                out_path = self.path(name + ".ogg")
                code, out, err = flthost(path, out_path)
                self.assertEqual(1, code)
                self.assertEqual(1, len(err.strip().splitlines()), err)
                self.assertIn(name, err)
                self.assertFalse(os.path.exists(out_path))

    def test_refused_settings_fail_and_leave_an_existing_file_alone(self):
        for word in ("2", "3", "0x3"):
            with self.subTest(settings=word):
                out_path = self.path("old.ogg")
                with open(out_path, "wb") as f:
                    f.write(b"the user's old file")
                code, out, err = flthost("--settings", word, self.wav, out_path)
                self.assertEqual(1, code)
                self.assertEqual(1, len(err.strip().splitlines()), err)
                with open(out_path, "rb") as f:
                    self.assertEqual(b"the user's old file", f.read())

    def test_usage_errors_exit_with_2(self):
        cases = [["--quality", "11"], ["--quality", "-2.5"], ["--quality", "x"],
                 ["--abr", "600"], ["--min", "64"], ["--cbr", "0"], ["--settings", "-1"],
                 ["--quality", "3", "--cbr", "128"], ["-j", "0"], ["--bogus"]]
        for options in cases:
            with self.subTest(options=options):
                code, _, err = flthost(*options, self.wav, self.path("x.ogg"))
                self.assertEqual(2, code, err)
                self.assertFalse(os.path.exists(self.path("x.ogg")))
        code, _, _ = flthost(self.wav)
        self.assertEqual(2, code)

    def test_settings_spellings_that_mean_the_same_word_give_the_same_audio(self):
        # Quality 3 is position 500, the default (word 0, or 2001 = 0x7D1);
        # -2 and -1.5 lie below the library's floor and meet it, as 99 does,
        # while -0.5 (position 150) is above it.
        groups = [
            [[], ["--quality", "3"], ["--settings", "2001"], ["--settings", "0x7D1"]],
            [["--quality", "-2"], ["--quality", "-1.5"], ["--quality", "-1"],
             ["--settings", str(99 * 4 + 1)]],
        ]
        audio = []
        for group in groups:
            decoded = []
            for i, options in enumerate(group):
                ogg = self.path("same-%d-%d.ogg" % (len(audio), i))
                code, _, err = flthost(*options, self.wav, ogg)
                self.assertEqual(0, code, err)
                decoded.append(self.decoded(ogg))
            for other in decoded[1:]:
                np.testing.assert_array_equal(decoded[0], other)
            audio.append(decoded[0])
        ogg = self.path("above-floor.ogg")
        self.assertEqual(0, flthost("--quality", "-0.5", self.wav, ogg)[0])
        self.assertFalse(np.array_equal(audio[1], self.decoded(ogg)))

    def test_floats_beyond_full_scale_reach_the_file_unclipped(self):
        rate = 44100
        t = np.arange(rate) / rate
        tone = 1.6 * np.sin(2 * np.pi * 440 * t)  # peaks 4 dB over full scale
        wav = self.path("loud.wav")
        write_raw_wav(wav, 3, 1, 32, tone.astype("<f4").tobytes())
        ogg = self.path("loud.ogg")
        code, _, err = flthost(wav, ogg)
        self.assertEqual(0, code, err)
        raw = self.path("loud.f32")
        code, _, err = run(["ffmpeg", "-v", "error", "-y", "-i", ogg, "-f", "f32le", raw])
        self.assertEqual(0, code, err)
        decoded = np.fromfile(raw, "<f4")
        self.assertGreater(np.max(np.abs(decoded)), 1.5)
        n = min(len(decoded), len(tone))
        self.assertGreater(snr_db(tone[:n], decoded[:n]), 25.0)

    def test_several_inputs_into_a_folder_each_on_its_own(self):
        names = ["a.wav", "b.wav", "c.wav"]
        for i, name in enumerate(names):
            make_sample(self.path(name), "pcm16", 1 + i % 2, seconds=0.5, seed=30 + i)
        broken = self.path("broken.wav")
        with open(broken, "wb") as f:
            f.write(b"RIFF\x04\x00\x00\x00WAVE")
        folder = self.path("out")
        os.mkdir(folder)
        code, out, err = flthost("-j", "2", "-o", folder, *[self.path(n) for n in names], broken)
        self.assertEqual(1, code, "one input failed")
        self.assertEqual(3, len(out.strip().splitlines()), out)
        self.assertEqual(2, len(err.strip().splitlines()), err)
        self.assertEqual("flthost encode: 1 of 4 failed", err.strip().splitlines()[-1])
        self.assertEqual(["a.ogg", "b.ogg", "c.ogg"], sorted(os.listdir(folder)))
        for i, name in enumerate(names):
            decoded = self.decoded(os.path.join(folder, name[0] + ".ogg"))
            self.assertEqual((22050, 1 + i % 2), decoded.shape)
        code, _, err = flthost("-o", self.path("new-folder"), self.wav)
        self.assertEqual(0, code, "a missing output folder is created")
        self.assertEqual(1, len(os.listdir(self.path("new-folder"))))
        code, _, err = flthost("-o", self.path(os.path.join("no-such-parent", "new")), self.wav)
        self.assertEqual(1, code, "one level is created, not a whole chain")
        os.mkdir(self.path("again"))
        make_sample(self.path(os.path.join("again", "a.wav")), "pcm16", 1, seconds=0.1)
        code, _, err = flthost("-o", folder, self.path("a.wav"), self.path(os.path.join("again", "a.wav")))
        self.assertEqual(2, code, "two inputs of one name into one folder")

    def test_settings_the_encoder_refuses_are_named_with_their_range_before_anything_is_written(self):
        mono = self.path("mono.wav")
        make_sample(mono, "pcm16", 1, seconds=0.5, seed=22)
        high = self.path("high.wav")
        make_sample(high, "pcm16", 2, seconds=0.5, seed=23, rate=96000)
        refused = [  # (input, options, what the message must say)
            (self.wav, ["--abr", "511"], "ABR 511 kbps is out of range at 44100 Hz, 2 channels: "
                                         "the encoder takes 45 to 500 kbps"),
            (self.wav, ["--abr=44"], "takes 45 to 500 kbps"),
            (mono, ["--cbr", "241"], "CBR 241 kbps is out of range at 44100 Hz, 1 channel: "
                                     "the encoder takes 32 to 240 kbps"),
            (high, ["--abr", "128"], "ABR is not available at 96000 Hz, 2 channels"),
        ]
        for wav, options, message in refused:
            with self.subTest(options=options, input=os.path.basename(wav)):
                out = self.path("refused.ogg")
                code, _, err = flthost(*options, wav, out)
                self.assertEqual(1, code, err)
                self.assertIn(message, err)
                self.assertFalse(os.path.exists(out), "nothing written")
        for wav, options in [(self.wav, ["--abr", "500"]), (self.wav, ["--cbr=45"]),
                             (mono, ["--abr", "32"]), (high, ["--quality", "4"])]:
            with self.subTest(accepted=options, input=os.path.basename(wav)):
                code, _, err = flthost(*options, wav, self.path("accepted.ogg"))
                self.assertEqual(0, code, err)

    def test_every_option_takes_its_value_either_way_and_quiet_prints_nothing(self):
        for options in (["-q", "5"], ["--quality=5"], ["--abr=128", "--min=96", "--max", "160"],
                        ["--settings=0x680A0E"]):
            with self.subTest(options=options):
                out_path = self.path("forms.ogg")
                code, out, err = flthost(*options, self.wav, out_path)
                self.assertEqual(0, code, err)
                self.assertEqual("%s -> %s" % (self.wav, out_path), out.strip())
        code, out, err = flthost("-Q", self.wav, self.path("quiet.ogg"))
        self.assertEqual((0, "", ""), (code, out, err))
        self.assertTrue(os.path.exists(self.path("quiet.ogg")))
        code, _, err = flthost("--quality=11", self.wav, self.path("bad.ogg"))
        self.assertEqual(2, code)
        self.assertIn("--quality takes a value from -2 to 10", err)
        code, out, _ = run([FLTHOST, "encode", "--help"])
        self.assertEqual(0, code)
        self.assertIn("--quality", out)

    def test_on_a_terminal_one_progress_line_is_redrawn_at_most_ten_times_a_second(self):
        if shutil.which("script") is None:
            self.skipTest("script (util-linux) is not installed")
        long_wav = self.path("long.wav")
        make_sample(long_wav, "pcm16", 2, seconds=120.0, seed=24)
        copies = [self.path("long%d.wav" % i) for i in range(3)]
        for copy in copies:
            shutil.copyfile(long_wav, copy)
        os.mkdir(self.path("out"))

        # On one or two processors: on every core the save can end before
        # the first line is due (half a second in), and then none is drawn.
        def on_terminal(*args, processors="0"):
            command = " ".join(shlex.quote(a) for a in
                               ["taskset", "-c", processors, FLTHOST, "encode", *args])
            begin = time.monotonic()
            code, out, _ = run(["script", "-qfec", command, "/dev/null"])
            return code, out, time.monotonic() - begin

        for args, batch, processors in (([long_wav, self.path("long.ogg")], False, "0"),
                                        (["-j", "2", "-o", self.path("out"), *copies], True,
                                         "0,1")):
            with self.subTest(batch=batch):
                code, out, seconds = on_terminal(*args, processors=processors)
                self.assertEqual(0, code, out)
                plain = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", out)
                draws = [line for line in plain.replace("\r\n", "\n").split("\r")
                         if "elapsed" in line]
                self.assertGreater(len(draws), 0, repr(plain[:400]))
                self.assertLessEqual(len(draws), 10 * seconds + 2, "redraws in %.1f s" % seconds)
                line = draws[-1]
                self.assertRegex(line, r"encoding %s\[[#.]{16}\] +\d+\.\d%% \d+:\d\d elapsed, "
                                       r"\d+:\d\d left, \d+\.\dx" % (r"\d/3 files " if batch else ""))
        code, out, _ = on_terminal("-Q", long_wav, self.path("quiet.ogg"))
        self.assertEqual(0, code)
        self.assertEqual("", re.sub(r"\x1b\[[0-9;?]*[A-Za-z]|\s", "", out), "-Q draws nothing")
        code, out, err = flthost(long_wav, self.path("piped.ogg"))
        self.assertNotIn("elapsed", out + err, "no progress line into a file")

    def test_rf64_files_convert_whole(self):
        with open(self.wav, "rb") as f:
            data = f.read()
        fmt, samples = data[12:36], data[44:]
        ds64 = b"ds64" + struct.pack("<IQQQI", 28, 0, len(samples), len(samples) // 4, 0)
        body = b"WAVE" + ds64 + fmt + b"data" + struct.pack("<I", 0xFFFFFFFF) + samples
        rf64 = self.path("long.rf64.wav")
        with open(rf64, "wb") as f:
            f.write(b"RF64" + struct.pack("<I", 0xFFFFFFFF) + body)
        ogg = self.path("rf64.ogg")
        code, _, err = flthost(rf64, ogg)
        self.assertEqual((0, ""), (code, err))
        self.assertEqual((len(samples) // 4, 2), self.decoded(ogg).shape)

    def test_a_wav_cut_short_converts_what_is_there_with_a_warning(self):
        with open(self.wav, "rb") as f:
            data = f.read()
        cut = self.path("cut.wav")
        with open(cut, "wb") as f:
            f.write(data[:len(data) // 2])
        ogg = self.path("cut.ogg")
        code, _, err = flthost(cut, ogg)
        self.assertEqual(0, code, err)
        self.assertIn("warning: the file is truncated", err)
        frames = (len(data) // 2 - 44) // 4
        self.assertEqual((frames, 2), self.decoded(ogg).shape)

    def test_wav_files_streamed_with_an_unknown_data_size_are_read_to_their_end(self):
        wav = self.path("streamed.wav")
        with open(self.wav, "rb") as f:
            data = bytearray(f.read())
        data[40:44] = b"\xff\xff\xff\xff"  # the data chunk's size, as a pipe writer leaves it
        with open(wav, "wb") as f:
            f.write(data)
        ogg = self.path("streamed.ogg")
        code, _, err = flthost(wav, ogg)
        self.assertEqual(0, code, err)
        self.assertEqual((44100, 2), self.decoded(ogg).shape)


if __name__ == "__main__":
    unittest.main(verbosity=2)
