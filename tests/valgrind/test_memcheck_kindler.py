"""kindler under valgrind's memcheck (MEMCHECK holds the command, set by CTest): a started child,
a failed lookup and every early end of the flag gate, with no memory error and nothing
definitely lost, and no descriptor of its own left open at exit. valgrind reports into standard
error (and ends the run with status 99 for a memory error), so the exact streams and status
below catch all three.

A program that exists but cannot be run is left out: valgrind runs glibc's posix_spawn clone
(shared memory, parent suspended) as a plain fork, so the child's exec failure never reaches
kindler and the failure path cannot be seen under valgrind. The lookup failure covers the "err"
line here; the end-to-end tests cover the rest natively."""
import os
import shlex
import subprocess

import pytest

KINDLER = os.environ["KINDLER"]
MEMCHECK = shlex.split(os.environ["MEMCHECK"])

USAGE = ("Usage of {argv0}:\n"
         "  -help string\n"
         "    \t输出帮助信息 (default \"启动进程2019年7月4日\")\n")


def memcheck(args):
    return subprocess.run([*MEMCHECK, KINDLER, *args], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=300,
                          env={"PATH": "/usr/bin:/bin", "LC_ALL": "C"})


def echo(args, started=True):
    lines = [f"[{' '.join([KINDLER, *args])}]", str(len(args) + 1), f"[{' '.join(args[1:])}]", args[0]]
    if not started:
        lines.append("err")
    lines.append("kindler is running")
    return "".join(line + "\n" for line in lines)


@pytest.mark.parametrize("args, started", [
    (["true"], True),
    (["/bin/sh", "-c", "exit 3", "a b", ""], True),
    (["no-such-command-for-kindler", "x"], False),  # the lookup fails
    (["-help=v", "true"], False),
    (["--", "true"], False),
], ids=["started", "started-with-arguments", "lookup-fails", "flag-as-program", "double-dash"])
def test_launch(args, started):
    result = memcheck(args)
    assert (result.returncode, result.stdout, result.stderr) == (0, echo(args, started), "")


@pytest.mark.parametrize("args, status, message", [
    ([], 0, None),
    (["-h"], 0, ""),
    (["-x", "true"], 2, "flag provided but not defined: -x\n"),
    (["---x"], 2, "bad flag syntax: ---x\n"),
    (["-help"], 2, "flag needs an argument: -help\n"),
], ids=["no-arguments", "help", "undefined-flag", "bad-syntax", "needs-argument"])
def test_early_ends(args, status, message):
    result = memcheck(args)
    if message is None:
        expected = (status, f"[{KINDLER}]\n1\n请输入参数\n", "")
    else:
        expected = (status, "", message + USAGE.format(argv0=KINDLER))
    assert (result.returncode, result.stdout, result.stderr) == expected
