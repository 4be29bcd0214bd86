"""Failures: a file that cannot be opened or written, a server that cannot be trusted. Each
gives one error line, exit status 0, and leaves files as the failure point dictates. Faults of
the server and the network are in test_fetch_faults.py."""

import resource

import pytest

from bed import ERROR, VIDEO_PATH, VIDEO_URL, Reply, body_bytes, digest, is_prefix

BODY = body_bytes(100_000, seed=11)


# Scripts run in a mount namespace of their own ($1 is the binary), so even root meets a
# read-only file system or a full disk. The work directory is the current directory.
READ_ONLY_TMPFS = 'mount -t tmpfs -o ro,size=64k clipfetch-ro "$PWD"; cd "$PWD"; exec "$1"'
READ_ONLY_BIND = 'mount --bind "$PWD" "$PWD"; mount -o remount,bind,ro "$PWD"; cd "$PWD"; exec "$1"'


@pytest.mark.parametrize("setup, script, reason", [
    ("directory", None, "is a directory"),
    (None, READ_ONLY_TMPFS, "read-only file system"),
    ("file", READ_ONLY_BIND, "read-only file system"),
], ids=["is-directory", "read-only-new-file", "read-only-earlier-file"])
def test_open_failure(bed, setup, script, reason):
    bed.route(VIDEO_PATH, Reply(200, [], BODY))
    target = bed.workdir / "video.mp4"
    if setup == "directory":
        target.mkdir()
    elif setup == "file":
        bed.put_earlier_file(b"earlier video")
    outcome = bed.run(mount_script=script)
    assert outcome.result == (0, ERROR + f"open video.mp4: {reason}\n", "")
    assert len(bed.requests()) == 1  # the request comes before the file is opened
    if setup == "directory":
        assert target.is_dir() and not any(target.iterdir())
    else:
        assert outcome.file == (b"earlier video" if setup == "file" else None)


def test_full_disk_is_a_write_error_with_partial_file(bed):
    # A 64 KiB file system as the work directory; what was written is copied out before the
    # namespace, and with it the file system, goes away.
    body = body_bytes(1 << 20, seed=12)
    bed.route(VIDEO_PATH, Reply(200, [], body))
    kept = bed.scratch / "kept.mp4"
    script = ('mount -t tmpfs -o size=64k clipfetch-full "$PWD"; cd "$PWD"; '
              'rc=0; "$1" || rc=$?; cp video.mp4 "$2"; exit $rc')
    outcome = bed.run(mount_script=script, script_args=[kept])
    assert outcome.result == (0, ERROR + "write video.mp4: no space left on device\n", "")
    partial = kept.read_bytes()
    assert 0 < len(partial) <= 64 << 10 and is_prefix(partial, body)


def test_file_size_limit_is_a_write_error_with_partial_file(bed):
    # Past the process's file size limit a write fails with EFBIG, and the kernel also sends
    # SIGXFSZ, whose default action ends the process before it could say anything.
    limit = 64 << 10
    body = body_bytes(200_000, seed=13)
    bed.route(VIDEO_PATH, Reply(200, [], body))
    outcome = bed.run(preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit)))
    assert outcome.result == (0, ERROR + "write video.mp4: file too large\n", "")
    assert digest(outcome.file) == digest(body[:limit])


NOT_FOR_HOST = "x509: certificate is not valid for www.douyin.com"
NOT_VALID_NOW = "x509: certificate has expired or is not yet valid"
UNKNOWN_AUTHORITY = "x509: certificate signed by unknown authority"


@pytest.mark.parametrize("cert, legacy_tls, earlier, cause", [
    ("wrong_host", False, None, NOT_FOR_HOST),
    ("expired", False, b"earlier video", NOT_VALID_NOW),
    ("not_yet_valid", False, b"earlier video", NOT_VALID_NOW),
    ("self_signed", False, None, UNKNOWN_AUTHORITY),
    ("unknown_ca", False, None, UNKNOWN_AUTHORITY),
    ("unknown_ca", False, b"earlier video", UNKNOWN_AUTHORITY),
    ("cn_only", False, b"earlier video", NOT_FOR_HOST),  # the name in the subject alone does not count
    ("good", True, b"earlier video", "tls: no protocol version in common with the server"),  # TLS 1.0, 1.1 only
], ids=["wrong-host", "expired-earlier-file", "not-yet-valid", "self-signed", "unknown-ca",
        "unknown-ca-earlier-file", "common-name-only", "tls-1.1-only"])
def test_untrusted_server_fails_before_any_request(bed, cert, legacy_tls, earlier, cause):
    if earlier is not None:
        bed.put_earlier_file(earlier)
    bed.origin.cert = cert
    bed.origin.legacy_tls = legacy_tls
    bed.route(VIDEO_PATH, Reply(200, [], BODY))
    outcome = bed.run()
    assert outcome.result == (0, ERROR + f'Get "{VIDEO_URL}": {cause}\n', "")
    assert outcome.file == earlier
    assert bed.requests() == []


@pytest.mark.parametrize("bundle, dirs", [
    ("empty", ["ca"]),
    ("unrelated", ["empty", "ca"]),  # a colon-separated list: every directory is read
], ids=["empty-bundle", "unrelated-bundle-two-dirs"])
def test_ca_found_in_cert_dir_under_any_file_name(bed, bundle, dirs):
    scratch = bed.scratch
    (scratch / "ca").mkdir()
    (scratch / "ca" / "our test authority.pem").write_bytes(bed.pki.ca_file.read_bytes())
    (scratch / "empty").mkdir()
    bundle_file = scratch / "bundle.pem"
    bundle_file.write_bytes(b"" if bundle == "empty" else bed.pki.unknown_ca_file.read_bytes())
    env = bed.env()
    env["SSL_CERT_FILE"] = str(bundle_file)
    env["SSL_CERT_DIR"] = ":".join(str(scratch / d) for d in dirs)
    bed.route(VIDEO_PATH, Reply(200, [], BODY))
    bed.run(env=env).assert_success(BODY)
