"""Fixtures for the Kadenzo module tests: the simulated host, reset around each test."""

import gc
import threading
import time

import pytest

from kadenzo_sim import SimHost, monotonic

# The calls a switch makes, and what is registered, as the tests compare them.
SWITCH_COUNTERS = ("init", "register", "unregister", "timer_begin", "timer_end")


@pytest.fixture(scope="session")
def _sim_host():
    return SimHost()


@pytest.fixture(autouse=True)
def host(_sim_host):
    """The simulated host, freshly reset: manager not initialised, ready, counters at 0."""
    _sim_host.reset()
    yield _sim_host
    # An instance caught in a reference cycle switches off when collected; that must
    # happen before the reset, not in the middle of the next test.
    gc.collect()
    _sim_host.reset()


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


@pytest.fixture
def presenting(host):
    """A presenting loop for the test to start; stopped after the test."""
    game = Presenting(host)
    yield game
    game.stop()


@pytest.fixture
def switch_state(host):
    """Returns the switch counters and the number of registered callbacks as a dict."""

    def state():
        result = dict((name, host.count(name)) for name in SWITCH_COUNTERS)
        result["registered"] = host.registered()
        return result

    return state
