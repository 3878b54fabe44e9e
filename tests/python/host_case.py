"""What the module tests stand on, for Python 2.7's unittest and for pytest alike:
a test case around the simulated host, reset before and after each test, the
game's presenting loop on a thread of its own, and tables of cases made into one
test method per case (2.7's unittest has no subTest)."""

import gc
import threading
import time
import unittest

from kadenzo_sim import SimHost, monotonic

# The calls a switch makes, and what is registered, as the tests compare them.
SWITCH_COUNTERS = ("init", "register", "unregister", "timer_begin", "timer_end")

_shared_host = []


def shared_host():
    """The one simulated host of the test run, loaded at first use."""
    if not _shared_host:
        _shared_host.append(SimHost())
    return _shared_host[0]


class Presenting(object):
    """The game's presenting loop on a thread of its own, from start() until stop()."""

    def __init__(self, host):
        self._host = host
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run)

    def _run(self):
        while not self._stop.is_set():
            self._host.present()  # releases the GIL while a callback waits

    def start(self):
        self._thread.start()

    def stop(self):
        self._stop.set()
        if self._thread.is_alive():
            self._thread.join()

    def _wait_for(self, counter, n, timeout):
        deadline = monotonic() + timeout
        while self._host.count(counter) < n:
            assert monotonic() < deadline, "%s stayed below %d" % (counter, n)
            time.sleep(0.001)

    def wait_for_callbacks(self, n, timeout=10):
        """Until the host has run n callbacks in all."""
        self._wait_for("callback", n, timeout)

    def wait_for_presents(self, n, timeout=10):
        """Until the host has counted n presents in all."""
        self._wait_for("present", n, timeout)


class HostTestCase(unittest.TestCase):
    """self.host: the simulated host, freshly reset (manager not initialised, ready,
    counters at 0), and reset again after the test."""

    def setUp(self):
        self.host = shared_host()
        self.host.reset()
        self.addCleanup(self._reset_host)

    def _reset_host(self):
        # An instance caught in a reference cycle switches off when collected; that
        # must happen before the reset, not in the middle of the next test.
        gc.collect()
        self.host.reset()

    def presenting(self):
        """A presenting loop for the test to start; stopped after the test, before
        the host is reset."""
        game = Presenting(self.host)
        self.addCleanup(game.stop)
        return game

    def switch_state(self):
        """The switch counters and the number of registered callbacks, as a dict."""
        result = dict((name, self.host.count(name)) for name in SWITCH_COUNTERS)
        result["registered"] = self.host.registered()
        return result


def add_cases(cls, check, cases):
    """Adds to cls one method test_CHECK_NAME per (NAME, arguments...) row of cases,
    which calls cls.CHECK(arguments...). NAME must be a Python identifier's tail."""

    def case(arguments):
        return lambda self: getattr(self, check)(*arguments)

    for row in cases:
        name = "test_%s_%s" % (check, row[0])
        if not all(c.isalnum() or c == "_" for c in row[0]) or hasattr(cls, name):
            raise ValueError("case name %r is not a plain word or is taken" % row[0])
        setattr(cls, name, case(row[1:]))
