# SPDX-License-Identifier: LicenseRef-Proprietary
"""The guest launcher's plumbing, with a stand-in for QEMU: the console
stamped line by line, the readers reaped whatever QEMU did, the time
limit; and the cache, the modules and the initramfs it prepares."""

import gzip
import os
import shutil
import stat
import subprocess
import tempfile
import time
import unittest
from unittest import mock

from qxtest import console, guest

# A stand-in for qemu-system-aarch64: writes what $FAKE_QEMU says to the
# serial and QMP pipes it was given, then exits with $FAKE_STATUS.
FAKE_QEMU = r"""#!/usr/bin/env python3
import os, sys, time
args = sys.argv[1:]
pipes = {}
for i, a in enumerate(args):
    if a == "-chardev":
        kind, *opts = args[i + 1].split(",")
        o = dict(x.split("=", 1) for x in opts)
        pipes[o["id"]] = o["path"]
mode = os.environ["FAKE_QEMU"]
print("qemu: started", flush=True)
if mode == "never-opens":
    sys.exit(1)
if mode == "hangs":
    time.sleep(60)
with open(pipes["console"] + ".out", "wb") as out:
    out.write(b"first line\r\nQXT 1.00 boot\n")
    out.flush()
    time.sleep(0.3)
    out.write(b"[    1.500000] kernel\nQXT 2.00 partial")
    if "qmp" in pipes:
        with open(pipes["qmp"] + ".in", "rb", buffering=0) as cmd, open(pipes["qmp"] + ".out", "wb") as q:
            q.write(b'{"QMP": {}}\n')
            line = cmd.readline()
            assert b"qmp_capabilities" in line, line
            q.write(b'{"return": {}}\n{"timestamp": {"seconds": 5, "microseconds": 250000}, '
                    b'"event": "SHUTDOWN", "data": {"reason": "guest-shutdown"}}\n')
sys.exit(int(os.environ.get("FAKE_STATUS", "0")))
"""


class Boot(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qxtest-guest-")
        self.addCleanup(shutil.rmtree, self.dir)
        bindir = os.path.join(self.dir, "bin")
        os.makedirs(bindir)
        fake = os.path.join(bindir, "qemu-system-aarch64")
        with open(fake, "w") as f:
            f.write(FAKE_QEMU)
        os.chmod(fake, 0o755)
        self.env = mock.patch.dict(os.environ, {"PATH": bindir + os.pathsep + os.environ["PATH"]})
        self.env.start()
        self.addCleanup(self.env.stop)
        self.out = os.path.join(self.dir, "run")

    def boot(self, mode, status=0, limit=30, qmp=True):
        os.environ["FAKE_QEMU"], os.environ["FAKE_STATUS"] = mode, str(status)
        t0 = time.monotonic()
        got = guest.boot(self.out, "vmlinuz", "initrd", "console=ttyAMA0", qmp=qmp, limit=limit)
        return got, time.monotonic() - t0

    def test_console_and_events(self):
        before = time.time()
        status, _ = self.boot("talks", status=0)
        c = console.Console.read(self.out)
        self.assertEqual(status, 0)
        self.assertEqual(c.status, 0)
        self.assertEqual(c.lines, ["first line", "QXT 1.00 boot", "[    1.500000] kernel", "QXT 2.00 partial"])
        stamps = [s for s, _ in c.stamped]
        self.assertTrue(before <= stamps[0] <= stamps[-1] <= c.end, (before, stamps, c.end))
        # The lines written after the pause arrived later, and were stamped so.
        self.assertGreaterEqual(stamps[2] - stamps[1], 0.2)
        self.assertEqual(c.shutdown_reason(), "guest-shutdown")
        self.assertIn("qemu: started", c.last_words)
        with open(os.path.join(self.out, "console.txt")) as f:
            self.assertEqual(f.read().splitlines(), c.lines)
        # No pipe is left in the run directory.
        self.assertFalse([n for n in os.listdir(self.out)
                          if stat.S_ISFIFO(os.lstat(os.path.join(self.out, n)).st_mode)])

    def test_qemu_that_never_opens_its_pipes(self):
        status, took = self.boot("never-opens", status=1)
        self.assertEqual(status, 1)
        self.assertLess(took, 10, "the readers waited for a QEMU that had gone")
        c = console.Console.read(self.out)
        self.assertEqual((c.lines, c.events, c.status), ([], [], 1))

    def test_time_limit(self):
        status, took = self.boot("hangs", limit=1, qmp=False)
        self.assertEqual(status, 124)
        self.assertLess(took, 15)
        self.assertTrue(console.Console.read(self.out).stopped_at_limit())

    def test_an_earlier_boot_is_replaced(self):
        self.boot("talks")
        keep = os.path.join(self.out, "payload")
        open(keep, "w").close()
        self.boot("never-opens", status=1)
        c = console.Console.read(self.out)
        self.assertEqual((c.lines, c.events), ([], []))
        self.assertTrue(os.path.exists(keep), "a caller's file in the run directory was removed")


class Preparation(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qxtest-guest-")
        self.addCleanup(shutil.rmtree, self.dir)

    def test_cache_root(self):
        with mock.patch.dict(os.environ, {"QX_TEST_CACHE": "/somewhere"}):
            self.assertEqual(guest.cache_root("QX_TEST_CACHE", "x", self.dir), "/somewhere")
        with mock.patch.dict(os.environ, {"QX_TEST_CACHE": ""}), mock.patch("os.access", return_value=False):
            self.assertEqual(guest.cache_root("QX_TEST_CACHE", "qx-test-nowhere", self.dir),
                             os.path.join(self.dir, "cache"))

    def test_modules_unpacked_and_their_dependencies(self):
        body = b"\x7fELF...\x00license=GPL\x00depends=crc16,mbcache\x00vermagic=6.1\x00"
        plain = os.path.join(self.dir, "m.ko")
        with open(plain, "wb") as f:
            f.write(body)
        for tool, ext in ((["xz", "-k"], ".xz"), (["gzip", "-k"], ".gz"), (["zstd", "-q", "-k"], ".zst")):
            with self.subTest(ext):
                subprocess.run(tool + [plain], check=True)
                out = os.path.join(self.dir, "out.ko")
                guest.unpack_module(plain + ext, out)
                with open(out, "rb") as f:
                    self.assertEqual(f.read(), body)
                self.assertEqual(guest.module_depends(out), ["crc16", "mbcache"])
        with open(plain, "wb") as f:
            f.write(b"\x00license=GPL\x00depends=\x00")
        self.assertEqual(guest.module_depends(plain), [])

    def test_initramfs(self):
        root = os.path.join(self.dir, "root")
        for d in ("usr/bin", "bin", "lib"):
            os.makedirs(os.path.join(root, d))
        for f in ("init", "usr/bin/b", "usr/bin/a", "bin/busybox"):
            with open(os.path.join(root, f), "w") as fh:
                fh.write(f)
        out = guest.pack_initramfs(root, os.path.join(self.dir, "initrd.gz"))
        with open(out, "rb") as f:
            data = gzip.decompress(f.read())
        self.assertEqual(data[:6], b"070701")  # newc
        listing = subprocess.run(["cpio", "-t", "-v", "--quiet"], input=data, stdout=subprocess.PIPE,
                                 check=True).stdout.decode().splitlines()
        names = [l.split()[-1] for l in listing]
        self.assertEqual(names, sorted(names))
        self.assertIn("usr/bin/a", names)
        self.assertTrue(all(l.split()[2:4] == ["root", "root"] for l in listing), listing)


if __name__ == "__main__":
    unittest.main()
