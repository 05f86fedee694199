#!/usr/bin/env python3
"""Generates the seed corpus of one fuzz target.

Seeds come from the module's own writer (built natively), oggenc and ffmpeg,
and for Ogg Opus and FLAC in Ogg from ffmpeg, opusenc and flac: mono, stereo
and wide streams, chained files (a Vorbis link before an Opus link among
them), truncated and damaged copies.
Nothing generated here is committed; only inputs of past crashes are kept
(tests/native/fuzz/regressions/).

For fuzz_reader each file gets a 16-byte tail that the target reads as its
read sizes and queries; the probe takes files as they are; the settings
target gets words and records.
"""
import argparse
import hashlib
import os
import shutil
import struct
import subprocess
import sys
import wave

import numpy as np

READER_CONTROL_BYTES = 16


def tone(frames, channels, rate, seed):
    rng = np.random.default_rng(seed)
    t = np.arange(frames) / rate
    out = np.empty((frames, channels))
    for c in range(channels):
        f = 180.0 * (c + 1) + 40.0 * seed
        out[:, c] = 0.4 * np.sin(2 * np.pi * f * t) + 0.05 * rng.standard_normal(frames)
    return np.clip(out, -1.0, 1.0)


def write_wav(path, frames, channels, rate, seed):
    data = (tone(frames, channels, rate, seed) * 32767).astype('<i2')
    with wave.open(path, 'wb') as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(data.tobytes())


def run(cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   stdin=subprocess.DEVNULL)


def make_streams(scratch, writer):
    """Returns {name: bytes} of whole Ogg Vorbis files."""
    files = {}
    os.makedirs(scratch, exist_ok=True)

    def load(name, path):
        with open(path, 'rb') as f:
            files[name] = f.read()

    # The module's own writer: every sample width, all three modes.
    if writer and os.path.exists(writer):
        cases = [
            ('w16s44_vbr', 44100, 16, 2, 0, 9000),
            ('w8m22_q0', 22050, 8, 1, 1, 6000),                 # position 0, quality -0.2
            ('w24s48_q1200', 48000, 24, 2, (1200 << 2) | 1, 6000),
            ('w32m22_abr', 22050, 32, 1, 2 | 4 | 8 | (64 << 4) | (96 << 13) | (32 << 22), 4000),
            ('w16s44_cbr', 44100, 16, 2, (128 << 2) | 3, 6000),
            ('w16m44_empty', 44100, 16, 1, 0, 0),               # headers and end only
        ]
        for name, rate, bits, channels, word, frames in cases:
            out = os.path.join(scratch, name + '.ogg')
            result = subprocess.run([writer, out, str(rate), str(bits), str(channels), str(word),
                                     str(frames)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if result.returncode == 0 and os.path.exists(out) and os.path.getsize(out) > 0:
                load(name, out)

    # oggenc: mono to wide, lowest and highest quality, comments.
    if shutil.which('oggenc'):
        for name, channels, rate, quality, extra in [
            ('e_m11_qm1', 1, 11025, '-1', []),
            ('e_s44_q10', 2, 44100, '10', []),
            ('e_3ch48', 3, 48000, '2', []),
            ('e_6ch44', 6, 44100, '0', []),
            ('e_8ch22', 8, 22050, '0', []),
            ('e_s44_tags', 2, 44100, '3', ['-c', 'TITLE=' + 'x' * 300, '-c', 'ARTIST=a']),
        ]:
            wav = os.path.join(scratch, name + '.wav')
            out = os.path.join(scratch, name + '.ogg')
            write_wav(wav, rate // 4, channels, rate, channels)
            run(['oggenc', '-Q', '-s', '1234', '-q', quality, *extra, '-o', out, wav])
            load(name, out)

    # ffmpeg: its own Vorbis encoder lays out floors and residues differently.
    if shutil.which('ffmpeg'):
        for name, codec, channels, rate in [
            ('f_native_s44', ['-c:a', 'vorbis', '-strict', '-2'], 2, 44100),
            ('f_lib_m16', ['-c:a', 'libvorbis', '-q:a', '1'], 1, 16000),
            ('f_lib_5ch', ['-c:a', 'libvorbis'], 5, 32000),
        ]:
            out = os.path.join(scratch, name + '.ogg')
            run(['ffmpeg', '-nostdin', '-y', '-f', 'lavfi', '-i',
                 f'sine=frequency=440:sample_rate={rate}:duration=0.25',
                 '-ac', str(channels), *codec, '-fflags', '+bitexact', '-flags:a', '+bitexact', out])
            load(name, out)

    # Ogg Opus (ffmpeg's libopus, opusenc) and FLAC in Ogg (flac --ogg,
    # ffmpeg), short: families 0 and 1, 16- and 24-bit.
    if shutil.which('ffmpeg'):
        for name, codec, channels, rate in [
            ('o_s48', ['-c:a', 'libopus', '-b:a', '64k'], 2, 48000),
            ('o_m8', ['-c:a', 'libopus'], 1, 8000),
            ('o_6ch', ['-c:a', 'libopus'], 6, 48000),
            ('l_s44', ['-c:a', 'flac'], 2, 44100),
            ('l_m48_24', ['-c:a', 'flac', '-sample_fmt', 's32'], 1, 48000),
            ('l_6ch48_24', ['-c:a', 'flac', '-sample_fmt', 's32'], 6, 48000),
        ]:
            out = os.path.join(scratch, name + ('.opus' if name[0] == 'o' else '.oga'))
            run(['ffmpeg', '-nostdin', '-y', '-f', 'lavfi', '-i',
                 f'sine=frequency=440:sample_rate={rate}:duration=0.25',
                 '-ac', str(channels), *codec, '-fflags', '+bitexact', '-flags:a', '+bitexact', out])
            load(name, out)
    if shutil.which('opusenc') and shutil.which('flac'):
        wav = os.path.join(scratch, 'opus_flac_in.wav')
        write_wav(wav, 6000, 2, 24000, 7)
        out = os.path.join(scratch, 'o_enc.opus')
        run(['opusenc', '--quiet', '--serial', '77', wav, out])
        load('o_enc', out)
        out = os.path.join(scratch, 'l_flac.oga')
        run(['flac', '--silent', '--ogg', '--serial-number=78', '-f', '-o', out, wav])
        load('l_flac', out)

    # Chained files: links of other rates and channel counts after the first.
    whole = dict(files)
    chains = [('e_m11_qm1', 'e_s44_q10'), ('e_s44_q10', 'e_m11_qm1'), ('o_s48', 'o_m8'),
              ('o_6ch', 'o_enc'), ('e_s44_q10', 'o_s48'),
              ('w16s44_vbr', 'e_6ch44'), ('f_lib_m16', 'w32m22_abr', 'e_3ch48')]
    for parts in chains:
        if all(p in whole for p in parts):
            files['chain_' + '+'.join(parts)] = b''.join(whole[p] for p in parts)

    # Truncated copies: inside the first page, the headers, and the audio.
    for name in ['w16s44_vbr', 'e_6ch44', 'f_native_s44', 'o_enc', 'l_flac']:
        if name in whole:
            data = whole[name]
            for cut in [20, 58, 200, 1500, len(data) // 2, len(data) - 7]:
                if 0 < cut < len(data):
                    files[f'{name}_cut{cut}'] = data[:cut]

    # Damaged copies: a few bytes changed at fixed places (checksums then fail,
    # and the library must resync).
    for name in ['e_s44_q10', 'w24s48_q1200', 'o_s48', 'l_s44']:
        if name in whole:
            data = bytearray(whole[name])
            for step in range(1, 6):
                data[(len(data) * step) // 7] ^= 0x5A
            files[name + '_damaged'] = bytes(data)

    # Bytes in front of the first page: the open looks for it in the first
    # 64 KiB, so the probe does too. An ID3v2 tag (its size in the header),
    # junk just inside and just past the bound.
    if 'e_m11_qm1' in whole:
        data = whole['e_m11_qm1']
        tag_body = b'TIT2\x00\x00\x00\x05\x00\x00\x03tag' + bytes(1000)
        size = len(tag_body)
        syncsafe = bytes([(size >> 21) & 0x7F, (size >> 14) & 0x7F, (size >> 7) & 0x7F, size & 0x7F])
        files['front_id3v2'] = b'ID3\x04\x00\x00' + syncsafe + tag_body + data
        files['front_junk_65535'] = bytes(i * 7 % 251 for i in range(65535)) + data
        files['front_junk_65536'] = bytes(i * 7 % 251 for i in range(65536)) + data

    # Not Ogg at all, and Ogg without Vorbis.
    files['not_ogg'] = b'RIFF\x24\x00\x00\x00WAVEfmt '
    files['oggs_only'] = b'OggS'
    return files


def reader_control(name):
    """Read sizes and queries for fuzz_reader, fixed per seed."""
    return hashlib.sha256(name.encode()).digest()[:READER_CONTROL_BYTES]


def settings_seeds():
    words = [0, 1, 2, 3, 2001, 0x680A02, 0x680A0E, 643, 0x1020080E, 0xFFFFFFFC,
             0xFFFFFFFD, 0x80000002 | 0x680A0E, (1 << 30) * 4 + 1]
    seeds = {}
    for i, word in enumerate(words):
        record = struct.pack('<IBBIIIIII', word & 0xFFFFFFFF, 1, 0, i % 3, 500 + i, 600, 511,
                             0xFFFFFFFF, 160 + i)
        seeds[f'word{i}'] = record
    return seeds


def writer_seeds():
    """Formats and words the writer must take, then audio bytes."""
    seeds = {}
    audio = (tone(4096, 2, 44100, 5) * 32767).astype('<i2').tobytes()
    # The target takes its choices from the end, last byte first: "a rate
    # of the table" (1), the rate's index (3: 44100), the width's and the
    # channel count's indexes, then the word, whose last byte is its highest.
    for i, (width, chans, word) in enumerate([(1, 1, 0), (0, 0, 1), (2, 1, 0x1020080E), (3, 0, 643),
                                              (1, 1, 4801), (1, 1, 2), (1, 1, 3), (4, 0, 0)]):
        choices = struct.pack('<I', word) + bytes([chans, width, 3, 1])
        seeds[f'format{i}'] = audio[:3000 + 1000 * i] + choices
    return seeds


def wav_seeds():
    """Crafted WAV headers for fuzz_wav_reader: every encoding the host
    reads, RF64, and the doubtful sizes (0, 0xFFFFFFFF, more than held, odd,
    huge), zero block align, data before fmt, truncated files."""
    def chunk(cid, body, size=None):
        size = len(body) if size is None else size
        return cid + struct.pack('<I', size & 0xFFFFFFFF) + body + (b'\0' if len(body) & 1 else b'')

    def fmt(tag=1, channels=2, rate=44100, bits=16, align=None, extensible=False):
        align = channels * bits // 8 if align is None else align
        body = struct.pack('<HHIIHH', 0xFFFE if extensible else tag, channels, rate, rate * align,
                           align, bits)
        if extensible:
            body += struct.pack('<HHI', 22, bits, 3) + struct.pack('<H', tag) + \
                bytes.fromhex('000000001000800000aa00389b71')
        return chunk(b'fmt ', body)

    def riff(*chunks, magic=b'RIFF'):
        body = b'WAVE' + b''.join(chunks)
        return magic + struct.pack('<I', len(body) if magic == b'RIFF' else 0xFFFFFFFF) + body

    def ds64(data_size):
        return chunk(b'ds64', struct.pack('<QQQI', 0, data_size, data_size // 4, 0))

    audio = (tone(300, 2, 44100, 7) * 32767).astype('<i2').tobytes()
    listing = chunk(b'LIST', b'INFOISFT' + struct.pack('<I', 4) + b'test')
    seeds = {
        'pcm16': riff(fmt(), chunk(b'data', audio)),
        'pcm8_mono': riff(fmt(channels=1, bits=8), chunk(b'data', audio[:301])),
        'pcm24': riff(fmt(bits=24), chunk(b'data', audio[:600])),
        'float32_ext': riff(fmt(tag=3, bits=32, extensible=True), chunk(b'data', audio[:800])),
        'list_after_data': riff(fmt(), chunk(b'data', audio), listing),
        'size0_then_list': riff(fmt(), chunk(b'data', b'', 0), listing),
        'size0_last': riff(fmt(), chunk(b'data', audio, 0)),
        'sizeff_last': riff(fmt(), chunk(b'data', audio, 0xFFFFFFFF)),
        'claims_more': riff(fmt(), chunk(b'data', audio[:400], 0x10000)),
        'huge_junk': riff(fmt(), chunk(b'JUNK', b'', 0xFFFFFFF0), chunk(b'data', audio)),
        'odd_chunk_before_fmt': riff(chunk(b'odd ', b'abc'), fmt(), chunk(b'data', audio)),
        'zero_block_align': riff(fmt(align=0), chunk(b'data', audio)),
        'data_before_fmt': riff(chunk(b'data', audio), fmt()),
        'rf64': riff(ds64(len(audio)), fmt(), chunk(b'data', audio, 0xFFFFFFFF), magic=b'RF64'),
        'rf64_claims_5gib': riff(ds64(5 << 30), fmt(), chunk(b'data', audio, 0xFFFFFFFF), magic=b'RF64'),
        'rf64_no_ds64': riff(fmt(), chunk(b'data', audio, 0xFFFFFFFF), magic=b'RF64'),
        'bw64': riff(ds64(len(audio)), fmt(), chunk(b'data', audio, 0xFFFFFFFF), magic=b'BW64'),
    }
    whole = seeds['list_after_data']
    for cut in [6, 12, 20, 30, 44, 100, len(whole) - 5]:
        seeds[f'cut{cut}'] = whole[:cut]
    return seeds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--target', required=True, choices=['fuzz_reader', 'fuzz_probe', 'fuzz_settings', 'fuzz_writer', 'fuzz_wav_reader'])
    parser.add_argument('--out', required=True)
    parser.add_argument('--writer', help='native_write_sample program')
    parser.add_argument('--scratch', required=True)
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)

    if args.target == 'fuzz_settings':
        seeds = settings_seeds()
    elif args.target == 'fuzz_writer':
        seeds = writer_seeds()
    elif args.target == 'fuzz_wav_reader':
        seeds = wav_seeds()
    else:
        seeds = make_streams(args.scratch, args.writer)
        if args.target == 'fuzz_reader':
            seeds = {name: data + reader_control(name) for name, data in seeds.items()}
    for name, data in seeds.items():
        with open(os.path.join(args.out, name), 'wb') as f:
            f.write(data)
    shutil.rmtree(args.scratch, ignore_errors=True)
    print(f'make_corpus: {len(seeds)} seeds for {args.target}', file=sys.stderr)


if __name__ == '__main__':
    main()
