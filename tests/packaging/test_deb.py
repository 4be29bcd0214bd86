"""The Debian package that CPack makes: its fields, its files, and that they work."""
import gzip
import re
import subprocess

from conftest import (KINDLER, SOURCE_DIR, dep5_paragraphs, kindler_output, manual_page, needed,
                      owner_package, project_version, resolved, run)


def field(deb, name):
    return run(["dpkg-deb", "-f", deb, name]).stdout.decode().strip()


def test_control_fields(deb):
    assert field(deb, "Package") == "clipfetch-kindler"
    assert field(deb, "Version") == project_version()
    assert field(deb, "Section") == "utils"
    assert field(deb, "Priority") == "optional"
    assert field(deb, "Homepage") == ""
    assert re.fullmatch(r".+ <[^@\s]+@[^@\s]+\.[a-z]+>", field(deb, "Maintainer"))
    architecture = run(["dpkg", "--print-architecture"]).stdout.decode().strip()
    assert field(deb, "Architecture") == architecture
    assert deb.name == f"clipfetch-kindler_{project_version()}_{architecture}.deb"
    description = field(deb, "Description").splitlines()
    assert len(description) > 1 and all(len(line) < 80 for line in description)


def needed_packages(binary):
    """The Debian packages of the shared libraries `binary` loads directly (DT_NEEDED)."""
    return {owner_package(path) for soname, path in resolved(binary).items() if soname in needed(binary)}


def test_clipfetch_links_only_its_own_libraries(unpacked):
    """TLS, HTTP/2 and gzip come from libssl, libnghttp2 and ISA-L (libisal), and the program links
    nothing else. Whatever else is loaded, those libraries need themselves on this release (Debian
    13's libcrypto brings zlib and zstd for compressed certificates): nothing comes in for a
    protocol of the program's own choosing."""
    binary = unpacked / "bin" / "clipfetch"
    # The loader may be named too (the statically linked C++ runtime's thread-local storage is
    # its): it is loaded in any case.
    ours = {re.sub(r"\.so.*", "", name) for name in needed(binary)} - {"ld-linux-x86-64"}
    if "libasan" in ours:
        # A sanitizer build also loads the sanitizers' runtimes and the shared C++ runtime they expect.
        ours -= {"libasan", "libubsan", "libstdc++", "libm", "libgcc_s"}
    assert ours == {"libssl", "libcrypto", "libisal", "libnghttp2", "libc"}, ours
    paths = resolved(binary)
    wanted, todo = set(needed(binary)), list(needed(binary))
    while todo:
        library = paths.get(todo.pop())  # none for the loader, which ldd shows without a path
        for soname in (needed(library) if library else set()) - wanted:
            wanted.add(soname)
            todo.append(soname)
    assert set(paths) <= wanted, set(paths) - wanted


def test_dependencies_are_read_off_the_binaries(deb, unpacked):
    depends = {entry.split()[0] for entry in field(deb, "Depends").split(", ")}
    # libssl and libnghttp2 come only from clipfetch's linking, libc6 from both programs; their
    # package names are this release's (Debian 13's libssl is libssl3t64).
    libraries = resolved(unpacked / "bin" / "clipfetch")
    ours = {owner_package(libraries[soname]) for soname in ("libc.so.6", "libssl.so.3", "libnghttp2.so.14")}
    assert ours <= depends, (ours, depends)
    assert not any(name.startswith("libcurl") for name in depends), depends
    for name in ("clipfetch", "kindler"):
        assert needed_packages(unpacked / "bin" / name) <= depends, name


def test_files_and_their_owners_and_modes(deb):
    listing = run(["dpkg-deb", "-c", deb]).stdout.decode().splitlines()
    entries = {}
    for line in listing:
        mode, owner, _size, _date, _time, path = line.split(None, 5)
        entries[path] = (mode, owner)
    assert all(path.startswith("./usr/") for path in entries if path != "./")
    assert all(owner == "root/root" for _mode, owner in entries.values())
    expected = {
        "./usr/bin/clipfetch": "-rwxr-xr-x",
        "./usr/bin/kindler": "-rwxr-xr-x",
        "./usr/share/man/man1/clipfetch.1.gz": "-rw-r--r--",
        "./usr/share/man/man1/kindler.1.gz": "-rw-r--r--",
        "./usr/share/bash-completion/completions/kindler": "-rw-r--r--",
        "./usr/share/doc/clipfetch-kindler/copyright": "-rw-r--r--",
        "./usr/share/doc/clipfetch-kindler/changelog.gz": "-rw-r--r--",
        "./usr/share/lintian/overrides/clipfetch-kindler": "-rw-r--r--",
    }
    files = {path: mode for path, (mode, _owner) in entries.items() if not path.endswith("/")}
    assert files == expected


def test_manual_pages_are_compressed_reproducibly(unpacked, tmp_path):
    for name in ("clipfetch", "kindler"):
        packed = (unpacked / f"share/man/man1/{name}.1.gz").read_bytes()
        # gzip -n: no original name (flag bit 3) and no time stamp (bytes 4 to 7).
        assert packed[3] & 0x08 == 0 and packed[4:8] == b"\0\0\0\0", name
        assert gzip.decompress(packed) == manual_page(name, tmp_path)


def test_changelog_names_the_packaged_version(deb, unpacked):
    changelog = gzip.decompress(
        (unpacked / "share/doc/clipfetch-kindler/changelog.gz").read_bytes()).decode()
    assert changelog.startswith(f"clipfetch-kindler ({field(deb, 'Version')}) ")


def test_binaries_are_stripped_and_run(unpacked):
    for name in ("clipfetch", "kindler"):
        sections = run(["readelf", "-S", "-W", unpacked / "bin" / name]).stdout.decode()
        assert "ELF" in run(["file", unpacked / "bin" / name]).stdout.decode()
        assert ".symtab" not in sections and ".debug_info" not in sections, name
    for args in (["-h"], ["no-such-program"]):
        assert kindler_output(unpacked / "bin/kindler", args) == kindler_output(KINDLER, args)


def test_copyright_file_is_machine_readable_and_grants_the_licence(unpacked):
    """Debian's machine-readable format, and the project's files under the LICENSE at the root,
    word for word."""
    header, *files = dep5_paragraphs(
        (unpacked / "share/doc/clipfetch-kindler/copyright").read_text())
    assert header["Format"] == "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
    assert header["Upstream-Name"] == "clipfetch-kindler"
    assert [paragraph["Files"] for paragraph in files] == ["*"]
    licence = (SOURCE_DIR / "LICENSE").read_text()
    title, notice, permission = re.fullmatch(r"([^\n]+)\n\nCopyright \(c\) ([^\n]+)\n\n(.+)\n", licence,
                                             re.DOTALL).groups()
    assert title == "MIT License"
    assert files[0]["Copyright"] == notice
    name, text = files[0]["License"].split("\n", 1)
    assert name == "MIT"
    assert text.replace("\n.\n", "\n\n") == permission
