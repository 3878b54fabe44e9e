"""Switching the cap on and off from Python: the exact calls into the hooks library
and the timer, failures raised by the hooks library, and the callbacks presents run."""

import threading
import time

import Kadenzo
from host_case import HostTestCase, add_cases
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


# (case, set-up, steps). Each step: (action, result of the call or None, totals
# since the set-up). Set-ups: "fresh" (manager not initialised), "ready"
# (initialised by an earlier instance, since gone), "not_ready" (init cannot make
# the manager ready).
SEQUENCES = [
    ("destroy_never_switched_on", "fresh", [
        ("destroy", None, totals())]),
    ("destroy_never_switched_on_manager_ready", "ready", [
        ("destroy", None, totals())]),
    ("on_then_drop", "fresh", [
        ("on", True, totals(init=1, register=1, timer_begin=1, registered=1)),
        ("destroy", None, totals(init=1, register=1, unregister=1,
                                 timer_begin=1, timer_end=1))]),
    ("on_twice", "fresh", [
        ("on", True, totals(init=1, register=1, timer_begin=1, registered=1)),
        ("on", True, totals(init=2, register=2, timer_begin=2, registered=1)),
        ("off", True, totals(init=2, register=2, unregister=1, timer_begin=2, timer_end=2)),
        ("destroy", None, totals(init=2, register=2, unregister=1,
                                 timer_begin=2, timer_end=2))]),
    ("off_without_on", "fresh", [
        ("off", False, totals()),
        ("destroy", None, totals())]),
    ("off_without_on_manager_ready", "ready", [
        ("off", True, totals()),
        ("destroy", None, totals())]),
    ("manager_not_ready_on_then_off", "not_ready", [
        ("on", False, totals(init=1, timer_begin=1)),
        ("off", False, totals(init=1, timer_begin=1, timer_end=1)),
        ("destroy", None, totals(init=1, timer_begin=1, timer_end=1))]),
    ("manager_not_ready_on_then_drop", "not_ready", [
        ("on", False, totals(init=1, timer_begin=1)),
        ("destroy", None, totals(init=1, timer_begin=1, timer_end=1))]),
    ("on_off_on_off", "fresh", [
        ("on", True, totals(init=1, register=1, timer_begin=1, registered=1)),
        ("off", True, totals(init=1, register=1, unregister=1, timer_begin=1, timer_end=1)),
        ("on", True, totals(init=2, register=2, unregister=1, timer_begin=2, timer_end=1,
                            registered=1)),
        ("off", True, totals(init=2, register=2, unregister=2, timer_begin=2, timer_end=2)),
        ("destroy", None, totals(init=2, register=2, unregister=2,
                                 timer_begin=2, timer_end=2))]),
]



# The usual script patterns, each ending with the instance dropped by reference
# count (the path the binding adds), while the game holds a 1 ms timer request of
# its own for its whole run, as many games do.
SCRIPTS = [
    ("on_off_drop", ["on", "off"]),
    ("off_drop", ["off"]),
    ("drop_never_on", []),
    ("on_on_off_drop", ["on", "on", "off"]),
    ("off_off_on_drop", ["off", "off", "on"]),
    ("on_off_on_off_drop", ["on", "off", "on", "off"]),
]

# Each script with the manager ready and not ready.
SCRIPT_CASES = [("%s_%s" % (name, ready_name), steps, ready)
                for name, steps in SCRIPTS
                for ready_name, ready in (("manager_ready", True), ("manager_not_ready", False))]

RELEASES = [("switch_off", "switch_off"), ("drop", "drop")]


class SwitchingTest(HostTestCase):
    def switch_sequence(self, setup, steps):
        if setup == "ready":
            make_manager_ready()
        elif setup == "not_ready":
            self.host.set_ready(False)
        baseline = self.switch_state()

        instances = [Kadenzo.Kadenzo_Instance()]
        self.assertEqual(since(self.switch_state(), baseline), totals())

        for number, (action, result, expected) in enumerate(steps):
            if action == "destroy":
                # Dropping the last reference, with no switch-off from the script.
                instances.pop()
            else:
                got = instances[0].set_hook_status(action == "on")
                self.assertIs(got, result, "step %d" % number)
            self.assertEqual(since(self.switch_state(), baseline), expected, "step %d" % number)

    def test_failed_register_raises_runtime_error_and_leaves_nothing(self):
        inst = Kadenzo.Kadenzo_Instance()
        self.host.fail_next("register")
        with self.assertRaises(RuntimeError) as raised:
            inst.set_hook_status(True)
        self.assertEqual(str(raised.exception), INJECTED_REGISTER)
        self.assertEqual(self.switch_state(), totals(init=1, register=1))
        self.assertEqual(self.host.present(), 0)

        del inst
        # Nothing was taken, so nothing is given back.
        self.assertEqual(self.switch_state(), totals(init=1, register=1))

    def failed_unregister_raises_and_keeps_the_hook_until_released(self, release):
        inst = Kadenzo.Kadenzo_Instance()
        self.assertIs(inst.set_hook_status(True), True)
        self.host.fail_next("unregister")
        with self.assertRaises(RuntimeError) as raised:
            inst.set_hook_status(False)
        self.assertEqual(str(raised.exception), INJECTED_UNREGISTER)
        # Still on: registered, and the timer request still held.
        self.assertEqual(self.switch_state(),
                         totals(init=1, register=1, unregister=1, timer_begin=1, registered=1))
        self.assertEqual(self.host.present(), 1)

        if release == "switch_off":
            self.assertIs(inst.set_hook_status(False), True)
        else:
            del inst
        self.assertEqual(self.switch_state(),
                         totals(init=1, register=1, unregister=2, timer_begin=1, timer_end=1))
        self.assertEqual(self.host.present(), 0)

    def test_failed_unregister_on_drop_is_retried_silently(self):
        inst = Kadenzo.Kadenzo_Instance()
        self.assertIs(inst.set_hook_status(True), True)
        self.host.fail_next("unregister")
        del inst
        # A registration left behind would call into the freed object on the next
        # present.
        self.assertEqual(self.switch_state(),
                         totals(init=1, register=1, unregister=2, timer_begin=1, timer_end=1))
        self.assertEqual(self.host.present(), 0)

    def test_one_callback_per_present_while_on_and_none_after(self):
        host = self.host
        inst = Kadenzo.Kadenzo_Instance()
        self.assertEqual(host.present(), 0)
        self.assertIs(inst.set_hook_status(True), True)
        self.assertEqual([host.present() for _ in range(3)], [1, 1, 1])
        self.assertEqual(host.count("callback"), 3)
        self.assertIs(inst.set_hook_status(False), True)
        self.assertEqual(host.present(), 0)
        self.assertEqual(host.count("callback"), 3)
        self.assertEqual(host.count("present"), 5)

    def test_two_instances_share_one_hook(self):
        """All instances register under one hook name. The hooks library keeps only
        the latest switch-on, so only that instance paces; switching off any
        instance removes the hook, and the other then paces nothing although it
        was switched on."""
        host = self.host
        first = Kadenzo.Kadenzo_Instance()
        second = Kadenzo.Kadenzo_Instance()
        self.assertIs(first.set_target_fps(1), True)  # would hold the second present a second
        self.assertIs(second.set_target_fps(0), True)
        self.assertIs(first.set_hook_status(True), True)
        self.assertIs(second.set_hook_status(True), True)
        self.assertEqual(host.registered(), 1)

        start = monotonic()
        self.assertEqual([host.present(), host.present()], [1, 1])
        self.assertLess(monotonic() - start, 1.0, "the replaced instance's callback ran")

        self.assertIs(first.set_hook_status(False), True)
        self.assertEqual(host.registered(), 0)
        self.assertEqual(host.present(), 0)
        self.assertIs(second.set_hook_status(False), True)

    def test_drop_while_the_game_presents_on_another_thread(self):
        host = self.host
        presenting = self.presenting()
        inst = Kadenzo.Kadenzo_Instance()
        self.assertIs(inst.set_target_fps(200), True)
        self.assertIs(inst.set_hook_status(True), True)
        presenting.start()
        presenting.wait_for_callbacks(3)
        del inst  # waits for a callback in progress, with the GIL held
        callbacks = host.count("callback")
        presenting.wait_for_presents(host.count("present") + 3)
        presenting.stop()
        self.assertEqual(host.count("callback"), callbacks)
        self.assertEqual(host.registered(), 0)

    def the_games_timer_request_survives_every_script(self, steps, ready):
        host = self.host
        if ready:
            make_manager_ready()
        else:
            host.set_ready(False)
        self.assertEqual(host.time_begin_period(1), 0)  # the game's
        inst = Kadenzo.Kadenzo_Instance()
        for action in steps:
            self.assertIs(inst.set_hook_status(action == "on"), ready)
        del inst
        self.assertEqual(host.count("timer_refused"), 0)
        self.assertEqual(host.count("timer_end"), host.count("timer_begin") - 1)
        self.assertEqual(host.timer_resolution_ns(), 1000000,
                         "the game's own request was cancelled")
        self.assertEqual(host.time_end_period(1), 0)
        self.assertEqual(host.timer_resolution_ns(), 15625000)

    def a_spare_instance_leaves_the_live_one_hooked(self, release):
        host = self.host
        live = Kadenzo.Kadenzo_Instance()
        spare = Kadenzo.Kadenzo_Instance()
        self.assertIs(live.set_target_fps(50), True)
        self.assertIs(live.set_hook_status(True), True)
        if release == "switch_off":
            self.assertIs(spare.set_hook_status(False), True)
        else:
            del spare
        self.assertEqual(host.registered(), 1)
        start = monotonic()
        self.assertEqual([host.present(), host.present()], [1, 1])
        self.assertGreaterEqual(monotonic() - start, 0.02, "the live instance no longer paces")

    def release_during_a_held_frame_does_not_hold_the_script(self, release):
        """The script thread holds the interpreter lock through the call; a 2 fps
        frame held on the game's thread must not keep it for the rest of the frame,
        although the hooks library's unregister waits for the callback in progress."""
        host = self.host
        prompt = 0.1  # far below the 500 ms frame, generous for a loaded machine
        inst = Kadenzo.Kadenzo_Instance()
        self.assertIs(inst.set_target_fps(2), True)
        self.assertIs(inst.set_hook_status(True), True)
        held = threading.Event()
        first_called = []

        def game():
            first_called.append(monotonic())
            host.present()  # the first frame is not held
            held.set()
            host.present()  # releases the GIL while the callback waits

        thread = threading.Thread(target=game)
        thread.start()
        self.assertTrue(held.wait(10), "the first frame was never let go")
        time.sleep(0.02)
        start = monotonic()
        if release == "switch_off":
            self.assertIs(inst.set_hook_status(False), True)
        else:
            del inst
        took = monotonic() - start
        thread.join(10)
        self.assertFalse(thread.is_alive(), "the held frame was never let go")
        # The held frame goes one interval after the first, which went after its
        # call began. A call begun later than `prompt` before that would return
        # within `prompt` even if it waited out the frame.
        if start > first_called[0] + 0.5 - prompt:
            self.skipTest("the switch-off began too close to the frame's end to tell, by "
                          "this test's clock: this thread was held back")
        self.assertLess(took, prompt)
        self.assertEqual(host.registered(), 0)

        if release == "switch_off":
            # The script's rate holds after switching on again.
            self.assertIs(inst.set_hook_status(True), True)
            start = monotonic()
            self.assertEqual([host.present(), host.present()], [1, 1])
            self.assertGreaterEqual(monotonic() - start, 0.5)
            self.assertIs(inst.set_hook_status(False), True)


add_cases(SwitchingTest, "switch_sequence", SEQUENCES)
add_cases(SwitchingTest, "failed_unregister_raises_and_keeps_the_hook_until_released", RELEASES)
add_cases(SwitchingTest, "the_games_timer_request_survives_every_script", SCRIPT_CASES)
add_cases(SwitchingTest, "a_spare_instance_leaves_the_live_one_hooked", RELEASES)
add_cases(SwitchingTest, "release_during_a_held_frame_does_not_hold_the_script", RELEASES)
