"""scripts/try-script.sh as a mod developer runs it, on the line this build is for.

KADENZO_TRY_MODE names the line (linux: the game's interpreter line, the
default; windows: that line under Wine; python3: Debian's Python 3) and
KADENZO_TRY_BUILD the configured build folder the script runs on, so that
nothing is built here. The fixtures beside this file are the users' scripts.
"""

import json
import os
import re
import shutil
import subprocess

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
TRY_SCRIPT = os.path.join(os.path.dirname(os.path.dirname(HERE)), "scripts", "try-script.sh")
MODE = os.environ["KADENZO_TRY_MODE"]
FLAG = {"linux": [], "windows": ["--windows"], "python3": ["--python3"]}[MODE]
INTERPRETER = {
    "linux": r"CPython 2\.7\.18 \(UCS2\), the game's interpreter line \(Linux build\)",
    "windows": r"CPython 2\.7\.18 \(UCS2\), the game's interpreter line "
               r"\(Windows x64 build, under Wine\)",
    "python3": r"CPython 3\.\d+\.\d+, Debian's Python 3, not the game's interpreter line",
}[MODE]
RAN_UNDER = re.compile(r"^try-script\.sh: ran under %s$" % INTERPRETER)


def try_script(*args):
    return subprocess.run(["bash", TRY_SCRIPT] + list(args), stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=120)


def assert_interpreter_named_on_failure(result):
    """The script's own stderr, then the interpreter's line when it failed;
    nothing of try-script.sh's own when it passed."""
    lines = result.stderr.splitlines()
    if result.returncode == 0:
        assert not [line for line in lines if line.startswith("try-script.sh:")], result.stderr
    else:
        assert lines and RAN_UNDER.match(lines[-1]), result.stderr


# fixture: {mode: (exit code, the line Python's SyntaxError names or None,
#                  the start of stdout)}
SCRIPTS = [
    ("cap_on_27.py", {"linux": (0, None, "capped: two presents in "),
                      "windows": (0, None, "capped: two presents in "),
                      "python3": (1, 8, "")}),
    ("fstring.py", {"linux": (1, 4, ""),
                    "windows": (1, 4, ""),
                    "python3": (0, None, "Kadenzo on 3")}),
]


@pytest.mark.parametrize("fixture, outcomes", SCRIPTS, ids=[s[0] for s in SCRIPTS])
def test_a_script_passes_or_fails_as_its_line_parses_it(fixture, outcomes):
    status, syntax_error_line, stdout = outcomes[MODE]
    result = try_script(*FLAG + [os.path.join(HERE, fixture)])
    assert result.returncode == status, result.stdout + result.stderr
    assert result.stdout.startswith(stdout), result.stdout
    if syntax_error_line is not None:
        assert re.search(r'File ".*%s", line %d\n' % (re.escape(fixture), syntax_error_line),
                         result.stderr), result.stderr
        assert re.search(r"^SyntaxError: ", result.stderr, re.MULTILINE), result.stderr
    assert_interpreter_named_on_failure(result)


def test_exit_code_and_arguments_come_back_unchanged(tmp_path):
    folder = tmp_path / "my mods"
    folder.mkdir()
    script = folder / "exit with.py"
    shutil.copy(os.path.join(HERE, "exit_with.py"), str(script))
    args = ["3", "two words", 'say "hi"', "", "back\\", "*"]
    result = try_script(*FLAG + [str(script)] + args)
    assert result.returncode == 3, result.stdout + result.stderr
    argv = json.loads(result.stdout)
    assert argv[1:] == args
    assert re.search(r"[/\\]my mods[/\\]exit with\.py$", argv[0]), argv[0]
    assert_interpreter_named_on_failure(result)


def test_the_scripts_own_folder_comes_first():
    result = try_script(*FLAG + [os.path.join(HERE, "imports_sibling.py")])
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.splitlines() == ["sibling from this folder: True",
                                          "this folder first in PYTHONPATH: True"]


def test_a_missing_script_exits_2_with_one_line():
    missing = os.path.join(HERE, "no_such_script.py")
    result = try_script(*FLAG + [missing])
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr == "try-script.sh: no such file: %s\n" % missing


# (arguments, exit code, the stream that holds the message, a line it holds)
USAGE = [
    ([], 2, "stderr", "try-script.sh: no script given"),
    (["--verbose", "x.py"], 2, "stderr", "try-script.sh: unknown option --verbose"),
    (["--windows", "--python3", "x.py"], 2, "stderr",
     "try-script.sh: give one of --windows and --python3"),
    (["--help"], 0, "stdout",
     "usage: scripts/try-script.sh [--windows | --python3] SCRIPT [ARGS...]"),
]


@pytest.mark.parametrize("args, status, stream, line", USAGE,
                         ids=["no_script", "unknown_option", "two_modes", "help"])
def test_usage(args, status, stream, line):
    result = try_script(*args)
    assert result.returncode == status, result.stdout + result.stderr
    assert line in getattr(result, stream).splitlines()
    if status != 0:
        assert result.stdout == ""
