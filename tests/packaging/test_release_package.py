"""The package as it is released: Debian's hardening in both programs, and the same bytes from a
second build of the same sources in another directory, made later."""
import difflib
import gzip
import io
import os
import re
import subprocess
import tarfile
from datetime import datetime, timezone
from email.utils import parsedate_to_datetime

import pytest

from conftest import BUILD_DIR, SOURCE_DIR, make_deb, run

PROGRAMS = ("clipfetch", "kindler")


@pytest.fixture(scope="session")
def second_deb(deb, tmp_path_factory):
    """The .deb of a second build: the programs alone, configured as this build was, in a
    directory of its own, packed after the first package was."""
    build = tmp_path_factory.mktemp("second-build")
    run([os.environ["CMAKE"], "-C", os.environ["SECOND_BUILD_CACHE"], "-S", SOURCE_DIR,
         "-B", build, "-G", os.environ["GENERATOR"]], timeout=300)
    run([os.environ["CMAKE"], "--build", build, "--target", *PROGRAMS], timeout=900)
    return make_deb(build, tmp_path_factory.mktemp("second-cpack"))


def test_programs_pass_hardening_check(unpacked):
    binaries = {name: unpacked / "bin" / name for name in PROGRAMS}
    # Debian 12's C start files (Scrt1.o, crti.o) carry no CET marks, so no program linked on it
    # can show control-flow protection: that one check is left out for both.
    shown = run(["hardening-check", "--nocfprotection", binaries["clipfetch"]]).stdout.decode()
    assert "Fortify Source functions: yes" in shown, shown
    # kindler makes no call that fortification checks at run time (see
    # cmake/debian/lintian-overrides), so hardening-check finds only unchecked ones; clipfetch,
    # built with the same flags, shows them in effect.
    shown = run(["hardening-check", "--nocfprotection", "--nofortify",
                 binaries["kindler"]]).stdout.decode()
    for feature in ("Position Independent Executable", "Stack protected",
                    "Read-only relocations", "Immediate binding"):
        assert f"{feature}: yes" in shown, (feature, shown)


def test_lintian_reports_no_hardening_tag(deb):
    result = subprocess.run(["lintian", "--fail-on", "none", "--display-info", "--show-overrides",
                             deb], capture_output=True, text=True, stdin=subprocess.DEVNULL,
                            timeout=300)
    assert result.returncode == 0, (result.stdout, result.stderr)
    tags = re.findall(r"^([A-Z]): clipfetch-kindler: (\S+) (.*)$", result.stdout, re.MULTILINE)
    hardening = [tag for tag in tags if tag[1].startswith("hardening-")]
    # Only the overrides the package ships, each with its reason, may stay; nothing reported.
    assert [tag for tag in hardening if tag[0] != "O"] == [], result.stdout
    assert {(tag[1], tag[2]) for tag in hardening} <= {
        ("hardening-no-fortify-functions", f"[usr/bin/{name}]") for name in PROGRAMS}


def commit_time():
    """When the sources were committed, as the package should say: the commit's time in a git
    checkout of this tree, else the top CMakeLists.txt's time (an archive of the commit)."""
    try:
        top = subprocess.run(["git", "-C", SOURCE_DIR, "rev-parse", "--show-toplevel"],
                             capture_output=True, text=True)
    except FileNotFoundError:  # no git here
        top = None
    if top and top.returncode == 0 and os.path.samefile(top.stdout.strip(), SOURCE_DIR):
        return int(run(["git", "-C", SOURCE_DIR, "log", "-1", "--format=%ct"]).stdout)
    return int((SOURCE_DIR / "CMakeLists.txt").stat().st_mtime)


def ar_members(deb):
    """The members of a .deb (an ar archive): name -> (60-byte header, contents)."""
    data = deb.read_bytes()
    assert data.startswith(b"!<arch>\n")
    members, at = {}, 8
    while at < len(data):
        header = data[at:at + 60]
        size = int(header[48:58])
        members[header[:16].decode().strip().rstrip("/")] = (header, data[at + 60:at + 60 + size])
        at += 60 + size + size % 2
    return members


def tar_entries(deb, part):
    """The entries of the .deb's control or data archive (part: "ctrl" or "fsys")."""
    stream = run(["dpkg-deb", f"--{part}-tarfile", deb]).stdout
    with tarfile.open(fileobj=io.BytesIO(stream)) as archive:
        return archive.getmembers()


def test_package_is_dated_by_the_commit(deb, unpacked):
    epoch = commit_time()
    for name, (header, _contents) in ar_members(deb).items():
        assert int(header[16:28]) == epoch, name
    for part in ("ctrl", "fsys"):
        for entry in tar_entries(deb, part):
            assert entry.mtime == epoch, (part, entry.name)
    changelog = gzip.decompress(
        (unpacked / "share/doc/clipfetch-kindler/changelog.gz").read_bytes()).decode()
    date = re.search(r"^ -- .+?  (.+)$", changelog, re.MULTILINE).group(1)
    assert parsedate_to_datetime(date) == datetime.fromtimestamp(epoch, timezone.utc), date


def differences(first, second, scratch):
    """Where two .debs differ: their members, their listings and their files, for the message
    of a failed comparison."""
    found = []
    one, two = ar_members(first), ar_members(second)
    for name in sorted(one.keys() | two.keys()):
        if one.get(name) != two.get(name):
            found.append(f"member {name} differs")
    listings = [run(["dpkg-deb", "-c", deb]).stdout.decode().splitlines() for deb in (first, second)]
    found += difflib.unified_diff(*listings, "first", "second", lineterm="")
    trees = []
    for index, deb in enumerate((first, second)):
        tree = scratch / f"tree{index}"
        run(["dpkg-deb", "-R", deb, tree])
        trees.append(tree)
    names = {path.relative_to(tree) for tree in trees for path in tree.rglob("*") if path.is_file()}
    for name in sorted(names):
        compared = subprocess.run(["cmp", trees[0] / name, trees[1] / name], capture_output=True,
                                  text=True)
        if compared.returncode != 0:
            found.append((compared.stdout + compared.stderr).strip())
    return found


def test_second_build_elsewhere_gives_the_same_package(deb, second_deb, unpacked, tmp_path):
    assert deb.name == second_deb.name
    if deb.read_bytes() != second_deb.read_bytes():
        pytest.fail("\n".join(["the two packages differ:",
                               *differences(deb, second_deb, tmp_path)]))
    # The second build's directory differs from the first's, so a build path in the programs
    # would have shown above; a source path would not, being the same for both.
    for name in PROGRAMS:
        program = (unpacked / "bin" / name).read_bytes()
        for tree in (SOURCE_DIR, BUILD_DIR):
            assert os.fsencode(tree) not in program, (name, tree)
