"""End-to-end tests of kindler: the real binary, started the way a shell would start it.

The child is the probe (probe.c), which records its argument vector, environment, descriptors,
signal state, process group and session into the file named by PROBE_OUT.
"""
import ctypes
import os
import signal
import subprocess
import time
from pathlib import Path

import pytest

from kindler_lines import echo, no_arguments, usage

KINDLER = os.fsencode(os.environ["KINDLER"])
PROBE = os.fsencode(os.environ["KINDLER_PROBE"])
EXECENV = os.fsencode(os.environ["KINDLER_EXECENV"])

SYSTEM_PATH = b"/usr/local/bin:/usr/bin:/bin"


def base_env(**extra):
    env = {b"PATH": SYSTEM_PATH, b"LC_ALL": b"C"}
    for name in (b"ASAN_OPTIONS", b"UBSAN_OPTIONS"):
        if name in os.environb:
            env[name] = os.environb[name]
    env.update({os.fsencode(k): os.fsencode(v) for k, v in extra.items()})
    return env


def run(args, argv0=b"./kindler", env=None, **kwargs):
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    if "stdout" not in kwargs and "stderr" not in kwargs:
        kwargs["capture_output"] = True
    return subprocess.run([argv0, *args], executable=KINDLER,
                          env=base_env() if env is None else env, timeout=60, **kwargs)


# Children that kindler leaves behind are reparented to this process instead of init, so the
# tests can tell a running one from a finished one and reap them all.
PR_SET_CHILD_SUBREAPER = 36
if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
    raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


@pytest.fixture(autouse=True)
def reap_finished_children():
    """Reaps what the test's kindler left behind and has finished by now."""
    yield
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


class Record:
    def __init__(self, text):
        self.argv, self.env, self.fds = [], [], {}
        for line in text.splitlines():
            key, _, rest = line.partition(" " if not line.startswith("Sig") else "\t")
            if key == "argv":
                self.argv.append(bytes.fromhex(rest))
            elif key == "env":
                self.env.append(bytes.fromhex(rest))
            elif key == "fd":
                number, flags, target = rest.split(" ")
                self.fds[int(number)] = (bytes.fromhex(target), int(flags, 8) & os.O_ACCMODE)
            elif key == "cwd":
                self.cwd = bytes.fromhex(rest)
            elif key in ("pid", "pgid", "sid"):
                setattr(self, key, int(rest))
            elif key in ("SigBlk:", "SigIgn:", "SigCgt:"):
                setattr(self, key[:-1].lower(), int(rest, 16))
            elif key in ("stdin", "stdout", "stderr"):
                setattr(self, key, rest)


class Probe:
    def __init__(self, directory):
        self.out = directory / "probe.out"
        self.waiting = []

    def env(self, **extra):
        return base_env(PROBE_OUT=str(self.out), **extra)

    def record(self):
        # kindler does not wait for its child, so the record may still be on its way.
        deadline = time.monotonic() + 30
        while not self.out.exists():
            if time.monotonic() > deadline:
                pytest.fail("the probe never wrote its record")
            time.sleep(0.01)
        record = Record(self.out.read_text())
        if b"PROBE_WAIT=1" in record.env:
            self.waiting.append(record.pid)
        return record


@pytest.fixture
def probe(tmp_path):
    p = Probe(tmp_path)
    yield p
    for pid in p.waiting:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)


def signal_set(signals):
    mask = 0
    for s in signals:
        mask |= 1 << (int(s) - 1)
    return mask


# --- the flag gate ----------------------------------------------------------------------------

def test_no_arguments_asks_for_some():
    result = run([])
    assert (result.returncode, result.stdout, result.stderr) == (0, no_arguments(), b"")


@pytest.mark.parametrize("args", [[b"-h"], [b"--h"], [b"-h=x"], [b"--h", b"ls"],
                                  [b"-h", b"-nope"], [b"-help=v", b"-h"]],
                         ids=["-h", "--h", "-h=x", "--h ls", "-h -nope", "-help=v -h"])
def test_help_request_prints_usage_and_exits_zero(args):
    result = run(args)
    assert (result.returncode, result.stdout, result.stderr) == (0, b"", usage())


def test_usage_names_the_program_as_invoked():
    result = run([b"-h"], argv0=b"../some dir/kindler")
    assert result.stderr == usage(b"../some dir/kindler")


@pytest.mark.parametrize("args, message", [
    ([b"---x"], b"bad flag syntax: ---x"),
    ([b"-=x", b"ls"], b"bad flag syntax: -=x"),
    ([b"--=x"], b"bad flag syntax: --=x"),
    ([b"-x", b"ls"], b"flag provided but not defined: -x"),
    ([b"--nope=1"], b"flag provided but not defined: -nope"),
    ([b"-help", b"v", b"-l"], b"flag provided but not defined: -l"),
    ([b"-help"], b"flag needs an argument: -help"),
    ([b"--help"], b"flag needs an argument: -help"),
])
def test_flag_error_prints_message_and_usage_and_exits_two(args, message):
    result = run(args)
    assert (result.returncode, result.stdout, result.stderr) == (
        2, b"", message + b"\n" + usage())


# --- echo lines and failed starts ---------------------------------------------------------------

@pytest.mark.parametrize("args, started", [
    ([b"ls"], True),
    ([b"ls", b"-l", b"-x"], True),  # the parse stops at ls: -l is never looked at
    ([b"no-such-command-for-kindler", b"a"], False),
    ([b"/nonexistent/ls"], False),
    ([b"-help=x", b"ls"], False),  # the program string is the flag the parse accepted
    ([b"--", b"ls"], False),
    ([b"-help", b"-x", b"ls"], False),
    ([b""], False),
])
def test_echo_lines_and_status(args, started):
    result = run(args)
    assert (result.returncode, result.stdout, result.stderr) == (0, echo(args, started=started), b"")


@pytest.mark.parametrize("name, content, mode, started", [
    ("job.sh", "#!/bin/sh\nexit 0\n", 0o644, False),  # no execute bit
    ("bare.sh", "exit 0\n", 0o755, False),  # no interpreter line: not retried through a shell
    ("dir.sh", None, 0o755, False),
    ("good.sh", "#!/bin/sh\nexit 0\n", 0o755, True),
])
def test_scripts_named_with_a_path(tmp_path, name, content, mode, started):
    path = tmp_path / name
    if content is None:
        path.mkdir()
    else:
        path.write_text(content)
    path.chmod(mode)
    program = b"./" + name.encode()
    result = run([program], cwd=tmp_path)
    assert (result.returncode, result.stdout) == (0, echo([program], started=started))


def test_empty_argument_vector_does_not_crash():
    # Linux 5.18 and later hand a program started with no arguments at all an empty argv[0];
    # older kernels give it argc 0, which kindler ends with status 2 and no output.
    result = subprocess.run([EXECENV, KINDLER, b"0", *[b"=".join(kv) for kv in base_env().items()]],
                            capture_output=True, timeout=60)
    if result.returncode == 2:
        assert (result.stdout, result.stderr) == (b"", b"")
    else:
        assert (result.returncode, result.stdout, result.stderr) == (0, no_arguments(b""), b"")


# --- what the child receives --------------------------------------------------------------------

def test_arguments_reach_child_byte_for_byte(probe):
    args = [b"a b", b"", b"\"q\" 's' \\", b"line1\nline2", b"\xff\xfe\x80", "中文".encode(),
            b"-x", b"--", b"-help", b"\t"]
    result = run([PROBE, *args], env=probe.env())
    assert (result.returncode, result.stdout, result.stderr) == (0, echo([PROBE, *args]), b"")
    assert probe.record().argv == [PROBE, *args]


def make_lookup_tree(root):
    """Directories that each hold a "kprobe" that must not be chosen, and bin/ that holds the
    probe through a symlink."""
    (root / "noexec").mkdir()
    (root / "noexec/kprobe").write_text("#!/bin/sh\n")
    (root / "isdir/kprobe").mkdir(parents=True)
    (root / "dangling").mkdir()
    (root / "dangling/kprobe").symlink_to(root / "nowhere")
    (root / "bin").mkdir()
    (root / "bin/kprobe").symlink_to(os.fsdecode(PROBE))
    (root / "cwd").mkdir()
    (root / "cwd/kprobe").symlink_to(os.fsdecode(PROBE))


@pytest.mark.parametrize("path_value, started", [
    # text cleaning: "missing" does not exist, so only /opt/a/../bin-style cleaning finds bin/
    ("{t}/noexec:{t}/isdir:{t}/dangling:{t}/missing/../bin:/usr/bin", True),
    ("{t}/noexec::/usr/bin", True),  # the empty element is the working directory
    ("{t}/noexec:", True),
    ("{t}/noexec", False),
    ("", False),  # an empty PATH does not mean the working directory
    (None, False),  # nor does an unset one
], ids=["skip-and-clean", "empty-element", "trailing-colon", "none-fits", "empty", "unset"])
def test_path_lookup(probe, tmp_path, path_value, started):
    make_lookup_tree(tmp_path)
    env = probe.env()
    if path_value is None:
        del env[b"PATH"]
    else:
        env[b"PATH"] = path_value.format(t=tmp_path).encode()
    result = run([b"kprobe", b"x"], env=env, cwd=tmp_path / "cwd")
    assert (result.returncode, result.stdout) == (0, echo([b"kprobe", b"x"], started=started))
    if started:
        record = probe.record()
        # The child's argv[0] is the program string as typed, not the path that was found.
        assert record.argv == [b"kprobe", b"x"]
        assert record.cwd == os.fsencode(tmp_path / "cwd")


def test_environment_first_occurrence_wins(probe, tmp_path):
    make_lookup_tree(tmp_path)
    first_path = b"PATH=" + os.fsencode(tmp_path / "bin")
    probe_out = b"PROBE_OUT=" + os.fsencode(probe.out)
    sanitizer = [b"=".join(kv) for kv in base_env().items() if kv[0].endswith(b"SAN_OPTIONS")]
    env = [first_path, probe_out, *sanitizer, b"A=1", b"B=2", b"A=3", b"", b"=x", b"=y", b"NOEQ",
           b"NOEQ", b"a=lower", b"A", b"PATH=/nonexistent", b"PROBE_OUT=/nonexistent/out",
           b"B=", b"C=", b"C=3"]
    argv = [b"./kindler", b"kprobe"]
    result = subprocess.run([EXECENV, KINDLER, str(len(argv)).encode(), *argv, *env],
                            capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
    assert (result.returncode, result.stdout) == (0, echo([b"kprobe"]))
    # The lookup used the first PATH too: the second one holds no kprobe.
    assert probe.record().env == [first_path, probe_out, *sanitizer, b"A=1", b"B=2", b"=x", b"NOEQ",
                                  b"NOEQ", b"a=lower", b"A", b"C="]


@pytest.mark.parametrize("closed", [(), (0, 1, 2), (1,), (0, 2)],
                         ids=["open", "all-closed", "stdout-closed", "stdin-stderr-closed"])
def test_descriptors(probe, tmp_path, closed):
    inherited = os.open(tmp_path / "inherited", os.O_CREAT | os.O_RDWR)
    private = os.open(tmp_path / "private", os.O_CREAT | os.O_RDONLY | os.O_CLOEXEC)
    try:
        def close_standard():
            for fd in closed:
                os.close(fd)
            # Made close-on-exec after the fork, so kindler holds it marked like its own opens.
            os.set_inheritable(private, False)

        result = run([PROBE], env=probe.env(), pass_fds=[inherited, private], input=b"data\n",
                     stdin=None, preexec_fn=close_standard)
    finally:
        os.close(inherited)
        os.close(private)
    assert result.returncode == 0
    if 1 not in closed:
        # Nothing of the child's reaches kindler's output, and the status line comes last.
        assert result.stdout == echo([PROBE])
    record = probe.record()
    null = b"/dev/null"
    assert record.fds == {0: (null, os.O_RDONLY), 1: (null, os.O_WRONLY), 2: (null, os.O_WRONLY),
                          inherited: (os.fsencode(tmp_path / "inherited"), os.O_RDWR)}
    # Its reads see end of file at once, though kindler's own input held data; writes succeed;
    # standard output and standard error are two opens of the null device, not one.
    assert (record.stdin, record.stdout, record.stderr) == ("eof", "ok", "separate")


# glibc keeps signals 32 and 33 for itself (its SIGRTMIN is 34): its sigaction refuses them and
# Python's valid_signals() leaves them out, so they are set with the system call itself. A child
# in another runtime would see them, so they too must start at their default.
GLIBC_RESERVED = {32, 33}
ALL = signal.valid_signals() - {signal.SIGKILL, signal.SIGSTOP} | GLIBC_RESERVED
RT = signal.SIGRTMIN
SYS_RT_SIGACTION = {"x86_64": 13, "aarch64": 134}
LIBC = ctypes.CDLL(None, use_errno=True)


class KernelSigaction(ctypes.Structure):
    _fields_ = [("handler", ctypes.c_ulong), ("flags", ctypes.c_ulong),
                ("restorer", ctypes.c_ulong), ("mask", ctypes.c_ulong)]


def set_disposition(signum, handler):
    """Sets `signum` to SIG_DFL or SIG_IGN, glibc's reserved signals included."""
    if signum not in GLIBC_RESERVED:
        signal.signal(signum, handler)
        return
    action = KernelSigaction(handler=int(handler))
    number = ctypes.c_long(SYS_RT_SIGACTION[os.uname().machine])
    if LIBC.syscall(number, ctypes.c_long(signum), ctypes.byref(action), None,
                    ctypes.c_long(ctypes.sizeof(ctypes.c_ulong))) != 0:
        raise OSError(ctypes.get_errno(), f"rt_sigaction({signum})")


@pytest.mark.parametrize("ignored, blocked, child_ignores", [
    ([], [], []),
    ([signal.SIGINT, signal.SIGHUP, signal.SIGTERM, signal.SIGUSR1, signal.SIGPIPE,
      signal.SIGQUIT, signal.SIGCHLD, signal.SIGTSTP, signal.SIGTTOU, RT + 3, *GLIBC_RESERVED],
     [signal.SIGUSR2, signal.SIGWINCH, signal.SIGTERM, RT + 4],
     [signal.SIGINT, signal.SIGHUP, signal.SIGTSTP, signal.SIGTTOU]),
    ([signal.SIGTTIN, signal.SIGXFSZ], [signal.SIGINT, signal.SIGPIPE],
     [signal.SIGTTIN]),
], ids=["defaults", "many", "ttin"])
def test_signal_dispositions_and_mask(probe, ignored, blocked, child_ignores):
    def set_signals():
        for s in ALL:
            set_disposition(s, signal.SIG_DFL)
        for s in ignored:
            set_disposition(s, signal.SIG_IGN)
        signal.pthread_sigmask(signal.SIG_SETMASK, blocked)

    result = run([PROBE], env=probe.env(), preexec_fn=set_signals, restore_signals=False)
    assert (result.returncode, result.stdout) == (0, echo([PROBE]))
    record = probe.record()
    assert record.sigign == signal_set(child_ignores)
    assert record.sigblk == signal_set(blocked)
    assert record.sigcgt == 0


def test_child_shares_process_group_session_and_directory(probe, tmp_path):
    launcher = subprocess.Popen([b"./kindler", PROBE], executable=KINDLER, env=probe.env(),
                                cwd=tmp_path, start_new_session=True, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    stdout, _ = launcher.communicate(timeout=60)
    assert (launcher.returncode, stdout) == (0, echo([PROBE]))
    record = probe.record()
    assert (record.pgid, record.sid) == (launcher.pid, launcher.pid)
    assert record.cwd == os.fsencode(tmp_path)


def test_launcher_does_not_wait_for_child(probe):
    # The probe waits forever; kindler must exit, and close its output, while it runs.
    result = run([PROBE], env=probe.env(PROBE_WAIT="1"))
    assert (result.returncode, result.stdout) == (0, echo([PROBE]))
    record = probe.record()
    # Orphaned, it is this process's child now: still running, not yet exited.
    assert os.waitpid(record.pid, os.WNOHANG) == (0, 0)


# --- broken pipes and other failed writes -------------------------------------------------------

def closed_pipe():
    reader, writer = os.pipe()
    os.close(reader)
    return writer


def sigpipe_setup(how):
    def setup():
        if how == "ignored":
            signal.signal(signal.SIGPIPE, signal.SIG_IGN)
        else:
            signal.signal(signal.SIGPIPE, signal.SIG_DFL)
            signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGPIPE])
    return setup


@pytest.mark.parametrize("how", ["ignored", "blocked"])
@pytest.mark.parametrize("args", [[], [b"ls"], [b"no-such-command-for-kindler"]],
                         ids=["no-args", "ls", "missing"])
def test_broken_pipe_on_stdout_ends_by_sigpipe(args, how):
    writer = closed_pipe()
    try:
        result = run(args, stdout=writer, stderr=subprocess.PIPE, preexec_fn=sigpipe_setup(how),
                     restore_signals=False)
    finally:
        os.close(writer)
    assert (result.returncode, result.stderr) == (-signal.SIGPIPE, b"")


@pytest.mark.parametrize("args", [[b"-x"], [b"-h"], [b"-help"]])
def test_broken_pipe_on_stderr_ends_by_sigpipe(args):
    writer = closed_pipe()
    try:
        result = run(args, stdout=subprocess.PIPE, stderr=writer,
                     preexec_fn=sigpipe_setup("ignored"), restore_signals=False)
    finally:
        os.close(writer)
    assert (result.returncode, result.stdout) == (-signal.SIGPIPE, b"")


@pytest.mark.parametrize("args, stream, status", [
    ([b"ls"], "stdout", 0),
    ([], "stdout", 0),
    ([b"-x"], "stderr", 2),
    ([b"-h"], "stderr", 0),
])
def test_other_failed_writes_are_ignored(args, stream, status):
    with open("/dev/full", "wb") as full:
        result = run(args, **{stream: full}, preexec_fn=sigpipe_setup("ignored"),
                     restore_signals=False)
    assert result.returncode == status
