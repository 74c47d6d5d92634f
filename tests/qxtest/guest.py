# SPDX-License-Identifier: LicenseRef-Proprietary
"""The launcher of the test guests: Debian's arm64 kernel in QEMU.

  cache_root(var, name, work)   where downloads and images are kept
  fetch_kernel(root, modules, busybox=False, prefix="")
                                the kernel (and busybox) from the Debian
                                arm64 archive, into a cache keyed by versions
  build_tools(src, out)
                                the guest-side programs, cross-compiled into
                                one directory
  install_closure(root, files, sysroot)
                                the shared libraries those files need
  pack_initramfs(root, out)     a gzipped newc cpio of a directory
  schedule_words(sched)         the daemon's schedule as kernel command line
                                words, which the guests' scripts read
                                (qxguest.sh: schedule_s)
  boot(out, kernel, initrd, append, ...)
                                one VM, its console stamped on the host
  Checks                        a scenario's verdicts and its report

A boot leaves in its run directory what qxtest.console reads back:
console.stamped (each line with the host's time it arrived), console.txt,
qmp.log (QEMU's machine events, when asked for), qemu.out (QEMU's own
words), qemu.status and qemu.end.

The VM: the virt machine with a Cortex-A57, one vCPU unless SMP asks for
more (the benchmark boots two), no network card (the guest needs none,
and the default one would want a boot ROM of its own), no reboot (a reset
ends QEMU, so "how it ended" is QEMU's status and events), a watchdog that
fires resets the machine. QEMU runs under
`timeout` with the parent-death signal at each link of the chain, so a
test killed at its time limit takes the VM with it.
"""

import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

CROSS = "aarch64-linux-gnu-"
SYSROOT = os.environ.get("QX_SYSROOT", "/usr/aarch64-linux-gnu")
# How long the console's readers get, after QEMU ended, to read its last
# words; on a loaded host that can take a while.
READER_GRACE_S = 20
# What a boot leaves in its run directory.
RUN_FILES = ("console.stamped", "console.txt", "qmp.log", "qemu.out", "qemu.status", "qemu.end")


class GuestError(Exception):
    """A step of preparing or launching a guest failed."""


def run(cmd, **kw):
    """CMD, its output captured; a failure raises GuestError with it."""
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)
    if p.returncode != 0:
        raise GuestError(f"{' '.join(cmd)} failed ({p.returncode}):\n{p.stdout[-3000:]}")
    return p.stdout


def test_build(src):
    """The build tree whose schedule.json the scenarios judge by: $QX_BUILD
    (CTest sets it), else SRC/build/default."""
    return os.environ.get("QX_BUILD") or os.path.join(src, "build", "default")


# The cache.

def cache_root(var, name, work):
    """The cache: $VAR when set, /var/cache/NAME when it can be written,
    else WORK/cache."""
    if os.environ.get(var):
        return os.environ[var]
    system = os.path.join("/var/cache", name)
    try:
        os.makedirs(system, exist_ok=True)
        if os.access(system, os.W_OK):
            return system
    except OSError:
        pass
    return os.path.join(work, "cache")


def candidate(package):
    """The version apt would install of PACKAGE, or None."""
    p = subprocess.run(["apt-cache", "show", "--no-all-versions", package],
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    m = re.search(r"^Version: (\S+)", p.stdout, re.M)
    return m.group(1) if m else None


def kernel_package():
    """The arm64 kernel package that linux-image-arm64 names now."""
    p = subprocess.run(["apt-cache", "depends", "linux-image-arm64:arm64"],
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    m = re.search(r"^\s*Depends: (linux-image-\S+?)(?::arm64)?$", p.stdout, re.M)
    if not m:
        raise GuestError("linux-image-arm64:arm64 is unknown to apt: run tests/system/setup as root")
    return m.group(1)


def cache_key(text):
    return re.sub(r"[^A-Za-z0-9._+-]", "_", text)


def unpack_module(path, out):
    """A kernel module, uncompressed (busybox's insmod takes plain objects)."""
    tools = {".xz": ["xz", "-dc"], ".zst": ["zstd", "-dcq"], ".gz": ["gzip", "-dc"]}
    ext = os.path.splitext(path)[1]
    if ext == ".ko":
        shutil.copyfile(path, out)
        return
    with open(out, "wb") as f:
        subprocess.run(tools[ext] + [path], stdout=f, check=True)


def module_depends(path):
    """The modules the module at PATH needs."""
    with open(path, "rb") as f:
        m = re.search(rb"depends=([A-Za-z0-9_,-]*)", f.read())
    return [d for d in (m.group(1).decode().split(",") if m else []) if d]


def fetch_kernel(root, modules, busybox=False, prefix=""):
    """Debian's arm64 kernel, the MODULES (in load order: each one's
    dependencies come before it) and with BUSYBOX busybox-static, into a
    directory of ROOT keyed by their versions: vmlinuz, NAME.ko, busybox,
    versions. Returns the directory; a complete one is used as it is."""
    if "arm64" not in run(["dpkg", "--print-foreign-architectures"]).split():
        raise GuestError("the arm64 architecture is not configured: run tests/system/setup as root")
    kpkg = kernel_package()
    pkgs = [(kpkg, candidate(f"{kpkg}:arm64"))]
    if busybox:
        pkgs.append(("busybox-static", candidate("busybox-static:arm64")))
    missing = [p for p, v in pkgs if not v]
    if missing:
        raise GuestError(f"no candidate for {' or '.join(p + ':arm64' for p in missing)}")
    key = "+".join(f"{p.removesuffix('-static')}_{v}" if p != kpkg else f"{p}_{v}" for p, v in pkgs)
    out = os.path.join(root, prefix + cache_key(key))
    if os.path.exists(os.path.join(out, "complete")):
        return out
    os.makedirs(root, exist_ok=True)
    os.chmod(root, 0o755)
    tmp = tempfile.mkdtemp(prefix=".fetch.", dir=root)
    try:
        # apt-get download drops to the _apt user where it can.
        os.chmod(tmp, 0o755)
        p = subprocess.run(["apt-get", "download", "-q"] + [f"{n}:arm64={v}" for n, v in pkgs], cwd=tmp,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if p.returncode != 0:
            raise GuestError("apt-get download failed: the package lists may be stale, run "
                             f"QX_APT_REFRESH=1 tests/system/setup as root\n{p.stderr}")
        x, dest = os.path.join(tmp, "x"), os.path.join(tmp, "out")
        os.makedirs(x)
        os.makedirs(dest)
        subprocess.run(f"dpkg-deb --fsys-tarfile ./{kpkg}_*.deb | tar -x -C x --wildcards './boot/vmlinuz-*' '*.ko*'",
                       shell=True, cwd=tmp, check=True)
        shutil.copyfile(glob.glob(os.path.join(x, "boot", "vmlinuz-*"))[0], os.path.join(dest, "vmlinuz"))
        found = {}
        for d, _, files in os.walk(x):
            for f in files:
                name = f.split(".ko")[0]
                if ".ko" in f and name in modules and name not in found:
                    found[name] = os.path.join(d, f)
        for i, m in enumerate(modules):
            if m not in found:
                raise GuestError(f"{m}.ko missing from {kpkg}")
            target = os.path.join(dest, f"{m}.ko")
            unpack_module(found[m], target)
            for dep in module_depends(target):
                if dep not in modules[:i]:
                    raise GuestError(f"{m} needs {dep}, not loaded before it")
        if busybox:
            subprocess.run("dpkg-deb --fsys-tarfile ./busybox-static_*.deb | tar -x -C x ./bin/busybox",
                           shell=True, cwd=tmp, check=True)
            shutil.copy2(os.path.join(x, "bin", "busybox"), os.path.join(dest, "busybox"))
        with open(os.path.join(dest, "versions"), "w") as f:
            f.write(" ".join(f"{n} {v}" for n, v in pkgs) + "\n")
        open(os.path.join(dest, "complete"), "w").close()
        shutil.rmtree(out, ignore_errors=True)
        os.rename(dest, out)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return out


def link(target, name):
    """NAME, a symbolic link to TARGET, replaced if it was there."""
    tmp = name + ".new"
    if os.path.lexists(tmp):
        os.unlink(tmp)
    os.symlink(target, tmp)
    os.replace(tmp, name)


# The guest's programs.

def build_tools(src, out):
    """The programs the guests run beside the daemon (tests/tools/build-guest:
    the stub server, the timing control, the feed observer, the sandbox's
    device reader and clock, and the guests' shared shell functions),
    cross-compiled into OUT (emptied first). Every file of OUT is installed
    into the guest."""
    shutil.rmtree(out, ignore_errors=True)
    run([os.path.join(src, "tests", "tools", "build-guest"), out], env=dict(os.environ, CC=CROSS + "gcc"))
    return out


def needed(path):
    """The shared libraries the ELF file at PATH names."""
    p = subprocess.run([CROSS + "readelf", "-d", path], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL, text=True)
    return re.findall(r"\(NEEDED\).*\[(.*)\]", p.stdout)


def install_closure(root, files, sysroot=SYSROOT, libdirs=("lib", "usr/lib")):
    """The loader and every shared library FILES need, transitively, from
    SYSROOT/lib into ROOT/lib; a library already in one of ROOT's LIBDIRS
    is taken as it is."""
    os.makedirs(os.path.join(root, "lib"), exist_ok=True)
    shutil.copy2(os.path.join(sysroot, "lib", "ld-linux-aarch64.so.1"), os.path.join(root, "lib"))
    todo = list(files)
    while todo:
        f = todo.pop()
        for lib in needed(f):
            if any(os.path.exists(os.path.join(root, d, lib)) for d in libdirs):
                continue
            source = os.path.join(sysroot, "lib", lib)
            if not os.path.exists(source):
                raise GuestError(f"{lib} (needed by {os.path.basename(f)}) not in {sysroot}/lib")
            shutil.copy2(source, os.path.join(root, "lib", lib))
            todo.append(os.path.join(root, "lib", lib))


def pack_initramfs(root, out):
    """ROOT as a gzipped newc cpio archive OUT: names sorted, owned by 0:0."""
    tmp = out + ".tmp"
    with open(tmp, "wb") as f:
        subprocess.run("find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet | gzip -1",
                       shell=True, cwd=root, stdout=f, check=True)
    os.replace(tmp, out)
    return out


# The boot.

def schedule_words(sched):
    """SCHED (a qxtest.schedule.Schedule) for the kernel command line: the
    tick and the counts, so that a guest's scripts time their steps from the
    schedule the scenario is judged by."""
    return (f"qx.tick_usec={sched.tick_usec} qx.feed_ticks={sched.feed_ticks} qx.check_ticks={sched.check_ticks} "
            f"qx.pause_ticks={sched.pause_ticks}")


class _Reader(threading.Thread):
    """Reads a FIFO that QEMU writes until its end, each line stamped with
    the host's clock when it arrived (STAMP), or as it came."""

    def __init__(self, fifo, out, stamp):
        super().__init__(daemon=True)
        self.fifo, self.out, self.stamp = fifo, out, stamp

    def run(self):
        # The output first: it is there even when QEMU never opened the FIFO.
        with open(self.out, "wb") as dst, open(self.fifo, "rb", buffering=0) as src:
            held = b""
            while chunk := src.read(65536):
                if not self.stamp:
                    dst.write(chunk)
                    continue
                now = time.time()
                *lines, held = (held + chunk).split(b"\n")
                for line in lines:
                    self.write(dst, now, line)
            if held:
                self.write(dst, time.time(), held)

    def write(self, dst, now, line):
        if line.endswith(b"\r"):
            line = line[:-1]
        dst.write(f"{now:.6f}\t".encode() + line + b"\n")
        dst.flush()

    def release(self):
        """Lets a reader still waiting in its open of the FIFO go: QEMU has
        ended without opening it. One that opened it reads on to the end
        of what QEMU wrote."""
        try:
            os.close(os.open(self.fifo, os.O_WRONLY | os.O_NONBLOCK))
        except OSError:
            pass

    def reap(self, deadline):
        """Waits until DEADLINE for the reader to end."""
        self.join(max(0.0, deadline - time.monotonic()))


def boot(out, kernel, initrd, append, memory=512, watchdog_device=False, qmp=False, disk=None,
         snapshot=False, limit=600, smp=1):
    """One VM booted from KERNEL and INITRD with the command line APPEND;
    WATCHDOG_DEVICE adds the i6300esb, QMP records the machine events,
    DISK is a raw image on virtio (SNAPSHOT: its writes thrown away). QEMU
    gets LIMIT seconds. Returns QEMU's exit status (124 or 137: stopped at
    the limit). The files of an earlier boot in OUT are replaced."""
    os.makedirs(out, exist_ok=True)
    for name in RUN_FILES + tuple(f"{n}.{e}" for n in ("serial", "qmp") for e in ("in", "out")):
        if os.path.lexists(os.path.join(out, name)):
            os.unlink(os.path.join(out, name))
    fifos = ["serial"] + (["qmp"] if qmp else [])
    for name in fifos:
        for end in ("in", "out"):
            os.mkfifo(os.path.join(out, f"{name}.{end}"))
    # QEMU reads NAME.in and writes NAME.out; the write side of each .in is
    # held here, so QEMU's open of it returns, and for QMP it carries the
    # handshake, after which QEMU reports each event as a JSON line.
    held = [os.open(os.path.join(out, f"{name}.in"), os.O_RDWR) for name in fifos]
    if qmp:
        os.write(held[1], b'{"execute":"qmp_capabilities"}\n')
    readers = [_Reader(os.path.join(out, "serial.out"), os.path.join(out, "console.stamped"), True)]
    if qmp:
        readers.append(_Reader(os.path.join(out, "qmp.out"), os.path.join(out, "qmp.log"), False))
    for r in readers:
        r.start()
    cmd = ["setpriv", "--pdeathsig", "KILL", "--", "timeout", "-k", "5", str(int(limit)),
           "setpriv", "--pdeathsig", "KILL", "--", "qemu-system-aarch64",
           "-M", "virt", "-cpu", "cortex-a57", "-m", str(memory), "-smp", str(smp), "-nographic",
           "-no-reboot", "-nic", "none", "-monitor", "none",
           "-chardev", f"pipe,id=console,path={out}/serial", "-serial", "chardev:console",
           "-action", "watchdog=reset", "-kernel", kernel, "-initrd", initrd, "-append", append]
    if qmp:
        cmd += ["-chardev", f"pipe,id=qmp,path={out}/qmp", "-mon", "chardev=qmp,mode=control"]
    if watchdog_device:
        cmd += ["-device", "i6300esb"]
    if disk:
        cmd += (["-snapshot"] if snapshot else []) + [
            "-drive", f"file={disk},format=raw,if=none,id=disk", "-device", "virtio-blk-pci,drive=disk"]
    with open(os.path.join(out, "qemu.out"), "wb") as log:
        status = subprocess.call(cmd, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    with open(os.path.join(out, "qemu.end"), "w") as f:
        f.write(f"{time.time():.6f}\n")
    for fd in held:
        os.close(fd)
    deadline = time.monotonic() + READER_GRACE_S
    for r in readers:
        r.release()
    for r in readers:
        r.reap(deadline)
    for name in fifos:
        for end in ("in", "out"):
            os.unlink(os.path.join(out, f"{name}.{end}"))
    with open(os.path.join(out, "console.stamped"), "rb") as src, \
            open(os.path.join(out, "console.txt"), "wb") as dst:
        for line in src:
            dst.write(line.partition(b"\t")[2])
    with open(os.path.join(out, "qemu.status"), "w") as f:
        f.write(f"{status}\n")
    return status


# A scenario's verdicts.

class Checks:
    """The verdicts of one scenario: each failed check prints "FAIL: ..."
    and is counted; report() ends the run with the console shown when any
    failed."""

    def __init__(self):
        self.failures = 0

    def fail(self, text):
        print(f"FAIL: {text}", flush=True)
        self.failures += 1

    def check(self, ok, text):
        """Fails with TEXT unless OK; returns OK."""
        if not ok:
            self.fail(text)
        return bool(ok)

    def verdict(self, v, extra=""):
        """A qxtest.timing verdict: fails with its figures unless on time."""
        return self.check(v, v.text + (f" ({extra})" if extra else ""))

    def within(self, value, low, high, what):
        """VALUE lies in LOW .. HIGH (a missing value fails)."""
        if value is None or not low <= value <= high:
            shown = "missing" if value is None else f"{value:.2f}"
            self.fail(f"{what} is {shown}, want {low:.2f} .. {high:.2f}")
            return False
        return True

    def expect_lines(self, lines, patterns, what="the daemon printed", item="daemon line"):
        """LINES are PATTERNS, one full match each, in order."""
        if len(lines) != len(patterns):
            self.fail(f"{what} {len(lines)} lines, want {len(patterns)}:")
            for line in lines:
                print(f"  | {line}")
            return
        for i, (line, pattern) in enumerate(zip(lines, patterns), 1):
            if not re.fullmatch(pattern, line):
                self.fail(f"{item} {i} is '{line}', want /{pattern}/")

    def report(self, summary, out, lines):
        """Prints SUMMARY, the count and where the run's files are (OUT),
        and after a failure the console LINES; returns the exit status."""
        print(f"{summary}, {self.failures} failure(s); files in {out}", flush=True)
        if self.failures:
            print("console:")
            for line in lines:
                print(f"  | {line}")
            return 1
        return 0


def main_guard(fn):
    """Runs FN(), a GuestError ending the program with its message."""
    try:
        sys.exit(fn())
    except GuestError as e:
        sys.exit(f"{os.path.basename(sys.argv[0])}: {e}")
