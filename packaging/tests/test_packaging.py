# SPDX-License-Identifier: LicenseRef-Proprietary
"""What ships: the Debian packages, the systemd unit, the init script and
the manual page.

DebPackageTest builds the packages the way an integrator does (the source
package in debian/ built by dpkg-buildpackage from a copy of the checkout,
arm64 as a cross build) and reads them back with dpkg-deb, readelf,
hardening-check and lintian. The init script is run in the sandbox with
the built daemon; nothing here runs the daemon anywhere else.
"""

import configparser
import glob
import gzip
import os
import pty
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import termios
import threading
import unittest

SOURCE = os.environ["QX_SOURCE_DIR"]
WORK = os.environ["QX_WORK_DIR"]
DAEMON = os.environ["QX_DAEMON"]
WANTED = os.environ["QX_WANTED"]
BUILD = os.environ["QX_BUILD_DIR"]
LIBDIR = os.environ["QX_LIBDIR"]
MANPAGE = os.environ["QX_MANPAGE"]
SANDBOX = os.environ["QX_SANDBOX_RUN"]
TOOLS = os.environ["QX_SANDBOX_TOOLS"]
PACKAGING = os.path.join(SOURCE, "packaging")
BUILD_DEBS = os.path.join(PACKAGING, "build-debs")
VERSION = "1.0.0"

sys.path.insert(0, os.path.join(SOURCE, "tests"))
from qxtest import exposure  # noqa: E402

# Debian architecture -> how to build and run for it.
ARCHES = {
    "amd64": {"multiarch": "x86_64-linux-gnu", "machine": "Advanced Micro Devices X86-64",
              "cmake": [], "cc": "cc", "run": []},
    "arm64": {"multiarch": "aarch64-linux-gnu", "machine": "AArch64",
              "cmake": ["-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(SOURCE, "cmake", "aarch64-linux-gnu.cmake")],
              "cc": "aarch64-linux-gnu-gcc", "run": ["qemu-aarch64", "-L", "/usr/aarch64-linux-gnu"]},
}

ARCHES_NATIVE = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()

# Library -> Debian package that provides it.
LIBRARY_PACKAGES = {
    "libc.so.6": "libc6", "libm.so.6": "libc6", "libpthread.so.0": "libc6",
    "libdl.so.2": "libc6", "librt.so.1": "libc6",
    "ld-linux-aarch64.so.1": "libc6", "ld-linux-x86-64.so.2": "libc6",
    "libgcc_s.so.1": "libgcc-s1", "libstdc++.so.6": "libstdc++6",
}


def run(cmd, **kw):
    kw.setdefault("capture_output", True)
    kw.setdefault("text", True)
    if "input" not in kw:
        kw["stdin"] = subprocess.DEVNULL
    proc = subprocess.run(cmd, **kw)
    if proc.returncode != 0:
        raise AssertionError(f"{' '.join(cmd)} failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc


def read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def readelf(*args):
    return run(["readelf", "-W", *args]).stdout


def needed(path):
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^]]+)\]", readelf("-d", path))


def version_key(text):
    return tuple(int(p) for p in text.split("."))


def parse_depends(field):
    """'a (>= 1), b' -> {'a': ('>=', '1'), 'b': None}"""
    out = {}
    for item in filter(None, (i.strip() for i in field.split(","))):
        m = re.fullmatch(r"([a-z0-9][a-z0-9+.-]*)(?:\s*\((>=|=|<=|<<|>>)\s*([^)]+)\))?", item)
        if m is None:
            raise AssertionError(f"unreadable dependency {item!r}")
        out[m.group(1)] = (m.group(2), m.group(3)) if m.group(2) else None
    return out


class DebPackageTest(unittest.TestCase):
    """The runtime and -dev packages of one architecture (QX_DEB_ARCH)."""

    @classmethod
    def setUpClass(cls):
        cls.arch = os.environ["QX_DEB_ARCH"]
        cls.conf = ARCHES[cls.arch]
        ma = cls.conf["multiarch"]
        out = os.path.join(WORK, f"deb-{cls.arch}")
        shutil.rmtree(out, ignore_errors=True)
        run([BUILD_DEBS, out, cls.arch], timeout=800)
        cls.runtime, cls.lib, cls.dev, cls.runtime_dbg, cls.lib_dbg = (
            os.path.join(out, f"{name}_{VERSION}_{cls.arch}.deb")
            for name in ("qx-watchdog", "libqxstd1", "libqxstd-dev", "qx-watchdog-dbgsym", "libqxstd1-dbgsym"))
        cls.root = tempfile.mkdtemp(prefix=f"qx-deb-{cls.arch}-")
        for deb in (cls.runtime, cls.lib, cls.dev):
            run(["dpkg-deb", "-x", deb, cls.root])
        cls.ma = ma

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def info(self, deb, field):
        return run(["dpkg-deb", "--field", deb, field]).stdout.strip()

    def control_file(self, deb, name):
        return run(["dpkg-deb", "--info", deb, name]).stdout

    def contents(self, deb):
        """Every entry that is not a directory: path -> (mode, owner, link target)."""
        out = {}
        for line in run(["dpkg-deb", "--contents", deb]).stdout.splitlines():
            mode, owner, _size, _date, _time, path, *link = line.split()
            if mode.startswith("d"):
                continue
            out[path] = (mode, owner, link[1] if link else None)
        return out

    def test_contents(self):
        lib = f"./usr/lib/{self.ma}"
        cases = [
            (self.runtime, {
                "./usr/sbin/qx_watchdog": ("-rwxr-xr-x", None),
                "./usr/libexec/qx_watchdog/wanted": ("-rwxr-xr-x", None),
                "./usr/share/man/man8/qx_watchdog.8.gz": ("-rw-r--r--", None),
                "./lib/systemd/system/qx_watchdog.service": ("-rw-r--r--", None),
                "./usr/lib/tmpfiles.d/qx_watchdog.conf": ("-rw-r--r--", None),
                "./etc/init.d/qx_watchdog": ("-rwxr-xr-x", None),
                "./etc/default/qx_watchdog": ("-rw-r--r--", None),
                "./usr/share/doc/qx-watchdog/copyright": ("-rw-r--r--", None),
                "./usr/share/doc/qx-watchdog/changelog.gz": ("-rw-r--r--", None),
                "./usr/share/doc/qx-watchdog/README.Debian": ("-rw-r--r--", None),
                "./usr/share/doc/qx-watchdog/examples/after-qxserver.conf": ("-rw-r--r--", None),
                "./usr/share/doc/qx-watchdog/examples/inittab": ("-rw-r--r--", None),
            }),
            (self.lib, {
                f"{lib}/libqxstd.so.1.0.0": ("-rw-r--r--", None),
                f"{lib}/libqxstd.so.1": ("lrwxrwxrwx", "libqxstd.so.1.0.0"),
                "./usr/share/doc/libqxstd1/copyright": ("-rw-r--r--", None),
                "./usr/share/doc/libqxstd1/changelog.gz": ("-rw-r--r--", None),
            }),
            (self.dev, {
                "./usr/include/qxstd.h": ("-rw-r--r--", None),
                f"{lib}/libqxstd.so": ("lrwxrwxrwx", "libqxstd.so.1"),
                f"{lib}/pkgconfig/qxstd.pc": ("-rw-r--r--", None),
                "./usr/share/doc/libqxstd-dev/copyright": ("-rw-r--r--", None),
                "./usr/share/doc/libqxstd-dev/changelog.gz": ("-rw-r--r--", None),
            }),
        ]
        for deb, want in cases:
            with self.subTest(deb=os.path.basename(deb)):
                got = self.contents(deb)
                self.assertEqual(sorted(got), sorted(want))
                for path, (mode, target) in want.items():
                    self.assertEqual((got[path][0], got[path][1], got[path][2]), (mode, "root/root", target), path)

    def test_control(self):
        fields = [
            (self.runtime, "Package", "qx-watchdog"),
            (self.runtime, "Architecture", self.arch),
            (self.runtime, "Version", VERSION),
            (self.runtime, "Section", "admin"),
            # Never beside Debian's other daemon of /dev/watchdog.
            (self.runtime, "Conflicts", "watchdog"),
            (self.runtime, "Multi-Arch", "no"),
            (self.lib, "Multi-Arch", "same"),
            (self.dev, "Multi-Arch", "same"),
            (self.lib, "Package", "libqxstd1"),
            (self.lib, "Architecture", self.arch),
            (self.lib, "Section", "libs"),
            (self.dev, "Package", "libqxstd-dev"),
            (self.dev, "Architecture", self.arch),
            (self.dev, "Depends", f"libqxstd1 (= {VERSION})"),
            (self.dev, "Section", "libdevel"),
        ]
        for deb, field, value in fields:
            with self.subTest(deb=os.path.basename(deb), field=field):
                self.assertEqual(self.info(deb, field), value)
        self.assertEqual(sorted(self.control_file(self.runtime, "conffiles").split()),
                         ["/etc/default/qx_watchdog", "/etc/init.d/qx_watchdog"])
        self.assertEqual(self.control_file(self.lib, "shlibs").strip(),
                         f"libqxstd 1 libqxstd1 (>= {VERSION})")
        # Every function of the header, at the version that brought it.
        header = read_text(os.path.join(SOURCE, "support", "qxstd.h"))
        functions = re.findall(r"(?m)^[a-z][a-z_ ]*[ *](\w+)\(.*\);$", header)
        self.assertIn("qx_system", functions)
        symbols = self.control_file(self.lib, "symbols").splitlines()
        self.assertEqual(symbols[:2], ["libqxstd.so.1 libqxstd1 #MINVER#", "* Build-Depends-Package: libqxstd-dev"])
        self.assertEqual(sorted(symbols[2:]), sorted(f" {f}@Base {VERSION}" for f in functions))
        # The loader's cache is renewed through the trigger alone.
        triggers = [l for l in self.control_file(self.lib, "triggers").splitlines() if not l.startswith("#")]
        self.assertEqual(triggers, ["activate-noawait ldconfig"])
        for deb in (self.runtime, self.lib, self.dev):
            control = run(["dpkg-deb", "--ctrl-tarfile", deb], text=False).stdout
            listing = run(["tar", "-t"], input=control, text=False).stdout.decode()
            for script in ("preinst", "postinst", "prerm", "postrm"):
                if f"./{script}" in listing.split():
                    with self.subTest(deb=os.path.basename(deb), script=script):
                        self.assertNotIn("ldconfig", self.control_file(deb, script))
        self.assertNotIn("triggers", run(["dpkg-deb", "--info", self.runtime]).stdout)

    def test_installing_enables_and_starts_nothing(self):
        """Installed, the service is neither enabled nor started, and a
        removal does not stop it (a stop lets the hardware reset the
        device); an upgrade restarts a running daemon only, under systemd
        and under the init script, so the new program feeds."""
        scripts = {name: self.control_file(self.runtime, name)
                   for name in ("preinst", "postinst", "postrm")}
        listing = run(["dpkg-deb", "--info", self.runtime]).stdout
        self.assertNotRegex(listing, r"\bprerm\b")
        postinst = scripts["postinst"]
        self.assertIn("update-rc.d qx_watchdog defaults-disabled", postinst)
        self.assertIn("deb-systemd-invoke try-restart 'qx_watchdog.service'", postinst)
        # Elsewhere through invoke-rc.d, which asks policy-rc.d and knows
        # DPKG_ROOT; never the init script called directly.
        self.assertRegex(postinst, r'(?s)\[ -n "\$2" \] && \[ -z "\$\{DPKG_ROOT:-\}" \] && '
                                   r'\[ ! -d /run/systemd/system \][^;]*; then\s*invoke-rc.d qx_watchdog try-restart')
        # The unit's links are made again on upgrade only where they were.
        enables = re.findall(r"(?m)^.*\n.*\n.*deb-systemd-helper enable '", postinst)
        self.assertTrue(enables)
        for enable in enables:
            self.assertIn("deb-systemd-helper --quiet was-enabled", enable)
        for name, text in scripts.items():
            with self.subTest(script=name):
                self.assertNotRegex(text, r"(invoke-rc.d qx_watchdog|deb-systemd-invoke)"
                                          r" '?(start|restart|stop)\b")
                self.assertNotRegex(text, r"(?m)^\s*/etc/init.d/")
        self.assertIn("systemd-tmpfiles", postinst)

    def test_hardened(self):
        """The distribution's hardening on the daemon and the library. The
        control-flow check reads x86's IBT/SHSTK notes, which none of this
        release's flags asks for (nor is there any for arm64)."""
        daemon = os.path.join(self.root, "usr/sbin/qx_watchdog")
        lib = os.path.join(self.root, f"usr/lib/{self.ma}/libqxstd.so.1.0.0")
        proc = subprocess.run(["hardening-check", "--nocfprotection", daemon, lib],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        for path in (daemon, lib):
            with self.subTest(path=os.path.basename(path)):
                imports = run(["nm", "-D", "--undefined-only", path]).stdout
                self.assertIn("__stack_chk_fail", imports)
                self.assertRegex(imports, r"__\w+_chk\b(?<!__stack_chk_fail)")

    def test_debug_symbols_package(self):
        """The -dbgsym packages hold the debug information of the stripped
        daemon and library, under their build ids."""
        cases = [(self.runtime_dbg, "usr/sbin/qx_watchdog"),
                 (self.lib_dbg, f"usr/lib/{self.ma}/libqxstd.so.1.0.0")]
        for deb, path in cases:
            with self.subTest(deb=os.path.basename(deb)):
                build_id = re.search(r"Build ID: ([0-9a-f]+)", readelf("-n", os.path.join(self.root, path))).group(1)
                self.assertIn(build_id, self.info(deb, "Build-Ids").split())
                listing = run(["dpkg-deb", "--contents", deb]).stdout
                self.assertIn(f"./usr/lib/debug/.build-id/{build_id[:2]}/{build_id[2:]}.debug", listing)

    def test_integration_notes(self):
        """The notes cover what an integrator must decide, and the drop-in
        they name orders the daemon after the main server."""
        doc = os.path.join(self.root, "usr/share/doc/qx-watchdog")
        notes = read_text(os.path.join(doc, "README.Debian"))
        for topic in ("Hardware margin.", "The driver.", "One user of /dev/watchdog.", "Priority.", "Ordering.",
                      "External support library.", "Upgrades."):
            with self.subTest(topic=topic):
                self.assertRegex(notes, rf"(?m)^{re.escape(topic)} ")
        self.assertIn("30 s or more", notes)
        dropin = configparser.ConfigParser(interpolation=None)
        dropin.optionxform = str
        dropin.read(os.path.join(doc, "examples/after-qxserver.conf"))
        self.assertEqual(dict(dropin["Unit"]), {"After": "qxserver.service"})
        self.assertIn("::sysinit:/etc/init.d/qx_watchdog start",
                      read_text(os.path.join(doc, "examples/inittab")).splitlines())

    def test_service_files_name_the_installed_daemon(self):
        unit = read_text(os.path.join(self.root, "lib/systemd/system/qx_watchdog.service"))
        self.assertRegex(unit, r"(?m)^ExecStart=/usr/sbin/qx_watchdog$")
        self.assertRegex(unit, r"(?m)^ExecCondition=\+/bin/sh -c 'w=/usr/libexec/qx_watchdog/wanted; ")
        init = read_text(os.path.join(self.root, "etc/init.d/qx_watchdog"))
        self.assertRegex(init, r"(?m)^DAEMON=\$\{DAEMON:-/usr/sbin/qx_watchdog\}$")

    def test_systemctl_enables_it_in_the_root(self):
        """`systemctl --root` on a root of another architecture: the init
        script of the same name would make systemctl run the SysV helper
        inside that root, which SYSTEMCTL_SKIP_SYSV=1 skips."""
        link = os.path.join(self.root, "etc/systemd/system/multi-user.target.wants/qx_watchdog.service")
        run(["systemctl", f"--root={self.root}", "enable", "qx_watchdog"],
            env=dict(os.environ, SYSTEMCTL_SKIP_SYSV="1"))
        try:
            self.assertEqual(os.readlink(link), "/lib/systemd/system/qx_watchdog.service")
        finally:
            os.unlink(link)

    def test_binaries(self):
        daemon = os.path.join(self.root, "usr/sbin/qx_watchdog")
        lib = os.path.join(self.root, f"usr/lib/{self.ma}/libqxstd.so.1.0.0")
        wanted = os.path.join(self.root, "usr/libexec/qx_watchdog/wanted")
        for path in (daemon, lib, wanted):
            with self.subTest(path=os.path.basename(path)):
                self.assertIn(f"Machine:                           {self.conf['machine']}", readelf("-h", path))
                dynamic = readelf("-d", path)
                # The library is on the loader's default path; a RUNPATH
                # would only be a place to hijack it from.
                self.assertNotRegex(dynamic, r"\((RPATH|RUNPATH)\)")
                self.assertNotIn(".symtab", readelf("-S", path), "not stripped")
        self.assertIn("Library soname: [libqxstd.so.1]", readelf("-d", lib))
        self.assertIn("libqxstd.so.1", needed(daemon))

    def test_depends_match_the_libraries_used(self):
        cases = [
            (self.runtime, os.path.join(self.root, "usr/sbin/qx_watchdog")),
            (self.lib, os.path.join(self.root, f"usr/lib/{self.ma}/libqxstd.so.1.0.0")),
        ]
        for deb, elf in cases:
            with self.subTest(deb=os.path.basename(deb)):
                depends = parse_depends(self.info(deb, "Depends"))
                wanted = set()
                for lib in needed(elf):
                    self.assertIn(lib, {**LIBRARY_PACKAGES, "libqxstd.so.1": "libqxstd1"}, f"{elf} needs {lib}")
                    wanted.add({**LIBRARY_PACKAGES, "libqxstd.so.1": "libqxstd1"}[lib])
                # Beside the libraries, only the helpers the maintainer
                # scripts call (update-rc.d, deb-systemd-helper).
                extra = {"init-system-helpers"} if deb == self.runtime else set()
                self.assertEqual(set(depends), wanted | extra)
                if "libqxstd.so.1" in needed(elf):
                    self.assertEqual(depends["libqxstd1"], (">=", VERSION))
                glibc = max((version_key(v) for v in re.findall(r"Name: GLIBC_([0-9.]+)", readelf("-V", elf))),
                            default=None)
                if glibc is not None:
                    op, version = depends["libc6"]
                    self.assertEqual(op, ">=")
                    self.assertGreaterEqual(version_key(version), glibc)

    def test_lintian_finds_no_error_and_no_warning(self):
        changes = os.path.join(os.path.dirname(self.runtime), f"qx-watchdog_{VERSION}_{self.arch}.changes")
        proc = subprocess.run(["lintian", "--pedantic", "--display-info", "--fail-on", "error,warning",
                               "--allow-root", "--tag-display-limit", "0", changes],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True)
        print(proc.stdout, proc.stderr, file=sys.stderr)
        self.assertEqual([l for l in proc.stdout.splitlines() if l[:2] in ("E:", "W:")], [])
        # Each package named after what it holds: the library in libqxstd1.
        self.assertNotIn("package-name-doesnt-match-sonames", proc.stdout)
        self.assertEqual(proc.returncode, 0)
        # Every override that stays says why, in a comment just above it.
        for path in glob.glob(os.path.join(SOURCE, "debian", "*lintian-overrides")):
            lines = read_text(path).splitlines()
            for n, line in enumerate(lines):
                if line and not line.startswith("#"):
                    with self.subTest(override=line):
                        self.assertTrue(n > 0 and lines[n - 1].startswith("#"))

    def test_build_dependencies_of_the_build(self):
        """What the build machine needs is asked of it (python3:native for
        the tests); a cross build needs no interpreter of the host's
        architecture. The packages themselves were built without nocheck."""
        profiles = ["-a", self.arch, "-P", "cross"] if self.arch != ARCHES_NATIVE else []
        run(["dpkg-checkbuilddeps", *profiles], cwd=SOURCE)

    def test_dev_package_builds_against_the_library(self):
        """pkg-config from the unpacked packages gives a program that links
        and runs against the packaged library."""
        with tempfile.TemporaryDirectory() as tmp:
            src = os.path.join(tmp, "strip.c")
            with open(src, "w") as f:
                f.write('#include <qxstd.h>\n#include <stdio.h>\n'
                        'int main(void) { char t[] = " watchdog = no "; qx_string_strip(t, \' \');'
                        ' puts(t); return 0; }\n')
            env = dict(os.environ, PKG_CONFIG_PATH=f"{self.root}/usr/lib/{self.ma}/pkgconfig",
                       PKG_CONFIG_LIBDIR="")
            flags = run(["pkg-config", "--cflags", "--libs", "qxstd"], env=env).stdout.split()
            self.assertEqual(run(["pkg-config", "--modversion", "qxstd"], env=env).stdout.strip(), VERSION)
            exe = os.path.join(tmp, "strip")
            run([self.conf["cc"], src, "-o", exe, *flags])
            env = dict(os.environ, LD_LIBRARY_PATH=f"{self.root}/usr/lib/{self.ma}")
            self.assertEqual(run([*self.conf["run"], exe], env=env).stdout, "watchdog=no\n")


def checkout_copy(tree, umask):
    """The checkout's files (committed or not, git's ignored ones left out)
    copied to TREE as a clone made under UMASK would have them."""
    files = run(["git", "-C", SOURCE, "ls-files", "-z", "--cached", "--others", "--exclude-standard"]).stdout
    for name in filter(None, files.split("\0")):
        source = os.path.join(SOURCE, name)
        target = os.path.join(tree, name)
        if not os.path.lexists(source):
            continue
        os.makedirs(os.path.dirname(target), mode=0o777 & ~umask, exist_ok=True)
        if os.path.islink(source):
            os.symlink(os.readlink(source), target)
            continue
        shutil.copyfile(source, target)
        executable = os.stat(source).st_mode & 0o100
        os.chmod(target, (0o777 if executable else 0o666) & ~umask)


class ReproducibleTest(unittest.TestCase):
    """The same files, in two clones at paths of different lengths made and
    built under the umasks 0002 (a user's default on Debian) and 022, give
    the same packages byte for byte, debug symbols included."""

    def test_two_clones_build_the_same_packages(self):
        with tempfile.TemporaryDirectory(prefix="qx-repro-") as tmp:
            debs = []
            for where, umask in (("a", 0o002), (os.path.join("longer", "path", "to", "clone"), 0o022)):
                tree = os.path.join(tmp, where, "qx-watchdog")
                old = os.umask(umask)
                try:
                    checkout_copy(tree, umask)
                    run(["dpkg-buildpackage", "-b", "-us", "-uc", "-Pnocheck"], cwd=tree, timeout=600,
                        env=dict(os.environ, SOURCE_DATE_EPOCH="1700000000"))
                finally:
                    os.umask(old)
                debs.append(sorted(glob.glob(os.path.join(tmp, where, "*.deb"))))
                self.assertNotIn(tmp.encode(), open(os.path.join(tree, "debian", "qx-watchdog", "usr", "sbin",
                                                                 "qx_watchdog"), "rb").read(),
                                 "the build path is in the daemon")
            first, second = debs
            self.assertEqual([os.path.basename(d) for d in first], [os.path.basename(d) for d in second])
            self.assertEqual(sorted(os.path.basename(d).split("_")[0] for d in first),
                             ["libqxstd-dev", "libqxstd1", "libqxstd1-dbgsym", "qx-watchdog", "qx-watchdog-dbgsym"])
            for a, b in zip(first, second):
                with self.subTest(package=os.path.basename(a)), open(a, "rb") as fa, open(b, "rb") as fb:
                    self.assertTrue(fa.read() == fb.read(), "the packages differ")


class SourcePackageTest(unittest.TestCase):
    """The source package holds the checkout's files and nothing else,
    whatever build trees lie in it (the README's build/, a native and a
    cross package build's obj-*/), and `debian/rules clean` leaves the tree
    as git has it."""

    def test_every_source_names_the_licence(self):
        # The licence is the top-level LICENSE's, as debian/copyright says
        # it is; each source and script names it by its SPDX identifier,
        # where the licence scanners of build systems look.
        ident = "SPDX-License-Identifier: LicenseRef-Proprietary"
        self.assertIn("License: LicenseRef-Proprietary", read_text(os.path.join(SOURCE, "debian", "copyright")))
        files = run(["git", "-C", SOURCE, "ls-files"]).stdout.split()
        sources = [f for f in files if not f.startswith(("debian/", "tests/fuzz/corpus/", "tests/soak/fixtures/"))
                   and (f.endswith((".cpp", ".h", ".c", ".py", ".sh", ".cmake", "CMakeLists.txt"))
                        or open(os.path.join(SOURCE, f), "rb").read(2) == b"#!")]
        self.assertIn("main.cpp", sources)
        self.assertEqual([f for f in sources if ident not in read_text(os.path.join(SOURCE, f))[:400]], [])

    def test_source_package_of_a_used_checkout(self):
        work = os.path.join(WORK, "source")
        shutil.rmtree(work, ignore_errors=True)
        tree = os.path.join(work, "qx-watchdog")
        checkout_copy(tree, 0o022)
        git = ["git", "-C", tree, "-c", "user.name=t", "-c", "user.email=t@t"]
        run([*git, "init", "-q"])
        run([*git, "add", "-A"])
        # dpkg-source leaves out the version control's own files.
        tracked = {f for f in run([*git, "ls-files"]).stdout.split() if not os.path.basename(f).startswith(".git")}
        # What builds leave: CMake trees with their caches and objects.
        for d in ("build/default", "obj-aarch64-linux-gnu", "obj-x86_64-linux-gnu"):
            os.makedirs(os.path.join(tree, d, "CMakeFiles"))
            for name in ("CMakeCache.txt", "CMakeFiles/main.cpp.o"):
                with open(os.path.join(tree, d, name), "w") as f:
                    f.write("left by a build\n")
        run(["dpkg-buildpackage", "-S", "-us", "-uc"], cwd=tree, timeout=300)
        tarball = os.path.join(work, f"qx-watchdog_{VERSION}.tar.xz")
        members = {m[len("qx-watchdog/"):] for m in run(["tar", "-tf", tarball]).stdout.split()
                   if not m.endswith("/")}
        self.assertEqual(sorted(members - tracked), [])
        self.assertEqual(sorted(tracked - members), [])
        # The clean before the source build took the package builds' trees,
        # a clean after it what the source build left (debian/files); the
        # developer's build/ stays (git ignores it).
        run(["debian/rules", "clean"], cwd=tree)
        status = run([*git, "status", "--porcelain", "--ignored", "--untracked-files=all"]).stdout.splitlines()
        self.assertEqual(sorted({l[3:].split("/")[0] for l in status if not l.startswith("A ")}), ["build"])
        proc = subprocess.run(["lintian", "--pedantic", "--display-info", "--allow-root", "--tag-display-limit", "0",
                               os.path.join(work, f"qx-watchdog_{VERSION}.dsc")],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True)
        self.assertEqual([l for l in proc.stdout.splitlines() if l[:2] in ("E:", "W:")], [], proc.stdout)


class ExternalLibraryTest(unittest.TestCase):
    """QX_EXTERNAL_QXSTD links the daemon against a device library instead
    of ours, given as a path or as a name for find_library, natively and in
    the cross build (where find_library searches under the sysroot), with
    and without a SONAME, or a static one linked into the daemon."""

    def test_daemon_links_the_device_library(self):
        work = os.path.join(WORK, "external")
        shutil.rmtree(work, ignore_errors=True)
        # Stand-ins for the device's library: same interface, a SONAME of
        # their own, or none (a closed library linked without -soname).
        # The arm64 ones lie in sysroots of their own, below /opt/device/lib.
        native_lib = os.path.join(work, "device-lib")
        sysroot = {soname: os.path.join(work, f"sysroot-{soname or 'none'}") for soname in ("libqxstd.so.7", "")}
        builds = [("c++", native_lib, "libqxstd.so.7")]
        builds += [("aarch64-linux-gnu-g++", os.path.join(root, "opt", "device", "lib"), soname)
                   for soname, root in sysroot.items()]
        for cxx, where, soname in builds:
            os.makedirs(where)
            run([cxx, "-std=c++20", "-O2", "-fPIC", "-shared", *([f"-Wl,-soname,{soname}"] if soname else []),
                 "-I", os.path.join(SOURCE, "support"), os.path.join(SOURCE, "support", "qxstd.cpp"),
                 "-o", os.path.join(where, "libqxstd.so")])
        static_lib = os.path.join(work, "device-static", "libqxstd.a")
        os.makedirs(os.path.dirname(static_lib))
        run(["c++", "-std=c++20", "-O2", "-c", "-I", os.path.join(SOURCE, "support"),
             os.path.join(SOURCE, "support", "qxstd.cpp"), "-o", static_lib + ".o"])
        run(["ar", "rcs", static_lib, static_lib + ".o"])
        cross = ["-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(SOURCE, "cmake", "aarch64-linux-gnu.cmake")]
        arm_lib = {soname: os.path.join(root, "opt", "device", "lib", "libqxstd.so") for soname, root in sysroot.items()}
        cases = [
            # form, arguments, what the daemon needs beside libc, what
            # configure says of it
            ("native-path", [f"-DQX_EXTERNAL_QXSTD={native_lib}/libqxstd.so"], ["libqxstd.so.7"], "(SONAME libqxstd.so.7)"),
            ("native-name", ["-DQX_EXTERNAL_QXSTD=qxstd", f"-DCMAKE_LIBRARY_PATH={native_lib}"], ["libqxstd.so.7"],
             "(SONAME libqxstd.so.7)"),
            ("cross-path", [*cross, f"-DQX_EXTERNAL_QXSTD={arm_lib['libqxstd.so.7']}"], ["libqxstd.so.7"],
             "(SONAME libqxstd.so.7)"),
            # Without a SONAME the daemon needs the file name, not the
            # path on the build host the library was linked from.
            ("cross-path-no-soname", [*cross, f"-DQX_EXTERNAL_QXSTD={arm_lib['']}"], ["libqxstd.so"],
             "(no SONAME: the daemon needs libqxstd.so)"),
            # CMAKE_LIBRARY_PATH is a path inside the sysroot here, as the
            # README says: the toolchain file searches libraries there only.
            ("cross-name-no-soname", [*cross, "-DQX_EXTERNAL_QXSTD=qxstd", "-DCMAKE_LIBRARY_PATH=/opt/device/lib",
                                      "-DQX_SYSROOT=" + sysroot[""]], ["libqxstd.so"],
             "(no SONAME: the daemon needs libqxstd.so)"),
            # A static library is part of the daemon.
            ("native-static", [f"-DQX_EXTERNAL_QXSTD={static_lib}"], [],
             "into itself (no support library needed on the device)"),
            # Without readelf the SONAME is not known, and configure says so.
            ("native-no-readelf", [f"-DQX_EXTERNAL_QXSTD={native_lib}/libqxstd.so", "-DCMAKE_READELF="],
             ["libqxstd.so.7"], "(SONAME not read, no readelf found: linked by name"),
        ]
        for form, args, sonames, said in cases:
            with self.subTest(form=form):
                build = os.path.join(work, form)
                # The native ones as a plain install (not the packages'
                # layout, which has no RUNPATH anyway).
                layout = ["-DQX_PACKAGE=ON"] if form.startswith("cross") else []
                configured = run(["cmake", "-S", SOURCE, "-B", build, "-DBUILD_TESTING=OFF", *layout,
                                  "-DCMAKE_INSTALL_PREFIX=/usr", *args])
                self.assertIn(said, configured.stdout)
                run(["cmake", "--build", build, "--parallel", str(os.cpu_count() or 2)])
                # Our library is not even compiled.
                self.assertEqual(glob.glob(os.path.join(build, "lib", "libqxstd*")), [])
                # The daemon as installed; the library, its header and its
                # development files are the device's.
                dest = os.path.join(work, form + "-destdir")
                run(["cmake", "--install", build], env=dict(os.environ, DESTDIR=dest))
                libraries = needed(os.path.join(dest, "usr/sbin/qx_watchdog"))
                self.assertEqual([l for l in libraries if "qxstd" in l], sonames)
                self.assertEqual(libraries[-1], "libc.so.6")
                # Nothing of ours lies beside them to be found by a RUNPATH.
                for program in ("usr/sbin/qx_watchdog", "usr/libexec/qx_watchdog/wanted"):
                    self.assertEqual(re.findall(r"\((?:RPATH|RUNPATH)\).*", readelf("-d", os.path.join(dest, program))), [],
                                     program)
                installed = [os.path.relpath(os.path.join(d, f), dest) for d, _, fs in os.walk(dest) for f in fs]
                self.assertEqual([f for f in installed if "qxstd" in f], [])

    def test_source_package_with_the_device_library(self):
        """The build profile pkg.qx-watchdog.device-library: qx-watchdog
        alone, linked against the device's library, depending on the
        package the integrator names."""
        work = os.path.join(WORK, "external-deb")
        shutil.rmtree(work, ignore_errors=True)
        lib_dir = os.path.join(work, "device-lib")
        os.makedirs(lib_dir)
        run(["c++", "-std=c++20", "-O2", "-fPIC", "-shared", "-Wl,-soname,libqxstd.so.7",
             "-I", os.path.join(SOURCE, "support"), os.path.join(SOURCE, "support", "qxstd.cpp"),
             "-o", os.path.join(lib_dir, "libqxstd.so.7")])
        os.symlink("libqxstd.so.7", os.path.join(lib_dir, "libqxstd.so"))
        tree = os.path.join(work, "qx-watchdog")
        checkout_copy(tree, 0o022)
        run(["dpkg-buildpackage", "-b", "-us", "-uc", "-Pnocheck,pkg.qx-watchdog.device-library"], cwd=tree,
            timeout=600, env=dict(os.environ, QX_EXTERNAL_QXSTD=os.path.join(lib_dir, "libqxstd.so"),
                                  QX_EXTERNAL_QXSTD_PACKAGE="vendor-qxstd (>= 2.1)"))
        debs = sorted(os.path.basename(d).split("_")[0] for d in glob.glob(os.path.join(work, "*.deb")))
        self.assertEqual(debs, ["qx-watchdog", "qx-watchdog-dbgsym"])
        deb = glob.glob(os.path.join(work, "qx-watchdog_*.deb"))[0]
        root = os.path.join(work, "root")
        run(["dpkg-deb", "-x", deb, root])
        self.assertEqual(needed(os.path.join(root, "usr/sbin/qx_watchdog")), ["libqxstd.so.7", "libc.so.6"])
        self.assertNotIn("libqxstd", run(["dpkg-deb", "--contents", deb]).stdout)
        depends = parse_depends(run(["dpkg-deb", "--field", deb, "Depends"]).stdout)
        self.assertEqual(depends["vendor-qxstd"], (">=", "2.1"))
        self.assertEqual(set(depends), {"vendor-qxstd", "libc6", "init-system-helpers"})
        self.assertIn("device's own support library", run(["dpkg-deb", "--field", deb, "Description"]).stdout)


class BuildOptionsTest(unittest.TestCase):
    """What an embedded build system sets: BUILD_TESTING, the install
    directories, the init script left out."""

    def configure(self, name, *args):
        build = os.path.join(WORK, "options", name)
        shutil.rmtree(build, ignore_errors=True)
        out = run(["cmake", "-S", SOURCE, "-B", build, "-DCMAKE_BUILD_TYPE=MinSizeRel", *args])
        return build, out.stdout + out.stderr

    def test_tests_follow_build_testing(self):
        toolchain = "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(SOURCE, "cmake", "aarch64-linux-gnu.cmake")
        cases = [
            # name, arguments, tests built
            ("native", [], True),
            ("native-off", ["-DBUILD_TESTING=OFF"], False),
            ("cross", [toolchain], False),
            ("cross-on", [toolchain, "-DBUILD_TESTING=ON"], True),
        ]
        for name, args, tests in cases:
            with self.subTest(name=name):
                build, output = self.configure(name, *args)
                self.assertNotIn("BUILD_TESTING", output, "CMake warns of an unused variable")
                targets = run(["cmake", "--build", build, "--target", "help"]).stdout
                self.assertEqual("qx_watchdog_fast" in targets, tests)
                self.assertEqual("gtest" in targets, tests)
                self.assertEqual(os.path.exists(os.path.join(build, "CTestTestfile.cmake")), tests)

    def test_reconfigure_follows_build_testing(self):
        """BUILD_TESTING changed on an existing tree is followed, both ways;
        the benchmark's programs come and go with the tests."""
        build = os.path.join(WORK, "options", "reconfigure")
        shutil.rmtree(build, ignore_errors=True)
        for testing in ("ON", "OFF", "ON"):
            with self.subTest(BUILD_TESTING=testing):
                run(["cmake", "-S", SOURCE, "-B", build, f"-DBUILD_TESTING={testing}"])
                targets = run(["cmake", "--build", build, "--target", "help"]).stdout
                for target in ("qx_watchdog_fast", "gtest", "qx_floor", "qx_wdt_ioctl"):
                    self.assertEqual(target in targets, testing == "ON", target)

    def test_package_layout_asked_for_or_refused(self):
        """QX_PACKAGE lays the install out for /usr and lib/<multiarch> when
        nothing else was asked for, and refuses, saying why, a prefix or a
        library directory the packages cannot have."""
        ma = ARCHES["amd64"]["multiarch"]
        cases = [
            # name, arguments, the error (None: configures), prefix, libdir
            ("defaults", [], None, "/usr", f"lib/{ma}"),
            ("prefix", ["-DCMAKE_INSTALL_PREFIX=/opt/qx"], "Debian packages install into /usr, but"
             " CMAKE_INSTALL_PREFIX is /opt/qx", None, None),
            ("libdir", ["-DCMAKE_INSTALL_LIBDIR=lib64"], f"the library goes into Debian's multiarch"
             f" directory lib/{ma}, but CMAKE_INSTALL_LIBDIR is lib64", None, None),
        ]
        for name, args, error, prefix, libdir in cases:
            with self.subTest(name=name):
                build = os.path.join(WORK, "options", "package-" + name)
                shutil.rmtree(build, ignore_errors=True)
                proc = subprocess.run(["cmake", "-S", SOURCE, "-B", build, "-DBUILD_TESTING=OFF", "-DQX_PACKAGE=ON",
                                       *args], stdin=subprocess.DEVNULL, capture_output=True, text=True)
                if error:
                    self.assertNotEqual(proc.returncode, 0)
                    self.assertIn(error, re.sub(r"\s+", " ", proc.stderr))
                    continue
                self.assertEqual(proc.returncode, 0, proc.stderr)
                cache = read_text(os.path.join(build, "CMakeCache.txt"))
                self.assertRegex(cache, rf"(?m)^CMAKE_INSTALL_PREFIX:PATH={prefix}$")
                self.assertRegex(cache, rf"(?m)^CMAKE_INSTALL_LIBDIR:PATH={libdir}$")

    def test_toolchain_file_that_finds_programs_in_the_target_root_only(self):
        """SDK and build-system toolchain files confine find_program to the
        target root (CMAKE_FIND_ROOT_PATH_MODE_PROGRAM ONLY) and name the
        compilers and the make program by their paths: the host's gzip and
        Python are still found, with the tests and without, and the
        daemon and the library install."""
        tmp = os.path.join(WORK, "options", "sdk")
        shutil.rmtree(tmp, ignore_errors=True)
        os.makedirs(tmp)
        toolchain = os.path.join(tmp, "sdk.cmake")
        with open(toolchain, "w") as f:
            f.write(f"include({SOURCE}/cmake/aarch64-linux-gnu.cmake)\n"
                    f"set(CMAKE_C_COMPILER {shutil.which('aarch64-linux-gnu-gcc')})\n"
                    f"set(CMAKE_CXX_COMPILER {shutil.which('aarch64-linux-gnu-g++')})\n"
                    "set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM ONLY)\n"
                    "set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)\n")
        for testing in ("OFF", "ON"):
            with self.subTest(BUILD_TESTING=testing):
                build, _ = self.configure(f"sdk/{testing}", "-DCMAKE_TOOLCHAIN_FILE=" + toolchain,
                                          "-DCMAKE_MAKE_PROGRAM=" + shutil.which("make"),
                                          "-DCMAKE_INSTALL_PREFIX=/usr", "-DQX_PACKAGE=ON",
                                          f"-DBUILD_TESTING={testing}")
                cache = read_text(os.path.join(build, "CMakeCache.txt"))
                self.assertRegex(cache, r"(?m)^QX_GZIP:FILEPATH=/(usr/)?bin/gzip$")
                if testing == "OFF":
                    run(["cmake", "--build", build, "--parallel", str(os.cpu_count() or 2)])
                    dest = os.path.join(tmp, "rootfs")
                    run(["cmake", "--install", build], env=dict(os.environ, DESTDIR=dest))
                    for path in ("usr/sbin/qx_watchdog", f"usr/lib/{ARCHES['arm64']['multiarch']}/libqxstd.so.1.0.0"):
                        self.assertIn("AArch64", readelf("-h", os.path.join(dest, path)))

    SYSROOT_PACKAGES = ("libc6", "libc6-dev", "linux-libc-dev", "libgcc-s1", "libstdc++6")

    @unittest.skipUnless(os.geteuid() == 0, "hiding the cross toolchain's C library takes a mount namespace")
    def test_sdk_sysroot_and_compiler_prefix(self):
        """An SDK's build: its compilers by their prefix, its sysroot made
        from Debian's arm64 packages (another build of the C library than
        the cross toolchain's own), the cross toolchain's C library hidden
        and no network. The daemon, its start condition and the library
        need no symbol version that the sysroot's C library lacks."""
        tmp = os.path.join(WORK, "options", "sysroot")
        shutil.rmtree(tmp, ignore_errors=True)
        sysroot, sdk = os.path.join(tmp, "sysroot"), os.path.join(tmp, "sdk", "bin")
        os.makedirs(sdk)
        cache = os.environ.get("QX_DEB_CACHE", "/var/cache/qx-watchdog-debs")
        os.makedirs(cache, exist_ok=True)
        for package in self.SYSROOT_PACKAGES:
            debs = glob.glob(os.path.join(cache, f"{package}_*_arm64.deb"))
            if not debs:
                run(["apt-get", "download", f"{package}:arm64"], cwd=cache, timeout=300)
                debs = glob.glob(os.path.join(cache, f"{package}_*_arm64.deb"))
            run(["dpkg-deb", "-x", sorted(debs)[-1], sysroot])
        libc = os.path.join(sysroot, "lib", "aarch64-linux-gnu", "libc.so.6")
        for tool in ("gcc", "g++"):
            path = os.path.join(sdk, f"aarch64-sdk-linux-{tool}")
            with open(path, "w") as f:
                f.write(f'#!/bin/sh\nexec aarch64-linux-gnu-{tool} "$@"\n')
            os.chmod(path, 0o755)
        build, dest = os.path.join(tmp, "build"), os.path.join(tmp, "rootfs")
        cross = "/usr/aarch64-linux-gnu"
        # The compiler's own C++ headers stay; the C library's headers and
        # libraries of the cross toolchain go.
        script = f"""set -e
mkdir -p {tmp}/cxx
mount --bind {cross}/include/c++ {tmp}/cxx
mount -t tmpfs none {cross}/include
mkdir {cross}/include/c++
mount --bind {tmp}/cxx {cross}/include/c++
mount -t tmpfs none {cross}/lib
cmake -S {SOURCE} -B {build} -DCMAKE_TOOLCHAIN_FILE={SOURCE}/cmake/aarch64-linux-gnu.cmake \
    -DQX_CROSS_PREFIX={sdk}/aarch64-sdk-linux- -DQX_SYSROOT={sysroot} -DCMAKE_BUILD_TYPE=MinSizeRel \
    -DCMAKE_INSTALL_PREFIX=/usr
cmake --build {build} --parallel {os.cpu_count() or 2}
DESTDIR={dest} cmake --install {build}
"""
        run(["unshare", "--mount", "--net", "sh", "-c", script], timeout=600)
        for lang, tool in (("C", "gcc"), ("CXX", "g++")):
            compiler = read_text(glob.glob(os.path.join(build, "CMakeFiles", "*", f"CMake{lang}Compiler.cmake"))[0])
            self.assertIn(f'set(CMAKE_{lang}_COMPILER "{sdk}/aarch64-sdk-linux-{tool}")', compiler.splitlines())
        defined = set(re.findall(r"Name: (GLIBC_[0-9.]+)", readelf("-V", libc)))
        self.assertIn("GLIBC_2.17", defined)
        for path in ("usr/sbin/qx_watchdog", "usr/libexec/qx_watchdog/wanted", "usr/lib/libqxstd.so.1.0.0"):
            with self.subTest(path=path):
                elf = os.path.join(dest, path)
                self.assertIn("AArch64", readelf("-h", elf))
                wanted = set(re.findall(r"Name: (GLIBC_[0-9.]+)", readelf("-V", elf)))
                self.assertTrue(wanted, "no versioned C library symbol")
                self.assertEqual(sorted(wanted - defined), [])

    def test_install_directories(self):
        """Installed with DESTDIR and the prefix /opt/qx: where the unit, the
        init script and the library land, and the RUNPATH that leads from
        the daemon to the library."""
        cases = [
            # name, arguments, the files below DESTDIR apart from the man
            # page and the header and pkg-config file, RUNPATH
            ("default", [], ["etc/default/qx_watchdog", "etc/init.d/qx_watchdog",
                             "lib/systemd/system/qx_watchdog.service", "lib/tmpfiles.d/qx_watchdog.conf",
                             "lib/libqxstd.so",
                             "lib/libqxstd.so.1", "lib/libqxstd.so.1.0.0", "libexec/qx_watchdog/wanted", "sbin/qx_watchdog"],
             "$ORIGIN/../lib"),
            ("lib64-unitdir-no-init",
             ["-DCMAKE_INSTALL_LIBDIR=lib64", "-DQX_SYSTEMD_UNITDIR=/usr/lib/systemd/system", "-DQX_INIT_SCRIPT=OFF"],
             ["/usr/lib/systemd/system/qx_watchdog.service", "lib/tmpfiles.d/qx_watchdog.conf",
              "lib64/libqxstd.so", "lib64/libqxstd.so.1",
              "lib64/libqxstd.so.1.0.0", "libexec/qx_watchdog/wanted", "sbin/qx_watchdog"], "$ORIGIN/../lib64"),
            ("no-unit", ["-DQX_SYSTEMD_UNITDIR=OFF", "-DCMAKE_INSTALL_SBINDIR=bin/admin"],
             ["bin/admin/qx_watchdog", "etc/default/qx_watchdog", "etc/init.d/qx_watchdog", "lib/libqxstd.so",
              "libexec/qx_watchdog/wanted",
              "lib/libqxstd.so.1", "lib/libqxstd.so.1.0.0"], "$ORIGIN/../../lib"),
            # The name a Buildroot-style rcS runs in order.
            ("busybox-name", ["-DQX_INIT_SCRIPT_NAME=S95qx_watchdog", "-DQX_SYSTEMD_UNITDIR=OFF"],
             ["etc/default/qx_watchdog", "etc/init.d/S95qx_watchdog", "lib/libqxstd.so", "lib/libqxstd.so.1",
              "lib/libqxstd.so.1.0.0", "libexec/qx_watchdog/wanted", "sbin/qx_watchdog"], "$ORIGIN/../lib"),
            # Relative to the prefix, wherever the install is run from.
            ("relative-unitdir", ["-DQX_SYSTEMD_UNITDIR=share/units"],
             ["etc/default/qx_watchdog", "etc/init.d/qx_watchdog", "share/units/qx_watchdog.service",
              "lib/tmpfiles.d/qx_watchdog.conf",
              "lib/libqxstd.so", "lib/libqxstd.so.1", "lib/libqxstd.so.1.0.0", "libexec/qx_watchdog/wanted",
              "sbin/qx_watchdog"], "$ORIGIN/../lib"),
        ]
        for name, args, want, runpath in cases:
            with self.subTest(name=name), tempfile.TemporaryDirectory() as dest:
                build, _ = self.configure(name, "-DBUILD_TESTING=OFF", "-DCMAKE_INSTALL_PREFIX=/opt/qx", *args)
                run(["cmake", "--build", build, "--parallel", str(os.cpu_count() or 2)])
                run(["cmake", "--install", build], env=dict(os.environ, DESTDIR=dest), cwd=build)
                got = []
                for d, _, names in os.walk(dest):
                    for f in names:
                        path = "/" + os.path.relpath(os.path.join(d, f), dest)
                        path = path[len("/opt/qx/"):] if path.startswith("/opt/qx/") else path
                        if not re.search(r"(man8|include|pkgconfig|share/doc/qx-watchdog)/", path):
                            got.append(path)
                self.assertEqual(sorted(got), sorted(want))
                sbin = [w for w in want if w.endswith("/qx_watchdog") and "systemd" not in w and "etc" not in w][0]
                # The unit's start condition, in libexec, has a RUNPATH of
                # its own to the library.
                libdir = "lib64" if "-DCMAKE_INSTALL_LIBDIR=lib64" in args else "lib"
                self.assertIn(f"Library runpath: [$ORIGIN/../../{libdir}]",
                              readelf("-d", os.path.join(dest, "opt/qx/libexec/qx_watchdog/wanted")))
                dynamic = readelf("-d", os.path.join(dest, "opt/qx", sbin))
                self.assertIn(f"Library runpath: [{runpath}]", dynamic)
                # The build tree's files have no empty RUNPATH entry (the
                # current directory to the loader).
                for built in ("sbin/qx_watchdog", "sbin/qx_watchdog_wanted"):
                    paths = re.findall(r"Library runpath: \[(.*)\]", readelf("-d", os.path.join(build, built)))
                    self.assertNotIn("", paths[0].split(":"), built)
                # The installed unit and init script name the installed daemon.
                for f in want:
                    if f.endswith("service") or "init.d/" in f:
                        text = read_text(os.path.join(dest, f.lstrip("/")) if f.startswith("/")
                                         else os.path.join(dest, "opt/qx", f))
                        self.assertIn(f"/opt/qx/{sbin}", text)


    def test_other_prefixes_read_what_was_installed(self):
        """With a prefix other than /usr every file stays inside it, and the
        unit and the init script name the daemon, its start condition and
        the settings file where they were installed; under /usr/local the
        unit and the tmpfiles.d entry are where systemd looks."""
        searched = run(["systemd-analyze", "unit-paths"]).stdout.split()
        for prefix in ("/opt/qx", "/usr/local"):
            with self.subTest(prefix=prefix), tempfile.TemporaryDirectory() as dest:
                build, _ = self.configure("prefix" + prefix.replace("/", "-"), "-DBUILD_TESTING=OFF",
                                          "-DCMAKE_INSTALL_PREFIX=" + prefix)
                run(["cmake", "--build", build, "--parallel", str(os.cpu_count() or 2)])
                run(["cmake", "--install", build], env=dict(os.environ, DESTDIR=dest))
                installed = sorted("/" + os.path.relpath(os.path.join(d, f), dest)
                                   for d, _, fs in os.walk(dest) for f in fs)
                self.assertEqual([f for f in installed if not f.startswith(prefix + "/")], [])
                unit_path = f"{prefix}/lib/systemd/system/qx_watchdog.service"
                unit = read_text(dest + unit_path)
                init = read_text(f"{dest}{prefix}/etc/init.d/qx_watchdog")
                named = [
                    (unit, r"(?m)^ExecStart=(\S+)$", f"{prefix}/sbin/qx_watchdog"),
                    (unit, r"(?m)^ExecCondition=\S+ -c 'w=([^;]+);", f"{prefix}/libexec/qx_watchdog/wanted"),
                    (unit, r"(?m)^EnvironmentFile=-(\S+)$", f"{prefix}/etc/default/qx_watchdog"),
                    (init, r"(?m)^DAEMON=\$\{DAEMON:-(\S+)\}$", f"{prefix}/sbin/qx_watchdog"),
                    (init, r"(?m)^WANTED=\$\{WANTED:-(\S+)\}$", f"{prefix}/libexec/qx_watchdog/wanted"),
                    (init, r"(?m)^\[ -r (\S+/qx_watchdog) \] && \. \S+$", f"{prefix}/etc/default/qx_watchdog"),
                ]
                for text, pattern, path in named:
                    with self.subTest(pattern=pattern):
                        self.assertEqual(re.findall(pattern, text), [path])
                        self.assertIn(path, installed)
                self.assertEqual(re.findall(r"(?<![\w/])/etc/default/\S*", unit + init), [])
                if prefix == "/usr/local":
                    self.assertIn(os.path.dirname(unit_path), searched)
                    self.assertIn("/usr/local/lib/tmpfiles.d/qx_watchdog.conf", installed)


class ReadmeTest(unittest.TestCase):
    """The build commands of the README's "Putting it on a device", run as
    written (in a work directory instead of the checkout). The image
    commands there are the image tests themselves."""

    def commands(self):
        text = read_text(os.path.join(SOURCE, "README.md"))
        section = text.split("## Putting it on a device", 1)[1].split("\n## ", 1)[0]
        lines = [l[4:] for l in section.splitlines() if l.startswith("    ")]
        commands, current = [], ""
        for line in lines:
            current += line.split("  #")[0].rstrip()
            if current.endswith("\\"):
                current = current[:-1] + " "
                continue
            commands.append(current.strip())
            current = ""
        return commands

    def test_layout_lists_every_part(self):
        """Every top-level file and folder of the checkout, and every test
        folder, has its row in the Layout table."""
        text = read_text(os.path.join(SOURCE, "README.md"))
        table = "\n".join(l for l in text.split("## Layout", 1)[1].split("\n## ", 1)[0].splitlines()
                          if l.startswith("| `"))
        files = run(["git", "-C", SOURCE, "ls-files"]).stdout.split()
        parts = set()
        for path in files:
            top, _, rest = path.partition("/")
            if top == "tests" and "/" in rest:
                parts.add("tests/" + rest.split("/", 1)[0] + "/")
            elif rest:
                parts.add(top + "/")
            elif top not in ("README.md", "CMakeLists.txt", "CMakePresets.json") and not top.startswith(".git"):
                parts.add(top)
        self.assertIn("serve.cpp", parts)
        for part in sorted(parts):
            with self.subTest(part=part):
                self.assertIn(f"`{part}", table)

    def test_build_commands(self):
        """Run in a clone of the checkout, as the README says: the source
        package's arm64 build, and the target build installed into a root."""
        work = os.path.join(WORK, "readme")
        shutil.rmtree(work, ignore_errors=True)
        clone = os.path.join(work, "qx-watchdog")
        checkout_copy(clone, 0o022)
        ran = []
        for command in self.commands():
            if command.startswith("tests/image/"):
                continue
            with self.subTest(command=command):
                run(["bash", "-ec", command], cwd=clone, timeout=600)
                ran.append(command)
        self.assertEqual(len(ran), 3, ran)
        debs = sorted(f for f in os.listdir(os.path.join(clone, "build", "debs")) if f.endswith(".deb"))
        self.assertEqual(debs, [f"libqxstd-dev_{VERSION}_arm64.deb", f"libqxstd1-dbgsym_{VERSION}_arm64.deb",
                                f"libqxstd1_{VERSION}_arm64.deb", f"qx-watchdog-dbgsym_{VERSION}_arm64.deb",
                                f"qx-watchdog_{VERSION}_arm64.deb"])
        rootfs = os.path.join(clone, "rootfs")
        for path in ("usr/sbin/qx_watchdog", "usr/lib/systemd/system/qx_watchdog.service",
                     "etc/init.d/qx_watchdog", "etc/default/qx_watchdog"):
            self.assertTrue(os.path.exists(os.path.join(rootfs, path)), path)
        self.assertIn("AArch64", readelf("-h", os.path.join(rootfs, "usr/sbin/qx_watchdog")))
        # The target build has no tests in it.
        self.assertFalse(os.path.exists(os.path.join(clone, "build/target/sbin/qx_watchdog_fast")))


class SetupTest(unittest.TestCase):
    """./check run as root installs what is missing first; with everything
    there it must not touch apt at all (no list refresh at every run)."""

    @unittest.skipUnless(os.geteuid() == 0, "the set-up scripts run as root only")
    def test_nothing_asked_of_apt_when_all_is_installed(self):
        with tempfile.TemporaryDirectory() as tmp:
            log = os.path.join(tmp, "apt.log")
            for tool in ("apt-get", "apt"):
                with open(os.path.join(tmp, tool), "w") as f:
                    f.write(f'#!/bin/sh\necho "{tool} $*" >>{log}\nexit 1\n')
                os.chmod(os.path.join(tmp, tool), 0o755)
            env = dict(os.environ, PATH=tmp + os.pathsep + os.environ["PATH"])
            env.pop("QX_APT_REFRESH", None)
            for preset in ("default", "aarch64", "clang"):
                with self.subTest(preset=preset):
                    run(["bash", os.path.join(SOURCE, "tools", "setup-deps"), preset], env=env, cwd=SOURCE)
                    self.assertFalse(os.path.exists(log), read_text(log) if os.path.exists(log) else "")


class UnitFileTest(unittest.TestCase):
    unit = os.path.join(PACKAGING, "qx_watchdog.service")

    def test_systemd_analyze_verify_accepts_it(self):
        with tempfile.TemporaryDirectory() as tmp:
            # The unit as installed, pointing at a built daemon so that
            # verify can check the command; the manual page it names is
            # looked up by name like an installed one.
            text = (read_text(self.unit).replace("/usr/sbin/qx_watchdog", DAEMON)
                    .replace("/usr/libexec/qx_watchdog/wanted", WANTED))
            with open(os.path.join(tmp, "qx_watchdog.service"), "w") as f:
                f.write(text)
            os.makedirs(os.path.join(tmp, "man", "man8"))
            shutil.copy(MANPAGE, os.path.join(tmp, "man", "man8"))
            proc = subprocess.run(["systemd-analyze", "verify", os.path.join(tmp, "qx_watchdog.service")],
                                  stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                  env=dict(os.environ, MANPATH=os.path.join(tmp, "man")))
        self.assertEqual((proc.returncode, proc.stdout + proc.stderr), (0, ""))

    def test_tmpfiles_entry_makes_the_library_directory(self):
        """The tmpfiles.d entry makes the directory of the library's reboot
        marker, as root's, read by systemd-tmpfiles itself."""
        marker = re.search(r'REBOOT_MARKER = "([^"]+)"',
                           read_text(os.path.join(SOURCE, "support", "qxstd.cpp"))).group(1)
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "run"))
            run(["systemd-tmpfiles", "--create", f"--root={root}", os.path.join(PACKAGING, "qx_watchdog.tmpfiles")])
            made = os.path.join(root, os.path.dirname(marker).lstrip("/"))
            self.assertTrue(os.path.isdir(made), f"no {os.path.dirname(marker)}")
            self.assertEqual(oct(os.stat(made).st_mode & 0o7777), "0o755")

    def test_stop_and_restart_policy(self):
        unit = configparser.ConfigParser(strict=False, interpolation=None)
        unit.optionxform = str
        unit.read(self.unit)
        service = unit["Service"]
        cases = [
            # Runs in the foreground as it is, with no arguments.
            ("Type", "simple"),
            ("ExecStart", "/usr/sbin/qx_watchdog"),
            # A stop is SIGTERM to the daemon alone: the "reboot &" it
            # launched must outlive it.
            ("KillSignal", "SIGTERM"),
            ("KillMode", "process"),
            # Exit 0 (reboot launched, orderly stop) and 255 (watchdog off)
            # are never restarted; only a crash is.
            ("Restart", "on-abnormal"),
            # watchdog=no ends the service before its start, without a
            # failure (StartConditionTest); any exit with 255 of the daemon
            # is one.
            ("SuccessExitStatus", None),
            # The console lines on the console as a terminal, so that the
            # C library writes each line when it is printed.
            ("StandardOutput", "tty"),
            ("TTYPath", "/dev/console"),
        ]
        for key, value in cases:
            with self.subTest(key=key):
                self.assertEqual(service.get(key), value)
        self.assertNotIn("ExecStop", service)
        self.assertEqual(unit["Install"].get("WantedBy"), "multi-user.target")

    def test_device_users_priority_and_module(self):
        unit = configparser.ConfigParser(strict=False, interpolation=None)
        unit.optionxform = str
        unit.read(self.unit)
        cases = [
            # The other users of /dev/watchdog that Debian ships.
            ("Unit", "Conflicts", "watchdog.service wd_keepalive.service"),
            ("Unit", "After", "watchdog.service wd_keepalive.service"),
            # Real-time round robin at 1 and last for the OOM killer, as
            # the settings file may change.
            ("Service", "CPUSchedulingPolicy", "rr"),
            ("Service", "CPUSchedulingPriority", "1"),
            # Its children (the forwarding, the reboot) at normal priority.
            ("Service", "CPUSchedulingResetOnFork", "yes"),
            ("Service", "OOMScoreAdjust", "-1000"),
            ("Service", "EnvironmentFile", "-/etc/default/qx_watchdog"),
        ]
        for section, key, value in cases:
            with self.subTest(key=key):
                self.assertEqual(unit[section].get(key), value)
        # Failures of the module load and of the overrides are no failure
        # of the service.
        # They run outside the sandbox: loading a module and raising a
        # priority are what the daemon itself may not do.
        self.assertRegex(unit["Service"]["ExecStartPre"], r"^-\+/bin/sh -c .*/sbin/modprobe \$\$\{WATCHDOG_MODULE\}")
        self.assertRegex(unit["Service"]["ExecStartPost"], r"^-\+/bin/sh -c .*chrt -R -r -p")

    def test_exposure(self):
        """systemd-analyze security, reading the unit file as installed
        (the image scenario nolib measures the installed unit in the
        systemd image)."""
        proc = subprocess.run(["systemd-analyze", "security", "--offline=true", "--no-pager",
                               f"--threshold={round(exposure.MOST * 10)}", self.unit],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True)
        self.assertIsNone(exposure.judge(exposure.of(proc.stdout)), proc.stdout + proc.stderr)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)


class StartConditionTest(unittest.TestCase):
    """qx_watchdog_wanted, the unit's ExecCondition, decides as the daemon
    does: exit 1 (the service skipped, no failure) with the daemon's own
    console line when /mnt/nand/watchdog.conf switches the watchdog off,
    else 0 without a word, wherever its output goes."""

    # watchdog.conf (None: no file), the exit status.
    CASES = [
        (None, 0),
        (b"watchdog=no\n", 1),
        (b" watch dog = No\n", 1),
        (b"watchdog:NO", 1),
        (b"watchdog=none\n", 1),
        (b"# the switch\nwatchdog=yes\nwatchdog=no\n", 1),
        (b"watchdog=yes\n", 0),
        (b"watchdog no\n", 0),
        (b"WATCHDOG=no\n", 0),
        (b"", 0),
        # Read in pieces of at most 63 bytes: a line that fills the first
        # piece puts the switch at the start of the next, one byte less
        # splits it.
        (b"x" * 63 + b"watchdog=no\n", 1),
        (b"x" * 62 + b"watchdog=no\n", 0),
    ]
    # Where the output goes: a file, a pipe, and a terminal, as the unit's
    # console is. The C library buffers a terminal line by line, the others
    # in blocks: the words of a reading that did not switch the watchdog off
    # must reach none of them.
    OUTPUTS = ("file", "pipe", "terminal")
    OFF_LINE = (r"^\[[-0-9: ]+ \d+\] ======== watchdog=no watch dog closed! ==========="
                r"=func:read_watchdog_conf file:qx_watchdog\.cpp line:\d+\n$")

    @staticmethod
    def install(root):
        """wanted under ROOT as installed (its RUNPATH leads from there to
        lib/); returns its path."""
        os.makedirs(os.path.join(root, "libexec", "qx_watchdog"))
        wanted = os.path.join(root, "libexec", "qx_watchdog", "wanted")
        shutil.copy(WANTED, wanted)
        shutil.copytree(os.path.join(BUILD, "lib"), os.path.join(root, "lib"), symlinks=True)
        return wanted

    @staticmethod
    def in_sandbox(state, script, cases, stdout=None):
        return subprocess.run([SANDBOX, "--tools", TOOLS, "--state", state, "--", "sh", "-c", script],
                              env=dict(os.environ, QX_CASES=str(cases)), stdin=subprocess.DEVNULL,
                              stdout=stdout, stderr=subprocess.PIPE, text=True, timeout=60)

    @staticmethod
    def drain(fd, into):
        """Reads the terminal FD until its last writer has closed it."""
        while True:
            try:
                data = os.read(fd, 4096)
            except OSError:
                return
            if not data:
                return
            into.append(data)

    def test_decides_as_the_daemon(self):
        with tempfile.TemporaryDirectory() as state:
            self.install(state)
            for n, (conf, _) in enumerate(self.CASES):
                if conf is not None:
                    with open(os.path.join(state, f"{n}.conf"), "wb") as f:
                        f.write(conf)
            # The terminal is the sandbox's standard output; each case's
            # part of it follows a line "<N>".
            script = r"""
S=$QX_STATE
W=$S/libexec/qx_watchdog/wanted
n=0
while [ $n -lt $QX_CASES ]; do
    rm -f /mnt/nand/watchdog.conf
    [ -e "$S/$n.conf" ] && cp "$S/$n.conf" /mnt/nand/watchdog.conf
    "$W" >"$S/$n.file" 2>&1
    echo $? >"$S/$n.file.rc"
    { "$W" 2>&1; echo $? >"$S/$n.pipe.rc"; } | cat >"$S/$n.pipe"
    echo "<$n>"
    "$W" 2>&1
    echo $? >"$S/$n.terminal.rc"
    n=$((n + 1))
done
echo "<end>"
"""
            master, slave = pty.openpty()
            # Newlines as they are written, without the terminal's carriage
            # returns.
            attrs = termios.tcgetattr(slave)
            attrs[1] &= ~termios.OPOST
            termios.tcsetattr(slave, termios.TCSANOW, attrs)
            seen = []
            reader = threading.Thread(target=self.drain, args=(master, seen))
            reader.start()
            try:
                proc = self.in_sandbox(state, script, len(self.CASES), stdout=slave)
            finally:
                os.close(slave)
                reader.join(30)
                os.close(master)
            self.assertEqual(proc.returncode, 0, proc.stderr)
            parts = re.split(r"(?m)^<(\d+|end)>\n", b"".join(seen).decode())
            terminal = dict(zip(parts[1::2], parts[2::2]))
            for n, (conf, status) in enumerate(self.CASES):
                for output in self.OUTPUTS:
                    with self.subTest(conf=conf, output=output):
                        self.assertEqual(read_text(os.path.join(state, f"{n}.{output}.rc")), f"{status}\n")
                        out = (terminal.get(str(n)) if output == "terminal"
                               else read_text(os.path.join(state, f"{n}.{output}")))
                        if status:
                            self.assertRegex(out, self.OFF_LINE)
                        else:
                            self.assertEqual(out, "")

    def test_unit_fails_when_undecided(self):
        """The unit's ExecCondition: wanted's 0 and 1 are passed on; any
        other end of it (its library not found, the program missing or not
        executable, a signal) is 255, which fails the unit instead of
        skipping it, with the reason in the journal (systemd-cat, a stub
        here). The init script agrees where it runs wanted: switched off is
        no failure, an undecided start fails and says why, and neither
        starts the daemon."""
        unit = configparser.ConfigParser(strict=False, interpolation=None)
        unit.optionxform = str
        unit.read(os.path.join(PACKAGING, "qx_watchdog.service"))
        argv = shlex.split(unit["Service"]["ExecCondition"].replace("$$", "$"))
        # Outside the sandbox, so that a sandbox that cannot be set up
        # fails the start instead of skipping it.
        self.assertEqual(argv[:2], ["+/bin/sh", "-c"])
        installed = "/usr/libexec/qx_watchdog/wanted"
        self.assertIn(installed, argv[2])
        lost = "error while loading shared libraries: libqxstd.so.1: cannot open shared object file"
        # What is done to the installed wanted, watchdog.conf, the exit,
        # the reason in the journal (None: no record).
        cases = [
            ("installed", None, 0, None),
            ("installed", b"watchdog=no\n", 1, None),
            ("no-library", None, 255, rf"exited with status 127: .*wanted: {lost}"),
            ("no-library", b"watchdog=no\n", 255, rf"exited with status 127: .*wanted: {lost}"),
            ("missing", None, 255, r"exited with status 127: .*not found"),
            ("not-executable", None, 255, r"exited with status 126: "),
            ("killed", None, 255, r"exited with status 137: no message"),
        ]
        with tempfile.TemporaryDirectory() as state:
            os.makedirs(os.path.join(state, "bin"))
            with open(os.path.join(state, "bin", "systemd-cat"), "w") as f:
                f.write('#!/bin/sh\n{ echo "$*"; cat; } >>"$QX_STATE/$QX_CASE.journal"\n')
            os.chmod(os.path.join(state, "bin", "systemd-cat"), 0o755)
            with open(os.path.join(state, "bin", "daemon"), "w") as f:
                f.write('#!/bin/sh\necho started >>"$QX_STATE/$QX_CASE.daemon"\n')
            os.chmod(os.path.join(state, "bin", "daemon"), 0o755)
            shutil.copy(os.path.join(PACKAGING, "qx_watchdog.init"), os.path.join(state, "qx_watchdog.init"))
            for n, (how, conf, _, _) in enumerate(cases):
                root = os.path.join(state, str(n))
                wanted = self.install(root)
                if how == "no-library":
                    for lib in glob.glob(os.path.join(root, "lib", "libqxstd.so*")):
                        os.unlink(lib)
                elif how == "missing":
                    os.unlink(wanted)
                elif how == "not-executable":
                    os.chmod(wanted, 0o644)
                elif how == "killed":
                    with open(wanted, "w") as f:
                        f.write("#!/bin/sh\nkill -KILL $$\n")
                if conf is not None:
                    with open(os.path.join(root, "conf"), "wb") as f:
                        f.write(conf)
                # The command as the unit has it, for the wanted of this
                # case; inside, the state is at /run/sandbox.
                with open(os.path.join(root, "condition"), "w") as f:
                    f.write(argv[2].replace(installed, f"/run/sandbox/{n}/libexec/qx_watchdog/wanted"))
            script = r"""
S=$QX_STATE
PATH=$S/bin:$PATH
n=0
while [ $n -lt $QX_CASES ]; do
    rm -f /mnt/nand/watchdog.conf
    [ -e "$S/$n/conf" ] && cp "$S/$n/conf" /mnt/nand/watchdog.conf
    QX_CASE=$n /bin/sh -c "$(cat "$S/$n/condition")" >"$S/$n.out" 2>"$S/$n.err"
    echo $? >"$S/$n.rc"
    if [ "$(cat "$S/$n.rc")" != 0 ] && [ -x "$S/$n/libexec/qx_watchdog/wanted" ]; then
        for shell in sh "busybox sh"; do
            QX_CASE=$n WANTED=$S/$n/libexec/qx_watchdog/wanted DAEMON=$S/bin/daemon PIDFILE=$S/$n.pid \
                CONSOLE=$S/$n.console $shell "$S/qx_watchdog.init" start >>"$S/$n.init" 2>&1
            echo "status $?" >>"$S/$n.init"
        done
    fi
    n=$((n + 1))
done
"""
            proc = self.in_sandbox(state, script, len(cases))
            self.assertEqual(proc.returncode, 0, proc.stderr)
            for n, (how, conf, status, reason) in enumerate(cases):
                with self.subTest(how=how, conf=conf):
                    self.assertEqual(read_text(os.path.join(state, f"{n}.rc")), f"{status}\n")
                    journal = os.path.join(state, f"{n}.journal")
                    out = read_text(os.path.join(state, f"{n}.out"))
                    if reason is None:
                        self.assertFalse(os.path.exists(journal), "a journal record for a decided condition")
                        if status:
                            self.assertRegex(out, self.OFF_LINE)
                        else:
                            self.assertEqual(out, "")
                        continue
                    self.assertEqual(out, "")
                    self.assertRegex(read_text(journal),
                                     r"^-t qx_watchdog -p err\nthe start condition could not be decided "
                                     rf"\(/run/sandbox/{n}/libexec/qx_watchdog/wanted {reason}.*\): "
                                     r"the device runs unwatched\n$")
                    # The loader's or the shell's words reach the console too.
                    if "no message" not in reason:
                        self.assertNotEqual(read_text(os.path.join(state, f"{n}.err")), "")
            for n, (how, conf, status, reason) in enumerate(cases):
                if status == 0 or how in ("missing", "not-executable"):
                    continue
                with self.subTest(init=how, conf=conf):
                    self.assertFalse(os.path.exists(os.path.join(state, f"{n}.daemon")), "the daemon was started")
                    wanted_status = re.match(r"exited with status (\d+)", reason).group(1) if reason else None
                    want = ("qx_watchdog is switched off by /mnt/nand/watchdog.conf; not started\nstatus 0\n"
                            if reason is None else
                            f"qx_watchdog: the start condition could not be decided (/run/sandbox/{n}/libexec/"
                            f"qx_watchdog/wanted exited with status {wanted_status}); not started\nstatus 1\n")
                    self.assertEqual(read_text(os.path.join(state, f"{n}.init")), want * 2)


class InitScriptTest(unittest.TestCase):
    script = os.path.join(PACKAGING, "qx_watchdog.init")
    shells = [["sh"], ["busybox", "sh"]]

    def run_script(self, shell, state, scenario):
        """Installs the daemon and the init script into STATE, runs SCENARIO
        with SHELL in the sandbox, and returns a reader of the files it left
        there (None for a missing one)."""
        for component in ("runtime", "lib"):
            run(["cmake", "--install", BUILD, "--prefix", os.path.join(state, "prefix"),
                 "--component", component])
        shutil.copy(self.script, os.path.join(state, "qx_watchdog.init"))
        env = dict(os.environ, QX_SHELL=" ".join(shell), QX_LIBDIR=LIBDIR)
        run([SANDBOX, "--tools", TOOLS, "--state", state, "--", "sh", "-c", scenario], env=env, timeout=60)

        def read(name):
            path = os.path.join(state, name)
            return read_text(path) if os.path.exists(path) else None
        return read

    def test_syntax(self):
        for shell in self.shells:
            with self.subTest(shell=" ".join(shell)):
                run([*shell, "-n", self.script])

    # What every scenario of the script starts with: the script run by the
    # shell under test, on the sandbox's copy of the daemon.
    PRELUDE = r"""
set -u
S=$QX_STATE
init() { $QX_SHELL "$S/qx_watchdog.init" "$@"; }
export DAEMON=$S/prefix/sbin/qx_watchdog PIDFILE=$S/qx.pid CONSOLE=$S/console
export LD_LIBRARY_PATH=$S/prefix/$QX_LIBDIR
"""

    SCENARIO = PRELUDE + r"""
wait_for() {
    n=500
    until grep -qE "$2" "$1" 2>/dev/null; do
        n=$((n - 1)); [ $n -gt 0 ] || { echo "timed out: $1 $2"; return 1; }; sleep 0.01
    done
}
init start >"$S/start1"; echo $? >>"$S/start1"
wait_for "$S/wdt.log" '^open' || exit 1
pid=$(cat "$PIDFILE")
init start >"$S/start2"; echo $? >>"$S/start2"
init status >"$S/status1"; echo $? >>"$S/status1"
# A hang-up of the terminal that started it must not end the daemon.
kill -HUP "$pid"; sleep 0.3
[ -d "/proc/$pid" ] && echo alive >"$S/after_hup"
init stop >"$S/stop"; echo $? >>"$S/stop"
wait_for "$S/wdt.log" '^close' || exit 1
[ -e "$PIDFILE" ] && echo kept >"$S/pidfile_after_stop"
init status >"$S/status2"; echo $? >>"$S/status2"
echo "$pid" >"$S/pid"
"""

    def test_start_status_stop_in_sandbox(self):
        for shell in self.shells:
            with self.subTest(shell=" ".join(shell)), tempfile.TemporaryDirectory() as state:
                read = self.run_script(shell, state, self.SCENARIO)

                pid = read("pid").strip()
                self.assertEqual(read("start1"), "Starting qx_watchdog\n0\n")
                self.assertEqual(read("start2"), f"qx_watchdog is already running (pid {pid})\n0\n")
                self.assertEqual(read("status1"), f"qx_watchdog is running (pid {pid})\n0\n")
                self.assertEqual(read("after_hup"), "alive\n")
                self.assertEqual(read("stop").splitlines()[0], "Stopping qx_watchdog")
                self.assertEqual(read("stop").splitlines()[-1], "0")
                self.assertIsNone(read("pidfile_after_stop"))
                self.assertEqual(read("status2"), "qx_watchdog is not running\n3\n")
                # One daemon, stopped by SIGTERM: its output went to
                # CONSOLE, the device was opened once and closed without a
                # byte (no feed is due in the first 4.9 s).
                console = read("console")
                self.assertIn(" ===== watchdog start 1111111 =========== ", console)
                self.assertRegex(console, r"\] recv signal 15==func:signal_handler ")
                self.assertNotIn("recv signal 1==", console)
                events = [l.split()[0] for l in read("wdt.log").splitlines()]
                self.assertEqual(events, ["open", "close"])


    FAILED_STARTS = r"""
set -u
S=$QX_STATE
init() { $QX_SHELL "$S/qx_watchdog.init" "$@"; }
export PIDFILE=$S/qx.pid CONSOLE=$S/console
export LD_LIBRARY_PATH=$S/prefix/$QX_LIBDIR PATH=/nowhere:$PATH
# A daemon that ends at once: the start reports it and keeps no pid file.
printf '#!/bin/sh\necho "$PATH" >"%s/path"\nexit 7\n' "$S" >"$S/quitter"
chmod +x "$S/quitter"
DAEMON=$S/quitter init start >"$S/quit" 2>&1; echo $? >>"$S/quit"
[ -e "$PIDFILE" ] && echo kept >"$S/pidfile_after_quit"
# One that ends a moment after its start (a device that fails at its first
# ioctl): the start waits long enough to see it.
printf '#!/bin/sh\nsleep 0.1\nexit 255\n' >"$S/late"
chmod +x "$S/late"
DAEMON=$S/late init start >"$S/late_quit" 2>&1; echo $? >>"$S/late_quit"
# The shipped daemon switched off by the configuration, with no start
# condition to ask: it exits with 255, and the start says so.
echo watchdog=no >/mnt/nand/watchdog.conf
WANTED=/nowhere DAEMON=$S/prefix/sbin/qx_watchdog init start >"$S/off" 2>&1; echo $? >>"$S/off"
[ -e "$PIDFILE" ] && echo kept >"$S/pidfile_after_off"
# With the start condition (as installed): no start, and no failure.
WANTED=$S/prefix/libexec/qx_watchdog/wanted CONSOLE=$S/console_off DAEMON=$S/prefix/sbin/qx_watchdog \
    init start >"$S/off_wanted" 2>&1; echo $? >>"$S/off_wanted"
[ -e "$PIDFILE" ] && echo kept >"$S/pidfile_after_off_wanted"
# The package removed but not purged: the installed script's own daemon
# is gone; nothing said, success. A DAEMON of the settings that is not
# there is a mistake, and said so.
sed "s|/usr/sbin/qx_watchdog|$S/removed/qx_watchdog|" "$S/qx_watchdog.init" >"$S/installed.init"
for action in start stop status restart; do
    (unset DAEMON; $QX_SHELL "$S/installed.init" $action) >>"$S/gone" 2>&1; echo "$action $?" >>"$S/gone"
    DAEMON=$S/prefix/sbin/qx_watchdgo init $action >>"$S/typo" 2>&1; echo "$action $?" >>"$S/typo"
done
"""

    def test_failed_start_and_removed_daemon(self):
        for shell in self.shells:
            with self.subTest(shell=" ".join(shell)), tempfile.TemporaryDirectory() as state:
                read = self.run_script(shell, state, self.FAILED_STARTS)

                self.assertEqual(read("quit"), "Starting qx_watchdog\nqx_watchdog exited at once with status 7\n1\n")
                self.assertEqual(read("late_quit"), "Starting qx_watchdog\nqx_watchdog exited at once with status 255\n1\n")
                # The daemon runs reboot and killall by the script's PATH.
                self.assertEqual(read("path"), "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n")
                self.assertEqual(read("off"), "Starting qx_watchdog\nqx_watchdog exited at once with status 255\n1\n")
                self.assertIsNone(read("pidfile_after_quit"))
                self.assertIsNone(read("pidfile_after_off"))
                self.assertIn("watchdog=no watch dog closed!", read("console"))
                self.assertEqual(read("off_wanted"),
                                 "qx_watchdog is switched off by /mnt/nand/watchdog.conf; not started\n0\n")
                self.assertIsNone(read("pidfile_after_off_wanted"))
                self.assertIn("watchdog=no watch dog closed!", read("console_off"))
                self.assertEqual(read("gone"), "start 0\nstop 0\nstatus 0\nrestart 0\n")
                said = ("qx_watchdog: DAEMON=/run/sandbox/prefix/sbin/qx_watchdgo is not an executable"
                        " program (see /etc/default/qx_watchdog)\n")
                self.assertEqual(read("typo"), "".join(f"{said}{action} {rc}\n" for action, rc in
                                                       (("start", 5), ("stop", 5), ("status", 4), ("restart", 5))))

    PID_FILE = r"""
set -u
S=$QX_STATE
init() { $QX_SHELL "$S/qx_watchdog.init" "$@"; }
export DAEMON=$S/prefix/sbin/qx_watchdog CONSOLE=$S/console
export LD_LIBRARY_PATH=$S/prefix/$QX_LIBDIR
daemons() {
    for stat in /proc/[0-9]*/comm; do
        [ "$(cat "$stat" 2>/dev/null)" = qx_watchdog ] && echo "${stat%/comm}"
    done
}
# PIDFILE, then what start, status and stop say, and the daemons left.
for case in nodir full; do
    case $case in
    nodir) PIDFILE=$S/nodir/qx.pid ;;  # not even creatable
    full) PIDFILE=/dev/full ;;         # opens, but refuses the pid
    esac
    export PIDFILE
    for action in start status stop; do
        init $action >"$S/$case.$action" 2>&1; echo $? >>"$S/$case.$action"
    done
    sleep 0.3
    daemons >"$S/$case.left"
    cat "$S/wdt.log" >"$S/$case.wdt" 2>/dev/null
done
[ -c /dev/full ] && echo yes >"$S/full.kept"
"""

    def test_start_that_cannot_write_its_pid_file_fails(self):
        """A start that could not record the daemon must not leave it
        running unmanaged: status and stop could not find it, and a
        shutdown would leave it feeding."""
        for shell in self.shells:
            with self.subTest(shell=" ".join(shell)), tempfile.TemporaryDirectory() as state:
                read = self.run_script(shell, state, self.PID_FILE)

                self.assertEqual(read("nodir.start"),
                                 "qx_watchdog: cannot write the pid file /run/sandbox/nodir/qx.pid; not started\n1\n")
                self.assertEqual(read("nodir.wdt"), "", "the device was opened")
                start = read("full.start").splitlines()
                self.assertEqual(start[0], "Starting qx_watchdog")
                self.assertRegex(start[1], r"^qx_watchdog: cannot write the pid file /dev/full; stopping pid \d+ again$")
                self.assertEqual(start[2:], ["qx_watchdog stopped; the hardware watchdog may still be running", "1"])
                for case in ("nodir", "full"):
                    with self.subTest(case=case):
                        self.assertEqual(read(f"{case}.status"), "qx_watchdog is not running\n3\n")
                        self.assertEqual(read(f"{case}.stop"), "qx_watchdog is not running\n0\n")
                        self.assertEqual(read(f"{case}.left"), "")
                self.assertEqual(read("full.kept"), "yes\n")

    STALE = PRELUDE + r"""
# A pid file left by a daemon that is gone, its pid now another program's.
sleep 30 &
other=$!
echo "$other" >"$PIDFILE"
init status >"$S/status" 2>&1; echo $? >>"$S/status"
init stop >"$S/stop" 2>&1; echo $? >>"$S/stop"
[ -d "/proc/$other" ] && echo alive >"$S/other"
[ -e "$PIDFILE" ] && echo kept >"$S/pidfile"
kill "$other" 2>/dev/null || true
"""

    def test_stale_pid_file_of_another_program(self):
        """A pid file naming a live process that is not the daemon: status
        says not running, stop leaves that process alone."""
        for shell in self.shells:
            with self.subTest(shell=" ".join(shell)), tempfile.TemporaryDirectory() as state:
                read = self.run_script(shell, state, self.STALE)
                self.assertEqual(read("status"), "qx_watchdog is not running (stale /run/sandbox/qx.pid)\n1\n")
                self.assertEqual(read("stop"), "qx_watchdog is not running\n0\n")
                self.assertEqual(read("other"), "alive\n")
                self.assertIsNone(read("pidfile"))

    TUNING = PRELUDE + r"""
# The script's own PATH begins with /usr/local/sbin: stand-ins for chrt
# and modprobe there (in this mount namespace only) record their calls,
# and whether the daemon ran already: a process of its name, or the
# process the call names (just started, it may not have reached its exec).
mount -t tmpfs none /usr/local/sbin || exit 1
for tool in chrt modprobe; do
    printf '#!/bin/sh\nrunning=no\nfor c in /proc/[0-9]*/comm; do [ "$(cat "$c" 2>/dev/null)" = qx_watchdog ] && running=yes; done\nfor a; do last=$a; done\ncase $last in *[!0-9]*|"") ;; *) [ -d "/proc/$last" ] && running=yes ;; esac\necho "%s $* running=$running" >>"%s/$1.called"\n[ "${NO_RESET_ON_FORK:-}$1" != yes-R ]\n' \
        "$tool" "$S" >/usr/local/sbin/$tool
    chmod +x /usr/local/sbin/$tool
done
# Each case: settings, then the start's messages, the calls, the daemon's
# OOM score adjustment. With NO_RESET_ON_FORK=yes the stand-in chrt
# refuses -R, as BusyBox's does.
# BusyBox's shell runs its own modprobe applet before any on PATH: its
# case loads no module (the stand-in could not see the call).
module=softdog_soft_margin=30
case $QX_SHELL in busybox*) module=none ;; esac
n=0
while read -r settings; do
    n=$((n + 1))
    env $settings $QX_SHELL "$S/qx_watchdog.init" start >/dev/null 2>"$S/$n.err"
    pid=$(cat "$PIDFILE")
    cat "/proc/$pid/oom_score_adj" >"$S/$n.oom"
    init stop >/dev/null
    cat "$S"/*.called 2>/dev/null | sed "s/ $pid / PID /" >"$S/$n.calls"
    rm -f "$S"/*.called
done <<CASES
OOM_SCORE_ADJUST=500
RT_PRIORITY=7 OOM_SCORE_ADJUST= WATCHDOG_MODULE=$module
RT_PRIORITY=0 WATCHDOG_MODULE=none
RT_PRIORITY=high
RT_PRIORITY=3 NO_RESET_ON_FORK=yes OOM_SCORE_ADJUST=
CASES
"""

    def test_module_priority_and_oom_adjustment(self):
        """The driver's module is loaded before the daemon starts; the
        daemon gets the real-time priority and the OOM adjustment of the
        settings (by default 1 and -1000), and a setting left empty or 0
        is not applied."""
        for shell in self.shells:
            with self.subTest(shell=" ".join(shell)), tempfile.TemporaryDirectory() as state:
                read = self.run_script(shell, state, self.TUNING)
                # The OOM adjustment as a user namespace may set it (-1000
                # needs the host's CAP_SYS_RESOURCE); 0 is the untouched one.
                cases = [
                    # calls, OOM adjustment, start's messages
                    ("chrt -R -r -p 1 PID running=yes\n", "500\n", ""),
                    ("chrt -R -r -p 7 PID running=yes\n" +
                     ("" if shell[0] == "busybox" else "modprobe softdog_soft_margin=30 running=no\n"), "0\n", ""),
                    ("", "0\n", "qx_watchdog: could not set the OOM score adjustment -1000 of pid "),
                    ("", "0\n", "qx_watchdog: RT_PRIORITY=high is no priority; left as it is\n"
                                 "qx_watchdog: could not set the OOM score adjustment -1000 of pid "),
                    # A chrt without reset on fork still gives the priority.
                    ("chrt -R -r -p 3 PID running=yes\nchrt -r -p 3 PID running=yes\n", "0\n", ""),
                ]
                for n, (calls, oom, err) in enumerate(cases, 1):
                    with self.subTest(case=n):
                        self.assertEqual(read(f"{n}.calls"), calls)
                        self.assertEqual(read(f"{n}.oom"), oom)
                        self.assertEqual(re.sub(r"pid \d+\n", "pid ", read(f"{n}.err")), err)

    WITHOUT_PROC = r"""
set -u
S=$QX_STATE
printf '#!/bin/sh\nexec sleep 30\n' >"$S/runner"
chmod +x "$S/runner"
mount -t tmpfs none /proc || exit 1
[ -r /proc/self/stat ] && exit 1
PIDFILE=$S/qx.pid CONSOLE=$S/console DAEMON=$S/runner RT_PRIORITY=0 timeout 10 $QX_SHELL "$S/qx_watchdog.init" start \
    >"$S/start" 2>&1
echo $? >>"$S/start"
kill "$(cat "$S/qx.pid")"
"""

    def test_start_without_proc_returns(self):
        """Early in a boot /proc may be missing: start must not wait for
        the daemon to end."""
        for shell in self.shells:
            with self.subTest(shell=" ".join(shell)), tempfile.TemporaryDirectory() as state:
                read = self.run_script(shell, state, self.WITHOUT_PROC)
                self.assertEqual(read("start"), "Starting qx_watchdog\n0\n")


def rendered_page(path):
    env = dict(os.environ, LC_ALL="C", MANWIDTH="250")
    proc = run(["man", "--warnings", "-l", path], env=env)
    text = run(["col", "-b"], input=proc.stdout).stdout
    return proc.stderr, re.sub(r"\s+", " ", text)


def message_texts():
    """Every text the daemon prints, logs or runs, from its sources:
    literals of the printing calls and the named string constants."""
    texts = []
    call = re.compile(r'\b(?:trace_line|error_report|puts|printf|perror)\(\s*"((?:[^"\\]|\\.)*)"')
    const = re.compile(r'constexpr const char \w+\[\] = "((?:[^"\\]|\\.)*)"')
    for name in ("main.cpp", "serve.cpp", "qx_watchdog.cpp", "support/qxstd.cpp"):
        source = read_text(os.path.join(SOURCE, name))
        texts += call.findall(source) + const.findall(source)
    return texts


def fragments(literal):
    """The fixed parts of a printf format, C escapes decoded."""
    text = literal.encode().decode("unicode_escape")
    parts = re.split(r"%[-+ #0]*\d*(?:\.\d+)?(?:hh|h|ll|l|z)?[diuxXsc]", text)
    return [re.sub(r"\s+", " ", p).strip() for p in parts if len(p.strip()) > 1]


class ManPageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.warnings, cls.text = rendered_page(MANPAGE)

    def test_renders_without_warnings(self):
        self.assertEqual(self.warnings, "")
        for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "SIGNALS", "EXIT STATUS", "FILES", "NOTES"):
            self.assertIn(f" {section} ", self.text)

    def test_every_message_and_file_of_the_daemon_is_listed(self):
        texts = message_texts()
        # The extraction itself must see the daemon's messages.
        for known in ("qxserver die.", "recv signal %d", "/tmp/qxserver", "reboot &"):
            self.assertIn(known, texts)
        for literal in texts:
            for part in fragments(literal):
                with self.subTest(text=literal):
                    self.assertIn(part, self.text)

    def test_every_error_report_is_listed_on_both_channels(self):
        """An error report is a console line and a log record: each is
        listed under both."""
        reports = []
        for name in ("main.cpp", "serve.cpp", "qx_watchdog.cpp"):
            reports += re.findall(r'\berror_report\(\s*"((?:[^"\\]|\\.)*)"', read_text(os.path.join(SOURCE, name)))
        self.assertIn("reboot could not be launched, the watchdog will reset the device", reports)
        console = self.text.split(" Standard output ", 1)[1].split(" Standard error ", 1)[0]
        log = self.text.split(" Log records ", 1)[1].split(" A console or log ", 1)[0]
        for literal in reports:
            parts = fragments(literal)
            with self.subTest(report=literal):
                self.assertIn(f"ESC[0;31m{parts[0]}", console)
                self.assertIn(f"{parts[-1]}ESC[0;39m ==func:", console)
                self.assertRegex(log, rf"(?<!ESC\[0;31m){re.escape(parts[0])}")
                self.assertIn(f"{parts[-1]}==func:", log)

    def test_signals_exit_statuses_and_stop_caveat(self):
        cases = [
            "SIGINT, SIGTERM", "SIGUSR1", "SIGUSR2",
            " 0 Stopped in order", " 255 The watchdog was not started",
            "/dev/watchdog", "/dev/log", "ESC[0;31m", "ESC[0;39m",
            "closed without the magic character",
        ]
        for text in cases:
            with self.subTest(text=text):
                self.assertIn(text, self.text)


if __name__ == "__main__":
    unittest.main()
