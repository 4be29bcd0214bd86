"""kindler under repetition and with programs that cannot run: what it leaves behind.

Each test runs its launches inside a forked helper process that is a child subreaper, so every
process kindler leaves behind becomes the helper's child and nobody else's: the helper can count
the children that were started, collect their exit statuses, and see any zombie, without other
tests' children mixed in.
"""
import ctypes
import os
import pickle
import signal
import struct
import subprocess
import traceback
from pathlib import Path

import pytest

from kindler_lines import echo
from test_kindler import PROBE, Probe, base_env, run

PR_SET_CHILD_SUBREAPER = 36
LAUNCHES = 1000


def in_subreaper(work):
    """Runs work() in a forked child that is a subreaper and returns its result. An assertion
    that fails inside work() fails the test with the helper's traceback."""
    reader, writer = os.pipe()
    pid = os.fork()
    if pid == 0:
        status = 0
        try:
            os.close(reader)
            signal.alarm(300)  # a helper that waits for a child that never comes must not hang CI
            if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
                raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")
            outcome = ("ok", work())
        except BaseException:  # noqa: B036 - everything must reach the parent, then _exit
            outcome = ("failed", traceback.format_exc())
        try:
            with os.fdopen(writer, "wb") as out:
                pickle.dump(outcome, out)
        except BaseException:
            status = 1
        os._exit(status)
    os.close(writer)
    with os.fdopen(reader, "rb") as source:
        data = source.read()
    os.waitpid(pid, 0)
    assert data, "the helper process died without a report"
    kind, value = pickle.loads(data)
    if kind == "failed":
        pytest.fail(value, pytrace=False)
    return value


def zombie_children():
    """Zombies whose parent is this process."""
    me, zombies = os.getpid(), []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue  # gone meanwhile
        # The command name is in parentheses and may hold anything, so split after the last one.
        state, ppid = stat.rpartition(")")[2].split()[:2]
        if state == "Z" and int(ppid) == me:
            zombies.append(int(entry.name))
    return zombies


def has_children():
    try:
        os.waitid(os.P_ALL, 0, os.WEXITED | os.WNOHANG | os.WNOWAIT)
    except ChildProcessError:
        return False
    return True


def reap_children(count):
    """Waits for `count` children to end and returns their exit statuses."""
    statuses = []
    for _ in range(count):
        try:
            _, status = os.waitpid(-1, 0)
        except ChildProcessError:
            break
        statuses.append(os.waitstatus_to_exitcode(status))
    return statuses


def quick_env(env):
    """In a sanitizer build the leak check at exit more than doubles each launch; a thousand
    launches are about processes, and leaks are checked by every other test."""
    if b"ASAN_OPTIONS" in env:
        env[b"ASAN_OPTIONS"] += b":detect_leaks=0"
    return env


def test_thousand_launches_leave_one_finished_child_each_and_no_zombie(tmp_path):
    probe = Probe(tmp_path)
    kept = os.open(tmp_path / "kept", os.O_CREAT | os.O_RDWR)
    true_env = quick_env(base_env())

    def work():
        fd_records = []
        for i in range(LAUNCHES):
            if i in (0, LAUNCHES // 2, LAUNCHES - 1):
                # Now and then the child is the probe, which lists the descriptors it got.
                probe.out.unlink(missing_ok=True)
                result = run([PROBE], env=probe.env(), pass_fds=[kept])
                assert (result.returncode, result.stdout, result.stderr) == (0, echo([PROBE]), b"")
                fd_records.append(sorted(probe.record().fds))
            else:
                result = run([b"true"], env=true_env)
                assert (result.returncode, result.stdout, result.stderr) == (0, echo([b"true"]), b"")
        statuses = reap_children(LAUNCHES)
        return fd_records, statuses, zombie_children(), has_children()

    try:
        fd_records, statuses, zombies, children_left = in_subreaper(work)
    finally:
        os.close(kept)
    # Every launch started exactly one child, which ran to its end: none was lost, none doubled.
    assert (len(statuses), set(statuses)) == (LAUNCHES, {0})
    assert (zombies, children_left) == ([], False)
    # Only the standard three and the one descriptor the test passed on, at every point.
    assert fd_records == [[0, 1, 2, kept]] * 3


def elf_for(machine):
    """A minimal 64-bit little-endian ELF executable for another machine: a header and one
    loadable segment. The kernel refuses it for its machine field alone."""
    ident = b"\x7fELF" + bytes([2, 1, 1, 0]) + bytes(8)
    header = ident + struct.pack("<HHIQQQIHHHHHH", 2, machine, 1, 0x400078, 64, 0, 0, 64, 56, 1,
                                 0, 0, 0)
    segment = struct.pack("<IIQQQQQQ", 1, 5, 0, 0x400000, 0x400000, 0x80, 0x80, 0x1000)
    return header + segment + bytes(8)


EM_AARCH64 = 183


def make_unrunnable(directory, kind, marker):
    """Puts a program named "prog" of the given kind in directory."""
    path = directory / "prog"
    if kind == "directory":
        path.mkdir()
        return
    if kind == "dangling-symlink":
        path.symlink_to(directory / "nowhere")
        return
    if kind == "symlink-loop":
        path.symlink_to(path)
        return
    content, mode = {
        "aarch64-elf": (elf_for(EM_AARCH64), 0o755),
        "elf-magic-only": (b"\x7fELF\x02\x01\x01", 0o755),
        # Run by a shell, each of these would succeed, and the last two would leave the marker.
        "empty-file": (b"", 0o755),
        "script-without-interpreter-line": (b"touch '%s'\n" % bytes(marker), 0o755),
        "script-without-execute-bit": (b"#!/bin/sh\ntouch '%s'\n" % bytes(marker), 0o644),
    }[kind]
    path.write_bytes(content)
    path.chmod(mode)


@pytest.mark.parametrize("via", ["path", "lookup"])
@pytest.mark.parametrize("kind", ["aarch64-elf", "elf-magic-only", "empty-file",
                                  "script-without-interpreter-line", "script-without-execute-bit",
                                  "directory", "dangling-symlink", "symlink-loop"])
def test_unrunnable_program_gives_err_and_runs_nothing(tmp_path, kind, via):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    marker = tmp_path / "marker"
    make_unrunnable(bin_dir, kind, os.fsencode(marker))
    # Named with a slash, the path is used as it is; named bare, it is looked up along a PATH
    # that holds only its directory (the lookup skips what it can tell will not run).
    program = b"./prog" if via == "path" else b"prog"
    env = base_env(PATH=str(bin_dir))

    def work():
        outcomes = []
        for _ in range(3):
            result = run([program, b"arg"], env=env, cwd=bin_dir)
            outcomes.append((result.returncode, result.stdout, result.stderr))
        # A failed start is reaped by kindler itself; anything still here would have been started.
        return outcomes, zombie_children(), has_children()

    outcomes, zombies, children_left = in_subreaper(work)
    assert outcomes == [(0, echo([program, b"arg"], started=False), b"")] * 3
    assert (zombies, children_left) == ([], False)
    assert not marker.exists()


CLONE_NEWNS = 0x00020000


def test_null_device_that_cannot_be_opened_gives_err_and_runs_nothing(tmp_path):
    # In a mount namespace of the helper's own, a read-only file sits where /dev/null was: even
    # root cannot open it for the child's standard output, so nothing may start.
    marker = tmp_path / "marker"
    in_the_way = tmp_path / "not a device"
    in_the_way.write_bytes(b"")
    program = b"/bin/touch"

    def work():
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.unshare(CLONE_NEWNS) != 0:
            raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNS)")
        subprocess.run(["mount", "--make-rprivate", "/"], check=True)
        subprocess.run(["mount", "--bind", str(in_the_way), "/dev/null"], check=True)
        subprocess.run(["mount", "-o", "remount,bind,ro", "/dev/null"], check=True)
        result = run([program, os.fsencode(marker)], stdin=None)
        return (result.returncode, result.stdout, result.stderr), zombie_children(), has_children()

    outcome, zombies, children_left = in_subreaper(work)
    assert outcome == (0, echo([program, os.fsencode(marker)], started=False), b"")
    assert (zombies, children_left) == ([], False)
    assert not marker.exists()


def test_large_argument_vector_reaches_child_intact(tmp_path):
    # Many arguments, empty ones among them, and one near the kernel's limit for a single
    # argument (128 KiB with its terminating NUL).
    args = [b"%d" % i if i % 7 else b"" for i in range(3000)] + [bytes(range(1, 256)) * 500]
    probe = Probe(tmp_path)
    result = run([PROBE, *args], env=probe.env())
    assert (result.returncode, result.stdout, result.stderr) == (0, echo([PROBE, *args]), b"")
    assert probe.record().argv == [PROBE, *args]
