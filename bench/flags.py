#!/usr/bin/python3
"""Times the bare codec loops built with each candidate set of compiler
flags, side by side, and says whether each candidate's bitstream and
decoded floats are identical to the first candidate's. Run through
bench/flags.sh, which builds the candidates.

    flags.py [--rounds N] NAME=BUILD_DIR...
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("candidates", nargs="+")
    args = parser.parse_args()
    candidates = [c.split("=", 1) for c in args.candidates]
    bench.BIN = os.path.join(candidates[0][1], "bin")
    bench.start_wineserver()
    wav = bench.make_input(300)
    work = os.path.join(bench.BUILD, "flags-work")
    os.makedirs(work, exist_ok=True)

    def exe(build, name):
        return os.path.join(build, "bin", name)

    jobs = [("VBR q3", ["vbr", "0.3"]), ("CBR 192", ["cbr", "192"])]
    rows = {name: {} for name, _ in candidates}
    outputs = {}
    for label, mode in jobs:
        print("encode %s" % label, file=sys.stderr)
        commands = []
        for name, build in candidates:
            out = os.path.join(work, "%s-%s.ogg" % (name, mode[0]))
            outputs[(name, label)] = out
            commands.append((name, [bench.WINE_RUN, exe(build, "bare_encode.exe"), *mode, wav, out]))
        times = bench.measure(commands, args.rounds)
        for name, _ in candidates:
            rows[name][label] = times[name]
            rows[name][label + " cpu"] = bench.LAST_CPU.get(name)
    # Every decoder reads the same file: the first candidate's VBR stream.
    ogg = outputs[(candidates[0][0], "VBR q3")]
    print("decode", file=sys.stderr)
    commands = []
    for name, build in candidates:
        out = os.path.join(work, "%s-decoded.wav" % name)
        outputs[(name, "decode")] = out
        commands.append((name, [bench.WINE_RUN, exe(build, "bare_decode.exe"), ogg, out]))
    times = bench.measure(commands, args.rounds)
    for name, _ in candidates:
        rows[name]["decode"] = times[name]
        rows[name]["decode cpu"] = bench.LAST_CPU.get(name)

    def both(r, base, key):
        return "%s (%s)" % (bench.ratio(r[key], base[key]),
                            bench.ratio(r[key + " cpu"], base[key + " cpu"]))

    first = candidates[0][0]
    base = rows[first]

    def same(name, key):
        a = open(outputs[(first, key)], "rb").read()
        b = open(outputs[(name, key)], "rb").read()
        return "identical" if a == b else "differs"

    lines = [
        "### Codec flags: bare loops on the 5-minute input, seconds, median (min-max) of %d rounds"
        % args.rounds,
        "",
        "| candidate | encode VBR q3 | vs %s (CPU) | encode CBR 192 | vs %s (CPU) | decode | "
        "vs %s (CPU) | q3 stream | CBR stream | decoded floats |" % (first, first, first),
        "|---|---|---|---|---|---|---|---|---|---|",
    ]
    for name, _ in candidates:
        r = rows[name]
        lines.append("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            name, bench.cell(r["VBR q3"]), both(r, base, "VBR q3"),
            bench.cell(r["CBR 192"]), both(r, base, "CBR 192"),
            bench.cell(r["decode"]), both(r, base, "decode"),
            same(name, "VBR q3"), same(name, "CBR 192"), same(name, "decode")))
    text = "\n".join(lines)
    print(text)
    os.makedirs(bench.RESULTS, exist_ok=True)
    with open(os.path.join(bench.RESULTS, "flags-latest.md"), "w") as f:
        f.write(text + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
