#!/usr/bin/python3
"""Times the bare loops built as native 32-bit Linux programs against the
same loops built for Windows and run under Wine, and native 64-bit oggenc
and oggdec, side by side. Run through bench/native32.sh.

    native32.py NATIVE32_DIR [--rounds N]
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("native32")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    bench.start_wineserver()
    wav = bench.make_input(300)
    work = os.path.join(bench.BUILD, "native32-work")
    os.makedirs(work, exist_ok=True)
    native = lambda name: os.path.join(args.native32, name)  # noqa: E731
    out = lambda name: os.path.join(work, name)  # noqa: E731
    lines = ["### Wine or 32-bit code? 5-minute input, seconds, median (min-max) of %d rounds"
             % args.rounds, "",
             "| job | Windows bare loop under Wine | same loop, native 32-bit Linux | "
             "Wine / native 32-bit | oggenc or oggdec (native 64-bit) | "
             "native 32-bit / native 64-bit | Wine stream = native 32-bit stream |",
             "|---|---|---|---|---|---|---|"]
    jobs = [
        ("encode VBR q3", ["vbr", "0.3"], ["-q", "3"]),
        ("encode CBR 192", ["cbr", "192"], ["--managed", "-b", "192", "-m", "192", "-M", "192"]),
    ]
    for label, mode, oggenc_args in jobs:
        print(label, file=sys.stderr)
        times = bench.measure([
            ("wine", bench.wine("bare_encode.exe", *mode, wav, out("wine.ogg"))),
            ("native32", [native("bare_encode"), *mode, wav, out("native32.ogg")]),
            ("native64", ["oggenc", "-Q", *oggenc_args, wav, "-o", out("oggenc.ogg")]),
        ], args.rounds)
        same = open(out("wine.ogg"), "rb").read() == open(out("native32.ogg"), "rb").read()
        lines.append("| %s | %s | %s | %s | %s | %s | %s |" % (
            label, bench.cell(times["wine"]), bench.cell(times["native32"]),
            bench.ratio(times["wine"], times["native32"]), bench.cell(times["native64"]),
            bench.ratio(times["native32"], times["native64"]), "identical" if same else "differs"))
    print("decode", file=sys.stderr)
    ogg = out("wine.ogg")
    bench.run_quiet(bench.wine("bare_encode.exe", "vbr", "0.3", wav, ogg))
    times = bench.measure([
        ("wine", bench.wine("bare_decode.exe", ogg, out("wine.wav"))),
        ("native32", [native("bare_decode"), ogg, out("native32.wav")]),
        ("native64", ["oggdec", "-Q", "-b", "16", "-o", out("oggdec.wav"), ogg]),
    ], args.rounds)
    same = open(out("wine.wav"), "rb").read() == open(out("native32.wav"), "rb").read()
    lines.append("| decode (oggdec: 16-bit) | %s | %s | %s | %s | %s | %s |" % (
        bench.cell(times["wine"]), bench.cell(times["native32"]),
        bench.ratio(times["wine"], times["native32"]), bench.cell(times["native64"]),
        bench.ratio(times["native32"], times["native64"]), "identical" if same else "differs"))
    text = "\n".join(lines)
    print(text)
    os.makedirs(bench.RESULTS, exist_ok=True)
    with open(os.path.join(bench.RESULTS, "native32-latest.md"), "w") as f:
        f.write(text + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
