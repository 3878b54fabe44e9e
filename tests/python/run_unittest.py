"""Runs the unittest tests of each folder given (its test*.py files), for an
interpreter line without pytest (Python 2.7), and ends with one line:
"run_unittest.py: N passed, N failed, N errors, N skipped". Exits 1 when any test
failed or errored, or when no test ran at all: unittest alone exits 0 having found
nothing, which a broken import path or a misnamed file would make look like a pass.

Usage: run_unittest.py DIR...
"""

import os
import sys
import unittest


def main(folders):
    if not folders:
        sys.stderr.write(__doc__)
        return 2
    loader = unittest.TestLoader()
    suite = unittest.TestSuite()
    for folder in folders:
        folder = os.path.abspath(folder)
        if not os.path.isdir(folder):
            sys.stderr.write("run_unittest.py: %s is not a folder\n" % folder)
            return 2
        # The folder itself goes first on sys.path, so that its tests import the
        # helpers beside them (host_case.py, cases_py2.py) as pytest lets them.
        suite.addTests(loader.discover(folder, pattern="test*.py", top_level_dir=folder))
    result = unittest.TextTestRunner(stream=sys.stdout, verbosity=2).run(suite)
    failed = len(result.failures) + len(result.unexpectedSuccesses)
    errors = len(result.errors)
    skipped = len(result.skipped)
    passed = result.testsRun - failed - errors - skipped - len(result.expectedFailures)
    sys.stdout.write("run_unittest.py: %d passed, %d failed, %d errors, %d skipped\n"
                     % (passed, failed, errors, skipped))
    if result.testsRun == 0:
        sys.stdout.write("run_unittest.py: no test ran\n")
        return 1
    return 0 if failed == 0 and errors == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
