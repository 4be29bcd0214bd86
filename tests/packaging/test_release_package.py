"""The package as it is released: Debian's hardening in both programs, and the same bytes from a
second build of the same sources, copied without git's records to another directory, made later
where git cannot run."""
import difflib
import gzip
import io
import os
import re
import shutil
import subprocess
import tarfile
from datetime import datetime, timezone
from email.utils import parsedate_to_datetime
from pathlib import Path

import pytest

from conftest import (BUILD_DIR, CLIPFETCH, KINDLER, SOURCE_DIR, project_time, dep5_paragraphs, interpreter,
                      make_deb, needed, owner_package, resolved, run)

PROGRAMS = ("clipfetch", "kindler")


@pytest.fixture(scope="session")
def second_sources(tmp_path_factory):
    """A copy of the sources as an archive would unpack them: no .git, no build directories,
    every file dated now."""
    copy = tmp_path_factory.mktemp("second-sources") / "clipfetch-kindler"
    builds = {BUILD_DIR.resolve()}

    def left_out(directory, names):
        return [name for name in names
                if (directory == str(SOURCE_DIR) and name in (".git", "build"))
                or (Path(directory) / name).resolve() in builds]
    shutil.copytree(SOURCE_DIR, copy, ignore=left_out, copy_function=shutil.copy, symlinks=True)
    return copy


@pytest.fixture(scope="session")
def second_deb(deb, second_sources, tmp_path_factory):
    """The .deb of a second build from second_sources: the programs and their pages alone,
    configured as this build was, in a directory of its own, packed after the first package
    was, where a `git` that always fails comes first on the PATH."""
    build = tmp_path_factory.mktemp("second-build")
    no_git = tmp_path_factory.mktemp("no-git")
    (no_git / "git").write_text("#!/bin/sh\necho 'git: not here' >&2\nexit 127\n")
    (no_git / "git").chmod(0o755)
    env = {**os.environ, "PATH": f"{no_git}:{os.environ['PATH']}"}
    run([os.environ["CMAKE"], "-C", os.environ["SECOND_BUILD_CACHE"], "-S", second_sources,
         "-B", build, "-G", os.environ["GENERATOR"]], timeout=300, env=env)
    run([os.environ["CMAKE"], "--build", build], timeout=900, env=env)
    return make_deb(build, tmp_path_factory.mktemp("second-cpack"), env=env)


def test_programs_pass_hardening_check(unpacked):
    # Branch protection (BTI and PAC) is AArch64's; Debian 13's hardening-check looks for it on
    # every architecture, and has a switch to leave it out where it has no meaning.
    helps = subprocess.run(["hardening-check", "--help"], capture_output=True, text=True).stdout  # exits 1
    architecture = run(["dpkg", "--print-architecture"]).stdout.decode().strip()
    other_architecture = ["--nobranchprotection"] if "--nobranchprotection" in helps and architecture != "arm64" else []
    for name in PROGRAMS:
        # Debian 12's C start files (Scrt1.o, crti.o) carry no CET marks, so no program linked on
        # it can show control-flow protection: that one check is left out for both, and
        # test_code_is_built_with_control_flow_and_stack_clash_protection looks at the code.
        # kindler makes no call that fortification checks at run time (see
        # cmake/debian/lintian-overrides), so hardening-check finds only unchecked ones;
        # clipfetch, built with the same flags, shows them in effect.
        skipped = ["--nocfprotection", *other_architecture] + (["--nofortify"] if name == "kindler" else [])
        shown = run(["hardening-check", *skipped, unpacked / "bin" / name]).stdout.decode()
        features = ["Position Independent Executable", "Stack protected", "Read-only relocations",
                    "Immediate binding"] + (["Fortify Source functions"] if name == "clipfetch" else [])
        for feature in features:
            assert f"{feature}: yes" in shown, (name, feature, shown)


def disassembly(binary, *options):
    return run(["objdump", "-d", "-M", "intel", "--no-show-raw-insn", *options, binary],
               timeout=300).stdout.decode()


def test_code_is_built_with_control_flow_and_stack_clash_protection():
    """What hardening-check cannot show: our functions start with ENDBR64, the mark an indirect
    branch must land on (main shows it), and a frame larger than a page is probed page by page."""
    for binary in (CLIPFETCH, KINDLER):
        shown = disassembly(binary, "--disassemble=main")
        first = re.search(r"<main>:\n\s*[0-9a-f]+:\s*(\S+)", shown)
        assert first and first.group(1) == "endbr64", (binary, shown[:500])
    # clipfetch has such frames (kindler has none): each page taken off the stack pointer is
    # touched before the next.
    probes = re.findall(r"sub\s+rsp,0x1000\n\s*[0-9a-f]+:\s*or\s+QWORD PTR \[rsp\],0x0",
                        disassembly(CLIPFETCH))
    assert probes, "no stack clash probe in clipfetch"


def test_lintian_is_clean(deb):
    """lintian, pedantic and informational tags included, reports only what the package's own
    overrides (cmake/debian/lintian-overrides) explain."""
    # Every tag is listed, overridden ones as "O"; with --show-overrides, --fail-on would count
    # those too, so the listing is judged here.
    result = subprocess.run(["lintian", "--pedantic", "--display-info", "--show-overrides",
                             "--fail-on", "none", deb],
                            capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=300)
    assert result.returncode == 0, (result.stdout, result.stderr)
    tags = re.findall(r"^([A-Z]): clipfetch-kindler: (\S+) (.*)$", result.stdout, re.MULTILINE)
    assert [tag for tag in tags if tag[0] != "O"] == [], result.stdout
    overridden = {tag[1] for tag in tags}
    assert overridden <= {"hardening-no-fortify-functions", "spelling-error-in-binary"}, tags


def linked_libraries(comment):
    """What the copyright file's comment says the programs link: {(program, "shared" or
    "static"): {library: Debian package}}. Each library's line names its package; the lines
    under it name the programs and what of it they link."""
    linked, kind, package = {}, None, None
    for line in comment.splitlines():
        if line.startswith("Loaded at run time"):
            kind = "shared"
        elif line.startswith("Linked in from static archives"):
            kind = "static"
        elif named := re.match(r"\s+\S.* \(package (\S+)\): ", line):
            package = named.group(1)
        elif users := re.fullmatch(r"\s+((?:clipfetch|kindler)(?:, \w+)*): (.+)", line):
            for program in users.group(1).split(", "):
                for library in users.group(2).split(", "):
                    linked.setdefault((program, kind), {})[library] = package
    return linked


# In the C++ runtime's default terminate handler: the runtime's code is in the program.
CXX_RUNTIME_TEXT = b"terminate called after throwing an instance of"


def test_copyright_names_each_library_the_programs_link(unpacked):
    """The libraries the copyright file lists are those each program links (what it names itself,
    and the dynamic loader), and the static C++ runtime (libstdc++ and libgcc) that is linked into
    it, each with the Debian package it comes from on this release. What those libraries load in
    turn (Debian 13's libcrypto loads zlib and zstd) is theirs, not the programs'."""
    header = dep5_paragraphs((unpacked / "share/doc/clipfetch-kindler/copyright").read_text())[0]
    listed = linked_libraries(header["Comment"])
    assert {program for program, _kind in listed} == set(PROGRAMS), listed
    archives = {library: owner_package(run([os.environ["CXX"], f"-print-file-name={library}.a"])
                                       .stdout.decode().strip()).split(":")[0]
                for library in ("libstdc++", "libgcc")}
    for name in PROGRAMS:
        binary = unpacked / "bin" / name
        paths = resolved(binary)
        linked = {soname: owner_package(paths[soname]) for soname in needed(binary)
                  if not soname.startswith("ld-linux")}  # the loader, named as such below
        linked["the dynamic loader"] = owner_package(interpreter(binary))
        assert listed[(name, "shared")] == linked, name
        # Neither shared C++ runtime is loaded, yet its code is there: it is linked in.
        assert not {"libstdc++.so.6", "libgcc_s.so.1"} & paths.keys(), name
        assert CXX_RUNTIME_TEXT in binary.read_bytes(), name
        assert listed[(name, "static")] == archives, name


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


def test_package_is_dated_by_the_version_day(deb, unpacked):
    epoch = project_time()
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


def test_second_build_elsewhere_gives_the_same_package(deb, second_deb, second_sources, unpacked, tmp_path):
    assert deb.name == second_deb.name
    if deb.read_bytes() != second_deb.read_bytes():
        pytest.fail("\n".join(["the two packages differ:",
                               *differences(deb, second_deb, tmp_path)]))
    # Both builds' source and build directories differ, so a path in the programs would have
    # shown above.
    for name in PROGRAMS:
        program = (unpacked / "bin" / name).read_bytes()
        for tree in (SOURCE_DIR, BUILD_DIR, second_sources):
            assert os.fsencode(tree) not in program, (name, tree)
