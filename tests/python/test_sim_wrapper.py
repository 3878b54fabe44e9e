"""python/kadenzo_sim.py as a library that a mod developer's own tests stand on.

What each SimHost method hands the library is read from a stub library
(tests/python/stub/kadenzo_sim_stub.cpp, built from kadenzo_sim.h), which logs
every call and answers what the test sets; what the answers mean, and how an
error leaves the host, from the real simulated host. The ctypes signatures are
checked against sim/include/kadenzo_sim.h itself.

Plain unittest, for Python 2.7 as well as 3: tables become one generated method
per case.
"""

import ctypes
import os
import re
import shutil
import sys
import tempfile
import time
import types
import unittest

import kadenzo_sim
from kadenzo_sim import SimHost

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HEADER = os.path.join(ROOT, "sim", "include", "kadenzo_sim.h")
WINDOWS = sys.platform == "win32"

# Declared in kadenzo_sim.h for C and C++ callers, not wrapped: only the module
# under test calls the kernel delay.
NOT_WRAPPED = frozenset(["kadenzo_sim_delay_execution"])

# The header's C types as ctypes gives them.
C_TYPES = {
    "void": None,
    "int": ctypes.c_int,
    "unsigned": ctypes.c_uint,
    "long": ctypes.c_long,
    "long long": ctypes.c_longlong,
    "char*": ctypes.c_char_p,
    "void*": ctypes.c_void_p,
    "int64_t*": ctypes.POINTER(ctypes.c_int64),
}

# One declaration, at the start of a line: "KADENZO_SIM_API <type> <name>(<arguments>);".
DECLARATION = re.compile(r"^KADENZO_SIM_API[ \t]+([^;()\n]*?)\s*\b(kadenzo_sim_\w+)\s*\(([^)]*)\)\s*;",
                         re.MULTILINE)


def c_type(text):
    """The ctypes type of a C type as the header spells it (const dropped)."""
    words = text.replace("*", " * ").split()
    words = [w for w in words if w != "const"]
    base = " ".join(w for w in words if w != "*")
    key = base + "*" * words.count("*")
    if key not in C_TYPES:
        raise AssertionError("kadenzo_sim.h uses a type the test does not know: %r" % text)
    return C_TYPES[key]


def header_signatures():
    """{function: (result type, [argument types])} of every kadenzo_sim_* function
    that kadenzo_sim.h declares, and the set of those declared only off Windows."""
    with open(HEADER) as f:
        text = f.read()
    # Comments hold parentheses and semicolons of their own.
    code = re.sub(r"//[^\n]*", "", text)
    off_windows = code.split("#ifndef _WIN32", 1)[1].split("#endif", 1)[0] \
        if "#ifndef _WIN32" in code else ""
    signatures = {}
    for result, name, arguments in DECLARATION.findall(code):
        types_ = []
        for argument in arguments.split(","):
            argument = argument.strip()
            if argument in ("", "void"):
                continue
            # The last word is the parameter's name.
            types_.append(c_type(re.sub(r"\w+$", "", argument)))
        signatures[name] = (c_type(result), types_)
    only_off_windows = set(name for _, name, _ in DECLARATION.findall(off_windows))
    return signatures, only_off_windows


def type_name(t):
    return "None" if t is None else t.__name__


class SignaturesTest(unittest.TestCase):
    """The wrapper's ctypes declarations are the header's, type for type."""

    def setUp(self):
        self.header, self.only_off_windows = header_signatures()
        self.wrapped = dict((name, (result, list(arguments)))
                           for name, result, arguments in kadenzo_sim._SIGNATURES)

    def test_the_header_is_read(self):
        # A parse that found nothing would pass every comparison below.
        self.assertIn("kadenzo_sim_present", self.header)
        self.assertIn("kadenzo_sim_set_delay_model", self.only_off_windows)

    def test_every_wrapped_function_has_the_headers_types(self):
        for name, (result, arguments) in sorted(self.wrapped.items()):
            self.assertIn(name, self.header, "%s is not in kadenzo_sim.h" % name)
            want_result, want_arguments = self.header[name]
            self.assertIs(result, want_result, "%s returns %s in the header, %s in the wrapper"
                          % (name, type_name(want_result), type_name(result)))
            self.assertEqual([type_name(t) for t in arguments],
                             [type_name(t) for t in want_arguments], name)
            for got, want in zip(arguments, want_arguments):
                self.assertIs(got, want, name)

    def test_every_declared_function_is_wrapped(self):
        self.assertEqual(sorted(set(self.header) - set(self.wrapped)), sorted(NOT_WRAPPED))

    def test_the_loaded_functions_carry_them(self):
        host = SimHost()
        for name, (result, arguments) in self.wrapped.items():
            if WINDOWS and name in self.only_off_windows:
                self.assertFalse(hasattr(host._lib, name), name)
                continue
            function = getattr(host._lib, name)
            self.assertIs(function.restype, result, name)
            self.assertEqual(list(function.argtypes), arguments, name)


# The stub's file as the Linux build and mingw-w64 name it.
STUB_NAMES = ("libkadenzo_sim_stub.so", "libkadenzo_sim_stub.dll")


def stub_library_path():
    """The stub library: the file KADENZO_SIM_STUB_LIBRARY names (CTest sets it), else
    the one the build put next to the Kadenzo module, where SimHost finds the host.
    None when there is neither."""
    path = os.environ.get("KADENZO_SIM_STUB_LIBRARY")
    if path:
        return path
    import Kadenzo
    folder = os.path.dirname(os.path.abspath(Kadenzo.__file__))
    for name in STUB_NAMES:
        if os.path.exists(os.path.join(folder, name)):
            return os.path.join(folder, name)
    return None


class Stub(object):
    """The stub library's own controls."""

    def __init__(self):
        self.lib = ctypes.CDLL(stub_library_path())
        self.lib.kadenzo_stub_log.restype = ctypes.c_char_p
        self.lib.kadenzo_stub_set_result.argtypes = [ctypes.c_longlong]
        self.lib.kadenzo_stub_set_counters.argtypes = [ctypes.c_int]
        self.lib.kadenzo_stub_set_delay_model_name.argtypes = [ctypes.c_char_p]

    def log(self):
        return self.lib.kadenzo_stub_log().decode("ascii").splitlines()

    def clear(self):
        self.lib.kadenzo_stub_clear()

    def answer(self, result):
        self.lib.kadenzo_stub_set_result(result)

    def list_counters(self, count):
        self.lib.kadenzo_stub_set_counters(count)


# (case, call of the wrapper, the line the stub logs). Every argument in its own
# place and at the ends of its C type's range.
PASSED_ON = [
    ("present_defaults", lambda h: h.present(), "present 0 0 0"),
    ("present_sync_interval", lambda h: h.present(None, 1), "present 0 1 0"),
    ("present_flags_by_name", lambda h: h.present(flags=1), "present 0 0 1"),
    ("present_all_three", lambda h: h.present(0x1000, 4, 0x200), "present 4096 4 512"),
    ("present_by_name", lambda h: h.present(flags=7, sync_interval=3, swap_chain=16),
     "present 16 3 7"),
    ("present_largest", lambda h: h.present(None, 0xFFFFFFFF, 0xFFFFFFFF),
     "present 0 4294967295 4294967295"),
    ("set_ready_true", lambda h: h.set_ready(True), "set_ready 1"),
    ("set_ready_false", lambda h: h.set_ready(False), "set_ready 0"),
    ("set_ready_truthy", lambda h: h.set_ready(2), "set_ready 1"),
    ("set_ready_falsy", lambda h: h.set_ready(None), "set_ready 0"),
    ("fail_next_register", lambda h: h.fail_next("register"), 'fail_next "register"'),
    ("fail_next_unregister", lambda h: h.fail_next("unregister"), 'fail_next "unregister"'),
    ("fail_next_none", lambda h: h.fail_next(None), "fail_next NULL"),
    ("fail_next_other", lambda h: h.fail_next("init"), 'fail_next "init"'),
    ("count", lambda h: h.count("timer_end"), 'count "timer_end"'),
    ("registered", lambda h: h.registered(), "registered"),
    ("reset", lambda h: h.reset(), "reset"),
    ("time_begin_period_1", lambda h: h.time_begin_period(1), "time_begin_period 1"),
    ("time_begin_period_0", lambda h: h.time_begin_period(0), "time_begin_period 0"),
    ("time_begin_period_largest", lambda h: h.time_begin_period(0xFFFFFFFF),
     "time_begin_period 4294967295"),
    ("time_end_period_15", lambda h: h.time_end_period(15), "time_end_period 15"),
    ("time_end_period_1000", lambda h: h.time_end_period(1000), "time_end_period 1000"),
    ("timer_resolution_ns", lambda h: h.timer_resolution_ns(), "timer_resolution_ns"),
]
if not WINDOWS:
    PASSED_ON += [
        ("set_delay_model_tick", lambda h: h.set_delay_model("tick"), 'set_delay_model "tick"'),
        ("set_delay_model_nanosleep", lambda h: h.set_delay_model("nanosleep"),
         'set_delay_model "nanosleep"'),
        ("delay_model", lambda h: h.delay_model(), "delay_model"),
    ]

# (method, its call, the answers the library may give over its C type's range).
LONG_LONG = [0, 1, -1, 2 ** 31, 2 ** 32 + 5, 2 ** 63 - 1, -2 ** 63]
ANSWERS = [
    ("count", lambda h: h.count("present"), LONG_LONG),
    ("timer_resolution_ns", lambda h: h.timer_resolution_ns(), LONG_LONG),
    ("present", lambda h: h.present(), [0, 1, 9, 2 ** 31 - 1]),
    ("registered", lambda h: h.registered(), [0, 1, 9, 2 ** 31 - 1]),
    ("time_begin_period", lambda h: h.time_begin_period(1), [0, 97, 2 ** 32 - 1]),
    ("time_end_period", lambda h: h.time_end_period(1), [0, 97, 2 ** 32 - 1]),
]


class StubbedHostTest(unittest.TestCase):
    """What the wrapper hands the library, and what it makes of the answers."""

    @classmethod
    def setUpClass(cls):
        if stub_library_path() is None:
            import Kadenzo
            raise unittest.SkipTest(
                "no kadenzo_sim_stub library next to %s: build the preset that built the "
                "module (cmake --build --preset linux, or linux-py27)" % Kadenzo.__file__)

    def setUp(self):
        self.stub = Stub()
        self.stub.answer(1)
        self.stub.list_counters(3)
        self.stub.lib.kadenzo_stub_set_delay_model_name(b"nanosleep")
        self.host = SimHost(stub_library_path())
        self.stub.clear()
        self.addCleanup(self.stub.clear)

    def check_passed_on(self, call, line):
        call(self.host)
        self.assertEqual(self.stub.log(), [line])

    def check_answers(self, call, answers):
        for answer in answers:
            self.stub.answer(answer)
            self.assertEqual(call(self.host), answer, "the library answered %d" % answer)

    def test_counters_are_every_name_the_library_lists(self):
        for count in (0, 1, 2, 64):
            self.stub.list_counters(count)
            host = SimHost(stub_library_path())
            self.assertEqual(host.counters, tuple("c%d" % i for i in range(count)))

    def test_counts_asks_for_each_counter_once(self):
        self.stub.answer(2 ** 40)
        self.assertEqual(self.host.counts(), {"c0": 2 ** 40, "c1": 2 ** 40, "c2": 2 ** 40})
        self.assertEqual(sorted(self.stub.log()), ['count "c0"', 'count "c1"', 'count "c2"'])

    def test_delay_model_names_what_the_library_says(self):
        if WINDOWS:
            self.assertIsNone(self.host.delay_model())
            return
        for name in (b"tick", b"nanosleep"):
            self.stub.lib.kadenzo_stub_set_delay_model_name(name)
            self.assertEqual(self.host.delay_model(), name.decode("ascii"))

    def test_a_refused_delay_model_raises_value_error_naming_it(self):
        if WINDOWS:
            self.assertRaises(NotImplementedError, self.host.set_delay_model, "tick")
            self.assertEqual(self.stub.log(), [])
            return
        self.stub.answer(0)
        try:
            self.host.set_delay_model("windows")
        except ValueError as e:
            self.assertIn("'windows'", str(e))
        else:
            self.fail("set_delay_model took a name the library refused")
        self.assertEqual(self.stub.log(), ['set_delay_model "windows"'])

    def test_a_name_that_is_not_ascii_is_refused_before_the_library(self):
        # What the library takes are ASCII names; anything else never reaches it.
        name = b"t\xc3\xafck".decode("utf-8")
        calls = [lambda: self.host.count(name), lambda: self.host.fail_next(name)]
        if not WINDOWS:
            calls.append(lambda: self.host.set_delay_model(name))
        for call in calls:
            self.assertRaises(ValueError, call)
        self.assertEqual(self.stub.log(), [])


def add_case(cls, name, check, *arguments):
    setattr(cls, "test_" + name, lambda self: getattr(self, check)(*arguments))


for _case, _call, _line in PASSED_ON:
    add_case(StubbedHostTest, "passes_on_" + _case, "check_passed_on", _call, _line)
for _name, _call, _answers in ANSWERS:
    add_case(StubbedHostTest, "gives_back_" + _name, "check_answers", _call, _answers)


class RealHostTest(unittest.TestCase):
    """The wrapper on the simulated host the module is linked against."""

    def setUp(self):
        self.host = SimHost()
        self.host.reset()
        self.addCleanup(self.host.reset)

    def test_counters_and_counts_agree_with_the_library(self):
        lib = ctypes.CDLL(self.host.path)
        lib.kadenzo_sim_counter_name.restype = ctypes.c_char_p
        lib.kadenzo_sim_counter_name.argtypes = [ctypes.c_int]
        names = []
        while lib.kadenzo_sim_counter_name(len(names)) is not None:
            names.append(lib.kadenzo_sim_counter_name(len(names)).decode("ascii"))
        self.assertEqual(self.host.counters, tuple(names))
        for _ in range(5):
            self.host.present()
        counts = self.host.counts()
        self.assertEqual(sorted(counts), sorted(names))
        self.assertEqual(counts["present"], 5)
        self.assertEqual(counts, dict((n, self.host.count(n)) for n in names))

    def test_present_counts_over_many_presents(self):
        for n in (0, 1, 1000):
            self.host.reset()
            for _ in range(n):
                self.assertEqual(self.host.present(), 0)
            self.assertEqual(self.host.count("present"), n, "after %d presents" % n)

    def test_an_unknown_counter_is_minus_one_and_changes_nothing(self):
        self.host.present()
        before = self.host.counts()
        self.assertEqual(self.host.count("presents"), -1)
        self.assertEqual(self.host.count(""), -1)
        self.assertEqual(self.host.counts(), before)

    def test_timer_requests_and_refusals(self):
        default, one_ms = 15625000, 1000000
        steps = [
            # (call, period, answer, resolution afterwards)
            ("begin", 0, 97, default),
            ("end", 1, 97, default),
            ("begin", 1, 0, one_ms),
            ("begin", 1001, 97, one_ms),
            ("end", 1, 0, default),
            ("end", 1, 97, default),
        ]
        for number, (call, period, answer, resolution) in enumerate(steps):
            method_ = self.host.time_begin_period if call == "begin" else \
                self.host.time_end_period
            self.assertEqual(method_(period), answer, "step %d" % number)
            self.assertEqual(self.host.timer_resolution_ns(), resolution, "step %d" % number)

    @unittest.skipIf(WINDOWS, "the delay is simulated only off Windows")
    def test_delay_models_switch_and_reset(self):
        self.assertEqual(self.host.delay_model(), "nanosleep")
        self.host.set_delay_model("tick")
        self.assertEqual(self.host.delay_model(), "tick")
        self.host.reset()
        self.assertEqual(self.host.delay_model(), "nanosleep")

    @unittest.skipIf(WINDOWS, "the delay is simulated only off Windows")
    def test_a_refused_delay_model_leaves_the_one_in_force(self):
        for in_force in ("tick", "nanosleep"):
            self.host.set_delay_model(in_force)
            for name in ("windows", "Tick", "", "tick "):
                self.assertRaises(ValueError, self.host.set_delay_model, name)
                self.assertEqual(self.host.delay_model(), in_force, repr(name))

    @unittest.skipUnless(WINDOWS, "the delay is real only on Windows")
    def test_on_windows_there_is_no_delay_model(self):
        self.assertRaises(NotImplementedError, self.host.set_delay_model, "tick")
        self.assertIsNone(self.host.delay_model())

    def test_a_missing_library_raises_os_error_and_leaves_the_host(self):
        self.host.present()
        before = self.host.counts()
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        self.assertRaises(OSError, SimHost, os.path.join(folder, "no_such_library"))
        self.assertEqual(self.host.counts(), before)


class LibraryPathTest(unittest.TestCase):
    """Where SimHost() looks for the library when it is given none."""

    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)
        saved_env = os.environ.pop("KADENZO_SIM_LIBRARY", None)
        saved_module = sys.modules.get("Kadenzo")

        def restore():
            os.environ.pop("KADENZO_SIM_LIBRARY", None)
            if saved_env is not None:
                os.environ["KADENZO_SIM_LIBRARY"] = saved_env
            sys.modules.pop("Kadenzo", None)
            if saved_module is not None:
                sys.modules["Kadenzo"] = saved_module
        self.addCleanup(restore)
        # A Kadenzo module whose file lies in the scratch folder.
        fake = types.ModuleType("Kadenzo")
        fake.__file__ = os.path.join(self.folder, "Kadenzo.so")
        sys.modules["Kadenzo"] = fake

    def test_the_environment_variable_comes_first(self):
        os.environ["KADENZO_SIM_LIBRARY"] = os.path.join(self.folder, "elsewhere.so")
        self.assertEqual(kadenzo_sim._library_path(), os.path.join(self.folder, "elsewhere.so"))

    def test_otherwise_the_library_next_to_the_module(self):
        name = "ovalix_native_hooks.dll" if WINDOWS else "libovalix_native_hooks.so"
        open(os.path.join(self.folder, name), "w").close()
        self.assertEqual(kadenzo_sim._library_path(), os.path.join(self.folder, name))

    def test_none_next_to_the_module_raises_os_error_naming_the_variable(self):
        try:
            SimHost()
        except OSError as e:
            self.assertIn("KADENZO_SIM_LIBRARY", str(e))
            self.assertIn(self.folder, str(e))
        else:
            self.fail("SimHost() loaded a library that is not there")


class MonotonicTest(unittest.TestCase):
    def test_never_goes_back_and_keeps_up_with_a_sleep(self):
        readings = [kadenzo_sim.monotonic() for _ in range(10000)]
        self.assertEqual(readings, sorted(readings))
        start = kadenzo_sim.monotonic()
        time.sleep(0.05)
        took = kadenzo_sim.monotonic() - start
        # Windows' sleep ends on a timer tick, which the performance counter may
        # read a little before the whole time; elsewhere a sleep is never short.
        self.assertGreaterEqual(took, 0.04 if WINDOWS else 0.05)
        self.assertLess(took, 5.0)


if __name__ == "__main__":
    unittest.main()
