#!/usr/bin/env python3
"""Checks a built Kadenzo.pyd against the game's own DLLs before the game runs.

Usage:
  python kadenzo_preflight.py Kadenzo.pyd GAME_DIR
  python kadenzo_preflight.py Kadenzo.pyd --python-dll PATH --hooks-dll PATH
  add --json for a JSON report on stdout

Reads the PE files themselves (needs pefile: `py -3 -m pip install pefile` on
Windows) and prints one line per check, PASS or FAIL with what to do. Exit status:
0 when every check passes, 1 when one fails, 2 when it cannot check (an input it
cannot use, no pefile, a usage error). See docs/preflight.md.
"""

import argparse
import dataclasses
import difflib
import json
import os
import re
import shutil
import subprocess
import sys
from typing import List

try:
    import pefile
except ImportError:
    pefile = None

MODULE_NAME = "Kadenzo"
HOOKS_DLL = "ovalix_native_hooks.dll"
HOOKS_SCOPE = "@HookmanagerD3D@Hooks@Native@Ovalix@@"
HOOKS_MEMBERS = ("instance", "init", "inited", "IDXGISwapChain_Present_register",
                 "IDXGISwapChain_Present_unregister")
PYTHON_INIT = "Py_InitModule4_64"
PYTHON_INIT_DEBUG = "Py_InitModule4TraceRefs_64"
PAGE = "docs/building-for-the-game.md"
# What to do about a hooks library whose std::string and std::function are not
# those of VS 2015-2022: nothing on Kadenzo's side, which is C++17 built with
# pybind11 (Visual Studio 2015 Update 3 or newer), can match an older one.
NOT_THIS_HOOKS_LIBRARY = ("Check that this is the DLL the game loads (--hooks-dll); if it is, "
                          "do not install Kadenzo in this game (%s#the-hooks-librarys-c-runtime)"
                          % PAGE)

MACHINE_X64 = 0x8664
MACHINE_NAMES = {0x14C: "32-bit (x86)", 0xAA64: "ARM64", 0x1C4: "ARM"}
IMAGE_FILE_DLL = 0x2000

# DLLs that come with Windows (10 and later), besides the api-ms-win-* and
# ext-ms-* API sets, which include the Universal CRT's api-ms-win-crt-*.
WINDOWS_DLLS = frozenset("""
advapi32 bcrypt comctl32 comdlg32 crypt32 d3d9 d3d11 d3d12 dbghelp dwmapi dxgi gdi32
imm32 iphlpapi kernel32 kernelbase msvcrt ntdll ole32 oleaut32 powrprof psapi rpcrt4
secur32 setupapi shell32 shlwapi ucrtbase user32 uxtheme version winhttp wininet winmm
ws2_32""".split())

# The Visual C++ runtime: VS 2015-2022 all install as version 14 (msvcp140*.dll,
# vcruntime140*.dll); a D after the version marks the Debug runtime.
RUNTIME_DLL = re.compile(r"^(msvcp|msvcr|vcruntime)(\d+)(_\d+)?(d)?(_[a-z_]+)?\.dll$")
DEBUG_UCRT = "ucrtbased.dll"

# Member function classes in an MSVC-decorated name, the letter after the scope:
# E/F, M/N, U/V are virtual members (private, protected, public), G/H, O/P, W/X
# their adjustor thunks, and $ starts a vtordisp thunk.
VIRTUAL_CODES = frozenset("EFGHMNOPUVWX$")


def count_of(n, noun):
    return "%d %s%s" % (n, noun, "" if n == 1 else "s")


class InputError(Exception):
    """What keeps the checks from running: an input they cannot use (the message
    names the file) or a missing pefile."""


def machine_name(machine):
    return MACHINE_NAMES.get(machine, "machine 0x%04X" % machine)


class Image:
    """The parts of one PE file that the checks read."""

    def __init__(self, path, role):
        self.path = path
        self.file = os.path.basename(path)
        if not os.path.exists(path):
            raise InputError("%s (%s): no such file" % (path, role))
        if os.path.isdir(path):
            raise InputError("%s (%s): a folder, not a DLL" % (path, role))
        try:
            self.size = os.path.getsize(path)
            pe = pefile.PE(path, fast_load=True)
        except pefile.PEFormatError as e:
            raise InputError("%s (%s): not a PE image (a Windows DLL): %s"
                             % (path, role, e.value)) from None
        except OSError as e:
            raise InputError("%s (%s): cannot read: %s" % (path, role, e.strerror)) from None
        raw_end = max([pe.OPTIONAL_HEADER.SizeOfHeaders] +
                      [s.PointerToRawData + s.SizeOfRawData for s in pe.sections
                       if s.SizeOfRawData])
        if self.size < raw_end:
            raise InputError("%s (%s): truncated: %d bytes, its headers describe %d"
                             % (path, role, self.size, raw_end))
        self.pe = pe
        self.machine = pe.FILE_HEADER.Machine
        self.is_dll = bool(pe.FILE_HEADER.Characteristics & IMAGE_FILE_DLL)
        self.linker = (pe.OPTIONAL_HEADER.MajorLinkerVersion,
                       pe.OPTIONAL_HEADER.MinorLinkerVersion)
        wanted = [pefile.DIRECTORY_ENTRY[d] for d in
                  ("IMAGE_DIRECTORY_ENTRY_EXPORT", "IMAGE_DIRECTORY_ENTRY_IMPORT")]
        try:
            pe.parse_data_directories(directories=wanted)
        except Exception as e:  # pefile raises several kinds on damaged tables
            raise InputError("%s (%s): damaged import or export table: %s"
                             % (path, role, e)) from None
        # Exported names, and every exported ordinal.
        self.exports = {}
        self.export_ordinals = set()
        for sym in getattr(getattr(pe, "DIRECTORY_ENTRY_EXPORT", None), "symbols", []):
            self.export_ordinals.add(sym.ordinal)
            if sym.name:
                self.exports[sym.name.decode("ascii", "replace")] = sym.ordinal
        # DLL name as written -> [(name or None, ordinal)], in the file's order.
        self.imports = {}
        for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []):
            dll = entry.dll.decode("ascii", "replace")
            self.imports.setdefault(dll, []).extend(
                (imp.name.decode("ascii", "replace") if imp.name else None, imp.ordinal)
                for imp in entry.imports)
        self._version = False

    def imported_dll(self, name):
        """The import entry for DLL `name` (any letter case), or None."""
        for dll in self.imports:
            if dll.lower() == name.lower():
                return dll
        return None

    def file_version(self):
        """(major, minor, build, private) from the version resource, or None."""
        if self._version is False:
            self._version = None
            try:
                self.pe.parse_data_directories(
                    directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
                info = self.pe.VS_FIXEDFILEINFO[0]
                self._version = (info.FileVersionMS >> 16, info.FileVersionMS & 0xFFFF,
                                 info.FileVersionLS >> 16, info.FileVersionLS & 0xFFFF)
            except (AttributeError, IndexError):
                pass
        return self._version


def find_files(root, matches, depth=2):
    """Files under `root` (and up to `depth` folder levels below) whose lower-case
    name satisfies `matches`, sorted."""
    found = []
    for folder, dirs, files in os.walk(root):
        level = 0 if folder == root else len(os.path.relpath(folder, root).split(os.sep))
        if level >= depth:
            dirs[:] = []
        found += [os.path.join(folder, f) for f in files if matches(f.lower())]
    return sorted(found)


def files_in(folder, name):
    """The paths of the files named `name` in `folder`, matched in any letter case as
    Windows does, sorted. More than one only where the folder tells case apart (a
    copy of the game on Linux), and then each is a candidate."""
    try:
        entries = sorted(os.listdir(folder))
    except OSError:
        return []
    return [os.path.join(folder, entry) for entry in entries
            if entry.lower() == name.lower() and os.path.isfile(os.path.join(folder, entry))]


def file_in(folder, name):
    """The first of files_in(folder, name), or None."""
    found = files_in(folder, name)
    return found[0] if found else None


def is_python_dll_name(lower):
    return lower.endswith(".dll") and "python" in lower and not lower.startswith("python3")


def pick_python_dll(game_dir):
    looked_for = ("python27.dll or another *python*.dll (not python3*.dll) in %s and two "
                  "folder levels below it" % game_dir)
    candidates = find_files(game_dir, is_python_dll_name)
    if len(candidates) > 1:
        # Games that embed Python often ship Boost.Python and the like too; every
        # CPython DLL exports Py_Initialize.
        interpreters = [p for p in candidates
                        if "Py_Initialize" in Image(p, "Python DLL candidate").exports]
        candidates = interpreters or candidates
    if not candidates:
        raise InputError("%s: no Python DLL found (looked for %s); give it with --python-dll"
                         % (game_dir, looked_for))
    if len(candidates) > 1:
        raise InputError("%s: several Python DLLs: %s; give the game's with --python-dll"
                         % (game_dir, ", ".join(candidates)))
    return candidates[0]


def pick_hooks_dll(game_dir):
    candidates = find_files(game_dir, lambda lower: lower == HOOKS_DLL)
    if not candidates:
        raise InputError("%s: no hooks DLL found (looked for %s in it and two folder levels "
                         "below it); give it with --hooks-dll" % (game_dir, HOOKS_DLL))
    if len(candidates) > 1:
        raise InputError("%s: several %s: %s; give the game's with --hooks-dll"
                         % (game_dir, HOOKS_DLL, ", ".join(candidates)))
    return candidates[0]


def undecorate(names):
    """Readable forms of MSVC-decorated names by undname or llvm-undname, where
    one is on PATH: {name: readable}. Empty without either tool."""
    tool = shutil.which("undname") or shutil.which("llvm-undname")
    readable = {}
    if not tool:
        return readable
    for name in names:
        if not name.startswith("?"):
            continue
        try:
            out = subprocess.run([tool, name], capture_output=True, text=True,
                                 timeout=10).stdout
        except (OSError, subprocess.SubprocessError):
            continue
        # MSVC's undname prints `is :- "<readable>"`; llvm-undname prints the
        # name, then its readable form on the next line.
        m = re.search(r'is :- "(.*)"', out)
        lines = [l.strip() for l in out.splitlines() if l.strip()]
        if m:
            readable[name] = m.group(1)
        elif len(lines) >= 2 and lines[0] == name and not lines[1].startswith("error"):
            readable[name] = lines[1]
    return readable


def nearest(name, exports):
    """The export most like `name`, or None when the DLL exports no names."""
    if not exports:
        return None
    return max(exports, key=lambda e: difflib.SequenceMatcher(None, name, e).ratio())


def missing_names(module_imports, dll):
    """Imports of the module that `dll` does not export: [(name or '#ordinal', nearest)],
    and the count of those imported by ordinal."""
    missing, by_ordinal = [], 0
    for name, ordinal in module_imports:
        if name is None:
            by_ordinal += 1
            if ordinal not in dll.export_ordinals:
                missing.append(("#%d" % ordinal, None))
        elif name not in dll.exports:
            missing.append((name, nearest(name, dll.exports)))
    return missing, by_ordinal


def mismatch_details(missing):
    details = []
    readable = undecorate([n for pair in missing for n in pair if n])
    for wanted, near in missing:
        details.append("imported:       %s" % wanted)
        if wanted in readable:
            details.append("  reads as:     %s" % readable[wanted])
        details.append("nearest export: %s" % (near or "(none)"))
        if near in readable:
            details.append("  reads as:     %s" % readable[near])
    return details


@dataclasses.dataclass
class Check:
    """One line of the report. A check method gives passed, message and details;
    run() fills in the id it was registered with."""
    passed: bool
    message: str
    details: List[str] = dataclasses.field(default_factory=list)
    ident: str = ""


# (id, method) of every check, in the order they run and are reported.
CHECKS = []


def check(ident):
    """Registers the decorated Preflight method as the check `ident`: defining a
    check is all it takes to run it and report it."""
    def register(method):
        if any(ident == known for known, _ in CHECKS):
            raise ValueError("check %s is registered twice" % ident)
        CHECKS.append((ident, method))
        return method
    return register


def runtime_dll(name):
    """For a Visual C++ runtime DLL name: (version, debug); None for any other DLL."""
    lower = name.lower()
    if lower == DEBUG_UCRT:
        return (14, True)
    m = RUNTIME_DLL.match(lower)
    if not m:
        return None
    return (int(m.group(2)) // 10, m.group(4) == "d")


def toolset_for(version):
    """The MSVC toolset whose linker is no newer than a runtime of `version`."""
    minor = version[1]
    if minor < 10:
        return "v140"
    if minor < 20:
        return "v141"
    if minor < 30:
        return "v142"
    return "v143"


def build_for(version):
    """What to build with for a runtime of `version`: its toolset, and a version of
    that toolset no newer than the runtime (a v143 at 14.38 is too new for a 14.36
    runtime, though both are v143). v140 links as 14.0 alone."""
    toolset = toolset_for(version)
    if toolset == "v140":
        return "toolset v140 (-T v140)"
    return ("toolset %s at version 14.%d or older (-T %s,version=14.%d)"
            % (toolset, version[1], toolset, version[1]))


class Preflight:
    def __init__(self, module, python_dll, hooks_dll, game_dir):
        self.module, self.python, self.hooks = module, python_dll, hooks_dll
        folders = [game_dir] if game_dir else []
        folders += [os.path.dirname(os.path.abspath(d.path)) for d in (python_dll, hooks_dll)]
        self.game_folders = []
        for f in folders:
            f = os.path.abspath(f)
            if f not in self.game_folders:
                self.game_folders.append(f)
        self.module_folder = os.path.dirname(os.path.abspath(module.path))
        self.python_import = self._python_import()
        self.hooks_import = module.imported_dll(hooks_dll.file)

    def _python_import(self):
        """The DLL the module imports Python's API from: the one it takes Py* names from."""
        best, count = None, 0
        for dll, entries in self.module.imports.items():
            n = sum(1 for name, _ in entries if name and (name.startswith("Py") or
                                                          name.startswith("_Py")))
            if n > count:
                best, count = dll, n
        return best

    def in_game_folders(self, name):
        """The files `name` in the game's folders, with the files' own spelling."""
        return [p for f in self.game_folders for p in files_in(f, name)]

    def loaded_with_game(self, name):
        """The game's own DLL (Python's or the hooks library) that imports `name`, so
        that the game's process has it loaded before the module; or None."""
        for d in (self.python, self.hooks):
            if d.imported_dll(name):
                return d.file
        return None

    def where_loader_finds(self, name):
        """Where the game's loader finds DLL `name` for the module's import, as a
        phrase, or None when it would not.

        Python 2.7 loads an extension module with LoadLibraryEx(path, NULL,
        LOAD_WITH_ALTERED_SEARCH_PATH) (Python/dynload_win.c). For that module's
        own imports Windows then takes a DLL already loaded under that name, a
        known DLL or API set, or else the first file of that name in the module's
        folder (in place of the program's), the system folder, the Windows folder,
        the current folder and PATH. The game's folder is not among them: a copy
        there serves only once the game has loaded it, which the game's executable
        may do unseen here, or when the game runs with that folder as its current
        folder, which nothing here can tell."""
        lower = name.lower()
        stem = lower[:-4] if lower.endswith(".dll") else lower
        if stem in WINDOWS_DLLS or lower.startswith(("api-ms-win-", "ext-ms-")):
            return "Windows"
        if file_in(self.module_folder, name):
            return "next to %s" % self.module.file
        importer = self.loaded_with_game(name)
        if importer:
            return "already loaded: the game's %s imports it" % importer
        return None

    def not_found_here(self, names):
        """Why DLLs `names` the loader would not find are not found: where the game's
        folders hold them, the loader does not look."""
        shipped = [p for n in names for p in self.in_game_folders(n)]
        if not shipped:
            return ""
        return (" (%s: in the game's folder, where Windows does not look for %s's "
                "DLLs; it uses such a copy only once the game has loaded it, which the "
                "preflight cannot see)" % (", ".join(shipped), self.module.file))

    def run(self):
        return [dataclasses.replace(method(self), ident=ident) for ident, method in CHECKS]

    @check("module")
    def check_module(self):
        m = self.module
        problems = []
        if not m.is_dll:
            problems.append("is not a DLL: build the %s target of the MSVC build (%s#3-build)"
                            % (MODULE_NAME, PAGE))
        if m.file.lower() == (MODULE_NAME + ".pyd").lower() and m.file != MODULE_NAME + ".pyd":
            problems.append("is named %s: Python 2.7 on Windows matches an extension "
                            "module's file name letter for letter (import %s does not find "
                            "%s), so it must be named %s.pyd"
                            % (m.file, MODULE_NAME, m.file, MODULE_NAME))
        elif m.file != MODULE_NAME + ".pyd":
            problems.append("is named %s: Python 2.7 calls init<file name>, so it must be "
                            "named %s.pyd" % (m.file, MODULE_NAME))
        if "init" + MODULE_NAME not in m.exports:
            if "PyInit_" + MODULE_NAME in m.exports:
                problems.append("exports PyInit_%s, not init%s: it was built for Python 3. "
                                "Configure with the Python 2.7 interpreter "
                                "(-DPYTHON_EXECUTABLE) and pybind11 2.6.2, and rebuild"
                                % (MODULE_NAME, MODULE_NAME))
            else:
                problems.append("does not export init%s: build the %s target of the MSVC "
                                "build" % (MODULE_NAME, MODULE_NAME))
        if problems:
            return Check(False, "%s %s" % (m.file, "; ".join(problems)))
        return Check(True, "%s is an x64 DLL exporting init%s, the entry Python 2.7 "
                     "calls" % (m.file, MODULE_NAME))

    @check("dependencies")
    def check_dependencies(self):
        judged_elsewhere = {d.lower() for d in (self.python_import, self.hooks_import) if d}
        judged_elsewhere.add("vcruntime140_1.dll")
        found, missing = [], []
        for dll in self.module.imports:
            if dll.lower() in judged_elsewhere:
                continue
            where = self.where_loader_finds(dll)
            if where:
                found.append("%s (%s)" % (dll, where))
            else:
                missing.append(dll)
        if missing:
            advice = ("put them next to %s where the game loads it (Python 2.7 loads an "
                      "extension module with the altered search path, so Windows looks for "
                      "its DLLs beside it, then in the system folders, where the Visual C++ "
                      "Redistributable installs its runtime)" % self.module.file)
            debug = [d for d in missing if (runtime_dll(d) or (0, False))[1]]
            if debug:
                advice = ("%s: the Debug runtime, which players do not have: build Release "
                          "(cmake --build ... --config Release)" % ", ".join(debug))
            return Check(False, "%s imports %s, found neither next to it, among the DLLs "
                         "the game's own DLLs import (loaded before it), nor among Windows' "
                         "own DLLs%s: %s"
                         % (self.module.file, ", ".join(missing), self.not_found_here(missing),
                            advice))
        return Check(True, "every other DLL %s imports is found: %s"
                     % (self.module.file, ", ".join(found) or "none"))

    @check("python-name")
    def check_python_name(self):
        game = self.python.file
        if not self.python_import:
            return Check(False, "%s imports no Python DLL (no Py* names): "
                         "build it with pybind11 against Python 2.7" % self.module.file)
        if self.python_import.lower() != game.lower():
            return Check(False, "%s imports %s, but the game's Python DLL is "
                         "%s: Windows would load another %s (a second, uninitialised "
                         "interpreter) or none. Make an import library from %s whose LIBRARY "
                         "line names it, put it where pybind11 looks, and rebuild (%s#the-"
                         "games-python-dll-by-another-name)"
                         % (self.module.file, self.python_import, game, self.python_import,
                            game, PAGE))
        return Check(True, "%s imports %s, the game's Python DLL"
                     % (self.module.file, self.python_import))

    @check("python-dll")
    def check_python_dll(self):
        p = self.python
        problems = []
        if p.machine != MACHINE_X64:
            problems.append("is %s, not x64" % machine_name(p.machine))
        if PYTHON_INIT not in p.exports:
            if PYTHON_INIT_DEBUG in p.exports:
                problems.append("exports %s instead of %s: a debug build of Python"
                                % (PYTHON_INIT_DEBUG, PYTHON_INIT))
            else:
                problems.append("does not export %s: not a 64-bit Python 2" % PYTHON_INIT)
        if os.path.splitext(p.file)[0].lower().endswith("_d"):
            problems.append("is named with _d: a debug build of Python")
        if problems:
            return Check(False, "%s %s. Check that this is the DLL the game "
                         "runs (give it with --python-dll); Kadenzo needs a 64-bit release "
                         "build of Python 2.7" % (p.file, "; ".join(problems)))
        return Check(True, "%s is x64, exports %s and is not a debug build"
                     % (p.file, PYTHON_INIT))

    @check("python-imports")
    def check_python_imports(self):
        if not self.python_import:
            return Check(False, "nothing to compare: %s imports no Python "
                         "DLL (see python-name)" % self.module.file)
        # The init entry is the python-dll line's to judge.
        wanted = [(n, o) for n, o in self.module.imports[self.python_import] if n != PYTHON_INIT]
        missing, _ = missing_names(wanted, self.python)
        if missing:
            return Check(False, "%s lacks %d of the %d other names %s "
                         "imports from %s: build against an import library made from the "
                         "game's DLL (%s#an-import-library-from-a-dlls-exports); the link "
                         "then names what this Python lacks"
                         % (self.python.file, len(missing), len(wanted), self.module.file,
                            self.python_import, PAGE), mismatch_details(missing))
        return Check(True, "%s exports the other %s %s imports from "
                     "it" % (self.python.file, count_of(len(wanted), "name"), self.module.file))

    @check("hooks-imports")
    def check_hooks_imports(self):
        h = self.hooks
        if not self.hooks_import:
            return Check(False, "%s does not import %s: configure with "
                         "-DKADENZO_HOOKS_ROOT and rebuild (%s)" % (self.module.file, h.file,
                                                                    PAGE))
        wanted = self.module.imports[self.hooks_import]
        missing, by_ordinal = missing_names(wanted, h)
        if missing:
            return Check(False, "%s lacks %d of the %d names %s imports from "
                         "it: make the declarations in include\\ovalix_native_hooks.h match "
                         "the DLL's exports and rebuild (%s#the-hooks-librarys-exports)"
                         % (h.file, len(missing), len(wanted), self.module.file, PAGE),
                         mismatch_details(missing))
        note = ""
        if by_ordinal:
            note = (" (%d by ordinal: which function an ordinal is cannot be read from the "
                    "DLL)" % by_ordinal)
        return Check(True, "%s exports the %s %s imports from it%s"
                     % (h.file, count_of(len(wanted), "name"), self.module.file, note))

    @check("hooks-virtual")
    def check_hooks_virtual(self):
        virtual, seen = [], 0
        for member in HOOKS_MEMBERS:
            prefix = "?" + member + HOOKS_SCOPE
            for name in self.hooks.exports:
                if name.startswith(prefix):
                    seen += 1
                    if name[len(prefix):len(prefix) + 1] in VIRTUAL_CODES:
                        virtual.append((member, name))
        if virtual:
            return Check(False, "%s exports %s as virtual (code letter %s "
                         "after the scope): Kadenzo then calls them through the object's "
                         "table of virtual functions, whose order the exports do not show, "
                         "and a header that guesses it runs the wrong function with no error. "
                         "Build only with the library's own header, or one that declares all "
                         "of the class's virtual functions in the library's order "
                         "(%s#virtual-members)"
                         % (self.hooks.file, ", ".join(m for m, _ in virtual),
                            ", ".join(sorted({n[len("?" + m + HOOKS_SCOPE)] for m, n in virtual})),
                            PAGE), [n for _, n in virtual])
        if not seen:
            return Check(True, "%s exports none of the members Kadenzo calls "
                         "by name (by ordinal only): nothing to read" % self.hooks.file)
        return Check(True, "none of the %d exports of the members Kadenzo "
                     "calls is virtual" % seen)

    @check("hooks-runtime")
    def check_hooks_runtime(self):
        h = self.hooks
        if h.machine != MACHINE_X64:
            return Check(False, "%s is %s, not x64: check that this is the "
                         "DLL the 64-bit game loads (--hooks-dll)"
                         % (h.file, machine_name(h.machine)))
        runtimes = [(dll, runtime_dll(dll)) for dll in h.imports if runtime_dll(dll)]
        debug = [dll for dll, (_, is_debug) in runtimes if is_debug]
        old = [dll for dll, (version, _) in runtimes if version < 14]
        if debug:
            return Check(False, "%s imports %s, the Debug C++ runtime, whose "
                         "std::string and std::function differ from the release runtime's "
                         "that Kadenzo is built with: calls across the interface corrupt "
                         "memory. Check that this is the DLL the game ships"
                         % (h.file, ", ".join(debug)))
        if old:
            return Check(False, "%s imports %s: built with Visual Studio "
                         "2013 or older, whose std::string and std::function differ from "
                         "those of VS 2015-2022 (toolsets v140-v143) that Kadenzo is built "
                         "with: calls across the interface corrupt memory. %s"
                         % (h.file, ", ".join(old), NOT_THIS_HOOKS_LIBRARY))
        if runtimes:
            return Check(True, "%s uses the release C++ runtime of VS "
                         "2015-2022 (%s)" % (h.file, ", ".join(d for d, _ in runtimes)))
        if h.linker[0] != 14:
            return Check(False, "%s imports no C++ runtime DLL (a static "
                         "runtime) and was linked by linker %d.%d, not the 14.x of VS "
                         "2015-2022: its std::string and std::function may differ from "
                         "Kadenzo's. %s" % (h.file, h.linker[0], h.linker[1],
                                            NOT_THIS_HOOKS_LIBRARY))
        return Check(True, "%s imports no C++ runtime DLL (a static runtime) "
                     "and was linked by linker %d.%d (VS 2015-2022)"
                     % (h.file, h.linker[0], h.linker[1]))

    @check("vcruntime140_1")
    def check_vcruntime140_1(self):
        name = "vcruntime140_1.dll"
        dll = self.module.imported_dll(name)
        if not dll:
            return Check(True, "%s does not import %s"
                         % (self.module.file, name))
        where = self.where_loader_finds(dll)
        if where:
            return Check(True, "%s imports %s, found %s" % (self.module.file, dll, where))
        return Check(False, "%s imports %s, which the game does not load and which is not "
                     "next to it%s: a player without a recent Visual C++ Redistributable "
                     "cannot load it. Build with the /d2FH4- switches (CMakeLists.txt sets "
                     "them for MSVC 2019 and later) and, if it stays, "
                     "-DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF, or put it next to %s "
                     "(%s#the-c-and-c-runtimes)"
                     % (self.module.file, dll, self.not_found_here([dll]), self.module.file,
                        PAGE))

    @check("runtime-version")
    def check_runtime_version(self):
        m = self.module
        copies = []
        for name in ("vcruntime140.dll", "msvcp140.dll"):
            if m.imported_dll(name):
                copies += self.in_game_folders(name)
        if not copies:
            return Check(True, "the game ships no vcruntime140.dll or "
                         "msvcp140.dll of its own that %s uses: the players' Visual C++ "
                         "Redistributable must be %d.%d or later" % (m.file, *m.linker))
        if m.linker[0] != 14:
            return Check(False, "%s was linked by linker %d.%d, not the "
                         "14.x of VS 2015-2022: cannot compare it with the game's Visual C++ "
                         "runtime. Build it with MSVC, toolset v140 to v143 (%s#3-build)"
                         % (m.file, *m.linker, PAGE))
        found, old, unversioned = [], [], []
        for path in copies:
            version = Image(path, "the game's Visual C++ runtime").file_version()
            if not version:
                unversioned.append(path)
                continue
            shown = ".".join(map(str, version[:3]))
            found.append("%s %s" % (os.path.basename(path), shown))
            if version[:2] < m.linker:
                old.append((path, version, shown))
        problems = []
        if old:
            oldest = min(v for _, v, _ in old)
            problems.append(
                "the game ships %s, older than %s's linker %d.%d: Microsoft supports older "
                "binaries on a newer runtime, not the reverse. Build with %s (%s#which-toolset)"
                % (", ".join("%s (%s)" % (p, s) for p, _, s in old), m.file, m.linker[0],
                   m.linker[1], build_for(oldest), PAGE))
        if unversioned:
            problems.append(
                "%s %s no version resource, so which toolset %s serves cannot be read: "
                "check that %s Microsoft's Visual C++ runtime"
                % (", ".join(unversioned), "has" if len(unversioned) == 1 else "have",
                   "it" if len(unversioned) == 1 else "they",
                   "it is" if len(unversioned) == 1 else "they are"))
        if problems:
            return Check(False, "; ".join(problems))
        return Check(True, "the game's %s are at least %s's linker %d.%d"
                     % (", ".join(found), m.file, *m.linker))


def parse_args(argv):
    parser = argparse.ArgumentParser(
        prog="kadenzo_preflight",
        description="Check a built Kadenzo.pyd against the game's Python and hooks DLLs.")
    parser.add_argument("module", help="the built Kadenzo.pyd")
    parser.add_argument("game_dir", nargs="?",
                        help="the game's folder, searched for its Python and hooks DLLs")
    parser.add_argument("--python-dll", help="the game's Python DLL (default: found in GAME_DIR)")
    parser.add_argument("--hooks-dll", help="the game's %s (default: found in GAME_DIR)"
                        % HOOKS_DLL)
    parser.add_argument("--json", action="store_true", help="print a JSON report")
    args = parser.parse_args(argv)
    if not args.game_dir and not (args.python_dll and args.hooks_dll):
        parser.error("give GAME_DIR, or both --python-dll and --hooks-dll")
    return args


def load(args):
    module = Image(args.module, "the module")
    if module.machine != MACHINE_X64:
        raise InputError("%s (the module): %s, but the game is 64-bit: build for x64 (-A x64)"
                         % (args.module, machine_name(module.machine)))
    if args.game_dir and not os.path.isdir(args.game_dir):
        raise InputError("%s (the game folder): %s" % (
            args.game_dir, "a file, not a folder" if os.path.exists(args.game_dir)
            else "no such folder"))
    python_path = args.python_dll or pick_python_dll(args.game_dir)
    hooks_path = args.hooks_dll or pick_hooks_dll(args.game_dir)
    return module, Image(python_path, "the Python DLL"), Image(hooks_path, "the hooks DLL")


def main(argv=None):
    args = parse_args(argv)
    try:
        if pefile is None:
            raise InputError("needs the Python package pefile, which %s lacks: on Windows "
                             "py -3 -m pip install pefile; on Debian apt-get install "
                             "python3-pefile" % sys.executable)
        module, python_dll, hooks_dll = load(args)
        checks = Preflight(module, python_dll, hooks_dll, args.game_dir).run()
    except InputError as e:
        if args.json:
            print(json.dumps({"error": str(e)}))
        else:
            print("kadenzo_preflight: %s" % e, file=sys.stderr)
        return 2
    failed = [c for c in checks if not c.passed]
    if args.json:
        print(json.dumps({
            "module": module.path, "python_dll": python_dll.path, "hooks_dll": hooks_dll.path,
            "passed": not failed,
            "checks": [{"id": c.ident, "passed": c.passed, "message": c.message,
                        "details": c.details} for c in checks]}, indent=2))
    else:
        print("module:     %s\nPython DLL: %s\nhooks DLL:  %s"
              % (module.path, python_dll.path, hooks_dll.path))
        for c in checks:
            print("%s  %-15s %s" % ("PASS" if c.passed else "FAIL", c.ident, c.message))
            for line in c.details:
                print("      " + line)
        if failed:
            print("preflight: %d of %d checks failed" % (len(failed), len(checks)))
        else:
            print("preflight: all %d checks passed" % len(checks))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
