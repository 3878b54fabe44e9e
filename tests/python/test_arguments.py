"""Arguments as scripts pass them: pybind11's bool and int conversion, with the
TypeError it raises for anything else, and no native call in that case."""

import sys

import pytest

import Kadenzo
from kadenzo_sim import monotonic

SIGNATURES = {
    "set_target_fps": "(self: Kadenzo.Kadenzo_Instance, arg0: int) -> bool",
    "set_hook_status": "(self: Kadenzo.Kadenzo_Instance, arg0: bool) -> bool",
}

# (id, positional arguments, keyword arguments, result or TypeError)
TARGET_FPS_CASES = [
    ("float", (60.0,), {}, TypeError),
    ("2**31", (2 ** 31,), {}, TypeError),
    ("-2**31-1", (-2 ** 31 - 1,), {}, TypeError),
    ("keyword", (), {"fps": 60}, TypeError),
    ("None", (None,), {}, TypeError),
    ("string", ("60",), {}, TypeError),
    ("list", ([60],), {}, TypeError),
    ("no_argument", (), {}, TypeError),
    ("two_arguments", (60, 60), {}, TypeError),
    ("0", (0,), {}, True),
    ("1", (1,), {}, True),
    ("60", (60,), {}, True),
    ("2**31-1", (2 ** 31 - 1,), {}, True),
    ("-1", (-1,), {}, False),
    ("-5", (-5,), {}, False),
    ("-2**31", (-2 ** 31,), {}, False),
]

if sys.version_info[0] == 2:
    import cases_py2
    TARGET_FPS_CASES += cases_py2.TARGET_FPS_CASES

# Rate set before each case; a rejected argument must leave it in force.
HELD_FPS = 25
HELD_INTERVAL_S = 1.0 / HELD_FPS


def assert_incompatible(raised, method):
    message = str(raised.value)
    assert message.startswith("%s(): incompatible function arguments." % method)
    assert SIGNATURES[method] in message


@pytest.mark.parametrize("args, kwargs, expected", [c[1:] for c in TARGET_FPS_CASES],
                         ids=[c[0] for c in TARGET_FPS_CASES])
def test_set_target_fps_arguments(host, switch_state, args, kwargs, expected):
    inst = Kadenzo.Kadenzo_Instance()
    assert inst.set_target_fps(HELD_FPS) is True
    assert inst.set_hook_status(True) is True
    before = switch_state()

    if expected is TypeError:
        with pytest.raises(TypeError) as raised:
            inst.set_target_fps(*args, **kwargs)
        assert_incompatible(raised, "set_target_fps")
    else:
        assert inst.set_target_fps(*args, **kwargs) is expected
    assert switch_state() == before

    if expected is not True:
        # The held rate is still in force: a second present after a first, unpaced
        # one ends at least one held interval after the first began. Any rate a
        # wrong conversion could produce is faster (or off).
        start = monotonic()
        host.present()
        host.present()
        assert monotonic() - start >= HELD_INTERVAL_S


# (id, positional arguments, keyword arguments, "on" / "off" / TypeError)
HOOK_STATUS_CASES = [
    ("True", (True,), {}, "on"),
    ("False", (False,), {}, "off"),
    ("1", (1,), {}, "on"),
    ("0", (0,), {}, "off"),
    ("None", (None,), {}, "off"),
    ("float_nonzero", (1.5,), {}, "on"),
    ("float_zero", (0.0,), {}, "off"),
    ("2**31", (2 ** 31,), {}, "on"),
    ("-2**31-1", (-2 ** 31 - 1,), {}, "on"),
    ("keyword", (), {"status": True}, TypeError),
    ("string", ("on",), {}, TypeError),
    ("empty_string", ("",), {}, TypeError),
    ("list", ([1],), {}, TypeError),
    ("empty_list", ([],), {}, TypeError),
    ("no_argument", (), {}, TypeError),
]


if sys.version_info[0] == 2:
    HOOK_STATUS_CASES += cases_py2.HOOK_STATUS_CASES


@pytest.mark.parametrize("args, kwargs, expected", [c[1:] for c in HOOK_STATUS_CASES],
                         ids=[c[0] for c in HOOK_STATUS_CASES])
def test_set_hook_status_arguments(host, switch_state, args, kwargs, expected):
    # Start switched on, with the manager ready, so that both directions show.
    inst = Kadenzo.Kadenzo_Instance()
    assert inst.set_hook_status(True) is True
    before = switch_state()

    if expected is TypeError:
        with pytest.raises(TypeError) as raised:
            inst.set_hook_status(*args, **kwargs)
        assert_incompatible(raised, "set_hook_status")
        assert switch_state() == before
        return

    assert inst.set_hook_status(*args, **kwargs) is True
    after = switch_state()
    if expected == "on":
        assert (after["register"], after["timer_begin"], after["registered"]) == \
            (before["register"] + 1, before["timer_begin"] + 1, 1)
        assert (after["unregister"], after["timer_end"]) == \
            (before["unregister"], before["timer_end"])
    else:
        assert (after["unregister"], after["timer_end"], after["registered"]) == \
            (before["unregister"] + 1, before["timer_end"] + 1, 0)
        assert (after["register"], after["timer_begin"]) == \
            (before["register"], before["timer_begin"])
