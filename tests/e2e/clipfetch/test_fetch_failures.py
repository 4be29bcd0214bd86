"""Failures: a file that cannot be opened or written, a server that cannot be trusted. Each
gives one error line, exit status 0, and leaves files as the failure point dictates. Faults of
the server and the network are in test_fetch_faults.py."""

import os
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


# server: how the handshake goes besides the certificate: None (soundly), "tls-1.1-only" (TLS 1.0
# and 1.1 only), or one of the origin's handshake faults.
@pytest.mark.parametrize("cert, server, earlier, cause", [
    ("wrong_host", None, None, NOT_FOR_HOST),
    ("expired", None, b"earlier video", NOT_VALID_NOW),
    ("not_yet_valid", None, b"earlier video", NOT_VALID_NOW),
    ("self_signed", None, None, UNKNOWN_AUTHORITY),
    ("unknown_ca", None, None, UNKNOWN_AUTHORITY),
    ("unknown_ca", None, b"earlier video", UNKNOWN_AUTHORITY),
    ("cn_only", None, b"earlier video", NOT_FOR_HOST),  # the name in the subject alone does not count
    # Any other refusal names OpenSSL's number: 26, X509_V_ERR_INVALID_PURPOSE.
    ("client_only", None, b"earlier video", "x509: certificate not accepted (verification error 26)"),
    ("good", "tls-1.1-only", b"earlier video", "tls: no protocol version in common with the server"),
    ("good", "plain-http", b"earlier video", "tls: the server's answer is not TLS"),
    ("good", "close", None, "tls: the server closed the connection during the handshake"),
    ("good", "no-shared-cipher", b"earlier video", "tls: the server sent alert 40 (handshake_failure) during the handshake"),
], ids=["wrong-host", "expired-earlier-file", "not-yet-valid", "self-signed", "unknown-ca",
        "unknown-ca-earlier-file", "common-name-only", "client-certificate", "tls-1.1-only", "plain-http",
        "closed-in-handshake", "alert-in-handshake"])
def test_untrusted_server_fails_before_any_request(bed, cert, server, earlier, cause):
    if earlier is not None:
        bed.put_earlier_file(earlier)
    bed.origin.cert = cert
    bed.origin.legacy_tls = server == "tls-1.1-only"
    bed.origin.handshake_fault = None if server in (None, "tls-1.1-only") else server
    bed.route(VIDEO_PATH, Reply(200, [], BODY))
    outcome = bed.run()
    assert outcome.result == (0, ERROR + f'Get "{VIDEO_URL}": {cause}\n', "")
    assert outcome.file == earlier
    assert bed.requests() == []


DAMAGED_PEM = b"-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n"


# The bundle (SSL_CERT_FILE) holds nothing we trust, or is no file to read, or holds a damaged
# block before our authority; the directories (SSL_CERT_DIR) hold it or not.
@pytest.mark.parametrize("bundle, dirs", [
    ("empty", ["ca"]),
    ("unrelated", ["empty", "ca"]),  # a colon-separated list: every directory is read
    ("directory", ["ca"]),
    ("fifo", ["ca"]),  # opening it must not wait for a writer
    ("damaged-then-ours", ["empty"]),
], ids=["empty-bundle", "unrelated-bundle-two-dirs", "bundle-is-a-directory", "bundle-is-a-fifo",
        "damaged-block-skipped"])
def test_ca_found_in_cert_dir_under_any_file_name(bed, bundle, dirs):
    scratch = bed.scratch
    (scratch / "ca").mkdir()
    (scratch / "ca" / "our test authority.pem").write_bytes(bed.pki.ca_file.read_bytes())
    (scratch / "empty").mkdir()
    bundle_file = scratch / "bundle.pem"
    if bundle == "directory":
        bundle_file.mkdir()
    elif bundle == "fifo":
        os.mkfifo(bundle_file)
    else:
        bundle_file.write_bytes({"empty": b"", "unrelated": bed.pki.unknown_ca_file.read_bytes(),
                                 "damaged-then-ours": DAMAGED_PEM + bed.pki.ca_file.read_bytes()}[bundle])
    env = bed.env()
    env["SSL_CERT_FILE"] = str(bundle_file)
    env["SSL_CERT_DIR"] = ":".join(str(scratch / d) for d in dirs)
    bed.route(VIDEO_PATH, Reply(200, [], BODY))
    bed.run(env=env).assert_success(BODY)


def test_name_no_source_knows_is_no_such_host(bed, isolated):
    # No proxy; the hosts file is the only source of names, and it does not know the host.
    nsswitch = bed.scratch / "nsswitch.conf"
    nsswitch.write_text("hosts: files\n")
    hosts = bed.scratch / "hosts"
    hosts.write_text("127.0.0.1 localhost\n")
    bed.put_earlier_file(b"earlier video")
    outcome = bed.run(env=bed.env_with(),
                      mount_script='mount --bind "$2" /etc/nsswitch.conf; mount --bind "$3" /etc/hosts; exec "$1"',
                      script_args=[nsswitch, hosts])
    assert outcome.result == (0, ERROR + f'Get "{VIDEO_URL}": lookup www.douyin.com: no such host\n', "")
    assert outcome.file == b"earlier video"
    assert bed.proxies_saw_nothing()

