"""Arguments as scripts pass them: pybind11's bool and int conversion, with the
TypeError it raises for anything else, and no native call in that case."""

import sys

import Kadenzo
from host_case import HostTestCase, add_cases
from kadenzo_sim import monotonic

SIGNATURES = {
    "set_target_fps": "(self: Kadenzo.Kadenzo_Instance, arg0: int) -> bool",
    "set_hook_status": "(self: Kadenzo.Kadenzo_Instance, arg0: bool) -> bool",
}

# (id, positional arguments, keyword arguments, result or TypeError)
TARGET_FPS_CASES = [
    ("float", (60.0,), {}, TypeError),
    ("2_pow_31", (2 ** 31,), {}, TypeError),
    ("minus_2_pow_31_minus_1", (-2 ** 31 - 1,), {}, TypeError),
    ("keyword", (), {"fps": 60}, TypeError),
    ("None", (None,), {}, TypeError),
    ("string", ("60",), {}, TypeError),
    ("list", ([60],), {}, TypeError),
    ("no_argument", (), {}, TypeError),
    ("two_arguments", (60, 60), {}, TypeError),
    ("0", (0,), {}, True),
    ("1", (1,), {}, True),
    ("60", (60,), {}, True),
    ("2_pow_31_minus_1", (2 ** 31 - 1,), {}, True),
    ("minus_1", (-1,), {}, False),
    ("minus_5", (-5,), {}, False),
    ("minus_2_pow_31", (-2 ** 31,), {}, False),
]

if sys.version_info[0] == 2:
    import cases_py2
    TARGET_FPS_CASES += cases_py2.TARGET_FPS_CASES

# Rate set before each case; a rejected argument must leave it in force.
HELD_FPS = 25
HELD_INTERVAL_S = 1.0 / HELD_FPS

# (id, positional arguments, keyword arguments, "on" / "off" / TypeError)
HOOK_STATUS_CASES = [
    ("True", (True,), {}, "on"),
    ("False", (False,), {}, "off"),
    ("1", (1,), {}, "on"),
    ("0", (0,), {}, "off"),
    ("None", (None,), {}, "off"),
    ("float_nonzero", (1.5,), {}, "on"),
    ("float_zero", (0.0,), {}, "off"),
    ("2_pow_31", (2 ** 31,), {}, "on"),
    ("minus_2_pow_31_minus_1", (-2 ** 31 - 1,), {}, "on"),
    ("keyword", (), {"status": True}, TypeError),
    ("string", ("on",), {}, TypeError),
    ("empty_string", ("",), {}, TypeError),
    ("list", ([1],), {}, TypeError),
    ("empty_list", ([],), {}, TypeError),
    ("no_argument", (), {}, TypeError),
]


if sys.version_info[0] == 2:
    HOOK_STATUS_CASES += cases_py2.HOOK_STATUS_CASES


class ArgumentsTest(HostTestCase):
    def assert_incompatible(self, raised, method):
        message = str(raised.exception)
        self.assertTrue(message.startswith("%s(): incompatible function arguments." % method),
                        message)
        self.assertIn(SIGNATURES[method], message)

    def set_target_fps_arguments(self, args, kwargs, expected):
        inst = Kadenzo.Kadenzo_Instance()
        self.assertIs(inst.set_target_fps(HELD_FPS), True)
        self.assertIs(inst.set_hook_status(True), True)
        before = self.switch_state()

        if expected is TypeError:
            with self.assertRaises(TypeError) as raised:
                inst.set_target_fps(*args, **kwargs)
            self.assert_incompatible(raised, "set_target_fps")
        else:
            self.assertIs(inst.set_target_fps(*args, **kwargs), expected)
        self.assertEqual(self.switch_state(), before)

        if expected is not True:
            # The held rate is still in force: a second present after a first,
            # unpaced one ends at least one held interval after the first began. Any
            # rate a wrong conversion could produce is faster (or off).
            start = monotonic()
            self.host.present()
            self.host.present()
            self.assertGreaterEqual(monotonic() - start, HELD_INTERVAL_S)

    def set_hook_status_arguments(self, args, kwargs, expected):
        # Start switched on, with the manager ready, so that both directions show.
        inst = Kadenzo.Kadenzo_Instance()
        self.assertIs(inst.set_hook_status(True), True)
        before = self.switch_state()

        if expected is TypeError:
            with self.assertRaises(TypeError) as raised:
                inst.set_hook_status(*args, **kwargs)
            self.assert_incompatible(raised, "set_hook_status")
            self.assertEqual(self.switch_state(), before)
            return

        self.assertIs(inst.set_hook_status(*args, **kwargs), True)
        after = self.switch_state()
        if expected == "on":
            self.assertEqual((after["register"], after["timer_begin"], after["registered"]),
                             (before["register"] + 1, before["timer_begin"] + 1, 1))
            self.assertEqual((after["unregister"], after["timer_end"]),
                             (before["unregister"], before["timer_end"]))
        else:
            self.assertEqual((after["unregister"], after["timer_end"], after["registered"]),
                             (before["unregister"] + 1, before["timer_end"] + 1, 0))
            self.assertEqual((after["register"], after["timer_begin"]),
                             (before["register"], before["timer_begin"]))


add_cases(ArgumentsTest, "set_target_fps_arguments", TARGET_FPS_CASES)
add_cases(ArgumentsTest, "set_hook_status_arguments", HOOK_STATUS_CASES)
