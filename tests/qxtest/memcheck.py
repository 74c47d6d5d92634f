# SPDX-License-Identifier: LicenseRef-Proprietary
"""Which end-to-end tests the memcheck suite (tests/valgrind) runs: every
test of a suite but those its file marks as left to the native run, each
mark with its reason. The mark sits on the test, so a renamed test keeps
it, and a new test joins the memcheck suite unless it is marked.

  @native_only(reason)          on a test method or a test class
  python3 -m qxtest.memcheck MODULE...
                                runs the tests of each MODULE (a test file
                                of the current folder) that no mark leaves
                                out, as `python3 -m unittest -v` runs them,
                                after naming the left-out ones and their
                                reasons. It fails, before running anything,
                                when a mark is on something that is no test
                                the loader finds, or when a module leaves
                                no test to run.
"""

import importlib
import sys
import unittest

MARK = "qx_native_only"


def native_only(reason):
    """Marks a test method or a test class as not run under memcheck, for
    REASON."""
    if not isinstance(reason, str) or not reason.strip():
        raise TypeError("native_only needs the reason as its argument")

    def mark(test):
        setattr(test, MARK, reason)
        return test
    return mark


def _cases(suite):
    for test in suite:
        if isinstance(test, unittest.TestSuite):
            yield from _cases(test)
        else:
            yield test


def _reason(test):
    method = getattr(type(test), getattr(test, "_testMethodName", ""), None)
    return getattr(method, MARK, None) or getattr(type(test), MARK, None)


def select(module):
    """(run, left, stray) for MODULE: the tests to run under memcheck, the
    (test id, reason) of those left out, and every marked name that is no
    test the loader found."""
    cases = list(_cases(unittest.TestLoader().loadTestsFromModule(module)))
    stray = []
    for name, obj in vars(module).items():
        if isinstance(obj, type) and issubclass(obj, unittest.TestCase):
            mine = [t for t in cases if isinstance(t, obj)]
            if MARK in vars(obj) and not mine:
                stray.append(name)
            for attr, value in vars(obj).items():
                if hasattr(value, MARK) and not any(t._testMethodName == attr for t in mine):
                    stray.append(f"{name}.{attr}")
        elif hasattr(obj, MARK):
            stray.append(name)
    run = [t for t in cases if _reason(t) is None]
    left = [(t.id(), _reason(t)) for t in cases if _reason(t) is not None]
    return run, left, stray


def main(argv):
    if not argv:
        print("usage: python3 -m qxtest.memcheck MODULE...", file=sys.stderr)
        return 2
    suite = unittest.TestSuite()
    bad = []
    for name in argv:
        run, left, stray = select(importlib.import_module(name))
        for test_id, reason in left:
            print(f"left to the native run: {test_id}: {reason}")
        bad += [f"{name}: marked, but no test: {s}" for s in stray]
        if not run:
            bad.append(f"{name}: no test left to run under memcheck")
        suite.addTests(run)
    if bad:
        print("\n".join(bad), file=sys.stderr)
        return 2
    sys.stdout.flush()
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
