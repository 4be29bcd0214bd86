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
import sys
from pathlib import Path

import pytest

# kindler's expected output lines live beside its end-to-end tests.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "e2e" / "kindler"))
from kindler_lines import echo, no_arguments, usage  # noqa: E402

KINDLER = os.fsencode(os.environ["KINDLER"])
MEMCHECK = shlex.split(os.environ["MEMCHECK"])


def memcheck(args):
    return subprocess.run([*MEMCHECK, KINDLER, *args], capture_output=True,
                          stdin=subprocess.DEVNULL, timeout=300,
                          env={"PATH": "/usr/bin:/bin", "LC_ALL": "C"})


@pytest.mark.parametrize("args, started", [
    ([b"true"], True),
    ([b"/bin/sh", b"-c", b"exit 3", b"a b", b""], True),
    ([b"no-such-command-for-kindler", b"x"], False),  # the lookup fails
    ([b"-help=v", b"true"], False),
    ([b"--", b"true"], False),
], ids=["started", "started-with-arguments", "lookup-fails", "flag-as-program", "double-dash"])
def test_launch(args, started):
    result = memcheck(args)
    assert (result.returncode, result.stdout, result.stderr) == (
        0, echo(args, argv0=KINDLER, started=started), b"")


@pytest.mark.parametrize("args, status, message", [
    ([], 0, None),
    ([b"-h"], 0, b""),
    ([b"-x", b"true"], 2, b"flag provided but not defined: -x\n"),
    ([b"---x"], 2, b"bad flag syntax: ---x\n"),
    ([b"-help"], 2, b"flag needs an argument: -help\n"),
], ids=["no-arguments", "help", "undefined-flag", "bad-syntax", "needs-argument"])
def test_early_ends(args, status, message):
    result = memcheck(args)
    if message is None:
        expected = (status, no_arguments(KINDLER), b"")
    else:
        expected = (status, b"", message + usage(KINDLER))
    assert (result.returncode, result.stdout, result.stderr) == expected
