# SPDX-License-Identifier: LicenseRef-Proprietary
"""The installed tree: its files, their architecture, and that it runs."""

import os
import subprocess
import unittest

from harness import EMULATOR, SHIPPED, SandboxCase

CORE = ["include/qxstd.h", "lib/libqxstd.so", "lib/libqxstd.so.1", "lib/libqxstd.so.1.0.0", "sbin/qx_watchdog"]


def readelf(*args):
    return subprocess.run(["readelf", *args], check=True, capture_output=True, text=True).stdout


class InstalledTree(SandboxCase):
    def test_runs_from_where_it_is_installed(self):
        r = self.sandbox("printf 'watchdog=no\\n' >/mnt/nand/watchdog.conf\n"
                         "start_daemon %s\nwait_daemon\n" % SHIPPED, installed=True)
        prefix = os.path.join(r.state, "prefix")
        files = sorted(os.path.relpath(os.path.join(d, f), prefix)
                       for d, _, fs in os.walk(prefix) for f in fs)
        for path in CORE:
            self.assertIn(path, files)
        self.assertEqual(os.readlink(os.path.join(prefix, "lib/libqxstd.so.1")), "libqxstd.so.1.0.0")

        daemon = os.path.join(prefix, "sbin/qx_watchdog")
        library = os.path.join(prefix, "lib/libqxstd.so.1.0.0")
        machine = "AArch64" if EMULATOR else "X86-64"
        for obj in (daemon, library):
            self.assertIn(machine, readelf("-h", obj))
        dynamic = readelf("-d", daemon)
        self.assertIn("[$ORIGIN/../lib]", dynamic)
        self.assertIn("[libqxstd.so.1]", dynamic)
        self.assertIn("Library soname: [libqxstd.so.1]", readelf("-d", library))

        # It found its library: it ran far enough to read the configuration.
        self.assertEqual(r.status, 255)
        self.assertIn("watchdog=no watch dog closed!", r.out_text)


if __name__ == "__main__":
    unittest.main()
