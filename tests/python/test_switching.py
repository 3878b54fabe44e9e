"""Switching the cap on and off from Python: the exact calls into the hooks library
and the timer, failures raised by the hooks library, and the callbacks presents run."""

import threading
import time

import pytest

import Kadenzo
from kadenzo_sim import monotonic

INJECTED_REGISTER = "kadenzo_sim: injected failure in register"
INJECTED_UNREGISTER = "kadenzo_sim: injected failure in unregister"


COUNTS = ("init", "register", "unregister", "timer_begin", "timer_end", "registered")


def totals(**counts):
    """The switch state with the given counts, each named; the others are 0."""
    unknown = set(counts) - set(COUNTS)
    assert not unknown, "no such count: %s" % sorted(unknown)
    return dict((name, counts.get(name, 0)) for name in COUNTS)


def make_manager_ready():
    """Initialises the hook manager, as the game's hooks library is before any
    script runs, through an instance that is then gone."""
    earlier = Kadenzo.Kadenzo_Instance()
    assert earlier.set_hook_status(True) is True
    assert earlier.set_hook_status(False) is True


def since(state, baseline):
    return dict((k, state[k] - baseline[k]) if k != "registered" else (k, state[k])
                for k in state)


# Each step: (action, result of the call or None, totals since the set-up).
# Set-ups: "fresh" (manager not initialised), "ready" (initialised by an earlier
# instance, since gone), "not_ready" (init cannot make the manager ready).
SEQUENCES = [
    pytest.param("fresh", [
        ("destroy", None, totals())],
        id="destroy_never_switched_on"),
    pytest.param("ready", [
        ("destroy", None, totals())],
        id="destroy_never_switched_on_manager_ready"),
    pytest.param("fresh", [
        ("on", True, totals(init=1, register=1, timer_begin=1, registered=1)),
        ("destroy", None, totals(init=1, register=1, unregister=1,
                                 timer_begin=1, timer_end=1))],
        id="on_then_drop"),
    pytest.param("fresh", [
        ("on", True, totals(init=1, register=1, timer_begin=1, registered=1)),
        ("on", True, totals(init=2, register=2, timer_begin=2, registered=1)),
        ("off", True, totals(init=2, register=2, unregister=1, timer_begin=2, timer_end=2)),
        ("destroy", None, totals(init=2, register=2, unregister=1,
                                 timer_begin=2, timer_end=2))],
        id="on_twice"),
    pytest.param("fresh", [
        ("off", False, totals()),
        ("destroy", None, totals())],
        id="off_without_on"),
    pytest.param("ready", [
        ("off", True, totals()),
        ("destroy", None, totals())],
        id="off_without_on_manager_ready"),
    pytest.param("not_ready", [
        ("on", False, totals(init=1, timer_begin=1)),
        ("off", False, totals(init=1, timer_begin=1, timer_end=1)),
        ("destroy", None, totals(init=1, timer_begin=1, timer_end=1))],
        id="manager_not_ready_on_then_off"),
    pytest.param("not_ready", [
        ("on", False, totals(init=1, timer_begin=1)),
        ("destroy", None, totals(init=1, timer_begin=1, timer_end=1))],
        id="manager_not_ready_on_then_drop"),
    pytest.param("fresh", [
        ("on", True, totals(init=1, register=1, timer_begin=1, registered=1)),
        ("off", True, totals(init=1, register=1, unregister=1, timer_begin=1, timer_end=1)),
        ("on", True, totals(init=2, register=2, unregister=1, timer_begin=2, timer_end=1,
                            registered=1)),
        ("off", True, totals(init=2, register=2, unregister=2, timer_begin=2, timer_end=2)),
        ("destroy", None, totals(init=2, register=2, unregister=2,
                                 timer_begin=2, timer_end=2))],
        id="on_off_on_off"),
]


@pytest.mark.parametrize("setup, steps", SEQUENCES)
def test_switch_sequence(host, switch_state, setup, steps):
    if setup == "ready":
        make_manager_ready()
    elif setup == "not_ready":
        host.set_ready(False)
    baseline = switch_state()

    instances = [Kadenzo.Kadenzo_Instance()]
    assert since(switch_state(), baseline) == totals()

    for number, (action, result, expected) in enumerate(steps):
        if action == "destroy":
            # Dropping the last reference, with no switch-off from the script.
            instances.pop()
        else:
            got = instances[0].set_hook_status(action == "on")
            assert got is result, "step %d" % number
        assert since(switch_state(), baseline) == expected, "step %d" % number


def test_failed_register_raises_runtime_error_and_leaves_nothing(host, switch_state):
    inst = Kadenzo.Kadenzo_Instance()
    host.fail_next("register")
    with pytest.raises(RuntimeError) as raised:
        inst.set_hook_status(True)
    assert str(raised.value) == INJECTED_REGISTER
    assert switch_state() == totals(init=1, register=1)
    assert host.present() == 0

    del inst
    # Nothing was taken, so nothing is given back.
    assert switch_state() == totals(init=1, register=1)


@pytest.mark.parametrize("release", ["switch_off", "drop"])
def test_failed_unregister_raises_and_keeps_the_hook_until_released(host, switch_state, release):
    inst = Kadenzo.Kadenzo_Instance()
    assert inst.set_hook_status(True) is True
    host.fail_next("unregister")
    with pytest.raises(RuntimeError) as raised:
        inst.set_hook_status(False)
    assert str(raised.value) == INJECTED_UNREGISTER
    # Still on: registered, and the timer request still held.
    assert switch_state() == totals(init=1, register=1, unregister=1, timer_begin=1, registered=1)
    assert host.present() == 1

    if release == "switch_off":
        assert inst.set_hook_status(False) is True
    else:
        del inst
    assert switch_state() == totals(init=1, register=1, unregister=2, timer_begin=1, timer_end=1)
    assert host.present() == 0


def test_failed_unregister_on_drop_is_retried_silently(host, switch_state):
    inst = Kadenzo.Kadenzo_Instance()
    assert inst.set_hook_status(True) is True
    host.fail_next("unregister")
    del inst
    # A registration left behind would call into the freed object on the next present.
    assert switch_state() == totals(init=1, register=1, unregister=2, timer_begin=1, timer_end=1)
    assert host.present() == 0


def test_one_callback_per_present_while_on_and_none_after(host):
    inst = Kadenzo.Kadenzo_Instance()
    assert host.present() == 0
    assert inst.set_hook_status(True) is True
    assert [host.present() for _ in range(3)] == [1, 1, 1]
    assert host.count("callback") == 3
    assert inst.set_hook_status(False) is True
    assert host.present() == 0
    assert host.count("callback") == 3
    assert host.count("present") == 5


def test_two_instances_share_one_hook(host):
    """All instances register under one hook name. The hooks library keeps only the
    latest switch-on, so only that instance paces; switching off any instance
    removes the hook, and the other then paces nothing although it was switched on."""
    first = Kadenzo.Kadenzo_Instance()
    second = Kadenzo.Kadenzo_Instance()
    assert first.set_target_fps(1) is True  # would hold the second present a second
    assert second.set_target_fps(0) is True
    assert first.set_hook_status(True) is True
    assert second.set_hook_status(True) is True
    assert host.registered() == 1

    start = monotonic()
    assert [host.present(), host.present()] == [1, 1]
    assert monotonic() - start < 1.0, "the replaced instance's callback ran"

    assert first.set_hook_status(False) is True
    assert host.registered() == 0
    assert host.present() == 0
    assert second.set_hook_status(False) is True


def test_drop_while_the_game_presents_on_another_thread(host, presenting):
    inst = Kadenzo.Kadenzo_Instance()
    assert inst.set_target_fps(200) is True
    assert inst.set_hook_status(True) is True
    presenting.start()
    presenting.wait_for_callbacks(3)
    del inst  # waits for a callback in progress, with the GIL held
    callbacks = host.count("callback")
    presenting.wait_for_presents(host.count("present") + 3)
    presenting.stop()
    assert host.count("callback") == callbacks
    assert host.registered() == 0


# The usual script patterns, each ending with the instance dropped by reference
# count (the path the binding adds), while the game holds a 1 ms timer request of
# its own for its whole run, as many games do.
SCRIPTS = [
    pytest.param(["on", "off"], id="on_off_drop"),
    pytest.param(["off"], id="off_drop"),
    pytest.param([], id="drop_never_on"),
    pytest.param(["on", "on", "off"], id="on_on_off_drop"),
    pytest.param(["off", "off", "on"], id="off_off_on_drop"),
    pytest.param(["on", "off", "on", "off"], id="on_off_on_off_drop"),
]


@pytest.mark.parametrize("ready", [pytest.param(True, id="manager_ready"),
                                   pytest.param(False, id="manager_not_ready")])
@pytest.mark.parametrize("steps", SCRIPTS)
def test_the_games_timer_request_survives_every_script(host, steps, ready):
    if ready:
        make_manager_ready()
    else:
        host.set_ready(False)
    assert host.time_begin_period(1) == 0  # the game's
    inst = Kadenzo.Kadenzo_Instance()
    for action in steps:
        assert inst.set_hook_status(action == "on") is ready
    del inst
    assert host.count("timer_refused") == 0
    assert host.count("timer_end") == host.count("timer_begin") - 1
    assert host.timer_resolution_ns() == 1000000, "the game's own request was cancelled"
    assert host.time_end_period(1) == 0
    assert host.timer_resolution_ns() == 15625000


@pytest.mark.parametrize("release", ["switch_off", "drop"])
def test_a_spare_instance_leaves_the_live_one_hooked(host, release):
    live = Kadenzo.Kadenzo_Instance()
    spare = Kadenzo.Kadenzo_Instance()
    assert live.set_target_fps(50) is True
    assert live.set_hook_status(True) is True
    if release == "switch_off":
        assert spare.set_hook_status(False) is True
    else:
        del spare
    assert host.registered() == 1
    start = monotonic()
    assert [host.present(), host.present()] == [1, 1]
    assert monotonic() - start >= 0.02, "the live instance no longer paces"


@pytest.mark.parametrize("release", ["switch_off", "drop"])
def test_release_during_a_held_frame_does_not_hold_the_script(host, release):
    """The script thread holds the interpreter lock through the call; a 2 fps frame
    held on the game's thread must not keep it for the rest of the frame, although
    the hooks library's unregister waits for the callback in progress."""
    prompt = 0.1  # far below the 500 ms frame, generous for a loaded machine
    inst = Kadenzo.Kadenzo_Instance()
    assert inst.set_target_fps(2) is True
    assert inst.set_hook_status(True) is True
    held = threading.Event()
    first_called = []

    def game():
        first_called.append(monotonic())
        host.present()  # the first frame is not held
        held.set()
        host.present()  # releases the GIL while the callback waits

    thread = threading.Thread(target=game)
    thread.start()
    assert held.wait(10), "the first frame was never let go"
    time.sleep(0.02)
    start = monotonic()
    if release == "switch_off":
        assert inst.set_hook_status(False) is True
    else:
        del inst
    took = monotonic() - start
    thread.join(10)
    assert not thread.is_alive(), "the held frame was never let go"
    # The held frame goes one interval after the first, which went after its call
    # began. A call begun later than `prompt` before that would return within
    # `prompt` even if it waited out the frame.
    if start > first_called[0] + 0.5 - prompt:
        pytest.skip("the switch-off began too close to the frame's end to tell, by this "
                    "test's clock: this thread was held back")
    assert took < prompt
    assert host.registered() == 0

    if release == "switch_off":
        # The script's rate holds after switching on again.
        assert inst.set_hook_status(True) is True
        start = monotonic()
        assert [host.present(), host.present()] == [1, 1]
        assert monotonic() - start >= 0.5
        assert inst.set_hook_status(False) is True
