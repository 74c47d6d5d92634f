"""What ships: the Debian packages, the systemd unit, the init script and
the manual page.

DebPackageTest builds the packages the way an integrator does (a fresh tree
configured with QX_PACKAGE, prefix /usr and the multiarch library directory,
then cpack; arm64 from the aarch64 cross build) and reads them back with
dpkg-deb, readelf and lintian. The init script is run in the sandbox with
the built daemon; nothing here runs the daemon anywhere else.
"""

import configparser
import glob
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ["QX_SOURCE_DIR"]
WORK = os.environ["QX_WORK_DIR"]
DAEMON = os.environ["QX_DAEMON"]
BUILD = os.environ["QX_BUILD_DIR"]
LIBDIR = os.environ["QX_LIBDIR"]
MANPAGE = os.environ["QX_MANPAGE"]
SANDBOX = os.environ["QX_SANDBOX_RUN"]
TOOLS = os.environ["QX_SANDBOX_TOOLS"]
PACKAGING = os.path.join(SOURCE, "packaging")
VERSION = "1.0.0"

# Debian architecture -> how to build and run for it.
ARCHES = {
    "amd64": {"multiarch": "x86_64-linux-gnu", "machine": "Advanced Micro Devices X86-64",
              "cmake": [], "cc": "cc", "run": []},
    "arm64": {"multiarch": "aarch64-linux-gnu", "machine": "AArch64",
              "cmake": ["-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(SOURCE, "cmake", "aarch64-linux-gnu.cmake")],
              "cc": "aarch64-linux-gnu-gcc", "run": ["qemu-aarch64", "-L", "/usr/aarch64-linux-gnu"]},
}

# Library -> Debian package that provides it.
LIBRARY_PACKAGES = {
    "libc.so.6": "libc6", "libm.so.6": "libc6", "libpthread.so.0": "libc6",
    "libdl.so.2": "libc6", "librt.so.1": "libc6",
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
        build = os.path.join(WORK, f"deb-{cls.arch}")
        shutil.rmtree(os.path.join(build, "packages"), ignore_errors=True)
        run(["cmake", "-S", SOURCE, "-B", build, "-DQX_PACKAGE=ON", "-DQX_BUILD_TESTS=OFF",
             "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DCMAKE_INSTALL_PREFIX=/usr",
             f"-DCMAKE_INSTALL_LIBDIR=lib/{ma}", *cls.conf["cmake"]])
        run(["cmake", "--build", build, "--parallel", str(os.cpu_count() or 2)])
        run(["cpack"], cwd=build)
        cls.runtime = os.path.join(build, "packages", f"qx-watchdog_{VERSION}_{cls.arch}.deb")
        cls.dev = os.path.join(build, "packages", f"libqxstd-dev_{VERSION}_{cls.arch}.deb")
        cls.root = tempfile.mkdtemp(prefix=f"qx-deb-{cls.arch}-")
        for deb in (cls.runtime, cls.dev):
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
                f"{lib}/libqxstd.so.1.0.0": ("-rw-r--r--", None),
                f"{lib}/libqxstd.so.1": ("lrwxrwxrwx", "libqxstd.so.1.0.0"),
                "./usr/share/man/man8/qx_watchdog.8.gz": ("-rw-r--r--", None),
                "./lib/systemd/system/qx_watchdog.service": ("-rw-r--r--", None),
                "./etc/init.d/qx_watchdog": ("-rwxr-xr-x", None),
                "./usr/share/doc/qx-watchdog/copyright": ("-rw-r--r--", None),
                "./usr/share/doc/qx-watchdog/changelog.gz": ("-rw-r--r--", None),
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
            (self.dev, "Package", "libqxstd-dev"),
            (self.dev, "Architecture", self.arch),
            (self.dev, "Depends", f"qx-watchdog (= {VERSION})"),
            (self.dev, "Section", "libdevel"),
        ]
        for deb, field, value in fields:
            with self.subTest(deb=os.path.basename(deb), field=field):
                self.assertEqual(self.info(deb, field), value)
        self.assertEqual(self.control_file(self.runtime, "conffiles").split(), ["/etc/init.d/qx_watchdog"])
        self.assertEqual(self.control_file(self.runtime, "shlibs").strip(),
                         f"libqxstd 1 qx-watchdog (>= {VERSION})")
        self.assertIn("activate-noawait ldconfig", self.control_file(self.runtime, "triggers"))

    def test_service_files_name_the_installed_daemon(self):
        unit = read_text(os.path.join(self.root, "lib/systemd/system/qx_watchdog.service"))
        self.assertRegex(unit, r"(?m)^ExecStart=/usr/sbin/qx_watchdog$")
        init = read_text(os.path.join(self.root, "etc/init.d/qx_watchdog"))
        self.assertRegex(init, r"(?m)^DAEMON=\$\{DAEMON:-/usr/sbin/qx_watchdog\}$")

    def test_binaries(self):
        daemon = os.path.join(self.root, "usr/sbin/qx_watchdog")
        lib = os.path.join(self.root, f"usr/lib/{self.ma}/libqxstd.so.1.0.0")
        for path in (daemon, lib):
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
        depends = parse_depends(self.info(self.runtime, "Depends"))
        elves = [os.path.join(self.root, "usr/sbin/qx_watchdog"),
                 os.path.join(self.root, f"usr/lib/{self.ma}/libqxstd.so.1.0.0")]
        wanted = set()
        for elf in elves:
            for lib in needed(elf):
                if lib != "libqxstd.so.1":
                    self.assertIn(lib, LIBRARY_PACKAGES, f"{elf} needs {lib}")
                    wanted.add(LIBRARY_PACKAGES[lib])
        self.assertEqual(set(depends), wanted)
        glibc = max((version_key(v) for elf in elves
                     for v in re.findall(r"Name: GLIBC_([0-9.]+)", readelf("-V", elf))), default=None)
        if glibc is not None:
            op, version = depends["libc6"]
            self.assertEqual(op, ">=")
            self.assertGreaterEqual(version_key(version), glibc)
        if self.arch == "amd64":
            # Natively dpkg-shlibdeps knows the truth; it must agree.
            with tempfile.TemporaryDirectory() as tmp:
                os.makedirs(os.path.join(tmp, "debian"))
                with open(os.path.join(tmp, "debian", "control"), "w"):
                    pass
                out = run(["dpkg-shlibdeps", "-O", f"-l{self.root}/usr/lib/{self.ma}",
                           "--ignore-missing-info", *elves], cwd=tmp).stdout
            shlibdeps = parse_depends(re.search(r"shlibs:Depends=(.*)", out).group(1))
            self.assertEqual(depends, shlibdeps)

    def test_lintian_finds_no_error(self):
        proc = subprocess.run(["lintian", "--fail-on", "error", "--allow-root", "--no-tag-display-limit",
                               self.runtime, self.dev],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True)
        print(proc.stdout, proc.stderr, file=sys.stderr)
        self.assertEqual([l for l in proc.stdout.splitlines() if l.startswith("E:")], [])
        self.assertEqual(proc.returncode, 0)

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


class ExternalLibraryTest(unittest.TestCase):
    """QX_EXTERNAL_QXSTD links the daemon against a device library instead
    of ours, given as a path or as a name for find_library."""

    def test_daemon_links_the_device_library(self):
        work = os.path.join(WORK, "external")
        shutil.rmtree(work, ignore_errors=True)
        devlib = os.path.join(work, "device-lib")
        os.makedirs(devlib)
        # A stand-in for the device's library: same interface, its own
        # SONAME, so the daemon's NEEDED entry tells which one it linked.
        library = os.path.join(devlib, "libqxstd.so")
        run(["c++", "-std=c++20", "-O2", "-fPIC", "-shared", "-Wl,-soname,libqxstd.so",
             "-I", os.path.join(SOURCE, "support"), os.path.join(SOURCE, "support", "qxstd.cpp"),
             "-o", library])
        cases = [
            ("path", [f"-DQX_EXTERNAL_QXSTD={library}"]),
            ("name", ["-DQX_EXTERNAL_QXSTD=qxstd", f"-DCMAKE_LIBRARY_PATH={devlib}"]),
        ]
        for form, args in cases:
            with self.subTest(form=form):
                build = os.path.join(work, form)
                run(["cmake", "-S", SOURCE, "-B", build, "-DQX_BUILD_TESTS=OFF", "-DQX_PACKAGE=ON",
                     "-DCMAKE_INSTALL_PREFIX=/usr", *args])
                run(["cmake", "--build", build, "--parallel", str(os.cpu_count() or 2)])
                daemon = os.path.join(build, "sbin", "qx_watchdog")
                self.assertEqual(needed(daemon), ["libqxstd.so", "libc.so.6"])
                # The package then holds the daemon alone: the library is
                # the device's, and so are its development files.
                run(["cpack"], cwd=build)
                debs = sorted(os.path.basename(p) for p in glob.glob(os.path.join(build, "packages", "*.deb")))
                self.assertEqual(len(debs), 1, debs)
                listing = run(["dpkg-deb", "--contents", os.path.join(build, "packages", debs[0])]).stdout
                self.assertIn("./usr/sbin/qx_watchdog", listing)
                self.assertNotIn("libqxstd", listing)
                depends = parse_depends(run(["dpkg-deb", "--field", os.path.join(build, "packages", debs[0]),
                                             "Depends"]).stdout)
                self.assertEqual(set(depends), {"libc6"})


class UnitFileTest(unittest.TestCase):
    unit = os.path.join(PACKAGING, "qx_watchdog.service")

    def test_systemd_analyze_verify_accepts_it(self):
        with tempfile.TemporaryDirectory() as tmp:
            # The unit as installed, pointing at a built daemon so that
            # verify can check the command; the manual page it names is
            # looked up by name like an installed one.
            text = read_text(self.unit).replace("/usr/sbin/qx_watchdog", DAEMON)
            with open(os.path.join(tmp, "qx_watchdog.service"), "w") as f:
                f.write(text)
            os.makedirs(os.path.join(tmp, "man", "man8"))
            shutil.copy(MANPAGE, os.path.join(tmp, "man", "man8"))
            proc = subprocess.run(["systemd-analyze", "verify", os.path.join(tmp, "qx_watchdog.service")],
                                  stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                  env=dict(os.environ, MANPATH=os.path.join(tmp, "man")))
        self.assertEqual((proc.returncode, proc.stdout + proc.stderr), (0, ""))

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
        ]
        for key, value in cases:
            with self.subTest(key=key):
                self.assertEqual(service.get(key), value)
        self.assertNotIn("ExecStop", service)
        self.assertEqual(unit["Install"].get("WantedBy"), "multi-user.target")


class InitScriptTest(unittest.TestCase):
    script = os.path.join(PACKAGING, "qx_watchdog.init")
    shells = [["sh"], ["busybox", "sh"]]

    def test_syntax(self):
        for shell in self.shells:
            with self.subTest(shell=" ".join(shell)):
                run([*shell, "-n", self.script])

    SCENARIO = r"""
set -u
S=$QX_STATE
init() { $QX_SHELL "$S/qx_watchdog.init" "$@"; }
export DAEMON=$S/prefix/sbin/qx_watchdog PIDFILE=$S/qx.pid CONSOLE=$S/console
export LD_LIBRARY_PATH=$S/prefix/$QX_LIBDIR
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
                run(["cmake", "--install", BUILD, "--prefix", os.path.join(state, "prefix"),
                     "--component", "runtime"])
                shutil.copy(self.script, os.path.join(state, "qx_watchdog.init"))
                env = dict(os.environ, QX_SHELL=" ".join(shell), QX_LIBDIR=LIBDIR)
                run([SANDBOX, "--tools", TOOLS, "--state", state, "--",
                     "sh", "-c", self.SCENARIO], env=env, timeout=60)

                def read(name):
                    path = os.path.join(state, name)
                    return read_text(path) if os.path.exists(path) else None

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
