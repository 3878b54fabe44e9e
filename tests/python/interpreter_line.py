"""Checks that the interpreter line is the one its preset promises: run by the
line's own interpreter, it compares sys.version with the expected release, and
reads the pybind11 version from the headers the module's build was configured
with (PYBIND11_VERSION_MAJOR/MINOR/PATCH of pybind11/detail/common.h).

Usage: interpreter_line.py PYTHON_VERSION PYBIND11_VERSION PYBIND11_INCLUDE_DIR...
An empty expected version is not checked.
"""

import os
import re
import sys


def pybind11_version(include_dirs):
    """The version in the first include folder that holds pybind11's headers."""
    for folder in include_dirs:
        header = os.path.join(folder, "pybind11", "detail", "common.h")
        if os.path.exists(header):
            with open(header) as f:
                text = f.read()
            parts = [re.search(r"#define PYBIND11_VERSION_%s (\d+)" % part, text)
                     for part in ("MAJOR", "MINOR", "PATCH")]
            if None in parts:
                sys.exit("interpreter_line.py: %s gives no version" % header)
            return ".".join(m.group(1) for m in parts), header
    sys.exit("interpreter_line.py: no pybind11/detail/common.h in %s" % ", ".join(include_dirs))


def main(python, pybind11, include_dirs):
    failed = []
    print("interpreter: %s (%s)" % (sys.version.split()[0], sys.executable))
    if python and not sys.version.startswith(python + " "):
        failed.append("sys.version is %r, expected %s" % (sys.version, python))
    if pybind11:
        found, header = pybind11_version(include_dirs)
        print("pybind11: %s (%s)" % (found, header))
        if found != pybind11:
            failed.append("the module was built with pybind11 %s (%s), expected %s"
                          % (found, header, pybind11))
    for line in failed:
        print("interpreter_line.py: " + line)
    return 1 if failed else 0


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3:]))
