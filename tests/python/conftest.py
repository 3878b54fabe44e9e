"""Fixtures for the Kadenzo module tests: the simulated host, reset around each test."""

import gc

import pytest

from kadenzo_sim import SimHost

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


@pytest.fixture
def switch_state(host):
    """Returns the switch counters and the number of registered callbacks as a dict."""

    def state():
        result = dict((name, host.count(name)) for name in SWITCH_COUNTERS)
        result["registered"] = host.registered()
        return result

    return state
