"""scripts/bench-peer.sh's command line, before it sets anything up: --help on stdout
naming every option the script takes, and usage errors on stderr with exit 2.

PATH holds only what the script needs this far, so that a command line taken for
good goes on to scripts/setup.sh, which fails another way than a usage error."""

import os
import re
import subprocess

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(REPO, "scripts", "bench-peer.sh")


@pytest.fixture
def bench_peer(tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name in ("bash", "cat", "dirname"):
        path = subprocess.check_output(["bash", "-c", "command -v " + name], text=True).strip()
        (bin_dir / name).symlink_to(path)

    def run(*args):
        return subprocess.run(["/bin/bash", SCRIPT] + list(args), env={"PATH": str(bin_dir)},
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=30)
    return run


def options_of_the_script():
    with open(SCRIPT) as f:
        text = f.read()
    parsing = text[text.index("while [ $# -gt 0 ]"):text.index("\ndone\n")]
    return sorted(set(re.findall(r"(--[a-z-]+)[|)]", parsing)))


def test_help_names_every_option_on_stdout(bench_peer):
    options = options_of_the_script()
    assert "--cores" in options and "--no-recorder" in options
    result = bench_peer("--help")
    assert result.returncode == 0
    assert result.stderr == ""
    assert result.stdout.startswith("usage: scripts/bench-peer.sh")
    described = re.findall(r"^  (--[a-z-]+)", result.stdout, re.MULTILINE)
    assert sorted(described) == options


@pytest.mark.parametrize("args", [
    ["--bogus"], ["--rounds"], ["--rounds", "0"], ["--rounds", "two"], ["--frames", "-5"],
    ["--cores", "1,,2"], ["--cores", ""], ["--cores", "1,half"], ["--rounds", "1", "extra"],
])
def test_a_bad_command_line_exits_2_with_the_usage_on_stderr(bench_peer, args):
    result = bench_peer(*args)
    assert result.returncode == 2
    assert result.stdout == ""
    assert result.stderr.startswith("usage: scripts/bench-peer.sh")
