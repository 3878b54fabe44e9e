"""tools/kadenzo_preflight.py on real PE files, run as a mod developer runs it.

The fixture cases (fixtures/build_fixtures.py, linked at build time) are each a
Kadenzo.pyd and a game folder; each broken case must fail exactly its own check,
with a message that names the words its case lists, and every good case must
pass every check.
"""

import json
import os
import re
import shutil
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOL = os.path.join(ROOT, "tools", "kadenzo_preflight.py")
FIXTURES = os.environ["KADENZO_PREFLIGHT_FIXTURES"]
LLVM_UNDNAME = os.environ["KADENZO_LLVM_UNDNAME"]

sys.path.insert(0, os.path.dirname(TOOL))
sys.path.insert(0, os.path.join(ROOT, "tests", "docs"))
import check_links  # noqa: E402
import kadenzo_preflight  # noqa: E402

# The checks as the tool registers them, in the order it reports them.
CHECKS = [ident for ident, _ in kadenzo_preflight.CHECKS]

# case -> (the one check that fails, words its message must hold); None: all pass.
CASES = {
    "good": None,
    "good_python_in_subfolder": None,
    "good_beside_boost_python": None,
    "good_static_hooks": None,
    "good_hooks_by_ordinal": None,
    "good_game_loads_vcruntime140_1": None,
    "good_vcruntime140_1_beside_module": None,
    "good_game_ships_no_runtime": None,
    "module_for_python3": ("module", ["PyInit_Kadenzo", "Python 3", "Python 2.7"]),
    "module_not_a_dll": ("module", ["is not a DLL", "build the Kadenzo target"]),
    "module_debug_runtime": ("dependencies", ["MSVCP140D.dll", "Debug", "build Release"]),
    "module_runtime_only_in_game_folder": ("dependencies", [
        "VCRUNTIME140.dll, MSVCP140.dll", "vcruntime140.dll", "msvcp140.dll",
        "in the game's folder, where Windows does not look", "next to Kadenzo.pyd"]),
    "python_named_otherwise": ("python-name", ["python27.dll", "ovalix_python27.dll",
                                               "LIBRARY line"]),
    "python_debug_init": ("python-dll", ["Py_InitModule4TraceRefs_64", "debug build"]),
    "python_debug_name": ("python-dll", ["_d", "debug build"]),
    "python_x86": ("python-dll", ["32-bit", "64-bit release build"]),
    "python_lacks_name": ("python-imports", ["1 of the 6", "import library made from the "
                                             "game's DLL"]),
    "hooks_lack_inited": ("hooks-imports", ["1 of the 5", "ovalix_native_hooks.h match"]),
    "hooks_callback_by_reference": ("hooks-imports", ["1 of the 5",
                                                      "ovalix_native_hooks.h match"]),
    "hooks_virtual": ("hooks-virtual", ["init, inited", "virtual", "library's own header"]),
    "hooks_debug_runtime": ("hooks-runtime", ["MSVCP140D.dll", "Debug"]),
    "hooks_vs2013_runtime": ("hooks-runtime", ["MSVCP120.dll", "2013 or older",
                                               "Check that this is the DLL the game loads",
                                               "do not install Kadenzo in this game"]),
    "hooks_vs2013_static": ("hooks-runtime", ["static", "linker 12.0",
                                              "Check that this is the DLL the game loads",
                                              "do not install Kadenzo in this game"]),
    "hooks_x86": ("hooks-runtime", ["32-bit"]),
    "module_needs_vcruntime140_1": ("vcruntime140_1", ["VCRUNTIME140_1.dll", "/d2FH4-"]),
    "game_ships_vcruntime140_1_unloaded": ("vcruntime140_1", [
        "VCRUNTIME140_1.dll", "vcruntime140_1.dll: in the game's folder", "/d2FH4-",
        "next to Kadenzo.pyd"]),
    "game_runtime_older": ("runtime-version", ["14.0.24215", "14.36", "toolset v140 (-T v140)"]),
    "game_runtime_older_same_toolset": ("runtime-version", [
        "14.34.31938", "14.32.31332", "linker 14.36",
        "toolset v143 at version 14.32 or older (-T v143,version=14.32)"]),
    "game_runtime_without_version": ("runtime-version", [
        "vcruntime140.dll has no version resource", "Microsoft's Visual C++ runtime"]),
    "module_linker_not_14": ("runtime-version", ["linker 2.40", "Build it with MSVC",
                                                 "v140 to v143"]),
}

REGISTER = ("?IDXGISwapChain_Present_register@HookmanagerD3D@Hooks@Native@Ovalix@@QEAA_NAEBV"
            "?$basic_string@DU?$char_traits@D@std@@V?$allocator@D@2@@std@@W4HookPlace@234@V"
            "?$function@$$A6AXPEAUIDXGISwapChain@@II@Z@6@@Z")
REGISTER_BY_REFERENCE = REGISTER.replace("@234@V?$function", "@234@AEBV?$function")


def case_path(case, *parts):
    return os.path.join(FIXTURES, case, *parts)


def preflight(*args, path=None):
    env = dict(os.environ)
    if path is not None:
        env["PATH"] = path
    return subprocess.run([sys.executable, TOOL, *args], capture_output=True, text=True,
                          env=env, timeout=120)


def report(case):
    result = preflight(case_path(case, "Kadenzo.pyd"), case_path(case, "game"), "--json")
    return result, json.loads(result.stdout)


def test_every_fixture_case_is_in_the_table():
    built = {c for c in os.listdir(FIXTURES)
             if not c.startswith("_") and os.path.isdir(os.path.join(FIXTURES, c))}
    assert built == set(CASES) | {"module_x86"}


def test_every_check_has_a_case_that_fails_it():
    failing = [finding for finding, _ in filter(None, CASES.values())]
    assert sorted(set(failing)) == sorted(CHECKS)


def test_the_docs_table_lists_every_check_in_order():
    with open(os.path.join(ROOT, "docs", "preflight.md")) as page:
        text = page.read()
    table = text.split("## The checks", 1)[1].split("\n## ", 1)[0]
    listed = re.findall(r"^\| `([^`]+)` \|", table, re.MULTILINE)
    assert listed == CHECKS


@pytest.mark.parametrize("case", CASES)
def test_case_fails_exactly_its_own_check(case):
    result, got = report(case)
    assert [c["id"] for c in got["checks"]] == CHECKS
    failed = [c for c in got["checks"] if not c["passed"]]
    if CASES[case] is None:
        assert failed == [] and got["passed"] is True and result.returncode == 0
        return
    finding, words = CASES[case]
    assert [c["id"] for c in failed] == [finding]
    assert got["passed"] is False and result.returncode == 1
    for word in words:
        assert word in failed[0]["message"]
    # The page section a line sends the reader to must exist.
    for page, anchor in re.findall(r"(docs/[\w.-]+\.md)#([\w-]+)", failed[0]["message"]):
        assert anchor in check_links.anchors(os.path.join(ROOT, page)), (page, anchor)


def test_good_set_shows_every_line():
    result = preflight(case_path("good", "Kadenzo.pyd"), case_path("good", "game"))
    assert result.returncode == 0, result.stdout
    lines = result.stdout.splitlines()
    shown = [line.split()[:2] for line in lines if line.startswith(("PASS", "FAIL"))]
    assert shown == [["PASS", check] for check in CHECKS]
    assert lines[-1] == "preflight: all %d checks passed" % len(CHECKS)
    assert result.stderr == ""


def test_failing_case_prints_its_line_and_the_count():
    result = preflight(case_path("hooks_virtual", "Kadenzo.pyd"),
                       case_path("hooks_virtual", "game"))
    assert result.returncode == 1
    assert [l.split()[1] for l in result.stdout.splitlines() if l.startswith("FAIL")] == \
        ["hooks-virtual"]
    assert result.stdout.splitlines()[-1] == "preflight: 1 of %d checks failed" % len(CHECKS)


def test_renamed_module_fails_the_module_check(tmp_path):
    renamed = tmp_path / "Kadenzo_old.pyd"
    shutil.copy(case_path("good", "Kadenzo.pyd"), renamed)
    result = preflight(str(renamed), case_path("good", "game"), "--json")
    failed = [c for c in json.loads(result.stdout)["checks"] if not c["passed"]]
    assert [c["id"] for c in failed] == ["module"]
    assert "must be named Kadenzo.pyd" in failed[0]["message"]


def test_explicit_dll_paths_give_the_game_folder_report():
    game = case_path("game_runtime_older", "game")
    by_folder = report("game_runtime_older")[1]
    result = preflight(case_path("game_runtime_older", "Kadenzo.pyd"), "--json",
                       "--python-dll", os.path.join(game, "python27.dll"),
                       "--hooks-dll", os.path.join(game, "ovalix_native_hooks.dll"))
    assert result.returncode == 1
    assert json.loads(result.stdout)["checks"] == by_folder["checks"]


def mismatch_details(path):
    result = preflight(case_path("hooks_callback_by_reference", "Kadenzo.pyd"),
                       case_path("hooks_callback_by_reference", "game"), "--json", path=path)
    check = next(c for c in json.loads(result.stdout)["checks"] if c["id"] == "hooks-imports")
    return check["details"]


def test_name_mismatch_shows_the_nearest_export():
    details = mismatch_details(path="")
    assert details == ["imported:       " + REGISTER,
                       "nearest export: " + REGISTER_BY_REFERENCE]


FAKE_MSVC_UNDNAME = """#!/bin/sh
# Prints what MSVC's undname prints for one name.
echo "Microsoft (R) C++ Name Undecorator"
echo "Copyright (C) Microsoft Corporation. All rights reserved."
echo
echo "Undecoration of :- \\"$1\\""
echo "is :- \\"$("$LLVM_UNDNAME" "$1" | sed -n 2p)\\""
"""


@pytest.mark.parametrize("tool", ["llvm-undname", "undname"])
def test_name_mismatch_shows_both_readable_forms(tool, tmp_path, monkeypatch):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    if tool == "llvm-undname":
        os.symlink(LLVM_UNDNAME, bin_dir / "llvm-undname")
        path = str(bin_dir)
    else:
        (bin_dir / "undname").write_text(FAKE_MSVC_UNDNAME)
        (bin_dir / "undname").chmod(0o755)
        monkeypatch.setenv("LLVM_UNDNAME", LLVM_UNDNAME)
        path = str(bin_dir) + os.pathsep + "/usr/bin:/bin"
    details = mismatch_details(path=path)
    assert details[0] == "imported:       " + REGISTER
    assert details[1].split(":", 1)[1].strip().endswith(
        "class std::function<void __cdecl(struct IDXGISwapChain *, unsigned int, unsigned int)>)")
    assert details[2] == "nearest export: " + REGISTER_BY_REFERENCE
    assert details[3].split(":", 1)[1].strip().endswith(
        "unsigned int, unsigned int)> const &)")


def copy_game(tmp_path, drop=(), add=()):
    """The good case's game folder, with files removed and (path, source) added."""
    game = tmp_path / "game"
    shutil.copytree(case_path("good", "game"), game)
    for name in drop:
        os.remove(game / name)
    for name, source in add:
        os.makedirs((game / name).parent, exist_ok=True)
        shutil.copy(source, game / name)
    return str(game)


def damaged(tmp_path, kind, source=None):
    """A file named as `source` (default Kadenzo.pyd) that is not a usable PE image."""
    path = tmp_path / os.path.basename(source or "Kadenzo.pyd")
    data = open(source, "rb").read() if source else b""
    path.write_bytes({"text": b"not a DLL\n", "empty": b"",
                      "truncated": data[:len(data) - 512]}[kind])
    return str(path)


GOOD_MODULE = case_path("good", "Kadenzo.pyd")
GOOD_GAME = case_path("good", "game")
GOOD_PYTHON = case_path("good", "game", "python27.dll")
GOOD_HOOKS = case_path("good", "game", "ovalix_native_hooks.dll")

# name -> function of a scratch folder giving (arguments, the file the error must
# name, words it must hold).
BAD_INPUTS = {
    "module missing": lambda t: (
        [str(t / "Kadenzo.pyd"), GOOD_GAME], str(t / "Kadenzo.pyd"), ["no such file"]),
    "module not a PE image": lambda t: (
        [damaged(t, "text"), GOOD_GAME], str(t / "Kadenzo.pyd"), ["not a PE image"]),
    "module empty": lambda t: (
        [damaged(t, "empty"), GOOD_GAME], str(t / "Kadenzo.pyd"), ["not a PE image"]),
    "module truncated": lambda t: (
        [damaged(t, "truncated", GOOD_MODULE), GOOD_GAME], str(t / "Kadenzo.pyd"),
        ["truncated"]),
    "module 32-bit": lambda t: (
        [case_path("module_x86", "Kadenzo.pyd"), GOOD_GAME],
        case_path("module_x86", "Kadenzo.pyd"), ["32-bit", "build for x64"]),
    "game folder missing": lambda t: (
        [GOOD_MODULE, str(t / "nowhere")], str(t / "nowhere"), ["no such folder"]),
    "game folder without a Python DLL": lambda t: (
        [GOOD_MODULE, copy_game(t, drop=["python27.dll"])], str(t / "game"),
        ["no Python DLL", "python27.dll", "*python*.dll", "--python-dll"]),
    "game folder without the hooks DLL": lambda t: (
        [GOOD_MODULE, copy_game(t, drop=["ovalix_native_hooks.dll"])], str(t / "game"),
        ["no hooks DLL", "ovalix_native_hooks.dll", "--hooks-dll"]),
    "game folder with two Pythons": lambda t: (
        [GOOD_MODULE, copy_game(t, add=[("bin/python27.dll", GOOD_PYTHON)])], str(t / "game"),
        ["several Python DLLs", "--python-dll"]),
    "Python DLL not a PE image": lambda t: (
        [GOOD_MODULE, "--python-dll", damaged(t, "text", GOOD_PYTHON), "--hooks-dll",
         GOOD_HOOKS], str(t / "python27.dll"), ["the Python DLL", "not a PE image"]),
    "hooks DLL truncated": lambda t: (
        [GOOD_MODULE, "--python-dll", GOOD_PYTHON, "--hooks-dll",
         damaged(t, "truncated", GOOD_HOOKS)], str(t / "ovalix_native_hooks.dll"),
        ["the hooks DLL", "truncated"]),
}


@pytest.mark.parametrize("name", BAD_INPUTS)
def test_bad_input_gets_one_line_naming_the_file(name, tmp_path):
    arguments, file, words = BAD_INPUTS[name](tmp_path)
    result = preflight(*arguments)
    assert result.returncode == 2
    assert result.stdout == ""
    assert len(result.stderr.splitlines()) == 1, result.stderr
    assert result.stderr.startswith("kadenzo_preflight: " + file)
    for word in words:
        assert word in result.stderr


def test_bad_input_with_json_is_a_json_error(tmp_path):
    result = preflight(damaged(tmp_path, "text"), GOOD_GAME, "--json")
    assert result.returncode == 2
    assert json.loads(result.stdout)["error"].startswith(str(tmp_path / "Kadenzo.pyd"))


def test_neither_game_folder_nor_both_dlls_is_a_usage_error():
    result = preflight(GOOD_MODULE, "--python-dll", GOOD_PYTHON)
    assert result.returncode == 2
    assert "GAME_DIR" in result.stderr and "Traceback" not in result.stderr


# name -> (arguments, words of argparse's error line).
USAGE_ERRORS = {
    "no arguments": ([], "required: module"),
    "an unknown option": (["--bogus", GOOD_MODULE, GOOD_GAME], "unrecognized arguments: --bogus"),
    "a module alone, with --json": ([GOOD_MODULE, "--json"], "give GAME_DIR"),
    "only --hooks-dll": ([GOOD_MODULE, "--hooks-dll", GOOD_HOOKS], "give GAME_DIR"),
    "a third path": ([GOOD_MODULE, GOOD_GAME, GOOD_GAME], "unrecognized arguments"),
}


@pytest.mark.parametrize("name", USAGE_ERRORS)
def test_a_usage_error_prints_the_usage_and_one_error_line(name):
    arguments, words = USAGE_ERRORS[name]
    result = preflight(*arguments)
    assert result.returncode == 2
    assert result.stdout == ""
    lines = result.stderr.splitlines()
    assert lines[0].startswith("usage: kadenzo_preflight ")
    assert lines[-1].startswith("kadenzo_preflight: error: ") and words in lines[-1], lines[-1]
    assert "Traceback" not in result.stderr


def test_the_page_shows_the_usage_as_argparse_prints_it():
    with open(os.path.join(ROOT, "docs", "preflight.md")) as page:
        text = page.read()
    env = dict(os.environ, COLUMNS="80")
    usage = subprocess.run([sys.executable, TOOL], capture_output=True, text=True, env=env,
                           timeout=120).stderr
    assert usage.splitlines()[0].startswith("usage: ")
    assert usage in text


def test_without_pefile_one_line_gives_the_install_command(tmp_path):
    # A pefile that fails to import stands for one that is not installed.
    (tmp_path / "pefile.py").write_text("raise ImportError('No module named pefile')\n")
    env = dict(os.environ, PYTHONPATH=str(tmp_path))
    for extra in ([], ["--json"]):
        result = subprocess.run([sys.executable, TOOL, GOOD_MODULE, GOOD_GAME, *extra],
                                capture_output=True, text=True, env=env, timeout=120)
        assert result.returncode == 2, extra
        if extra:
            line = "kadenzo_preflight: " + json.loads(result.stdout)["error"]
        else:
            assert result.stdout == "" and len(result.stderr.splitlines()) == 1, result.stderr
            line = result.stderr.strip()
        assert line.startswith("kadenzo_preflight: needs the Python package pefile"), line
        assert sys.executable in line
        assert "py -3 -m pip install pefile" in line
        assert "apt-get install python3-pefile" in line


# --- Several checks failing at once ------------------------------------------

def mixed_set(tmp_path, module_case, python_case, hooks_case, beside=()):
    """A module from one case beside `beside` (files of the good game), and a game
    folder holding the Python DLL of another case and the hooks DLL of a third."""
    folder = tmp_path / "mixed"
    game = folder / "game"
    game.mkdir(parents=True)
    shutil.copy(case_path(module_case, "Kadenzo.pyd"), folder / "Kadenzo.pyd")
    for name in beside:
        shutil.copy(case_path("good", "game", name), folder / name)
    shutil.copy(case_path(python_case, "game", "python27.dll"), game / "python27.dll")
    shutil.copy(case_path(hooks_case, "game", "ovalix_native_hooks.dll"),
                game / "ovalix_native_hooks.dll")
    return str(folder / "Kadenzo.pyd"), str(game)


RUNTIME = ("vcruntime140.dll", "msvcp140.dll")

# name -> (module case, Python DLL case, hooks DLL case, DLLs beside the module,
# the checks that fail, in the tool's order).
MIXED = {
    "python3 module, 32-bit Python, debug hooks": (
        "module_for_python3", "python_x86", "hooks_debug_runtime", RUNTIME,
        ["module", "python-dll", "hooks-runtime"]),
    "debug module, Python lacking a name, virtual hooks": (
        "module_debug_runtime", "python_lacks_name", "hooks_virtual", (),
        ["dependencies", "python-imports", "hooks-imports", "hooks-virtual"]),
    "module needing vcruntime140_1, hooks lacking inited, no runtime anywhere": (
        "module_needs_vcruntime140_1", "good", "hooks_lack_inited", (),
        ["hooks-imports", "vcruntime140_1"]),
    "debug Python, static 2013 hooks, no runtime anywhere": (
        "good", "python_debug_init", "hooks_vs2013_static", (),
        ["dependencies", "python-dll", "hooks-runtime"]),
}


@pytest.mark.parametrize("name", MIXED)
def test_several_failures_exit_1_and_each_line_names_its_check(name, tmp_path):
    module_case, python_case, hooks_case, beside, failing = MIXED[name]
    module, game = mixed_set(tmp_path, module_case, python_case, hooks_case, beside)
    result = preflight(module, game)
    assert result.returncode == 1, result.stdout + result.stderr
    assert "Traceback" not in result.stderr
    fail_lines = [l.split(None, 2) for l in result.stdout.splitlines() if l.startswith("FAIL")]
    assert [l[1] for l in fail_lines] == failing
    assert all(len(l) == 3 and l[2] for l in fail_lines)
    assert result.stdout.splitlines()[-1] == \
        "preflight: %d of %d checks failed" % (len(failing), len(CHECKS))
    as_json = preflight(module, game, "--json")
    assert as_json.returncode == 1
    got = json.loads(as_json.stdout)
    assert got["passed"] is False
    assert [c["id"] for c in got["checks"] if not c["passed"]] == failing


# --- Where the game's loader finds the module's DLLs -------------------------

def dependencies_line(module, game):
    got = json.loads(preflight(module, game, "--json").stdout)
    return next(c for c in got["checks"] if c["id"] == "dependencies")


def test_the_runtime_beside_the_module_is_found_there(tmp_path):
    module, game = mixed_set(tmp_path, "good", "good", "good_static_hooks", RUNTIME)
    line = dependencies_line(module, game)
    assert line["passed"], line["message"]
    assert "VCRUNTIME140.dll (next to Kadenzo.pyd)" in line["message"]


def test_the_runtime_the_hooks_library_loads_is_found_already_loaded(tmp_path):
    # No copy of the runtime anywhere but the process: the hooks DLL loads it.
    module, game = mixed_set(tmp_path, "good", "good", "good")
    line = dependencies_line(module, game)
    assert line["passed"], line["message"]
    assert ("VCRUNTIME140.dll (already loaded: the game's ovalix_native_hooks.dll imports it)"
            in line["message"])


# --- Inputs that are not what the tool expects ---------------------------------

def not_a_game(tmp_path, kind):
    folder = tmp_path / "folder"
    if kind == "a file":
        folder.write_text("not a folder\n")
        return str(folder)
    folder.mkdir()
    if kind == "only Python 3":
        shutil.copy(GOOD_PYTHON, folder / "python311.dll")
    elif kind == "only the module":
        shutil.copy(GOOD_MODULE, folder / "Kadenzo.pyd")
    elif kind == "only the hooks DLL":
        shutil.copy(GOOD_HOOKS, folder / "ovalix_native_hooks.dll")
    return str(folder)


# kind of folder -> words of its one line.
NOT_A_GAME = {
    "empty": ["no Python DLL", "--python-dll"],
    "a file": ["a file, not a folder"],
    "only Python 3": ["no Python DLL", "not python3*.dll"],
    "only the module": ["no Python DLL"],
    "only the hooks DLL": ["no Python DLL"],
}


@pytest.mark.parametrize("kind", NOT_A_GAME)
def test_a_folder_that_is_not_a_game_gets_one_line(kind, tmp_path):
    folder = not_a_game(tmp_path, kind)
    result = preflight(GOOD_MODULE, folder)
    assert result.returncode == 2
    assert result.stdout == ""
    assert len(result.stderr.splitlines()) == 1, result.stderr
    assert result.stderr.startswith("kadenzo_preflight: " + folder)
    for word in NOT_A_GAME[kind]:
        assert word in result.stderr


def game_with(tmp_path, files):
    """The good game folder with `files` ({name: source}) added."""
    return copy_game(tmp_path, add=list(files.items()))


OLD_RUNTIME = case_path("game_runtime_older", "game", "vcruntime140.dll")


def test_file_names_in_another_letter_case_are_the_same_files(tmp_path):
    game = tmp_path / "game"
    game.mkdir()
    for name, upper in [("python27.dll", "PYTHON27.DLL"),
                        ("ovalix_native_hooks.dll", "Ovalix_Native_Hooks.DLL"),
                        ("vcruntime140.dll", "VCRUNTIME140.DLL"),
                        ("msvcp140.dll", "MsVcP140.dll")]:
        shutil.copy(case_path("good", "game", name), game / upper)
    result = preflight(GOOD_MODULE, str(game))
    assert result.returncode == 0, result.stdout + result.stderr
    assert "VCRUNTIME140.DLL 14.38.33130" in result.stdout


def test_a_module_named_in_another_letter_case_fails_the_module_check(tmp_path):
    renamed = tmp_path / "kadenzo.pyd"
    shutil.copy(GOOD_MODULE, renamed)
    got = json.loads(preflight(str(renamed), GOOD_GAME, "--json").stdout)
    failed = [c for c in got["checks"] if not c["passed"]]
    assert [c["id"] for c in failed] == ["module"]
    assert "letter for letter" in failed[0]["message"]
    assert "must be named Kadenzo.pyd" in failed[0]["message"]


# Two files whose names differ only in case, as a copy of a game on a file system
# that tells them apart holds them: each is a candidate, and the result does not
# depend on which the folder lists first.
@pytest.mark.parametrize("name, other", [("python27.dll", "Python27.dll"),
                                         ("ovalix_native_hooks.dll",
                                          "OVALIX_NATIVE_HOOKS.dll")])
def test_two_game_dlls_differing_only_in_case_are_named_both(name, other, tmp_path):
    game = game_with(tmp_path, {other: case_path("good", "game", name)})
    result = preflight(GOOD_MODULE, game)
    assert result.returncode == 2
    assert len(result.stderr.splitlines()) == 1, result.stderr
    assert "several" in result.stderr
    assert os.path.join(game, name) in result.stderr
    assert os.path.join(game, other) in result.stderr


# (the good copy's name, the old copy's name): the old one listed after the good
# one as well as before it.
@pytest.mark.parametrize("good_name, old_name", [("vcruntime140.dll", "VCRUNTIME140.dll"),
                                                 ("vcruntime140.dll", "vcruntime140.DLL"),
                                                 ("VCRUNTIME140.dll", "vcruntime140.dll")])
def test_runtime_copies_differing_only_in_case_are_each_compared(good_name, old_name, tmp_path):
    game = copy_game(tmp_path)
    os.rename(os.path.join(game, "vcruntime140.dll"), os.path.join(game, good_name + ".new"))
    os.rename(os.path.join(game, good_name + ".new"), os.path.join(game, good_name))
    shutil.copy(OLD_RUNTIME, os.path.join(game, old_name))
    got = json.loads(preflight(GOOD_MODULE, game, "--json").stdout)
    failed = [c for c in got["checks"] if not c["passed"]]
    assert [c["id"] for c in failed] == ["runtime-version"]
    assert os.path.join(game, old_name) + " (14.0.24215)" in failed[0]["message"]


# --- Damaged files: a clear line, never a traceback ----------------------------

def damage(data, how, where):
    """`data` cut short at fraction `where`, or with 16 bytes there overwritten."""
    at = int(len(data) * where)
    if how == "cut":
        return data[:at]
    return data[:at] + b"\xff" * 16 + data[at + 16:]


# (role, the file in the good set). The game's runtime copy is read by the
# runtime-version check only.
DAMAGED_ROLES = [("module", GOOD_MODULE), ("python", GOOD_PYTHON), ("hooks", GOOD_HOOKS),
                 ("runtime copy", case_path("good", "game", "vcruntime140.dll"))]
WHERE = [i / 40 for i in range(40)]


@pytest.mark.parametrize("role, source", DAMAGED_ROLES, ids=[r for r, _ in DAMAGED_ROLES])
@pytest.mark.parametrize("how", ["cut", "overwritten"])
def test_a_damaged_file_never_raises(role, source, how, tmp_path, capsys):
    data = open(source, "rb").read()
    game = copy_game(tmp_path)
    target = {"module": str(tmp_path / "Kadenzo.pyd"), "python": os.path.join(game, "python27.dll"),
              "hooks": os.path.join(game, "ovalix_native_hooks.dll"),
              "runtime copy": os.path.join(game, "vcruntime140.dll")}[role]
    shutil.copy(GOOD_MODULE, tmp_path / "Kadenzo.pyd")
    for where in WHERE:
        with open(target, "wb") as f:
            f.write(damage(data, how, where))
        status = kadenzo_preflight.main([str(tmp_path / "Kadenzo.pyd"), game])
        out, err = capsys.readouterr()
        assert status in (0, 1, 2), where
        if status == 2:
            assert out == "" and len(err.splitlines()) == 1, (where, err)
            assert target in err, (where, err)
        else:
            assert err == "", (where, err)
            assert out.splitlines()[-1].startswith("preflight: "), where
