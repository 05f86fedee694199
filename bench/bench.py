#!/usr/bin/python3
"""Speed and memory of the module against libvorbis itself and the tools a
user would pick instead. Run through bench/run.sh, which builds first.

    bench.py [--rounds N] [--sections encode,saves,decode,memory,parallel,chains,terminal,threads]
             [--baseline DIR]

--baseline DIR names the bin folder of another build (its flthost.exe and
oggvorbis.flt), which the saves section runs beside this one as "before".

Every comparison in a table is measured in the same run, candidates taking
turns round by round (so a burst of load elsewhere on the machine hits all of
them alike); the table shows the median and the spread (min-max) of the
rounds. Times are wall-clock seconds of the whole command, Wine start-up
included for the Windows programs.
"""
import argparse
import json
import os
import resource
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("OVF_BUILD_DIR", os.path.join(ROOT, "build", "bench"))
WINE_RUN = os.path.join(ROOT, "scripts", "wine-run")
BIN = os.path.join(BUILD, "bin")
DATA = os.path.join(BUILD, "bench-data")
RESULTS = os.path.join(BUILD, "bench-results")

# The three encoder settings compared: (label, flthost args, bare loop args,
# module_loop args, oggenc args, ffmpeg args).
# oggenc's -b alone switches bitrate management off; --managed keeps it on,
# which is what the module's Abr set-up (vorbis_encode_init) does. ffmpeg's
# libvorbis wrapper switches management off whenever no bound is given, so
# its ABR row does less work than the others.
ENCODE_MODES = [
    ("VBR q3 (default)", [], ["vbr", "0.3"], ["vbr", "500"],
     ["-q", "3"], ["-q:a", "3"]),
    ("ABR 128", ["--abr", "128"], ["abr", "128"], ["abr", "128"],
     ["--managed", "-b", "128"], ["-b:a", "128k"]),
    ("CBR 192", ["--cbr", "192"], ["cbr", "192"], ["cbr", "192"],
     ["--managed", "-b", "192", "-m", "192", "-M", "192"],
     ["-b:a", "192k", "-minrate", "192k", "-maxrate", "192k"]),
]


def wine(program, *args):
    return [WINE_RUN, os.path.join(BIN, program)] + list(args)


def start_wineserver():
    """A persistent wineserver, so that no run pays for starting one."""
    env = dict(os.environ)
    env["WINEPREFIX"] = os.environ.get(
        "OVF_WINEPREFIX", os.path.join(ROOT, "build", "wineprefix"))
    subprocess.run([WINE_RUN, "--init"], check=True)
    subprocess.Popen(["wineserver", "-p"], env=env, stdin=subprocess.DEVNULL,
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run_quiet(wine("bare_encode.exe"))


def children_cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


# CPU seconds (user + system) of the runs of the last measure(), by label:
# less disturbed by other load than wall time, and without wineserver.
LAST_CPU = {}


def run_quiet(command, cpu=None):
    """Runs command with its output in a file (never a pipe: Wine's services
    would inherit it); returns (exit status, seconds, text output). Appends
    the command's CPU seconds to the list cpu when given."""
    with tempfile.TemporaryFile() as out:
        cpu_before = children_cpu_seconds()
        begin = time.perf_counter()
        status = subprocess.call(command, stdin=subprocess.DEVNULL, stdout=out,
                                 stderr=subprocess.STDOUT)
        seconds = time.perf_counter() - begin
        if cpu is not None:
            cpu.append(children_cpu_seconds() - cpu_before)
        out.seek(0)
        return status, seconds, out.read().decode("utf-8", "replace")


def make_input(seconds, name=None, seed=1, channels=2):
    os.makedirs(DATA, exist_ok=True)
    path = os.path.join(DATA, name or "music-%ds.wav" % seconds)
    if not os.path.exists(path):
        subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "scripts", "make_sample.py"),
                        path, "--seconds", str(seconds), "--seed", str(seed),
                        "--channels", str(channels)], check=True)
    return path


def remove_outputs(paths):
    for path in paths:
        if os.path.exists(path):
            os.remove(path)


def measure(candidates, rounds):
    """candidates: list of (label, command or None), or (label, command,
    outputs): files removed before each run, untimed, so that every run
    writes a new file (a run that replaces a file of 1.3 GB in tmpfs holds
    the old one until it is done). Runs each command once per round, taking turns,
    after one untimed warm-up run each. Returns {label: [seconds...]} and
    None for a candidate that is not available or failed."""
    times = {}
    LAST_CPU.clear()
    live = []
    outputs_of = {}
    for candidate in candidates:
        label, command = candidate[0], candidate[1]
        outputs_of[label] = candidate[2] if len(candidate) > 2 else []
        if command is None:
            times[label] = None
            continue
        remove_outputs(outputs_of[label])
        status, _, output = run_quiet(command)
        if status != 0:
            print("  %s failed (%d): %s" % (label, status, output.strip()[:200]),
                  file=sys.stderr)
            times[label] = None
            continue
        times[label] = []
        LAST_CPU[label] = []
        live.append((label, command))
    for r in range(rounds):
        # Rotate the order each round so no candidate always runs first.
        order = live[r % len(live):] + live[:r % len(live)] if live else []
        for label, command in order:
            remove_outputs(outputs_of[label])
            status, seconds, _ = run_quiet(command, LAST_CPU[label])
            if status != 0:
                times[label] = None
                live = [c for c in live if c[0] != label]
                continue
            if times[label] is not None:
                times[label].append(seconds)
        print("  round %d/%d done" % (r + 1, rounds), file=sys.stderr)
    return times


def median(values):
    return statistics.median(values) if values else None


def cell(values):
    if not values:
        return "not available"
    return "%.2f (%.2f-%.2f)" % (median(values), min(values), max(values))


def ratio(a, b):
    if not a or not b:
        return "-"
    return "%.2f" % (median(a) / median(b))


def ogg_pages_without_serial(path):
    """The file's bytes with each page's serial number and checksum zeroed:
    two encodings differ in nothing else when only the serial differs."""
    data = bytearray(open(path, "rb").read())
    at = 0
    while at + 27 <= len(data) and data[at:at + 4] == b"OggS":
        segments = data[at + 26]
        body = sum(data[at + 27:at + 27 + segments])
        data[at + 14:at + 18] = b"\0\0\0\0"
        data[at + 22:at + 26] = b"\0\0\0\0"
        at += 27 + segments + body
    return bytes(data)


def wav_data(path):
    """The bytes of a WAV file's data chunk (headers differ between writers)."""
    data = open(path, "rb").read()
    at = 12
    while at + 8 <= len(data):
        size = int.from_bytes(data[at + 4:at + 8], "little")
        if data[at:at + 4] == b"data":
            return data[at + 8:at + 8 + size]
        at += 8 + size + (size & 1)
    return None


def same_stream(path_a, path_b):
    try:
        return ogg_pages_without_serial(path_a) == ogg_pages_without_serial(path_b)
    except OSError:
        return None


def flthost_works(work):
    """Whether this build's flthost can encode and decode yet."""
    wav = make_input(2, "tiny-2s.wav")
    ogg = os.path.join(work, "probe.ogg")
    out = os.path.join(work, "probe.wav")
    enc = run_quiet(wine("flthost.exe", "encode", wav, ogg))[0] == 0 and os.path.exists(ogg)
    dec = False
    if enc:
        dec = run_quiet(wine("flthost.exe", "decode", "--bits", "32", ogg, out))[0] == 0
    else:
        # Decoding can be tried on a file the native encoder wrote.
        subprocess.run(["oggenc", "-Q", "-q", "3", wav, "-o", ogg], check=True)
        dec = run_quiet(wine("flthost.exe", "decode", "--bits", "32", ogg, out))[0] == 0
    return enc, dec


def overhead(ours, bare, cpu=None, label="flthost"):
    """Wall-time overhead, and CPU-time overhead when cpu times are given."""
    if not ours or not bare:
        return "-"
    text = "%+.1f %%" % (100.0 * (median(ours) / median(bare) - 1))
    if cpu and cpu.get(label) and cpu.get("bare"):
        text += " (CPU %+.1f %%)" % (100.0 * (median(cpu[label]) / median(cpu["bare"]) - 1))
    return text


def encode_section(wav, work, rounds, have_encode, report):
    module = os.path.join(BIN, "oggvorbis.flt")
    lines = []
    lines.append("### Encoding %s (5 min stereo 44.1 kHz 16-bit), seconds" % os.path.basename(wav))
    lines.append("")
    lines.append("| settings | flthost encode | bare libvorbisenc loop | flthost over bare | "
                 "module_loop (module, minimal host) | module_loop over bare | "
                 "oggenc (native) | oggenc / flthost | ffmpeg libvorbis (native) | "
                 "ffmpeg / flthost | module stream = bare stream |")
    lines.append("|---|---|---|---|---|---|---|---|---|---|---|")
    for label, fh_args, bare_args, loop_args, oggenc_args, ffmpeg_args in ENCODE_MODES:
        print("encode %s" % label, file=sys.stderr)
        out = {k: os.path.join(work, "%s.ogg" % k)
               for k in ("flthost", "bare", "loop", "oggenc", "ffmpeg")}
        times = measure([
            ("flthost", wine("flthost.exe", "encode", *fh_args, wav, out["flthost"])
             if have_encode else None),
            ("bare", wine("bare_encode.exe", *bare_args, wav, out["bare"])),
            ("loop", wine("module_loop.exe", module, "encode", *loop_args, wav, out["loop"])
             if have_encode else None),
            ("oggenc", ["oggenc", "-Q", *oggenc_args, wav, "-o", out["oggenc"]]),
            ("ffmpeg", ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                        "-i", wav, "-c:a", "libvorbis", *ffmpeg_args, out["ffmpeg"]]),
        ], rounds)
        cpu = dict(LAST_CPU)
        report["encode-cpu"][label] = cpu
        base = times["flthost"] or times["bare"]
        same = same_stream(out["flthost"], out["bare"]) if have_encode else None
        lines.append("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            label, cell(times["flthost"]), cell(times["bare"]),
            overhead(times["flthost"], times["bare"], cpu), cell(times["loop"]),
            overhead(times["loop"], times["bare"], cpu, "loop"),
            cell(times["oggenc"]), ratio(times["oggenc"], base),
            cell(times["ffmpeg"]), ratio(times["ffmpeg"], base),
            {True: "identical", False: "differs", None: "-"}[same]))
        report["encode"][label] = times
    if not have_encode:
        lines.append("")
        lines.append("flthost encode is not available in this build: ratios are to the bare loop.")
    return lines


# The save's goals: (label, input channels, flthost args, oggenc args).
SAVE_GOALS = [
    ("VBR q3 stereo", 2, ["-q", "3"], ["-q", "3"]),
    ("CBR 192 stereo", 2, ["--cbr", "192"], ["--managed", "-b", "192", "-m", "192", "-M", "192"]),
    ("ABR 128 stereo", 2, ["--abr", "128"], ["--managed", "-b", "128"]),
    ("VBR q3 mono", 1, ["-q", "3"], ["-q", "3"]),
]


def saves_section(work, rounds, have_encode, report, baseline):
    """One save spread over every core against the same save on one
    processor (taskset: the module then starts no worker) and against
    oggenc, on the machine as it is and with every core busy; and a batch
    of 30 files of 60 s at all cores, against --baseline when given."""
    print("saves", file=sys.stderr)
    if not have_encode:
        return ["### One save on every core", "", "not available: flthost cannot encode"]
    cores = os.cpu_count() or 1
    one = one_processor() or []
    before_flthost = os.path.join(baseline, "flthost.exe") if baseline else None
    inputs = {2: make_input(240, "music-240s.wav"), 1: make_input(240, "music-240s-mono.wav", channels=1)}

    def out(name):
        return os.path.join(work, name)

    lines = [
        "### One save on every core: 4-minute input, seconds (%d cores, load average %.1f at the start)"
        % (cores, os.getloadavg()[0]),
        "",
        "One processor: `%s`, so the module starts no worker. Goals: oggenc / flthost >= 4 (stereo), >= 3 "
        "(mono); CPU all cores / one processor <= 1.15." % " ".join(one),
        "",
        "| settings | oggenc (native) | flthost | flthost, one processor | %s"
        "oggenc / flthost | one processor / flthost | CPU flthost / one processor | stream = one processor's |"
        % ("flthost before | before / flthost | " if before_flthost else ""),
        "|---|---|---|---|---|---|---|---|" + ("---|---|" if before_flthost else ""),
    ]
    for label, channels, fh_args, oggenc_args in SAVE_GOALS:
        wav = inputs[channels]
        candidates = [
            ("oggenc", ["oggenc", "-Q", *oggenc_args, wav, "-o", out("oggenc.ogg")]),
            ("flthost", wine("flthost.exe", "encode", "-Q", *fh_args, wav, out("all.ogg"))),
            ("flthost one", one + wine("flthost.exe", "encode", "-Q", *fh_args, wav, out("one.ogg"))),
        ]
        if before_flthost:
            candidates.append(("before", [WINE_RUN, before_flthost, "encode", "-Q", *fh_args, wav,
                                          out("before.ogg")]))
        times = measure(candidates, rounds)
        cpu = dict(LAST_CPU)
        report["saves"][label] = times
        report["saves"][label + " (CPU)"] = cpu
        same = same_stream(out("all.ogg"), out("one.ogg"))
        lines.append("| %s | %s | %s | %s | %s%s | %s | %s | %s |" % (
            label, cell(times["oggenc"]), cell(times["flthost"]), cell(times["flthost one"]),
            "%s | %s | " % (cell(times["before"]), ratio(times["before"], times["flthost"]))
            if before_flthost else "",
            ratio(times["oggenc"], times["flthost"]), ratio(times["flthost one"], times["flthost"]),
            cpu_ratio(cpu, "flthost", "flthost one"),
            {True: "identical", False: "DIFFERENT", None: "-"}[same]))
    lines.append("")
    lines.append("Load average at the end: %.1f." % os.getloadavg()[0])

    loops = busy_loops(cores)
    try:
        time.sleep(1)
        lines += [
            "",
            "### One save with every core busy: %d busy loops beside (load average %.1f after 1 s), seconds"
            % (cores, os.getloadavg()[0]),
            "",
            "Goal: flthost / one processor <= 1.03.",
            "",
            "| settings | flthost | flthost, one processor | flthost / one processor | CPU flthost / one processor |",
            "|---|---|---|---|---|",
        ]
        for label, channels, fh_args, _ in SAVE_GOALS[:2]:
            wav = inputs[channels]
            times = measure([
                ("flthost", wine("flthost.exe", "encode", "-Q", *fh_args, wav, out("all.ogg"))),
                ("flthost one", one + wine("flthost.exe", "encode", "-Q", *fh_args, wav, out("one.ogg"))),
            ], max(3, rounds // 2))
            cpu = dict(LAST_CPU)
            report["saves"]["busy " + label] = times
            lines.append("| %s | %s | %s | %s | %s |" % (
                label, cell(times["flthost"]), cell(times["flthost one"]),
                ratio(times["flthost"], times["flthost one"]), cpu_ratio(cpu, "flthost", "flthost one")))
    finally:
        for loop in loops:
            loop.kill()
            loop.wait()

    files = [make_input(60, "batch60-%02d.wav" % i, seed=100 + i) for i in range(30)]
    lines += [
        "",
        "### A batch of %d files of 60 s, VBR q3, seconds for the batch (load average %.1f at the start)"
        % (len(files), os.getloadavg()[0]),
        "",
        "Goal: -j %d no slower than before." % cores,
        "",
        "| build | -j 1 | -j %d | speed-up | CPU -j 1 | CPU -j %d |" % (cores, cores),
        "|---|---|---|---|---|---|",
    ]
    candidates = []
    builds = [("this build", os.path.join(BIN, "flthost.exe"))]
    if before_flthost:
        builds.append(("before", before_flthost))
    for name, flthost in builds:
        for n in (1, cores):
            folder = out("batch-%s-%d" % (name.replace(" ", "-"), n))
            os.makedirs(folder, exist_ok=True)
            candidates.append(("%s -j %d" % (name, n),
                               [WINE_RUN, flthost, "encode", "-Q", "-j", str(n), "-o", folder, *files]))
    times = measure(candidates, max(3, rounds // 2))
    cpu = dict(LAST_CPU)
    report["saves"]["batch"] = times
    report["saves"]["batch (CPU)"] = cpu
    for name, _ in builds:
        a, b = times["%s -j 1" % name], times["%s -j %d" % (name, cores)]
        lines.append("| %s | %s | %s | %s | %s | %s |" % (
            name, cell(a), cell(b), ratio(a, b), cpu_cell(cpu, "%s -j 1" % name),
            cpu_cell(cpu, "%s -j %d" % (name, cores))))
    if before_flthost:
        lines.append("")
        lines.append("-j %d, before / this build: %s. Load average at the end: %.1f." % (
            cores, ratio(times["before -j %d" % cores], times["this build -j %d" % cores]), os.getloadavg()[0]))
    return lines


# The decode candidates by label, in the order of the CPU-time table.
DECODE_LABELS = {
    "flthost": "flthost decode",
    "flthost-1cpu": "flthost decode, one processor",
    "bare": "bare loop",
    "loop": "module_loop",
    "loop-1cpu": "module_loop, one processor",
    "oggdec": "oggdec",
    "ffmpeg": "ffmpeg, own decoder",
    "ffmpeg-libvorbis": "ffmpeg, libvorbis",
}


def one_processor():
    """A prefix that runs a command on one of this process's processors."""
    if shutil.which("taskset") is None:
        return None
    return ["taskset", "-c", str(min(os.sched_getaffinity(0)))]


def cpu_ratio(cpu, a, b):
    """Median CPU seconds of a over those of b, or a dash."""
    if not cpu or not cpu.get(a) or not cpu.get(b) or median(cpu[b]) == 0:
        return "-"
    return "%.2f" % (median(cpu[a]) / median(cpu[b]))


def cpu_cell(cpu, label):
    values = cpu.get(label) if cpu else None
    return "%.2f" % median(values) if values else "-"


def decode_section(wav, work, rounds, have_decode, report):
    ogg = os.path.join(work, "decode-input.ogg")
    subprocess.run(wine("bare_encode.exe", "vbr", "0.3", wav, ogg), check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    print("decode", file=sys.stderr)
    out = {k: os.path.join(work, "%s.wav" % k)
           for k in ("flthost", "flthost-1cpu", "bare", "loop", "loop-1cpu", "oggdec", "ffmpeg",
                     "ffmpeg-libvorbis")}
    one_cpu = one_processor()
    times = measure([
        ("flthost", wine("flthost.exe", "decode", "--bits", "32", ogg, out["flthost"])
         if have_decode else None),
        ("flthost-1cpu", one_cpu + wine("flthost.exe", "decode", "--bits", "32", ogg,
                                        out["flthost-1cpu"]) if have_decode and one_cpu else None),
        ("bare", wine("bare_decode.exe", ogg, out["bare"])),
        ("loop", wine("module_loop.exe", os.path.join(BIN, "oggvorbis.flt"), "decode", ogg,
                      out["loop"]) if have_decode else None),
        ("loop-1cpu", one_cpu + wine("module_loop.exe", os.path.join(BIN, "oggvorbis.flt"),
                                     "decode", ogg, out["loop-1cpu"]) if have_decode and one_cpu
         else None),
        ("oggdec", ["oggdec", "-Q", "-b", "16", "-o", out["oggdec"], ogg]),
        ("ffmpeg", ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                    "-i", ogg, "-c:a", "pcm_f32le", out["ffmpeg"]]),
        ("ffmpeg-libvorbis", ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                              "-c:a", "libvorbis", "-i", ogg, "-c:a", "pcm_f32le",
                              out["ffmpeg-libvorbis"]]),
    ], rounds)
    cpu = dict(LAST_CPU)
    report["decode-cpu"] = cpu
    base = times["flthost"] or times["bare"]
    same = None
    same_ahead = None
    if have_decode and os.path.exists(out["flthost"]):
        same = wav_data(out["flthost"]) == wav_data(out["bare"])
        if os.path.exists(out["flthost-1cpu"]):
            same_ahead = wav_data(out["flthost"]) == wav_data(out["flthost-1cpu"])
    report["decode"] = times
    return [
        "### Decoding the VBR q3 encoding of %s to 32-bit float, seconds" % os.path.basename(wav),
        "",
        "| flthost decode | bare libvorbisfile loop | flthost over bare | module_loop (module, "
        "minimal host, host-scale floats) | module_loop over bare | oggdec (native, 16-bit: "
        "it has no float output) | oggdec / flthost | ffmpeg, own decoder (native) | "
        "ffmpeg / flthost | ffmpeg, libvorbis decoder | ffmpeg-libvorbis / flthost | "
        "module floats = bare floats |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|",
        "| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            cell(times["flthost"]), cell(times["bare"]),
            overhead(times["flthost"], times["bare"], cpu),
            cell(times["loop"]), overhead(times["loop"], times["bare"], cpu, "loop"),
            cell(times["oggdec"]), ratio(times["oggdec"], base),
            cell(times["ffmpeg"]), ratio(times["ffmpeg"], base),
            cell(times["ffmpeg-libvorbis"]), ratio(times["ffmpeg-libvorbis"], base),
            {True: "identical", False: "differs", None: "-"}[same]),
        "",
        "Decoding on several threads: the module's reader starts workers only while a "
        "processor is spare; run on one processor (`taskset`) the host's thread decodes alone.",
        "",
        "| flthost decode, one processor | one processor / any (wall) | any / one processor (CPU) | "
        "module_loop, one processor | module_loop one processor / any (wall) | "
        "module_loop on one processor over bare | output on several threads = on one |",
        "|---|---|---|---|---|---|---|",
        "| %s | %s | %s | %s | %s | %s | %s |" % (
            cell(times["flthost-1cpu"]), ratio(times["flthost-1cpu"], times["flthost"]),
            cpu_ratio(cpu, "flthost", "flthost-1cpu"),
            cell(times["loop-1cpu"]), ratio(times["loop-1cpu"], times["loop"]),
            overhead(times["loop-1cpu"], times["bare"], cpu, "loop-1cpu"),
            {True: "identical", False: "differs", None: "-"}[same_ahead]),
        "",
        "CPU seconds (user + system of the program's own process), median:",
        "",
        "| " + " | ".join(DECODE_LABELS[k] for k in DECODE_LABELS) + " |",
        "|" + "---|" * len(DECODE_LABELS),
        "| " + " | ".join(cpu_cell(cpu, k) for k in DECODE_LABELS) + " |",
    ] + ([] if have_decode else
         ["", "flthost decode is not available in this build: ratios are to the bare loop."])


def chains_section(work, rounds, have_decode, report):
    """The cost of resampling a chained link of another rate: 5 minutes at
    22.05 and 48 kHz decoded alone (no resampling) and after a 1 s link at
    44.1 kHz (resampled to 44.1 kHz); the difference in CPU seconds over
    the 300 s of audio is the resampler's cost per second of audio."""
    if not have_decode:
        return ["flthost decode is not available in this build: no chain figures."]
    print("chains", file=sys.stderr)

    def encoded(seconds, rate, seed, serial):
        wav = os.path.join(DATA, "music-%ds-%d.wav" % (seconds, rate))
        if not os.path.exists(wav):
            subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "scripts", "make_sample.py"),
                            wav, "--seconds", str(seconds), "--rate", str(rate),
                            "--seed", str(seed)], check=True)
        ogg = os.path.join(work, "link-%ds-%d.ogg" % (seconds, rate))
        subprocess.run(["oggenc", "-Q", "-q", "3", "-s", str(serial), "-o", ogg, wav], check=True)
        return ogg

    first = encoded(1, 44100, 1, 1)
    lines = ["### Chained links at another rate: flthost decode, seconds", "",
             "| link of 5 minutes | alone, at its own rate | after 1 s at 44.1 kHz, resampled | "
             "resampling, ms CPU per second of audio | frames delivered |",
             "|---|---|---|---|---|"]
    for rate in (22050, 48000):
        link = encoded(300, rate, 2, 2)
        chain = os.path.join(work, "chain-%d.ogg" % rate)
        with open(chain, "wb") as out:
            for part in (first, link):
                with open(part, "rb") as f:
                    out.write(f.read())
        outputs = {k: os.path.join(work, "chain-%s-%d.wav" % (k, rate)) for k in ("alone", "chain")}
        times = measure([
            ("alone", wine("flthost.exe", "decode", link, outputs["alone"])),
            ("chain", wine("flthost.exe", "decode", chain, outputs["chain"])),
        ], rounds)
        cpu = dict(LAST_CPU)
        report["chains-%d" % rate] = {"times": times, "cpu": cpu}
        frames = len(wav_data(outputs["chain"])) // 8
        expected = 44100 + (2 * 300 * rate * 44100 + rate) // (2 * rate)
        cost = (median(cpu["chain"]) - median(cpu["alone"])) / 300 * 1000
        lines.append("| %.2f kHz | %s | %s | %.2f | %d (%s) |" % (
            rate / 1000, cell(times["alone"]), cell(times["chain"]), cost, frames,
            "as expected" if frames == expected else "expected %d" % expected))
    return lines


def peak_memory(command):
    status, _, output = run_quiet(command)
    if status != 0:
        return None
    for line in output.splitlines():
        if line.startswith("peak-memory working-set="):
            parts = dict(p.split("=") for p in line.split()[1:])
            return int(parts["working-set"]), int(parts["pagefile"])
    return None


def mib(value):
    return "%.2f" % (value / 1048576.0) if value is not None else "-"


def memory_section(work, have_encode, have_decode, report):
    print("memory", file=sys.stderr)
    lines = [
        "### Peak memory, MiB (working set / pagefile usage of the whole Wine process)",
        "",
        "| program | 1 min | 30 min | 30 min - 1 min |",
        "|---|---|---|---|",
    ]
    short, long_ = make_input(60), make_input(1800)
    module = os.path.join(BIN, "oggvorbis.flt")
    oggs = {}
    for name, wav in (("1", short), ("30", long_)):
        oggs[name] = os.path.join(work, "memory-%s.ogg" % name)
        subprocess.run(wine("bare_encode.exe", "vbr", "0.3", wav, oggs[name]), check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    rows = [
        ("module_loop encode (module, VBR q3)", have_encode,
         lambda n, wav: wine("module_loop.exe", module, "encode", "vbr", "500", wav,
                             os.path.join(work, "m.ogg"))),
        ("bare libvorbisenc loop encode", True,
         lambda n, wav: wine("bare_encode.exe", "vbr", "0.3", wav,
                             os.path.join(work, "m.ogg"), "--memory")),
        ("module_loop decode (module)", have_decode,
         lambda n, wav: wine("module_loop.exe", module, "decode", oggs[n],
                             os.path.join(work, "m.wav"))),
        ("bare libvorbisfile loop decode", True,
         lambda n, wav: wine("bare_decode.exe", oggs[n], os.path.join(work, "m.wav"),
                             "--memory")),
    ]
    for label, available, command in rows:
        if not available:
            lines.append("| %s | not available | not available | - |" % label)
            continue
        one = peak_memory(command("1", short))
        thirty = peak_memory(command("30", long_))
        report["memory"][label] = {"1min": one, "30min": thirty}
        if one is None or thirty is None:
            lines.append("| %s | failed | failed | - |" % label)
            continue
        lines.append("| %s | %s / %s | %s / %s | %+.3f / %+.3f |" % (
            label, mib(one[0]), mib(one[1]), mib(thirty[0]), mib(thirty[1]),
            (thirty[0] - one[0]) / 1048576.0, (thirty[1] - one[1]) / 1048576.0))
    return lines


def parallel_section(work, rounds, have_encode, have_decode, report):
    cores = os.cpu_count() or 1
    counts = sorted(set([1, 2, cores]))
    files = [make_input(60, "batch60-%02d.wav" % i, seed=100 + i) for i in range(2 * cores)]
    print("parallel (%d files)" % len(files), file=sys.stderr)
    lines = [
        "### Batch conversion of %d files of 60 s each, seconds for the batch" % len(files),
        "",
        "| command | " + " | ".join("-j %d" % n for n in counts) + " | " +
        " | ".join("speed-up at %d (goal %.1f)" % (n, 0.8 * n) for n in counts[1:]) + " |",
        "|---|" + "---|" * (2 * len(counts) - 1),
    ]
    oggs = []
    if have_encode or have_decode:
        seed_dir = os.path.join(work, "batch-ogg")
        os.makedirs(seed_dir, exist_ok=True)
        for wav in files:
            ogg = os.path.join(seed_dir, os.path.basename(wav)[:-4] + ".ogg")
            if not os.path.exists(ogg):
                subprocess.run(["oggenc", "-Q", "-q", "3", wav, "-o", ogg], check=True)
            oggs.append(ogg)
    # The decoded WAV files once more into memory (tmpfs), to tell the disk
    # and the page cache's writeback from the decoding.
    memory_root = tempfile.mkdtemp(prefix="bench-", dir="/dev/shm") \
        if os.path.isdir("/dev/shm") else None
    cpu_lines = []
    for label, available, sub, inputs, extra, out_root in (
            ("flthost encode", have_encode, "encode", files, [], work),
            ("flthost decode", have_decode, "decode", oggs, ["--bits", "32"], work),
            ("flthost decode, WAV files in memory (tmpfs)", have_decode and memory_root,
             "decode", oggs, ["--bits", "32"], memory_root)):
        if not available:
            lines.append("| %s | " % label + " | ".join(["not available"] * (2 * len(counts) - 1)) + " |")
            continue
        candidates = []
        for n in counts:
            out_dir = os.path.join(out_root, "batch-%s-%d" % (sub, n))
            os.makedirs(out_dir, exist_ok=True)
            candidates.append(("-j %d" % n, wine("flthost.exe", sub, *extra, "-j", str(n),
                                                 "-o", out_dir, *inputs)))
        times = measure(candidates, rounds)
        cpu = dict(LAST_CPU)
        cpu_lines.append("| %s | %s |" % (label, " | ".join(cpu_cell(cpu, "-j %d" % n)
                                                           for n in counts)))
        report["parallel"][label] = times
        report["parallel"][label + " (CPU)"] = cpu
        one = times["-j 1"]
        speedups = []
        for n in counts[1:]:
            t = times["-j %d" % n]
            speedups.append("%.2f" % (median(one) / median(t)) if one and t else "-")
        lines.append("| %s | %s | %s |" % (label, " | ".join(cell(times["-j %d" % n]) for n in counts),
                                          " | ".join(speedups)))
    if memory_root:
        shutil.rmtree(memory_root, ignore_errors=True)
    lines += ["", "CPU seconds of the batch (user + system of the process), median:", "",
              "| command | " + " | ".join("-j %d" % n for n in counts) + " |",
              "|---|" + "---|" * len(counts)] + cpu_lines
    return lines


def terminal_section(wav, work, rounds, have_encode, have_decode, report):
    """flthost on a pseudo-terminal (as `script` gives, so the progress line
    is drawn) against the same command writing to a file and to a pipe."""
    print("terminal", file=sys.stderr)
    ogg = os.path.join(work, "terminal-input.ogg")
    subprocess.run(["oggenc", "-Q", "-q", "3", wav, "-o", ogg], check=True)
    lines = [
        "### On a terminal, to a file and piped, 5-minute input, seconds "
        "(goal: the terminal at most 2 % slower)",
        "",
        "| command | output to a file | piped | on a pseudo-terminal | terminal over file | "
        "terminal over piped |",
        "|---|---|---|---|---|---|",
    ]
    # flthost --help (no module loaded, one screen of text) shows what a
    # terminal costs any Wine program: its console set-up. decode -Q is
    # decode without the progress line.
    for label, available, program, args in (
            ("flthost --help", True, "flthost.exe", ["--help"]),
            ("flthost encode", have_encode, "flthost.exe",
             ["encode", wav, os.path.join(work, "terminal.ogg")]),
            ("flthost decode", have_decode, "flthost.exe",
             ["decode", ogg, os.path.join(work, "terminal.wav")]),
            ("flthost decode -Q", have_decode, "flthost.exe",
             ["decode", "-Q", ogg, os.path.join(work, "terminal-quiet.wav")])):
        if not available:
            lines.append("| %s |" % label + " not available |" * 3 + " - | - |")
            continue
        command = wine(program, *args)
        quoted = " ".join(shlex.quote(part) for part in command)
        times = measure([
            ("file", command),
            ("piped", ["sh", "-c", quoted + " 2>&1 | cat >/dev/null"]),
            ("terminal", ["script", "-qfec", quoted, "/dev/null"]),
        ], rounds)
        report["terminal"][label] = times

        def over(a, b):
            if not a or not b:
                return "-"
            return "%+.1f %%" % (100.0 * (median(a) / median(b) - 1.0))
        lines.append("| %s | %s | %s | %s | %s | %s |" % (
            label, cell(times["file"]), cell(times["piped"]), cell(times["terminal"]),
            over(times["terminal"], times["file"]), over(times["terminal"], times["piped"])))
    return lines


def busy_loops(count):
    """count shell busy loops at this process's priority: every core busy."""
    return [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(count)]


def threads_section(work, rounds, have_encode, have_decode, report):
    """One file decoded on several threads against the same decode on one
    processor (taskset: the module then starts no worker), and the save's
    worker against one processor, on a quiet machine and with every core
    busy with other work."""
    print("threads", file=sys.stderr)
    if not have_decode:
        return ["### Decoding on several threads", "", "not available: flthost cannot decode"]
    cores = os.cpu_count() or 1
    module = os.path.join(BIN, "oggvorbis.flt")
    # Outputs of a 60-minute float decode are 1.3 GB: tmpfs, as a user's
    # fast disk would be, and not the disk's speed measured.
    out = tempfile.mkdtemp(prefix="ovf-bench-", dir="/dev/shm" if os.path.isdir("/dev/shm") else work)
    one = ["taskset", "-c", "0"]
    inputs = []
    for minutes in (4, 60):
        ogg = os.path.join(DATA, "music-%ds-q3.ogg" % (60 * minutes))
        if not os.path.exists(ogg):
            subprocess.run(["oggenc", "-Q", "-q", "3", make_input(60 * minutes), "-o", ogg], check=True)
        inputs.append(("%d min" % minutes, ogg, rounds if minutes < 10 else max(3, rounds // 2),
                       60 * minutes))

    reference = os.environ.get("OVF_REFERENCE_MODULE")

    def write_floor(seconds, path):
        """Writing a 32-bit float stereo WAV of `seconds` into the same tmpfs,
        with nothing decoded: what any decoder pays to put its output there."""
        mib = (seconds * 44100 * 2 * 4 + 44 + 1048575) // 1048576
        return ("write", ["dd", "if=/dev/zero", "of=" + path, "bs=1M", "count=%d" % mib,
                          "status=none"], [path])

    def floor_cell(times):
        """The floor a speed goal is also met within 10 % of: Wine's start
        (`flthost --help`) plus the write of an output of that size, medians
        of the same rotation."""
        if not times.get("floor") or not times.get("write"):
            return "-"
        return "%.2f" % (median(times["floor"]) + median(times["write"]))

    def decoders(ogg, seconds):
        extra = []
        if reference:
            extra = [("module_loop, reference", wine("module_loop.exe", reference, "decode", ogg,
                                                     os.path.join(out, "f.wav")))]
        return extra + [
            ("floor", wine("flthost.exe", "--help")),
            write_floor(seconds, os.path.join(out, "w.wav")),
            ("flthost", wine("flthost.exe", "decode", "-Q", "--bits", "32", ogg, os.path.join(out, "a.wav")),
             [os.path.join(out, "a.wav")]),
            ("flthost one", one + wine("flthost.exe", "decode", "-Q", "--bits", "32", ogg,
                                       os.path.join(out, "b.wav")), [os.path.join(out, "b.wav")]),
            ("oggdec", ["oggdec", "-Q", "-o", os.path.join(out, "c.wav"), ogg],
             [os.path.join(out, "c.wav")]),
            ("module_loop", wine("module_loop.exe", module, "decode", ogg, os.path.join(out, "d.wav")),
             [os.path.join(out, "d.wav")]),
            ("module_loop one", one + wine("module_loop.exe", module, "decode", ogg,
                                           os.path.join(out, "e.wav")), [os.path.join(out, "e.wav")]),
        ]

    def cpu_ratio(a, b):
        return ratio(LAST_CPU.get(a), LAST_CPU.get(b))

    lines = [
        "### Decoding on several threads, quiet machine (load average %.1f at the start), seconds" % os.getloadavg()[0],
        "",
        "One processor: `taskset -c 0`, so the module starts no worker. Outputs into tmpfs. "
        "Wine's start: `flthost --help`; write: `dd` of an output of the same size into the same tmpfs; "
        "floor: the two added (medians). Each run writes a new output file (the last one is removed "
        "before it, untimed).",
        "",
        "| input | Wine's start | write | floor | flthost | flthost, one processor | oggdec (16-bit) | module_loop | module_loop, one processor "
        "| oggdec / flthost | one / several, flthost | one / several, module_loop "
        "| CPU several / one, flthost | CPU several / one, module_loop | floats several = one |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    reference_rows = []
    for name, ogg, count, seconds in inputs:
        times = measure(decoders(ogg, seconds), count)
        report["threads"][name] = times
        report["threads"][name + " (CPU)"] = dict(LAST_CPU)
        same = wav_data(os.path.join(out, "a.wav")) == wav_data(os.path.join(out, "b.wav"))
        lines.append("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            name, cell(times["floor"]), cell(times["write"]), floor_cell(times), cell(times["flthost"]), cell(times["flthost one"]), cell(times["oggdec"]),
            cell(times["module_loop"]), cell(times["module_loop one"]),
            ratio(times["oggdec"], times["flthost"]), ratio(times["flthost one"], times["flthost"]),
            ratio(times["module_loop one"], times["module_loop"]),
            cpu_ratio("flthost", "flthost one"), cpu_ratio("module_loop", "module_loop one"),
            "identical" if same else "DIFFERENT"))
        if reference:
            reference_rows.append("| %s | %s | %s | %s | %s |" % (
                name, cell(times["module_loop, reference"]), cell(times["module_loop"]),
                ratio(times["module_loop, reference"], times["module_loop"]),
                cpu_ratio("module_loop, reference", "module_loop")))
        for f in os.listdir(out):
            os.remove(os.path.join(out, f))
    if reference:
        lines += ["", "module_loop with the reference module (`OVF_REFERENCE_MODULE`) and with this build, "
                  "in the same rounds:", "",
                  "| input | reference | this build | reference / this, wall | CPU reference / this |",
                  "|---|---|---|---|---|"] + reference_rows

    # FLAC in Ogg, against the reference flac tool decoding the same file.
    oga = os.path.join(DATA, "music-240s.oga")
    if not os.path.exists(oga) and shutil.which("flac"):
        subprocess.run(["flac", "-s", "--ogg", "-f", make_input(240), "-o", oga], check=True)
    if os.path.exists(oga):
        times = measure([
            ("floor", wine("flthost.exe", "--help")),
            write_floor(240, os.path.join(out, "w.wav")),
            ("flthost", wine("flthost.exe", "decode", "-Q", "--bits", "32", oga, os.path.join(out, "a.wav")),
             [os.path.join(out, "a.wav")]),
            ("flthost one", one + wine("flthost.exe", "decode", "-Q", "--bits", "32", oga,
                                       os.path.join(out, "b.wav")), [os.path.join(out, "b.wav")]),
            ("flac -d", ["flac", "-s", "-d", "-f", oga, "-o", os.path.join(out, "c.wav")],
             [os.path.join(out, "c.wav")]),
        ], rounds)
        report["threads"]["flac"] = times
        lines += ["", "FLAC in Ogg, 4 minutes (load average %.1f after), seconds:" % os.getloadavg()[0], "",
                  "| Wine's start | write | floor | flthost | flthost, one processor | flac -d (native, 16-bit) "
                  "| flac -d / flthost |",
                  "|---|---|---|---|---|---|---|",
                  "| %s | %s | %s | %s | %s | %s | %s |" % (
                      cell(times["floor"]), cell(times["write"]), floor_cell(times),
                      cell(times["flthost"]), cell(times["flthost one"]),
                      cell(times["flac -d"]), ratio(times["flac -d"], times["flthost"]))]
        for f in os.listdir(out):
            os.remove(os.path.join(out, f))

    loops = busy_loops(cores)
    try:
        time.sleep(1)
        lines += [
            "",
            "### Decoding with every core busy: %d busy loops beside (load average %.1f after 1 s), seconds"
            % (cores, os.getloadavg()[0]),
            "",
            "| input | flthost | flthost, one processor | several / one, wall | CPU several / one |",
            "|---|---|---|---|---|",
        ]
        for name, ogg, count, seconds in inputs:
            times = measure([c for c in decoders(ogg, seconds) if c[0] in ("flthost", "flthost one")],
                            count)
            report["threads"]["busy " + name] = times
            lines.append("| %s | %s | %s | %s | %s |" % (
                name, cell(times["flthost"]), cell(times["flthost one"]),
                ratio(times["flthost"], times["flthost one"]), cpu_ratio("flthost", "flthost one")))
            for f in os.listdir(out):
                os.remove(os.path.join(out, f))
    finally:
        for loop in loops:
            loop.kill()
            loop.wait()

    if have_encode:
        wav = make_input(300)
        lines += [
            "",
            "### Encoding VBR q3 with the save's worker (load average %.1f at the start), seconds" % os.getloadavg()[0],
            "",
            "| input | flthost | flthost, one processor | oggenc (native) | oggenc / flthost "
            "| CPU worker / one processor | stream with = without the worker |",
            "|---|---|---|---|---|---|---|",
        ]
        times = measure([
            ("flthost", wine("flthost.exe", "encode", wav, os.path.join(out, "a.ogg"))),
            ("flthost one", one + wine("flthost.exe", "encode", wav, os.path.join(out, "b.ogg"))),
            ("oggenc", ["oggenc", "-Q", "-q", "3", wav, "-o", os.path.join(out, "c.ogg")]),
        ], rounds)
        report["threads"]["encode"] = times
        same = same_stream(os.path.join(out, "a.ogg"), os.path.join(out, "b.ogg"))
        lines.append("| 5 min | %s | %s | %s | %s | %s | %s |" % (
            cell(times["flthost"]), cell(times["flthost one"]), cell(times["oggenc"]),
            ratio(times["oggenc"], times["flthost"]), cpu_ratio("flthost", "flthost one"),
            "identical" if same else "DIFFERENT"))
    shutil.rmtree(out, ignore_errors=True)
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--sections", default="encode,saves,decode,memory,parallel,chains,terminal,threads")
    parser.add_argument("--baseline", default=None,
                        help="bin folder of another build, run beside this one in the saves section")
    args = parser.parse_args()
    sections = args.sections.split(",")
    for tool in ("oggenc", "oggdec", "ffmpeg", "wineserver", "script"):
        if shutil.which(tool) is None:
            sys.exit("bench: %s is missing (run scripts/setup.sh)" % tool)
    start_wineserver()
    os.makedirs(RESULTS, exist_ok=True)
    work = tempfile.mkdtemp(prefix="bench-", dir=BUILD)
    report = {"encode": {}, "encode-cpu": {}, "decode": {}, "decode-cpu": {}, "memory": {},
              "parallel": {}, "terminal": {}, "threads": {}, "saves": {}}
    try:
        have_encode, have_decode = flthost_works(work)
        wav = make_input(300)
        load = os.getloadavg()[0]
        lines = ["## Benchmark run of %s" % time.strftime("%Y-%m-%d %H:%M"),
                 "",
                 "%d cores, load average %.1f at the start; median (min-max) of %d rounds, "
                 "candidates taking turns; overheads also in CPU seconds "
                 "(user + system of the program's own process)." % (
                     os.cpu_count() or 1, load, args.rounds),
                 "Windows programs run under Wine (start-up included: an empty program takes "
                 "%.2f s); ratio > 1 means the peer is slower than flthost." % (
                     median([run_quiet(wine("bare_encode.exe"))[1] for _ in range(5)])),
                 ""]
        if "encode" in sections:
            lines += encode_section(wav, work, args.rounds, have_encode, report) + [""]
        if "saves" in sections:
            lines += saves_section(work, args.rounds, have_encode, report, args.baseline) + [""]
        if "decode" in sections:
            lines += decode_section(wav, work, args.rounds, have_decode, report) + [""]
        if "memory" in sections:
            lines += memory_section(work, have_encode, have_decode, report) + [""]
        if "terminal" in sections:
            lines += terminal_section(wav, work, args.rounds, have_encode, have_decode, report) + [""]
        if "parallel" in sections:
            lines += parallel_section(work, max(3, args.rounds // 2), have_encode, have_decode,
                                      report) + [""]
        if "chains" in sections:
            lines += chains_section(work, args.rounds, have_decode, report) + [""]
        if "threads" in sections:
            lines += threads_section(work, args.rounds, have_encode, have_decode, report) + [""]
        text = "\n".join(lines)
        print(text)
        stamp = time.strftime("%Y%m%d-%H%M%S")
        with open(os.path.join(RESULTS, "bench-%s.md" % stamp), "w") as f:
            f.write(text + "\n")
        with open(os.path.join(RESULTS, "bench-%s.json" % stamp), "w") as f:
            json.dump(report, f, indent=1)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
