"""An offline tour of both tools: clipfetch through a local HTTPS origin and CONNECT proxy (the
end-to-end test bed's own servers, with a CA made on the spot), then kindler on a short command.
Everything it starts listens on 127.0.0.1 and is stopped before it returns."""

import hashlib
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e" / "clipfetch"))

from bed_pki import make_pki  # noqa: E402
from bed_servers import ConnectProxy, Reply, Stage, TlsOrigin  # noqa: E402

VIDEO_PATH = "/video/7225813424251473163"


def say(text=""):
    print(text, flush=True)


def clipfetch_demo(binary, scratch):
    pki = make_pki(scratch / "pki")
    stage = Stage()
    origin = TlsOrigin(pki, stage)
    proxy = ConnectProxy({"www.douyin.com:443": origin.port})
    try:
        body = os.urandom(3 * 1024 * 1024)
        stage.route(VIDEO_PATH, Reply(302, [("Location", "/media/clip.mp4?from=page")], b"moved"))
        stage.route("/media/clip.mp4?from=page", Reply(200, [("Content-Type", "video/mp4")], body))
        work = scratch / "work"
        work.mkdir()
        (scratch / "certs").mkdir()
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
               "HTTPS_PROXY": f"http://127.0.0.1:{proxy.port}",
               "SSL_CERT_FILE": str(pki.ca_file), "SSL_CERT_DIR": str(scratch / "certs")}
        say("== clipfetch")
        say(f"   origin https://www.douyin.com on 127.0.0.1:{origin.port}, reached through the "
            f"CONNECT proxy at 127.0.0.1:{proxy.port}")
        say(f"   $ cd {work} && HTTPS_PROXY={env['HTTPS_PROXY']} SSL_CERT_FILE=<demo CA> clipfetch")
        result = subprocess.run([binary], cwd=work, env=env, capture_output=True, text=True, timeout=60)
        say("   " + result.stdout.rstrip("\n") + f"   (exit status {result.returncode})")
        saved = (work / "video.mp4").read_bytes()
        same = hashlib.sha256(saved).digest() == hashlib.sha256(body).digest()
        say(f"   video.mp4: {len(saved)} bytes, {'identical to' if same else 'DIFFERENT FROM'} what the origin sent")
        for request in stage.requests():
            say(f"   origin saw: {request.method} {request.target} over {'HTTP/2' if request.proto == 'h2' else 'HTTP/1.1'}")
        return result.returncode == 0 and same
    finally:
        proxy.stop()
        origin.stop()


def kindler_demo(binary, scratch):
    marker = scratch / "child.pid"
    command = [binary, "sh", "-c", f"echo $$ > {marker}; sleep 5"]
    say()
    say("== kindler")
    say(f"   $ kindler sh -c 'echo $$ > {marker}; sleep 5'")
    started = time.monotonic()
    result = subprocess.run(command, capture_output=True, text=True, timeout=30)
    took = time.monotonic() - started
    for line in result.stdout.splitlines():
        say("   " + line)
    say(f"   (exit status {result.returncode} after {took * 1000:.0f} ms: it did not wait for the child)")
    for _ in range(100):
        if marker.exists() and marker.read_text().strip():
            break
        time.sleep(0.05)
    pid = int(marker.read_text())
    alive = Path(f"/proc/{pid}").exists()
    say(f"   the child (pid {pid}) is {'still running on its own' if alive else 'gone'}; stopping it now")
    if alive:
        os.kill(pid, 15)
    return result.returncode == 0 and alive


def main():
    clipfetch, kindler = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory(prefix="clipfetch-demo-") as scratch:
        ok = clipfetch_demo(clipfetch, Path(scratch))
        ok = kindler_demo(kindler, Path(scratch)) and ok
    say()
    say("demo finished" if ok else "demo finished, but something did not behave as shown above")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
