"""What kindler prints, as bytes: its usage text, the echo of a command line and the request for
arguments. Shared by every test that compares kindler's output; it reads no environment, so any
test file can import it."""

ARGV0 = b"./kindler"  # how a shell in kindler's directory starts it
USAGE_ENTRY = ("  -help string\n"
               "    \t输出帮助信息 (default \"启动进程2019年7月4日\")\n").encode()


def usage(argv0=ARGV0):
    """The usage text kindler writes to standard error."""
    return b"Usage of " + argv0 + b":\n" + USAGE_ENTRY


def no_arguments(argv0=ARGV0):
    """The lines kindler prints when it is given no arguments at all."""
    return b"[" + argv0 + b"]\n1\n" + "请输入参数".encode() + b"\n"


def echo(args, argv0=ARGV0, started=True):
    """The lines kindler prints for a command line with a command; "err" when the command could
    not be started."""
    vector = [argv0, *args]
    lines = [b"[" + b" ".join(vector) + b"]", str(len(vector)).encode(),
             b"[" + b" ".join(args[1:]) + b"]", args[0]]
    if not started:
        lines.append(b"err")
    lines.append(b"kindler is running")
    return b"".join(line + b"\n" for line in lines)
