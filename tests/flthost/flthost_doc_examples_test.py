"""Every example in README.md and docs/flthost.md does what the page shows.

A `console` block is a session: a line starting with "$ " is a command, run
by bash in one scratch folder (blocks in page order, so later examples see
what earlier ones wrote), with `flthost` standing for scripts/flthost; the
lines after it, up to the next command, are what a terminal shows: its
standard output and standard error, each in its own order. Every other
fenced block of those pages must be one this test knows not to run (the
two commands that set up and test the project), so no example goes
unchecked."""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from flthost_support import ENV, FLTHOST, SOURCE, TIME_LIMIT, make_sample, text  # noqa: E402

PAGES = ["README.md", os.path.join("docs", "flthost.md")]
# Blocks shown but not run here: running the whole suite from inside it.
NOT_RUN = [re.compile(r"^bash scripts/demo\.sh\s.*\nbash scripts/test\.sh\s", re.S)]
FENCE = re.compile(r"^( *)```(\S*)\n(.*?)^\1```$", re.S | re.M)


def blocks(page):
    """(language, line number, body) of every fenced block of the page."""
    with open(os.path.join(SOURCE, page), encoding="utf-8") as f:
        content = f.read()
    found = []
    for match in FENCE.finditer(content):
        indent = match.group(1)
        body = "\n".join(line[len(indent):] if line.startswith(indent) else line
                         for line in match.group(3).split("\n"))
        found.append((match.group(2), content.count("\n", 0, match.start()) + 1, body))
    return found


def session(body):
    """The commands of a console block with the lines each must print."""
    steps = []
    for line in body.rstrip("\n").split("\n"):
        if line.startswith("$ "):
            steps.append((line[2:], []))
        elif steps:
            steps[-1][1].append(line)
        else:
            raise ValueError("output before the first command: %r" % line)
    return steps


def interleaves(shown, out, err):
    """True when the lines shown are the two streams' lines, each stream
    in its own order (a terminal may show them in any interleaving)."""
    reachable = {(0, 0)}
    for line in shown:
        reachable = {(i + 1, j) for i, j in reachable if i < len(out) and out[i] == line} | \
                    {(i, j + 1) for i, j in reachable if j < len(err) and err[j] == line}
        if not reachable:
            return False
    return (len(out), len(err)) in reachable


def where_they_wait(session):
    """Each process of a session with where each of its threads waits in
    the kernel (its wait channel and system call), for a hang's report."""
    lines = []
    listed = subprocess.run(["ps", "-s", str(session), "-o", "pid=,args="], capture_output=True)
    for entry in text(listed.stdout).splitlines():
        pid, _, args = entry.strip().partition(" ")
        lines.append("%s %s" % (pid, args))
        tasks = os.path.join("/proc", pid, "task")
        for task in sorted(os.listdir(tasks)) if os.path.isdir(tasks) else []:
            try:
                with open(os.path.join(tasks, task, "wchan")) as wchan, \
                        open(os.path.join(tasks, task, "syscall")) as syscall:
                    lines.append("  thread %s: %s, %s" % (task, wchan.read().strip(),
                                                            syscall.read().split(" ")[0]))
            except OSError:
                pass
    return lines


def run(command, folder):
    """Standard output and standard error of one command, as lists of
    lines; a command still running at the time limit is ended, with all it
    started, and its standard error says where its processes waited."""
    script = 'flthost() { "%s" "$@"; }\n%s\n' % (FLTHOST, command)
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err, \
            open(os.devnull, "rb") as null:
        shell = subprocess.Popen(["bash", "-c", script], cwd=folder, stdin=null, stdout=out,
                                 stderr=err, env=ENV, start_new_session=True)
        try:
            shell.wait(timeout=TIME_LIMIT)
        except subprocess.TimeoutExpired:
            waits = where_they_wait(shell.pid)
            os.killpg(shell.pid, signal.SIGKILL)
            shell.wait()
            return [], ["still running after %d s" % TIME_LIMIT] + waits
        out.seek(0)
        err.seek(0)
        return text(out.read()).splitlines(), text(err.read()).splitlines()


def hung(err):
    return bool(err) and err[0].startswith("still running after")


def make_examples_folder(folder):
    """The files the pages say the examples start with."""
    make_sample(os.path.join(folder, "take1.wav"), 3, seed=1)
    make_sample(os.path.join(folder, "take2.wav"), 2, seed=2)
    subprocess.check_call(["opusenc", "--quiet", "take1.wav", "take1.opus"], cwd=folder)
    subprocess.check_call(["flac", "--silent", "--ogg", "take1.wav", "-o", "take1.oga"],
                          cwd=folder)
    # The README writes scripts/flthost as a user in the source tree would.
    os.symlink(os.path.join(SOURCE, "scripts"), os.path.join(folder, "scripts"))


def main():
    failures = []
    folder = tempfile.mkdtemp(prefix="flthost-doc-examples-")
    try:
        make_examples_folder(folder)
        examples = 0
        for page in PAGES:
            for language, line, body in blocks(page):
                where = "%s:%d" % (page, line)
                if language != "console":
                    if not any(pattern.search(body) for pattern in NOT_RUN):
                        failures.append("%s: a %s block that no test runs (make it a console "
                                        "session)" % (where, language or "plain"))
                    continue
                for command, shown in session(body):
                    examples += 1
                    out, err = run(command, folder)
                    if hung(err):
                        # Wine now and then hangs a process under heavy
                        # parallel load, as it crashes one: the example
                        # runs once more, and the hang is named with where
                        # it waited.
                        print("flaky: %s: $ %s hung; where its processes waited:\n%s" % (
                            where, command, "\n".join("    " + line for line in err[1:])))
                        out, err = run(command, folder)
                    if not interleaves(shown, out, err):
                        failures.append("%s: $ %s\n  the page shows:\n%s\n  standard output:\n%s"
                                        "\n  standard error:\n%s" % (
                                            where, command,
                                            "\n".join("    " + s for s in shown),
                                            "\n".join("    " + s for s in out),
                                            "\n".join("    " + s for s in err)))
        print("%d examples run" % examples)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    for failure in failures:
        print("FAIL " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
