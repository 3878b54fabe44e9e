"""ctypes access to the simulated host (libovalix_native_hooks.so / ovalix_native_hooks.dll).

The simulated host stands in for the game's hooks library: ``present()`` plays one
``IDXGISwapChain::Present`` and runs the registered callbacks on the calling thread,
and the counters show what Kadenzo asked of the hooks library and of the system.

The library is found through ``KADENZO_SIM_LIBRARY`` when that is set, otherwise next
to the ``Kadenzo`` module. It must be the very file the module was linked against, so
that both see the same hook manager.

``monotonic()`` is a clock to measure presents by on every interpreter line.

The game's scripts run under Python 2.7, so this file runs under 2.7 as well as 3;
the module's tests run it under both (docs/simulated-host.md).
"""

import ctypes
import os
import sys
import time

_LIBRARY_NAMES = ("libovalix_native_hooks.so", "ovalix_native_hooks.dll")

# (function, result type, argument types) of each function of kadenzo_sim.h.
_SIGNATURES = (
    ("kadenzo_sim_present", ctypes.c_int, [ctypes.c_void_p, ctypes.c_uint, ctypes.c_uint]),
    ("kadenzo_sim_set_ready", None, [ctypes.c_int]),
    ("kadenzo_sim_fail_next", None, [ctypes.c_char_p]),
    ("kadenzo_sim_count", ctypes.c_longlong, [ctypes.c_char_p]),
    ("kadenzo_sim_counter_name", ctypes.c_char_p, [ctypes.c_int]),
    ("kadenzo_sim_registered", ctypes.c_int, []),
    ("kadenzo_sim_reset", None, []),
    ("kadenzo_sim_set_delay_model", ctypes.c_int, [ctypes.c_char_p]),
    ("kadenzo_sim_delay_model", ctypes.c_char_p, []),
    ("kadenzo_sim_time_begin_period", ctypes.c_uint, [ctypes.c_uint]),
    ("kadenzo_sim_time_end_period", ctypes.c_uint, [ctypes.c_uint]),
    ("kadenzo_sim_timer_resolution_ns", ctypes.c_longlong, []),
)


def _monotonic_clock():
    if hasattr(time, "monotonic"):  # Python 3.3+
        return time.monotonic
    if sys.platform == "win32":
        # Python 2.7's time.clock reads QueryPerformanceCounter on Windows.
        return time.clock

    # Python 2.7 on Linux has no monotonic clock of its own; the C library's
    # CLOCK_MONOTONIC is the one std::chrono::steady_clock reads there.
    class Timespec(ctypes.Structure):
        _fields_ = [("tv_sec", ctypes.c_long), ("tv_nsec", ctypes.c_long)]

    clock_gettime = ctypes.CDLL(None, use_errno=True).clock_gettime
    clock_gettime.argtypes = [ctypes.c_int, ctypes.POINTER(Timespec)]
    clock_monotonic = 1  # <linux/time.h>

    def monotonic():
        now = Timespec()
        if clock_gettime(clock_monotonic, ctypes.byref(now)) != 0:
            raise OSError(ctypes.get_errno(), "clock_gettime(CLOCK_MONOTONIC)")
        return now.tv_sec + now.tv_nsec * 1e-9

    return monotonic


#: Seconds on a clock that never goes back, as a float: time.monotonic where the
#: interpreter has it, the system's monotonic clock under Python 2.7.
monotonic = _monotonic_clock()


def _library_path():
    path = os.environ.get("KADENZO_SIM_LIBRARY")
    if path:
        return path
    import Kadenzo
    folder = os.path.dirname(os.path.abspath(Kadenzo.__file__))
    for name in _LIBRARY_NAMES:
        candidate = os.path.join(folder, name)
        if os.path.exists(candidate):
            return candidate
    raise OSError("simulated host not found next to %s; set KADENZO_SIM_LIBRARY" % folder)


class SimHost(object):
    """The simulated host's C interface, one method per exported function."""

    def __init__(self, path=None):
        if path is None:
            # Importing Kadenzo first loads the library the module links against;
            # loading the same file again then returns that same instance.
            import Kadenzo  # noqa: F401
            path = _library_path()
        self.path = path
        lib = ctypes.CDLL(path)
        for name, restype, argtypes in _SIGNATURES:
            # The delay model exists only off Windows, where the delay is simulated.
            if hasattr(lib, name):
                function = getattr(lib, name)
                function.restype = restype
                function.argtypes = argtypes
        self._lib = lib
        names = []
        while lib.kadenzo_sim_counter_name(len(names)) is not None:
            names.append(lib.kadenzo_sim_counter_name(len(names)).decode("ascii"))
        #: Every counter's name, in the host's order.
        self.counters = tuple(names)

    def present(self, swap_chain=None, sync_interval=0, flags=0):
        """One Present; returns how many callbacks ran. Releases the GIL meanwhile."""
        return self._lib.kadenzo_sim_present(swap_chain, sync_interval, flags)

    def set_ready(self, ready):
        self._lib.kadenzo_sim_set_ready(1 if ready else 0)

    def fail_next(self, operation):
        """Makes the next "register" or "unregister" throw; None clears it."""
        self._lib.kadenzo_sim_fail_next(None if operation is None else operation.encode("ascii"))

    def count(self, what):
        """Calls so far of one of self.counters; -1 where it cannot be counted."""
        return self._lib.kadenzo_sim_count(what.encode("ascii"))

    def counts(self):
        return dict((name, self.count(name)) for name in self.counters)

    def registered(self):
        return self._lib.kadenzo_sim_registered()

    def reset(self):
        self._lib.kadenzo_sim_reset()

    def set_delay_model(self, model):
        """How the stand-in kernel delay blocks: "nanosleep" (default; a plain
        Linux sleep) or "tick" (wakes at the next Windows timer tick, 1 ms while a
        1 ms request is held, else 15.625 ms). ValueError for another name; reset()
        restores the default. Not available on Windows, where the delay is real."""
        if not hasattr(self._lib, "kadenzo_sim_set_delay_model"):
            raise NotImplementedError("the kernel delay is not simulated on this platform")
        if not self._lib.kadenzo_sim_set_delay_model(model.encode("ascii")):
            raise ValueError("unknown delay model %r" % (model,))

    def time_begin_period(self, period_ms):
        """A timer request of the caller's own, such as the game holds: 0, or
        TIMERR_NOCANDO (97). Counted with Kadenzo's, per period, as winmm does;
        on Windows it is passed on to winmm."""
        return self._lib.kadenzo_sim_time_begin_period(period_ms)

    def time_end_period(self, period_ms):
        """Releases one request of that period, whoever made it: 0, or 97 (and no
        change) when none of that period is outstanding."""
        return self._lib.kadenzo_sim_time_end_period(period_ms)

    def timer_resolution_ns(self):
        """The resolution in force, in ns: the finest period of 1 to 15 ms with a
        request held, else 15,625,000."""
        return self._lib.kadenzo_sim_timer_resolution_ns()

    def delay_model(self):
        """The delay model in force, or None where the delay is not simulated."""
        if not hasattr(self._lib, "kadenzo_sim_delay_model"):
            return None
        return self._lib.kadenzo_sim_delay_model().decode("ascii")


if __name__ == "__main__":
    host = SimHost()
    sys.stdout.write("%s\n%r\n" % (host.path, host.counts()))
