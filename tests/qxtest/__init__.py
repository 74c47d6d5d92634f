# SPDX-License-Identifier: LicenseRef-Proprietary
"""The test library: what the tests of the daemon judge it with, written once.

  schedule  the daemon's schedule as the build wrote it (schedule.json):
            counts of passes, and seconds for a given tick
  timing    feeds as spans, the control's lateness, earliness and drift,
            and the judgement of a gap or a figure against its bound
  sandbox   the sandbox runner: a scenario script run in tests/sandbox/run,
            its records read back into a Result, the control started beside
            the daemon
  console   the reader of console records: a marker anywhere in a line,
            kernel lines, how a guest ended
  guest     the launcher of guests: kernel and root cache, cpio, QEMU
  guestcase the base of the VM scenarios: the boot or --again, the
            console's records, the margins, the control, the report
  exposure  the most exposure systemd-analyze security may find in the
            unit, and the reading of its report
  memcheck  which end-to-end tests the memcheck suite runs: all but those
            marked native_only, each with its reason
  waiting   wait_until: a condition polled until it holds or time is up

Tests put <source>/tests on sys.path (CTest through PYTHONPATH, scripts
from their own location) and import qxtest.<module>.
"""
