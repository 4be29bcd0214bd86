"""`cmake --install`: where the files land, and what the manual pages and the completion do."""
import os
import re
import stat

import pytest

from conftest import (BUILD_DIR, CLIPFETCH, KINDLER, SOURCE_DIR, catalogued_causes, kindler_output, manual_page,
                      project_date, project_version, run)

PAGES = ("clipfetch", "kindler")


def test_install_puts_each_file_under_the_prefix(installed, tmp_path):
    programs = {"bin/clipfetch": CLIPFETCH, "bin/kindler": KINDLER}
    for path, built in programs.items():
        mode = (installed / path).stat().st_mode
        assert mode & 0o777 == 0o755, path
        assert (installed / path).read_bytes() == built.read_bytes(), path
    documents = {"share/man/man1/clipfetch.1": manual_page("clipfetch", tmp_path),
                 "share/man/man1/kindler.1": manual_page("kindler", tmp_path),
                 "share/bash-completion/completions/kindler":
                     (SOURCE_DIR / "kindler/kindler-completion.bash").read_bytes(),
                 "share/doc/clipfetch-kindler/copyright":
                     (BUILD_DIR / "copyright").read_bytes()}
    for path, contents in documents.items():
        assert stat.S_IMODE((installed / path).stat().st_mode) == 0o644, path
        assert (installed / path).read_bytes() == contents, path


def render(page, width="80", locale="C.UTF-8"):
    """The page as `man -l` shows it on a terminal of `locale` (UTF-8 by default), and what groff
    and man warn about."""
    env = {"PATH": os.environ["PATH"], "LC_ALL": locale, "MANWIDTH": width, "MANPAGER": "cat"}
    shown = run(["man", "--warnings", "-l", page], env=env)
    return shown.stdout.decode(), shown.stderr.decode()


def lines_of(text):
    return [line.strip() for line in text.splitlines()]


def holds_block(page_lines, block):
    """Whether `block` (stripped lines) appears in `page_lines` as consecutive lines."""
    return any(page_lines[i:i + len(block)] == block for i in range(len(page_lines)))


@pytest.mark.parametrize("name", PAGES)
def test_manual_page_renders_without_warnings(installed, name):
    page = installed / f"share/man/man1/{name}.1"
    # -Tutf8 is the device man uses on a terminal; the CJK texts in the pages have no glyphs on
    # groff's default PostScript device, so a check there would warn about every one of them.
    groff = run(["groff", "-man", "-ww", "-z", "-K", "utf8", "-Tutf8", page])
    assert groff.stderr == b""
    shown, warnings = render(page)
    assert warnings == ""
    # In the C locale (a minimal system has no other) man renders for ASCII: the page must still
    # render without a warning, and say what stands where a text has no glyph there.
    ascii_shown, ascii_warnings = render(page, locale="C")
    assert ascii_warnings == ""
    assert ascii_shown.isascii()
    if name == "kindler":
        assert "[Chinese: please enter arguments; shown in a UTF-8 locale]" in ascii_shown
    assert shown.splitlines()[0].split() == [f"{name.upper()}(1)", "User", "Commands",
                                             f"{name.upper()}(1)"]
    assert shown.splitlines()[-1].split() == ["clipfetch-kindler", project_version(), project_date(),
                                              f"{name.upper()}(1)"]
    for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "ENVIRONMENT",
                    "FILES", "DIAGNOSTICS", "NOTES", "EXAMPLES", "SEE ALSO"):
        assert section in shown.splitlines(), section


# Texts the programs print, which the pages must show exactly (line breaks aside).
PAGE_TEXTS = {
    "clipfetch": ["Video downloaded successfully!", "Error downloading video: reason",
                  'Get "address": cause', "open video.mp4: reason", "write video.mp4: reason",
                  "HTTPS_PROXY, https_proxy", "HTTP_PROXY, http_proxy", "NO_PROXY, no_proxy",
                  "REQUEST_METHOD", "SSL_CERT_FILE", "SSL_CERT_DIR",
                  "/etc/ssl/certs/ca-certificates.crt", "/system/etc/security/cacerts",
                  "https://www.douyin.com/video/7225813424251473163"],
    "kindler": ["启动进程2019年7月4日", "输出帮助信息", "请输入参数", "kindler is running",
                "flag provided but not defined: -name", "bad flag syntax: argument",
                "flag needs an argument: -help", "-help value, --help value, -help=value",
                "PATH", "/dev/null"],
}


def page_causes(page):
    """The causes that the Causes subsection of a page lists, back in the catalogue's pattern form:
    each entry's .BI line alternates bold words and italic parts, the parts written <part>."""
    source = page.read_text()
    section = source[source.index(".SS Causes\n"):]
    section = section[:section.find("\n.SH ")]
    causes = []
    for entry in section.split(".TP\n")[1:]:
        heading = entry.splitlines()[0]
        assert heading.startswith(".BI "), heading
        pieces = re.findall(r'"((?:[^"\\]|\\.)*)"', heading)
        text = "".join(piece if i % 2 == 0 else f"<{piece}>" for i, piece in enumerate(pieces))
        causes.append(text.replace("\\(dq", '"').replace("\\-", "-").replace("\\e", "\\"))
    return causes


def test_clipfetch_page_lists_every_cause_of_the_catalogue_and_no_other(installed):
    assert page_causes(installed / "share/man/man1/clipfetch.1") == catalogued_causes()


@pytest.mark.parametrize("name", PAGES)
def test_manual_page_shows_the_programs_texts(installed, name):
    shown = render(installed / f"share/man/man1/{name}.1")[0]
    flowing = " ".join(re.sub(r"\u2010\n\s*", "", shown).split())
    for text in PAGE_TEXTS[name]:
        assert text in flowing, text


@pytest.mark.parametrize("args", [["-h"], [], ["no-such-program"]],
                         ids=["usage", "no-command", "not-found"])
def test_kindler_page_quotes_what_kindler_prints(installed, args):
    """The usage block and the example runs in the page are what kindler really prints."""
    page_lines = lines_of(render(installed / "share/man/man1/kindler.1")[0])
    status, printed, usage = kindler_output(KINDLER, args)
    assert status == 0
    printed = usage if args == ["-h"] else printed
    block = lines_of(printed)
    if args != ["-h"]:
        block = ["$ " + " ".join(["kindler", *args])] + block
    assert holds_block(page_lines, block), block


COMPLETE = r"""
source /usr/share/bash-completion/bash_completion
source "$1"; shift
# compopt works only inside a completion that bash itself started; here nothing needs it.
compopt() { :; }
complete_line() {
  COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  # As bash does on first use of a command: load its completion, or the default one.
  complete -p "$1" >/dev/null 2>&1 || _completion_loader "$1"
  local spec; spec=$(complete -p "$1") || return 1
  local function=${spec#*-F }; function=${function%% *}
  "$function" "$1" "${COMP_WORDS[-1]}" "${COMP_WORDS[-2]}"
  printf '%s\n' "${COMPREPLY[@]}" | sort -u
}
complete_line "$@"
"""


def completions(installed, *words):
    """What bash-completion offers for the command line `words`, the last word being the
    one under the cursor, with kindler's completion as installed."""
    script = installed / "share/bash-completion/completions/kindler"
    result = run(["bash", "-c", COMPLETE, "complete", script, *words],
                 env={"PATH": os.environ["PATH"], "LC_ALL": "C.UTF-8"})
    assert result.stderr == b""
    return result.stdout.decode().split()


def test_completion_of_the_command_name_offers_commands(installed):
    assert "sleep" in completions(installed, "kindler", "sle")
    assert all(c.startswith("sle") for c in completions(installed, "kindler", "sle"))


@pytest.mark.parametrize("words", [("ls", "--"), ("ls", "--al"), ("sleep", "")])
def test_completion_after_the_command_is_the_commands_own(installed, words):
    delegated = completions(installed, "kindler", *words)
    assert delegated == completions(installed, *words)
    if words == ("ls", "--"):
        assert "--all" in delegated


@pytest.mark.parametrize("words,expected", [
    (("-",), ["--help", "-h", "-help"]),
    (("-h",), ["-h", "-help"]),
    (("--",), ["--help"]),
    (("-help", ""), []),
    (("-help", "x", "l"), []),
    (("-h", ""), []),
])
def test_completion_of_kindlers_own_flag(installed, words, expected):
    assert completions(installed, "kindler", *words) == expected
