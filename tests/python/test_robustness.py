"""Robustness under repetition and garbage collection: no reference, object or memory
growth over 10^5 calls of each argument case (failing calls included), and an
instance that only the cycle collector frees still switches off."""

import ctypes
import gc
import itertools
import os
import sys
import weakref

import Kadenzo
from host_case import HostTestCase, add_cases

CALLS = 100000
WARM_UP = 1000

# Growth allowed over CALLS calls. A leak of one object, or of the smallest heap
# block (16 bytes), per call would exceed each by far.
MAX_OBJECT_GROWTH = 50
MAX_BLOCK_GROWTH = 200
MAX_HEAP_GROWTH = 256 * 1024
MAX_PROCESS_GROWTH = 512 * 1024


def _c_heap_meter():
    """Bytes in use on the C heap: the sanitizer's count in a sanitizer build,
    glibc's otherwise. Includes Python objects that live on the C heap."""
    process = ctypes.CDLL(None)
    try:
        allocated = process.__sanitizer_get_current_allocated_bytes
    except AttributeError:
        pass
    else:
        allocated.restype = ctypes.c_size_t
        return allocated

    class Mallinfo2(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in (
            "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
            "uordblks", "fordblks", "keepcost")]

    process.mallinfo2.restype = Mallinfo2

    def in_use():
        info = process.mallinfo2()
        return info.uordblks + info.hblkhd

    return in_use


def _mapped_data_bytes():
    """The process's private writable mappings, heap and mmap alike (Linux)."""
    with open("/proc/self/statm") as statm:
        data_pages = int(statm.read().split()[5])
    return data_pages * os.sysconf("SC_PAGE_SIZE")


def _commit_charge_meter():
    """The process's private committed memory, its commit charge, as Windows
    counts it: PagefileUsage, which Windows documents as the same figure as
    PrivateUsage, and which Wine fills in where it leaves PrivateUsage at 0."""
    from ctypes import wintypes

    class ProcessMemoryCounters(ctypes.Structure):
        _fields_ = [("cb", wintypes.DWORD), ("PageFaultCount", wintypes.DWORD)] + [
            (name, ctypes.c_size_t) for name in (
                "PeakWorkingSetSize", "WorkingSetSize", "QuotaPeakPagedPoolUsage",
                "QuotaPagedPoolUsage", "QuotaPeakNonPagedPoolUsage", "QuotaNonPagedPoolUsage",
                "PagefileUsage", "PeakPagefileUsage")]

    kernel32 = ctypes.WinDLL("kernel32")
    kernel32.GetCurrentProcess.restype = wintypes.HANDLE
    query = kernel32.K32GetProcessMemoryInfo
    query.argtypes = [wintypes.HANDLE, ctypes.POINTER(ProcessMemoryCounters), wintypes.DWORD]
    query.restype = wintypes.BOOL

    def committed():
        counters = ProcessMemoryCounters()
        counters.cb = ctypes.sizeof(counters)
        if not query(kernel32.GetCurrentProcess(), ctypes.byref(counters), counters.cb):
            raise ctypes.WinError()
        return counters.PagefileUsage

    return committed


def _meters():
    """What growth is measured by on this line and platform: name -> (read, the
    growth allowed over CALLS calls)."""
    meters = {"gc_objects": (lambda: len(gc.get_objects()), MAX_OBJECT_GROWTH)}
    if hasattr(sys, "getallocatedblocks"):  # Python 3.4+
        meters["pymalloc_blocks"] = (sys.getallocatedblocks, MAX_BLOCK_GROWTH)
    if sys.platform == "win32":
        # Python's own allocator, the C runtime's heap and the module's all take
        # their memory from the process's private pages.
        meters["committed_bytes"] = (_commit_charge_meter(), MAX_PROCESS_GROWTH)
    else:
        meters["c_heap_bytes"] = (_c_heap_meter(), MAX_HEAP_GROWTH)
        if "pymalloc_blocks" not in meters:
            # Python 2.7 has no count of pymalloc's blocks, and on Linux takes
            # pymalloc's arenas from mmap, which the C heap's count does not see.
            meters["mapped_data_bytes"] = (_mapped_data_bytes, MAX_PROCESS_GROWTH)
    return meters


METERS = _meters()


def readings():
    return dict((name, read()) for name, (read, _) in METERS.items())


def growth_over_limits(before):
    """The meters that grew by more than they allow since the readings `before`."""
    gc.collect()
    after = readings()
    return dict((name, after[name] - before[name]) for name in METERS
                if after[name] - before[name] > METERS[name][1])


def fresh_int(value):
    # Not one of the interpreter's cached small ints, so that its reference count
    # is this test's alone.
    return int(str(value))


# (id, method, argument, result or exception, host operation made to fail first)
CASES = [
    ("fps_60", "set_target_fps", fresh_int(60000), True, None),
    ("fps_0", "set_target_fps", 0, True, None),
    ("fps_negative", "set_target_fps", fresh_int(-5000), False, None),
    ("fps_int32_max", "set_target_fps", fresh_int(2 ** 31 - 1), True, None),
    ("fps_above_int32", "set_target_fps", fresh_int(2 ** 31), TypeError, None),
    ("fps_float", "set_target_fps", 60.5, TypeError, None),
    ("fps_string", "set_target_fps", "60", TypeError, None),
    ("hook_on", "set_hook_status", True, True, None),
    ("hook_off", "set_hook_status", False, True, None),
    ("hook_none", "set_hook_status", None, True, None),
    ("hook_int", "set_hook_status", fresh_int(1000), True, None),
    ("hook_string", "set_hook_status", "on", TypeError, None),
    ("hook_list", "set_hook_status", [True], TypeError, None),
    ("register_throws", "set_hook_status", True, RuntimeError, "register"),
    ("unregister_throws", "set_hook_status", False, RuntimeError, "unregister"),
]


def repeat(times):
    """`times` rounds of a loop that allocate nothing: Python 2's range() builds a
    list of that many ints, whose memory its int free list keeps for good, so the
    first loop of 10^5 rounds would show as growth."""
    return itertools.repeat(None, times)


def call_repeatedly(host, inst, method, arg, expected, fail, times):
    bound = getattr(inst, method)
    if isinstance(expected, bool):
        for _ in repeat(times):
            if bound(arg) is not expected:
                return False
        return True
    for _ in repeat(times):
        if fail:
            host.fail_next(fail)
        try:
            bound(arg)
        except expected:
            pass
        else:
            return False
    return True


class Holder(object):
    """A plain Python object; Kadenzo_Instance has no __dict__ and cannot be in a
    cycle itself, but one of these can hold it from inside one."""


class RobustnessTest(HostTestCase):
    def repeated_calls_leave_no_growth(self, method, arg, expected, fail):
        inst = Kadenzo.Kadenzo_Instance()
        self.assertIs(inst.set_hook_status(True), True)  # the manager is ready from here on
        self.assertTrue(call_repeatedly(self.host, inst, method, arg, expected, fail, WARM_UP))

        gc.collect()
        refs = (sys.getrefcount(inst), sys.getrefcount(arg))
        before = readings()

        self.assertTrue(call_repeatedly(self.host, inst, method, arg, expected, fail, CALLS))

        self.assertEqual(growth_over_limits(before), {})
        # Exact for the instance and the fresh ints; None, True, False and 0 are
        # shared with the interpreter, whose own use of them may move a little.
        growth = (sys.getrefcount(inst) - refs[0], sys.getrefcount(arg) - refs[1])
        self.assertEqual(growth[0], 0)
        self.assertLessEqual(abs(growth[1]),
                             MAX_OBJECT_GROWTH if arg in (None, True, False, 0) else 0)

        del inst
        self.assertEqual(self.host.registered(), 0)

    def test_creating_and_dropping_instances_leaves_no_growth(self):
        def cycle(times):
            for _ in repeat(times):
                inst = Kadenzo.Kadenzo_Instance()
                inst.set_target_fps(60)
                inst.set_hook_status(True)
                del inst

        cycle(WARM_UP)
        gc.collect()
        before = readings()
        cycle(CALLS)
        self.assertEqual(growth_over_limits(before), {})
        self.assertEqual(self.host.registered(), 0)
        self.assertEqual(self.host.count("timer_begin"), WARM_UP + CALLS)
        self.assertEqual(self.host.count("timer_end"), WARM_UP + CALLS)

    def instance_freed_by_the_cycle_collector_switches_off(self, game_presents):
        presenting = self.presenting()
        gc.disable()  # only the explicit collection below may free the cycle
        try:
            holder = Holder()
            holder.me = holder
            holder.inst = Kadenzo.Kadenzo_Instance()
            self.assertIs(holder.inst.set_target_fps(500), True)
            self.assertIs(holder.inst.set_hook_status(True), True)
            freed = weakref.ref(holder.inst)
            if game_presents:
                presenting.start()
                presenting.wait_for_callbacks(3)

            del holder
            gc.collect()  # a cycle: nothing else would free it
            self.assertIsNone(freed())
            self.assertEqual(self.switch_state(),
                             {"init": 1, "register": 1, "unregister": 1, "timer_begin": 1,
                              "timer_end": 1, "registered": 0})
            callbacks = self.host.count("callback")
            if game_presents:
                presenting.wait_for_presents(self.host.count("present") + 3)
            else:
                self.assertEqual(self.host.present(), 0)
            self.assertEqual(self.host.count("callback"), callbacks)
        finally:
            presenting.stop()
            gc.enable()


add_cases(RobustnessTest, "repeated_calls_leave_no_growth", CASES)
add_cases(RobustnessTest, "instance_freed_by_the_cycle_collector_switches_off",
          [("idle", False), ("presenting", True)])
