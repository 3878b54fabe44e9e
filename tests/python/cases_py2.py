"""Argument cases that exist only on Python 2: `long` and `unicode` values, whose
literals Python 3 cannot parse. test_arguments.py imports this file under Python 2
only and adds the cases to its tables, in the same row form."""

# A long converts as the int of the same value; a unicode string is refused as a
# str is.
TARGET_FPS_CASES = [
    ("long_60", (60L,), {}, True),
    ("long_0", (0L,), {}, True),
    ("long_minus_1", (-1L,), {}, False),
    ("unicode", (u"60",), {}, TypeError),
]

HOOK_STATUS_CASES = [
    ("long_1", (1L,), {}, "on"),
    ("long_0", (0L,), {}, "off"),
    ("unicode", (u"on",), {}, TypeError),
]
