#!/usr/bin/python3
"""The virtual device: runs the switcher's firmware unmodified on this PC.

  vdev/vdev up   [--dir DIR] [--box 16|32|64] [--chassis FILE] [--fast] [--detach]
                 [--tcp-port P] [--udp-port P] [--http-port P] [--factory] [--keep-programs]
                 [--no-build] [--scale PERMILLE] [--line-rate] [--no-panel]
  vdev/vdev down [--dir DIR]
  vdev/vdev ctl  [--dir DIR] COMMAND...      talk to the simulator
  vdev/vdev exec [--dir DIR] -- CMD...       run a command inside the running device
  vdev/vdev panel [--dir DIR]                the front panel in this terminal: LCD, LEDs, keys
  vdev/vdev q3   [--dir DIR] [--listen] COMMAND...   Q3 commands on the TCP port, replies printed
  vdev/vdev power-cut [--dir DIR]            cut the board's power (SIGKILL to all of it) and
                                             wait until it is powered on again
  vdev/vdev fleet up N [--box 16|32|64] [--base-dir DIR] [--fast] [--parallel P] [--no-build]
  vdev/vdev fleet ls   [--base-dir DIR]      N devices in DIR/dev01.. (default ./vdev-fleet),
  vdev/vdev fleet down [--base-dir DIR]      each on free ports; their table in DIR/fleet.json

The board is a namespace sandbox (vdev/sandbox) whose root is the device image;
the chassis simulator (sim/) is its hardware. A long-lived manager process per
device folder (one for a whole fleet) holds the simulator, the serial ports' far
ends, the LAN namespace and the forwarder of the control ports, and powers the
board on again whenever its init ends (a "reboot -f" inside ends the sandbox).
"""
import argparse
import concurrent.futures
import ctypes
import json
import os
import re
import resource
import select
import shutil
import signal
import socket
import stat
import subprocess
import sys
import termios
import threading
import time
import tty

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
IMAGE = os.path.join(TOP, "vdev", "image")
SANDBOX = os.path.join(TOP, "vdev", "sandbox")
BUSYBOX = "/usr/bin/busybox"
DEVICE_PATH = "/bin:/sbin:/usr/bin:/usr/sbin"
DEVICE_CAPS = "-all,+net_admin,+net_raw,+net_bind_service,+sys_boot"
GATEWAY = "192.168.0.1/16"  # the factory gateway, held by the device's private LAN
# The LAN's DHCP server (busybox udhcpd, on the LAN side of the device's link).
DHCP_CONF = """interface board
start 192.168.100.10
end 192.168.100.50
max_leases 41
auto_time 0
lease_file %(run)s/udhcpd.leases
pidfile %(run)s/udhcpd.pid
option subnet 255.255.0.0
option router 192.168.0.1
option lease 3600
"""
MANAGER_CTL = "manager.ctl"  # a device's control FIFO: "down" powers it off
FLEET_SOCKET = "manager.sock"  # a fleet's manager takes its devices here
HOST_BACKLOG = 1 << 20  # bytes kept for a host client that does not read
BOOT_LIMITS = (120, 300)  # seconds `up` waits for the device: with short waits, at real speed

# (built program, place in the device); flashed at every `up`
PROGRAMS = [
    ("core/mox_core_veve", "nandflash/mox_core_veve"),
    ("core/mox_core_veve", "nandflash/daemons/oldbak/mox_core_veve.last.bak"),
    ("daemons/mox_daemons", "nandflash/mox_daemons"),
    ("panel/mox_keyboard", "nandflash/mox_keyboard"),
    ("datapip/mox_data_pip", "nandflash/mox_data_pip"),
    ("htpasswd/vchtpasswd", "usr-thttpd/bin/vchtpasswd"),
    ("web/mox_web.cgi", "nandflash/thttpd/www/mox_web.cgi"),
]
# The web page's own files (vdev/image/nandflash/thttpd/www), flashed at every
# `up` like the programs; the data files beside them (configuration.json,
# .htpasswd) are left as they are.
WEB_PAGE = os.path.join("nandflash", "thttpd", "www")
NATIVE_TOOLS = ["ps", "tcpsvd", "udpsvd", "hwclock", "syslogd", "telnetd"]  # replace busybox's in the image
SBIN_LINKS = ["syslogd"]  # tools the firmware starts by their /sbin path
HOST_TOOLS = {"sbin/ip": "/usr/sbin/ip",  # host programs the image links in explicitly
              "usr/sbin/mini_httpd.bin": "/usr/sbin/mini_httpd"}
# The web server runs as root with our setgroups shim (vdev/tools/nogroups.cpp).
MINI_HTTPD = """#!/bin/sh
LD_PRELOAD=/usr/sbin/vdev_nogroups.so exec /usr/sbin/mini_httpd.bin "$@"
"""
SKIP_APPLETS = {"ip", "init", "linuxrc"}  # iproute2's ip and our own init instead
SERIAL = [("rs232", "/dev/ttyPSC2"), ("ir", "/dev/ttyPSC5"), ("usb", "/dev/ttyPSC6")]
SIM_SERIAL = [("ttyPSC4", "/dev/ttyPSC4"), ("ttyPSC3", "/dev/ttyPSC3")]
SIM_NODES = ["sppchar", "rtc0", "i2c-0"]


def die(msg, code=1):
    print("vdev: " + msg, file=sys.stderr)
    sys.exit(code)


def say(msg):
    print("vdev: " + msg, flush=True)


def build_dir():
    return os.environ.get("MOX_BUILD_DIR") or os.path.join(TOP, "build")


def write_file(path, data, mode=0o644):
    """Writes beside the target and renames over it: never writes through a link."""
    tmp = path + ".vdev-new"
    if os.path.lexists(tmp):
        os.unlink(tmp)
    with open(tmp, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)
    os.chmod(tmp, mode)
    os.replace(tmp, path)


def copy_file(src, dst, mode=0o755):
    with open(src, "rb") as f:
        write_file(dst, f.read(), mode)


class Device:
    """The files of one device folder."""

    def __init__(self, d):
        self.dir = os.path.abspath(d)
        self.nand = os.path.join(self.dir, "nandflash")
        self.rootfs = os.path.join(self.dir, "rootfs")
        self.thttpd = os.path.join(self.dir, "usr-thttpd")
        self.run = os.path.join(self.dir, "run")
        self.sim = os.path.join(self.run, "sim")
        self.log = os.path.join(self.dir, "launcher.log")
        self.console = os.path.join(self.dir, "console.log")

    def runfile(self, name):
        return os.path.join(self.run, name)

    def read_pid(self, name):
        try:
            with open(self.runfile(name)) as f:
                return int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            return 0

    def manager_pid(self):
        """The pid of this folder's manager, 0 when none runs."""
        pid = self.read_pid("manager.pid")
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            return 0
        if b"_run" in argv and self.dir.encode() in argv:
            return pid
        # A fleet's manager runs many devices: those of its base folder that name it.
        if b"_host" in argv and any(a and self.dir.startswith(a.decode(errors="replace") + "/")
                                     for a in argv[argv.index(b"_host") + 1:]):
            return pid
        return 0

    def board_pid(self):
        pid = self.read_pid("board.pid")
        return pid if pid and os.path.exists("/proc/%d" % pid) else 0

    def ports(self):
        try:
            with open(self.runfile("ports.json")) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def tail(self, path, n=15):
        try:
            with open(path, errors="replace") as f:
                return "".join(f.readlines()[-n:])
        except OSError:
            return ""


# ---------------------------------------------------------------- flashing

PANEL_PROGRAM = "nandflash/mox_keyboard"


def flash(dev, factory, keep_programs, panel=True):
    """Fills the device's /nandflash: programs and scripts at every up, settings when missing.
    Without the panel the front-panel program is taken out of the device, so the core's
    start of it finds nothing and the panel FIFO pair is free for a test to play the panel."""
    build = build_dir()
    for d in (dev.nand, dev.thttpd):
        os.makedirs(d, exist_ok=True)
    if factory:
        keep = {dst for _, dst in PROGRAMS} if keep_programs else set()
        for base in (dev.nand, dev.thttpd):
            for root, dirs, files in os.walk(base, topdown=False):
                for name in files + dirs:
                    p = os.path.join(root, name)
                    if os.path.relpath(p, dev.dir) in keep:
                        continue
                    if os.path.isdir(p) and not os.path.islink(p):
                        if not os.listdir(p):
                            os.rmdir(p)
                    else:
                        os.unlink(p)
    if not keep_programs:
        for src, dst in PROGRAMS:
            if dst == PANEL_PROGRAM and not panel:
                continue
            s = os.path.join(build, src)
            if not os.path.exists(s):
                say("warning: %s is not built; not flashed" % src)
                continue
            os.makedirs(os.path.dirname(os.path.join(dev.dir, dst)), exist_ok=True)
            copy_file(s, os.path.join(dev.dir, dst))
        vsrc = os.path.join(IMAGE, "nandflash", "vantacore")
        vdst = os.path.join(dev.nand, "vantacore")
        os.makedirs(vdst, exist_ok=True)
        for name in sorted(os.listdir(vsrc)):
            if name != "mox_net.sh":  # written by the core: a setting
                copy_file(os.path.join(vsrc, name), os.path.join(vdst, name))
        info = subprocess.run(["git", "-C", TOP, "log", "-1", "--format=commit %H%n%cd%n%s"],
                              capture_output=True, text=True).stdout or "commit unknown\n"
        write_file(os.path.join(dev.nand, "commit-info.txt"), info)
    # The page goes with the programs; one kept by --keep-programs is only
    # filled in where a factory reset removed it.
    wsrc = os.path.join(IMAGE, WEB_PAGE)
    wdst = os.path.join(dev.dir, WEB_PAGE)
    os.makedirs(wdst, exist_ok=True)
    for name in sorted(os.listdir(wsrc)):
        if not keep_programs or not os.path.lexists(os.path.join(wdst, name)):
            copy_file(os.path.join(wsrc, name), os.path.join(wdst, name), 0o644)
    # Settings: created only when missing, so they survive down and up.
    for d in ("matrix_cfg", "log", "thttpd/www", "mox_ctrlup", "vantacore/db", "daemons/oldbak"):
        os.makedirs(os.path.join(dev.nand, d), exist_ok=True)
    os.makedirs(os.path.join(dev.thttpd, "bin"), exist_ok=True)
    login = os.path.join(dev.nand, "thttpd", "factory_login")
    if not os.path.lexists(login):
        copy_file(os.path.join(IMAGE, "nandflash", "thttpd", "factory_login"), login, 0o600)
    net = os.path.join(dev.nand, "vantacore", "mox_net.sh")
    if not os.path.lexists(net):
        copy_file(os.path.join(IMAGE, "nandflash", "vantacore", "mox_net.sh"), net)
    flag = os.path.join(dev.nand, "mox_fct_flag.tmp")
    if not os.path.lexists(flag):
        write_file(flag, b"\x00\x21")  # 33: as after a factory reset (cards' default EDIDs)
    db = os.path.join(dev.nand, "vantacore", "db", "mox_system.db")
    if not os.path.lexists(db):
        src = os.path.join(build, "core", "device", "mox_system.db")
        if os.path.exists(src):
            copy_file(src, db, 0o644)
        else:
            say("warning: the factory database is not built; the device starts without one")


def make_rootfs(dev):
    """The board's /bin, /sbin, /usr/sbin and /etc, made anew at every up."""
    if os.path.lexists(dev.rootfs):
        shutil.rmtree(dev.rootfs)  # removes links, never follows them
    for d in ("bin", "sbin", "usr/sbin"):
        os.makedirs(os.path.join(dev.rootfs, d))
    shutil.copytree(os.path.join(IMAGE, "etc"), os.path.join(dev.rootfs, "etc"), symlinks=True)
    shutil.copy2(os.path.join(IMAGE, "sbin", "init"), os.path.join(dev.rootfs, "sbin", "init"))
    if os.path.exists("/etc/ld.so.cache"):  # the libraries are the host's
        shutil.copy2("/etc/ld.so.cache", os.path.join(dev.rootfs, "etc", "ld.so.cache"))
    applets = subprocess.run([BUSYBOX, "--list"], capture_output=True, text=True, check=True).stdout
    bindir = os.path.join(dev.rootfs, "bin")
    for name in applets.split():
        if name not in SKIP_APPLETS and "/" not in name:
            os.symlink(BUSYBOX, os.path.join(bindir, name))
    for name in NATIVE_TOOLS:
        src = os.path.join(build_dir(), "vdev", "tools", name)
        if os.path.exists(src):
            dst = os.path.join(bindir, name)
            if os.path.lexists(dst):
                os.unlink(dst)  # an applet link: never write through it
            shutil.copy2(src, dst)
        else:
            say("warning: vdev/tools/%s is not built; the image uses busybox's" % name)
    for name in SBIN_LINKS:
        os.symlink("/bin/" + name, os.path.join(dev.rootfs, "sbin", name))
    for place in HOST_TOOLS:
        open(os.path.join(dev.rootfs, place), "w").close()  # mount point for the host program
    shim = os.path.join(build_dir(), "vdev", "tools", "vdev_nogroups.so")
    if os.path.exists(shim):
        shutil.copy2(shim, os.path.join(dev.rootfs, "usr", "sbin", "vdev_nogroups.so"))
    else:
        say("warning: vdev/tools/vdev_nogroups.so is not built; the web server cannot start")
    write_file(os.path.join(dev.rootfs, "usr", "sbin", "mini_httpd"), MINI_HTTPD, 0o755)


# ---------------------------------------------------------------- manager

libc = ctypes.CDLL(None, use_errno=True)
NOFILE_CHILD = 1024  # the descriptor limit the device's programs get, whatever the manager's


def child_setup():
    """In each program the manager starts: it ends with the manager (PR_SET_PDEATHSIG),
    and it gets the usual descriptor limit, not the one the manager raised for itself."""
    libc.prctl(1, signal.SIGTERM)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft > NOFILE_CHILD:
        resource.setrlimit(resource.RLIMIT_NOFILE, (NOFILE_CHILD, hard))



class OpenWatch:
    """Tells when a host client opens or closes one of the serial ports' pty paths
    (inotify), so that the manager can block instead of looking every few ms. One
    for all the devices a manager runs: a user has only 128 inotify instances."""
    EVENTS = 0x20 | 0x08 | 0x10  # IN_OPEN, IN_CLOSE_WRITE, IN_CLOSE_NOWRITE

    def __init__(self):
        self.fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0:
            raise RuntimeError("inotify: %s" % os.strerror(ctypes.get_errno()))

    def add(self, path):
        wd = libc.inotify_add_watch(self.fd, os.fsencode(path), self.EVENTS)
        if wd < 0:
            raise RuntimeError("inotify on %s: %s" % (path, os.strerror(ctypes.get_errno())))
        return wd

    def remove(self, wd):
        libc.inotify_rm_watch(self.fd, wd)

    def drain(self):
        try:
            while os.read(self.fd, 4096):
                pass
        except BlockingIOError:
            pass

    def close(self):
        os.close(self.fd)


class SerialPort:
    """A linked pty pair: the board opens `slave`; the host opens DIR/<name>, the far end of `host`."""

    def __init__(self, name, dev, slave, host, wd):
        self.name = name
        self.dev = dev  # master of the board's pty
        self.slave = slave  # held open, so the master never hangs up between boots
        self.host = host  # master of the host's pty
        self.wd = wd  # the open watch on the host side's path
        self.attached = False
        self.pending = b""  # bytes for a host client that reads slowly


class Host:
    """The manager process: runs one device (`_run`) or the devices of a fleet (`_host`), all
    in one loop that blocks until something happens: signals (a child ended, stop) on the
    wake-up pipe, host clients coming and going on the open watch, serial bytes on the
    ports, a device's control FIFO; only a pending power-on sets a time-out. A fleet's
    manager also takes new devices on its socket; it ends with its last device."""

    def __init__(self, base=None):
        self.base = base
        self.poller = select.poll()
        self.owner = {}  # fd -> the Manager it belongs to (None: the host's own)
        self.managers = []
        self.stopping = False
        self.opens = None
        self.listener = None
        self.wake = -1
        self.log = open(os.path.join(base, "manager.log"), "a") if base else sys.stdout

    def say(self, msg):
        print(time.strftime("%H:%M:%S ") + msg, file=self.log, flush=True)

    def watch(self, fd, mgr, events=select.POLLIN):
        self.poller.register(fd, events)
        self.owner[fd] = mgr

    def modify(self, fd, events):
        self.poller.modify(fd, events)

    def unwatch(self, fd):
        if self.owner.pop(fd, False) is not False:
            self.poller.unregister(fd)

    def on_signal(self, *_):
        self.stopping = True

    def main(self, first=None):
        rd, wr = os.pipe()
        os.set_blocking(wr, False)
        signal.set_wakeup_fd(wr)
        for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(s, self.on_signal)
        signal.signal(signal.SIGCHLD, lambda *_: None)
        self.wake = rd
        self.watch(rd, None)
        self.opens = OpenWatch()
        self.watch(self.opens.fd, None)
        code = 0
        try:
            if first:
                if not self.add(first):
                    return 1
            else:
                self.listen()
            self.loop()
        except RuntimeError as e:
            self.say("error: %s" % e)
            code = 1
        finally:
            for m in list(self.managers):
                self.remove(m)
            if self.listener:
                self.listener.close()
                for name in (FLEET_SOCKET, "manager.pid"):
                    if os.path.lexists(os.path.join(self.base, name)):
                        os.unlink(os.path.join(self.base, name))
                self.listener = None
                self.say("fleet manager ends")
        return code

    # -- a fleet's manager: devices join over its socket

    def socket_path(self):
        return os.path.join(self.base, FLEET_SOCKET)

    def listen(self):
        # Many devices' descriptors in one process (about a dozen each).
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 65536), hard))
        path = self.socket_path()
        if os.path.lexists(path):
            os.unlink(path)
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        old = os.umask(0o077)  # only its owner may hand it devices
        try:
            s.bind(path)
        finally:
            os.umask(old)
        s.listen(64)
        self.listener = s
        self.watch(s.fileno(), None)
        write_file(os.path.join(self.base, "manager.pid"), "%d\n" % os.getpid())
        self.say("fleet manager up (pid %d): %s" % (os.getpid(), path))

    def accept(self):
        """One `up` hands over one device: a line of JSON (its manager's arguments), answered
        with "ok" once the board is powered on, or "error TEXT"."""
        conn, _ = self.listener.accept()
        with conn:
            conn.settimeout(10)
            try:
                data = b""
                while not data.endswith(b"\n") and len(data) < 65536:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                if not data:
                    return  # someone looking whether the manager is there
                argv = json.loads(data)
                if not isinstance(argv, list) or not all(isinstance(a, str) for a in argv):
                    raise ValueError("not a list of arguments")
                opts = run_parser().parse_args(argv)
            except (OSError, ValueError, SystemExit) as e:
                self.say("refused a device: %s" % e)
                try:
                    conn.sendall(b"error bad request\n")
                except OSError:
                    pass
                return
            dev = Device(opts.dir)
            if any(m.dev.dir == dev.dir for m in self.managers):
                answer = "error a device runs in %s" % dev.dir
            else:
                answer = "ok" if self.add(Manager(dev, opts, self)) else \
                    "error the board could not be powered on; see %s" % dev.log
            try:
                conn.sendall((answer + "\n").encode())
            except OSError:
                pass

    # -- devices

    def add(self, mgr):
        try:
            mgr.start()
        except RuntimeError as e:
            mgr.log("error: %s" % e)
            mgr.power_off()
            return False
        self.managers.append(mgr)
        mgr.check_clients()
        return True

    def remove(self, mgr):
        if mgr in self.managers:
            self.managers.remove(mgr)
        mgr.power_off()

    def loop(self):
        while not self.stopping and (self.managers or self.listener):
            timeout = None
            for m in self.managers:
                t = m.timeout_ms()
                if t is not None and (timeout is None or t < timeout):
                    timeout = t
            events = self.poller.poll(timeout)
            # Boards and helpers end with a signal (SIGCHLD on the wake-up pipe) and power-ons
            # fall due at a time-out: only then are the devices looked over, not on every
            # serial byte of one of them.
            look = not events
            for fd, event in events:
                if fd not in self.owner:
                    continue  # its device left during this round
                mgr = self.owner[fd]
                if fd == self.wake:
                    os.read(fd, 512)
                    look = True
                elif self.opens and fd == self.opens.fd:
                    self.opens.drain()
                    for m in self.managers:
                        m.check_clients()
                elif self.listener and fd == self.listener.fileno():
                    self.accept()
                elif mgr is not None:
                    if mgr.handle(fd, event) == "down":
                        mgr.log("asked to power off")
                        self.remove(mgr)
                        if self.listener and not self.managers:
                            return  # a fleet's manager ends with its last device
            for m in list(self.managers) if look else ():
                try:
                    m.tick()
                except RuntimeError as e:
                    m.log("error: %s" % e)
                    self.remove(m)
            if self.listener is None and not self.managers:
                return


class Manager:
    """One device for as long as it is up: its simulator, serial ports, LAN and forwarder,
    and its board, powered on again whenever its init ends."""

    def __init__(self, dev, opts, host):
        self.dev = dev
        self.opts = opts
        self.host = host
        self.board = None  # bubblewrap's Popen
        self.board_pid = 0  # the sandbox's process 1, seen from the host
        self.board_started = 0.0
        self.next_power_on = 0.0
        self.procs = {}  # name -> Popen of the simulator, the forwarder, the LAN holder
        self.serial = []  # SerialPort
        self.ctl = -1  # the control FIFO: `down` asks this device to power off there
        # A fleet's manager keeps each device's lines in that device's log; one device's
        # manager has its log as its output.
        self.out = open(dev.log, "a") if host.base else sys.stdout
        self.err = self.out if host.base else None

    def log(self, msg):
        print(time.strftime("%H:%M:%S ") + msg, file=self.out, flush=True)

    def start(self):
        os.makedirs(self.dev.sim, exist_ok=True)
        write_file(self.dev.runfile("manager.pid"), "%d\n" % os.getpid())
        ctl = self.dev.runfile(MANAGER_CTL)
        if os.path.lexists(ctl):
            os.unlink(ctl)
        os.mkfifo(ctl, 0o600)
        self.ctl = os.open(ctl, os.O_RDWR | os.O_NONBLOCK | os.O_CLOEXEC)  # never at end of file
        self.host.watch(self.ctl, self)
        self.make_serial()
        self.start_lan()
        self.start_simulator()
        self.start_forwarder()
        self.power_on()
        if not self.board:
            raise RuntimeError("the board could not be powered on")

    def make_serial(self):
        for name, node in SERIAL:
            dm, ds = os.openpty()  # device side: the board gets the slave
            hm, hs = os.openpty()  # host side: DIR/<name> is its slave
            tty.setraw(ds)
            tty.setraw(hs)
            path = os.ttyname(hs)
            os.close(hs)  # no host client until one opens DIR/<name>
            for fd in (dm, hm, ds):
                os.set_inheritable(fd, False)
            for fd in (dm, hm):
                os.set_blocking(fd, False)
            wd = self.host.opens.add(path)
            link = os.path.join(self.dev.dir, name)
            if os.path.lexists(link):
                os.unlink(link)
            os.symlink(path, link)
            self.serial.append(SerialPort(name, dm, ds, hm, wd))
            self.host.watch(dm, self)
            self.log("%s: %s (device %s)" % (name, path, node))

    def start_lan(self):
        # A network namespace of its own, held by a sleeping process: the LAN the
        # device's eth0 is plugged into. It holds the factory gateway address.
        p = subprocess.Popen(["unshare", "--net", "--", "sleep", "infinity"],
                             preexec_fn=child_setup, stderr=self.err)
        self.procs["lan"] = p
        for _ in range(100):
            if os.readlink("/proc/%d/ns/net" % p.pid) != os.readlink("/proc/self/ns/net"):
                break
            time.sleep(0.02)
        self.netcmd(p.pid, ["link set lo up"])
        write_file(self.dev.runfile("lan.pid"), "%d\n" % p.pid)

    def netcmd(self, pid, lines):
        r = subprocess.run(["nsenter", "-t", str(pid), "-n", "ip", "-batch", "-"],
                           input="\n".join(lines) + "\n", capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError("ip in the LAN namespace: " + r.stderr.strip())

    def start_simulator(self):
        prog = os.path.join(build_dir(), "sim", "mox_sim")
        if not os.path.exists(prog):
            self.log("warning: the simulator (sim/mox_sim) is not built; the board has no hardware")
            return
        ready = os.path.join(self.dev.sim, "ready")
        if os.path.lexists(ready):
            os.unlink(ready)
        state = os.path.join(self.dev.dir, "sim-state")
        os.makedirs(state, exist_ok=True)
        cmd = [prog, "--sock", self.dev.sim, "--state", state, "--box", str(self.opts.box),
               "--scale", str(self.opts.scale),
               "--log", os.path.join(self.dev.dir, "sim.log")]
        if self.opts.chassis:
            cmd += ["--chassis", os.path.abspath(self.opts.chassis)]
        if self.opts.line_rate:
            cmd.append("--line-rate")
        self.log("simulator: " + " ".join(cmd))
        p = subprocess.Popen(cmd, preexec_fn=child_setup, stdin=subprocess.DEVNULL,
                             stdout=self.err, stderr=self.err)
        self.procs["sim"] = p
        limit = time.time() + 30
        while not os.path.exists(ready):
            if p.poll() is not None:
                raise RuntimeError("the simulator ended (status %d); see %s/sim.log"
                                   % (p.returncode, self.dev.dir))
            if time.time() > limit:
                raise RuntimeError("the simulator did not get ready within 30 s")
            time.sleep(0.01)
        write_file(self.dev.runfile("sim.pid"), "%d\n" % p.pid)

    def start_forwarder(self):
        prog = os.path.join(build_dir(), "vdev", "vdev_forward")
        if not os.path.exists(prog):
            raise RuntimeError("vdev/vdev_forward is not built; run scripts/setup")
        p = subprocess.Popen([prog, "--pid-file", self.dev.runfile("board.pid"),
                              "--tcp", str(self.opts.tcp_port), "--udp", str(self.opts.udp_port),
                              "--http", str(self.opts.http_port)],
                             stdout=subprocess.PIPE, stderr=self.err, preexec_fn=child_setup)
        self.procs["forward"] = p
        ready = p.stdout.readline().strip()
        p.stdout.close()  # nothing more comes there; one descriptor fewer per device
        if ready != b"ready":
            p.wait()
            raise RuntimeError("the forwarder could not bind its ports (see above)")

    # -- the board

    def power_on(self):
        self.next_power_on = 0.0
        nodes = [(os.ttyname(port.slave), node) for port, (_, node) in zip(self.serial, SERIAL)]
        for name, node in SIM_SERIAL:  # the simulator's ptys: resolved at every boot
            link = os.path.join(self.dev.sim, name)
            if os.path.islink(link) and os.path.exists(os.path.realpath(link)):
                nodes.append((os.path.realpath(link), node))
        args = [SANDBOX, "--image", self.dev.rootfs, "--nandflash", self.dev.nand, "--bare",
                "--hostname", "switcher", "--bind", self.dev.thttpd, "/usr/thttpd",
                "--bind", self.dev.sim, "/run/sim"]
        for place, host in HOST_TOOLS.items():
            if os.path.exists(host):  # else the tool is missing inside, not the board
                args += ["--ro-bind", host, "/" + place]
        for name in SIM_NODES:
            args += ["--symlink", "/run/sim/" + name, "/dev/" + name]
        for pts, node in nodes:
            args += ["--dev-bind", pts, node]
        info_r, info_w = os.pipe()
        block_r, block_w = os.pipe()
        args += ["--info-fd", str(info_w), "--block-fd", str(block_r), "--", "/sbin/init"]
        with open(self.dev.console, "ab") as console:
            self.board = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=console,
                                          stderr=console, pass_fds=(info_w, block_r),
                                          preexec_fn=child_setup)
        os.close(info_w)
        os.close(block_r)
        self.board_started = time.time()
        try:
            pid = self.read_info(info_r)
            # A new veth pair per boot: "eth0" goes into the board, "board" into the LAN.
            lan = self.procs["lan"].pid
            if self.link_exists(lan):
                self.netcmd(lan, ["link del board"])
            self.netcmd(lan, ["link add board type veth peer name eth0 netns %d" % pid,
                              "addr add %s dev board" % GATEWAY, "link set board up"])
            self.start_dhcp_server(lan)
            self.board_pid = pid
            write_file(self.dev.runfile("board.pid"), "%d\n" % pid)
            os.write(block_w, b"1")
            self.log("board powered on (pid %d)" % pid)
        except RuntimeError as e:
            self.log("power-on failed: %s" % e)
            self.board.kill()
            self.board.wait()
            self.board = None
            self.next_power_on = time.time() + 3
        finally:
            os.close(info_r)
            os.close(block_w)

    def start_dhcp_server(self, lan):
        # Bound to this boot's link: the one of the last boot is gone.
        old = self.procs.pop("dhcpd", None)
        if old and old.poll() is None:
            old.terminate()
            old.wait()
        conf = self.dev.runfile("udhcpd.conf")
        write_file(conf, DHCP_CONF % {"run": self.dev.run})
        leases = self.dev.runfile("udhcpd.leases")
        if not os.path.lexists(leases):
            write_file(leases, b"")
        self.procs["dhcpd"] = subprocess.Popen(
            ["nsenter", "-t", str(lan), "-n", BUSYBOX, "udhcpd", "-f", conf],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=child_setup)

    def link_exists(self, lan):
        r = subprocess.run(["nsenter", "-t", str(lan), "-n", "ip", "link", "show", "board"],
                           capture_output=True)
        return r.returncode == 0

    def read_info(self, fd):
        data = b""
        limit = time.time() + 20
        p = select.poll()  # not select(): a fleet's manager has descriptors above 1023
        p.register(fd, select.POLLIN)
        while time.time() < limit:
            if p.poll(500):
                chunk = os.read(fd, 4096)
                if not chunk:
                    break
                data += chunk
                try:
                    return int(json.loads(data)["child-pid"])
                except ValueError:
                    continue
        raise RuntimeError("the sandbox did not start; see %s" % self.dev.console)

    def board_ended(self):
        status = self.board.wait()
        why = "reboot" if status == 129 else "status %d" % status
        self.log("board stopped (%s)" % why)
        self.board = None
        self.board_pid = 0
        if os.path.lexists(self.dev.runfile("board.pid")):
            os.unlink(self.dev.runfile("board.pid"))
        # Powered on again, as a real board restarts; a board that dies at once waits a little.
        quick = time.time() - self.board_started < 3
        self.next_power_on = time.time() + (3 if quick else 0.3)

    def power_off(self):
        if self.board:
            # Killing the namespace's process 1 ends every process in it; bubblewrap
            # outside reaps it and exits (killing that first would orphan it).
            if self.board_pid:
                try:
                    os.kill(self.board_pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            try:
                self.board.wait(10)
            except subprocess.TimeoutExpired:
                self.board.kill()
                self.board.wait()
            self.board = None
        for name in ("dhcpd", "forward", "sim", "lan"):
            p = self.procs.pop(name, None)
            if p and p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        for port in self.serial:
            self.host.opens.remove(port.wd)  # before its pty can go to another device
            for fd in (port.dev, port.slave, port.host):
                self.host.unwatch(fd)
                os.close(fd)
            link = os.path.join(self.dev.dir, port.name)
            if os.path.islink(link):
                os.unlink(link)
        self.serial = []
        if self.ctl >= 0:
            self.host.unwatch(self.ctl)
            os.close(self.ctl)
            self.ctl = -1
        for name in ("board.pid", "lan.pid", "sim.pid", MANAGER_CTL, "manager.pid"):
            if os.path.lexists(self.dev.runfile(name)):
                os.unlink(self.dev.runfile(name))
        self.log("powered off")
        if self.out is not sys.stdout:
            self.out.close()

    # -- the host's loop calls these

    def timeout_ms(self):
        if not self.board and self.next_power_on:
            return max(0, int((self.next_power_on - time.time()) * 1000) + 1)
        return None

    def tick(self):
        """After every round of the loop: restarts, power-ons due, helpers that ended."""
        if self.board and self.board.poll() is not None:
            self.board_ended()
        if not self.board and self.next_power_on and time.time() >= self.next_power_on:
            self.power_on()
        for name, p in list(self.procs.items()):
            if p.poll() is not None:
                self.log("warning: %s ended (status %d)" % (name, p.returncode))
                del self.procs[name]
                if name == "lan":
                    raise RuntimeError("the LAN namespace holder ended")

    def handle(self, fd, event):
        if fd == self.ctl:
            try:
                said = os.read(fd, 512)
            except BlockingIOError:
                said = b""
            return "down" if b"down" in said else None
        self.relay(fd, event)
        return None

    def check_clients(self):
        """A host client is attached while the host side's slave is open (no hang-up)."""
        for port in self.serial:
            p = select.poll()
            p.register(port.host, select.POLLIN)
            attached = not any(ev & select.POLLHUP for _, ev in p.poll(0))
            if attached != port.attached:
                port.attached = attached
                port.pending = b""
                if attached:
                    # What the device sent before the client came is lost, as on a
                    # UART with nothing plugged in.
                    termios.tcflush(port.dev, termios.TCIFLUSH)
                    self.host.watch(port.host, self)
                else:
                    self.host.unwatch(port.host)

    def relay(self, fd, event):
        for port in self.serial:
            if fd == port.host and event & select.POLLOUT:
                self.to_host(port, b"")
            if fd not in (port.dev, port.host) or not event & (select.POLLIN | select.POLLHUP):
                continue
            try:
                data = os.read(fd, 4096)
            except OSError:
                data = b""
            if fd == port.dev:
                # The device side is always drained; without a host client the bytes are lost.
                if port.attached and data:
                    self.to_host(port, data)
            elif data:
                try:
                    os.write(port.dev, data)
                except OSError:
                    pass  # the device's input is full: lost, as on a UART
            elif port.attached:
                port.attached = False
                port.pending = b""
                self.host.unwatch(port.host)

    def to_host(self, port, data):
        """A slow host client gets its bytes later (up to a limit), not never."""
        port.pending = (port.pending + data)[-HOST_BACKLOG:]
        try:
            n = os.write(port.host, port.pending) if port.pending else 0
        except OSError:
            n = 0
        port.pending = port.pending[n:]
        if port.attached:
            self.host.modify(port.host, select.POLLIN | (select.POLLOUT if port.pending else 0))


# ---------------------------------------------------------------- commands

def free_tcp_port():
    """A TCP port on 127.0.0.1 that nothing uses now (the web port when none is given)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_free(port, kind):
    s = socket.socket(socket.AF_INET, kind)
    try:
        if kind == socket.SOCK_STREAM:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def setup_command():
    """The install-and-build step `up` runs first (a test may put a stand-in there)."""
    return os.environ.get("MOX_SETUP") or os.path.join(TOP, "scripts", "setup")


def check_host(opts, dev, installed):
    """What the install step cannot mend, each with what to do about it; run after it."""
    if os.geteuid() != 0:
        die("the virtual device needs root (network namespaces of its own); run as root")
    fix = ("scripts/setup did not install it; see its output above" if installed
           else "run scripts/setup (it installs the packages)")
    for tool in ("bwrap", "nsenter", "unshare", "ip", "setpriv"):
        if not shutil.which(tool):
            die("%s is missing; %s" % (tool, fix))
    if not os.path.exists(BUSYBOX):
        die("busybox is missing; " + fix)
    r = subprocess.run(["bwrap", "--unshare-user", "--unshare-pid", "--unshare-net", "--uid", "0",
                        "--ro-bind", "/", "/", "true"], capture_output=True, text=True)
    if r.returncode != 0:
        die("cannot create namespaces here (%s); the device needs user, pid and network "
            "namespaces (check kernel.unprivileged_userns_clone and container limits)"
            % r.stderr.strip())
    if dev.manager_pid():
        die("a device already runs in %s; 'vdev/vdev down --dir %s' first" % (dev.dir, dev.dir))
    if not port_free(opts.tcp_port, socket.SOCK_STREAM):
        die("TCP port 127.0.0.1:%d is in use; choose another with --tcp-port" % opts.tcp_port)
    if not port_free(opts.udp_port, socket.SOCK_DGRAM):
        die("UDP port 127.0.0.1:%d is in use; choose another with --udp-port" % opts.udp_port)
    if not opts.http_port:
        opts.http_port = free_tcp_port()
    elif not port_free(opts.http_port, socket.SOCK_STREAM):
        die("TCP port 127.0.0.1:%d is in use; choose another with --http-port" % opts.http_port)


def handshake(port):
    """True when the core answers '#' on the forwarded TCP port."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
            s.sendall(b"#\r")
            data = b""
            limit = time.time() + 3
            while time.time() < limit:
                chunk = s.recv(4096)
                if not chunk:
                    return False
                data += chunk
                if re.search(rb"~\d\d@ OK", data):
                    return True
    except OSError:
        pass
    return False


def device_up(dev, tcp_port):
    """The board booted its supervisor; with a core flashed, the core also answers."""
    pid = dev.board_pid()
    if not pid or not os.path.exists("/proc/%d/root/var/run/vdev.booted" % pid):
        return False
    mode = os.environ.get("MOX_VDEV_WAIT", "auto")
    if mode == "marker":
        return True
    if mode == "auto" and not os.path.exists(os.path.join(dev.nand, "mox_core_veve")):
        return True
    return handshake(tcp_port)


def cmd_up(opts):
    dev = Device(opts.dir)
    stages = []  # (name, seconds), summed up in one line once the device answers
    t = time.time()
    # Install and build first: on a fresh machine the checks below need what it installs.
    installed = not opts.no_build and not os.environ.get("MOX_VDEV_NO_BUILD")
    if installed:
        say("installing what is missing and building (scripts/setup)")
        if subprocess.run([setup_command()]).returncode != 0:
            die("the build failed (see above); fix it or use --no-build to run what is built")
        stages.append(("build", time.time() - t))
        t = time.time()
    check_host(opts, dev, installed)
    os.makedirs(dev.run, exist_ok=True)
    for name in ("manager.pid", "board.pid", "lan.pid", "sim.pid"):  # left by a killed manager
        if os.path.lexists(dev.runfile(name)):
            os.unlink(dev.runfile(name))
    say("flashing %s" % dev.nand)
    flash(dev, opts.factory, opts.keep_programs, panel=not opts.no_panel)
    if opts.no_panel and os.path.lexists(os.path.join(dev.dir, PANEL_PROGRAM)):
        os.unlink(os.path.join(dev.dir, PANEL_PROGRAM))
    make_rootfs(dev)
    stages.append(("flash", time.time() - t))
    write_file(dev.runfile("ports.json"),
               json.dumps({"tcp": opts.tcp_port, "udp": opts.udp_port, "http": opts.http_port}))
    for f in (dev.console,):
        write_file(f, "")
    say("powering on (log: %s)" % dev.log)
    argv = [dev.dir, "--box", str(opts.box),
            "--tcp-port", str(opts.tcp_port), "--udp-port", str(opts.udp_port),
            "--http-port", str(opts.http_port)]
    argv += ["--scale", str(opts.scale or (20 if opts.fast else 1000))]
    if opts.chassis:
        argv += ["--chassis", os.path.abspath(opts.chassis)]
    if opts.line_rate:
        argv.append("--line-rate")
    if opts.manager:
        mgr = hand_over(dev, opts.manager, argv)
    else:
        with open(dev.log, "wb") as log:
            mgr = subprocess.Popen([sys.executable, os.path.abspath(__file__), "_run"] + argv,
                                   stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                   start_new_session=True)
    signal.signal(signal.SIGTERM, interrupt)
    try:
        return wait_and_serve(opts, dev, mgr, stages)
    except KeyboardInterrupt:
        say("powering off")
        stop(dev, mgr.pid)
        return 130


class Hosted:
    """A device run by a fleet's manager, seen as `up` sees its own manager's process."""

    def __init__(self, dev, pid):
        self.dev = dev
        self.pid = pid

    def poll(self):
        return None if alive(self.pid) and self.dev.read_pid("manager.pid") == self.pid else 1


def hand_over(dev, path, argv):
    """Gives the device to the fleet's manager at the socket path; it answers once the board
    is powered on."""
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(120)
            s.connect(path)
            s.sendall((json.dumps(argv) + "\n").encode())
            answer = s.makefile("r", errors="replace").readline().strip()
    except OSError as e:
        die("cannot reach the fleet's manager at %s (%s)" % (path, e))
    if answer != "ok":
        die("the fleet's manager did not start the device: %s\n%s"
            % (answer[6:] if answer.startswith("error ") else answer or "no answer",
               dev.tail(dev.log)))
    return Hosted(dev, dev.read_pid("manager.pid"))


def interrupt(*_):
    raise KeyboardInterrupt


def web_answers(port):
    """True when the web server answers an HTTP request on the forwarded port (any status:
    a login asked for is an answer)."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
            s.sendall(b"HEAD / HTTP/1.0\r\n\r\n")
            s.settimeout(3)
            return s.recv(16).startswith(b"HTTP/")
    except OSError:
        return False


def wait_for_web(opts, dev, mgr, limit):
    """The device starts its web server once its description file is built: the http line
    is printed only when something answers there."""
    say("core answers; waiting for the web server (up to %d s)" % limit)
    start = time.time()
    shown = set()
    while not web_answers(opts.http_port):
        if mgr.poll() is not None:
            die("the device stopped:\n" + dev.tail(dev.log))
        waited = int(time.time() - start)
        if waited and waited % 30 == 0 and waited not in shown:
            shown.add(waited)
            say("still waiting for the web server on 127.0.0.1:%d after %d s" % (opts.http_port, waited))
        if time.time() > start + limit:
            # The control ports work: the device stays up, without the line that would not answer.
            print("vdev: warning: the web server did not answer within %d s; no http line.\n"
                  "-- last lines of the device's log (nandflash/log/messages):\n%s"
                  % (limit, dev.tail(os.path.join(dev.nand, "log", "messages"))), file=sys.stderr)
            return False
        time.sleep(0.2)
    return True


def wait_and_serve(opts, dev, mgr, stages):
    """Waits for the device, prints its endpoints and, without --detach, stays."""
    start = time.time()
    boot_limit = BOOT_LIMITS[0 if (opts.scale or (20 if opts.fast else 1000)) <= 100 else 1]
    limit = start + boot_limit
    say("waiting for the device (up to %d s)" % boot_limit)
    shown = set()
    web = True
    core = os.path.exists(os.path.join(dev.nand, "mox_core_veve"))
    while not device_up(dev, opts.tcp_port):
        if mgr.poll() is not None:
            die("the device did not start:\n" + dev.tail(dev.log))
        if dev.board_pid() and "board" not in shown:
            shown.add("board")
            say("board on; waiting for the supervisor%s" % (" and the core" if core else ""))
        waited = int(time.time() - start)
        if waited and waited % 30 == 0 and waited not in shown:
            shown.add(waited)
            say("still waiting after %d s%s" % (waited, "; the core does not answer '#' on "
                                                "127.0.0.1:%d yet" % opts.tcp_port if core else ""))
        if time.time() > limit:
            msgs = dev.tail(os.path.join(dev.nand, "log", "messages"))
            stop(dev, mgr.pid)
            die("the device did not come up within %d s; powered off.\n"
                "-- last lines of its log (nandflash/log/messages):\n%s"
                "-- last lines of its console (%s):\n%s"
                % (boot_limit, msgs, dev.console, dev.tail(dev.console)))
        time.sleep(0.05)
    stages.append(("boot", time.time() - start))
    if core and opts.no_web_wait:
        web = False
        say("the web server starts on 127.0.0.1:%d once the description file is built "
            "(not waited for)" % opts.http_port)
    elif core and os.environ.get("MOX_VDEV_WAIT", "auto") != "marker":
        web = wait_for_web(opts, dev, mgr, boot_limit)
        stages.append(("web", time.time() - start - stages[-1][1]))
    say("stages: " + ", ".join("%s %.1f s" % st for st in stages))
    print("tcp 127.0.0.1:%d" % opts.tcp_port)
    print("udp 127.0.0.1:%d" % opts.udp_port)
    if web:
        print("http 127.0.0.1:%d" % opts.http_port)
    for name, _ in SERIAL:
        print("%s %s" % (name, os.path.join(dev.dir, name)))
    sys.stdout.flush()
    if opts.detach:
        return 0
    if core:
        where = "" if opts.dir == "vdev-data" else " --dir " + opts.dir
        say("control it with, for example: vdev/vdev q3%s 'VID 1>2' 'VID? *'  (or any TCP client "
            "on 127.0.0.1:%d: #, the command, CR)" % (where, opts.tcp_port))
    say("device up; Ctrl-C powers it off")
    while mgr.poll() is None:
        time.sleep(0.5)
    return 0


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def ask_down(dev):
    """Asks the device's manager, on the device's control FIFO, to power it off."""
    try:
        fd = os.open(dev.runfile(MANAGER_CTL), os.O_WRONLY | os.O_NONBLOCK)
    except OSError:
        return False  # no FIFO, or nobody reads it
    try:
        if not stat.S_ISFIFO(os.fstat(fd).st_mode):
            return False
        os.write(fd, b"down\n")
        return True
    except OSError:
        return False
    finally:
        os.close(fd)


def stop(dev, pid=0):
    """Powers the device off and waits until its manager (or, in a fleet, its part of the
    fleet's manager) and all it started are gone."""
    pid = pid or dev.manager_pid()
    if not pid:
        return False
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            shared = b"_host" in f.read().split(b"\0")
    except OSError:
        return True  # it ended meanwhile
    if not ask_down(dev) and not shared:
        os.kill(pid, signal.SIGTERM)
    limit = time.time() + 30
    while alive(pid) and (not shared or dev.read_pid("manager.pid") == pid) \
            and time.time() < limit:
        time.sleep(0.05)
    if alive(pid) and not shared:
        os.kill(pid, signal.SIGKILL)  # its children follow it (parent-death signal)
    return True


def cmd_down(opts):
    dev = Device(opts.dir)
    if not stop(dev):
        say("no device runs in %s" % dev.dir)
    return 0


def cmd_power_cut(opts):
    """Ends the whole board at once, as pulling its plug would: process 1 of its
    namespace gets SIGKILL, so nothing inside shuts down or syncs. The manager
    powers it on again, as after a reboot; this waits for the new board."""
    dev = Device(opts.dir)
    pid = dev.board_pid()
    if not pid:
        die("the device in %s is not running (or is rebooting)" % dev.dir)
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    limit = time.time() + 60
    while dev.board_pid() in (0, pid):
        if time.time() > limit:
            die("the board was not powered on again within 60 s")
        time.sleep(0.05)
    say("power cut; board powered on again (pid %d)" % dev.board_pid())
    return 0


def cmd_ctl(opts):
    dev = Device(opts.dir)
    path = os.path.join(dev.sim, "ctl")
    if not opts.command:
        die("usage: vdev/vdev ctl [--dir DIR] COMMAND...", 2)
    try:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(120)
        s.connect(path)
        s.sendall((" ".join(opts.command) + "\n").encode())
        f = s.makefile("r", errors="replace")
        for line in f:
            line = line.rstrip("\r\n")
            if line == "OK":
                return 0
            if line.startswith("ERR"):
                print(line, file=sys.stderr)
                return 1
            print(line)
    except OSError as e:
        die("cannot reach the simulator at %s (%s); is the device up?" % (path, e))
    die("the simulator closed the connection without an answer")


def cmd_exec(opts):
    dev = Device(opts.dir)
    pid = dev.board_pid()
    if not pid:
        die("the device in %s is not running (or is rebooting)" % dev.dir)
    cmd = opts.command[1:] if opts.command[:1] == ["--"] else opts.command
    if not cmd:
        die("usage: vdev/vdev exec [--dir DIR] -- CMD...", 2)
    env = ["PATH=" + DEVICE_PATH, "HOME=/root"]
    if os.environ.get("TERM"):
        env.append("TERM=" + os.environ["TERM"])
    # The user namespace first, so nothing entered keeps the host's capabilities,
    # then only the board's capabilities.
    argv = ["nsenter", "-t", str(pid), "-U", "-m", "-n", "-i", "-u", "-p", "-r", "--wd=/",
            "--", "/usr/bin/setpriv", "--bounding-set", DEVICE_CAPS, "--",
            "/usr/bin/env", "-i"] + env + cmd
    os.execvp("nsenter", argv)


# -- a fleet: many devices started, listed and stopped as one

FLEET_FILE = "fleet.json"
FLEET_PARALLEL = 8  # boots at a time: each boot is mostly waiting (200 devices booted in
                    # 326 s at 8, 558 s at 4 on 2 cores), but flashing and the start cost CPU
FLEET_COLUMNS = ("name", "tcp", "udp", "http", "rs232", "folder")


def fleet_base(opts):
    return os.path.abspath(opts.base_dir)


def fleet_read(base):
    """The devices of the fleet in base: fleet.json's entries, and any device folder
    beside it that fleet.json does not know (it was cut short by a crash)."""
    try:
        with open(os.path.join(base, FLEET_FILE)) as f:
            devices = json.load(f)["devices"]
    except (OSError, ValueError, KeyError, TypeError):
        devices = []
    known = {d.get("folder") for d in devices if isinstance(d, dict)}
    devices = [d for d in devices if isinstance(d, dict) and isinstance(d.get("folder"), str)]
    try:
        names = sorted(os.listdir(base))
    except OSError:
        names = []
    for name in names:
        folder = os.path.join(base, name)
        if folder not in known and os.path.isdir(os.path.join(folder, "run")):
            devices.append({"name": name, "folder": folder})
    return devices


def fleet_write(base, devices):
    write_file(os.path.join(base, FLEET_FILE),
               json.dumps({"devices": devices}, indent=1) + "\n")


def fleet_table(devices, extra=None):
    rows = [FLEET_COLUMNS + ((extra[0],) if extra else ())]
    for d in devices:
        row = tuple(str(d.get(c) or "-") for c in FLEET_COLUMNS)
        rows.append(row + ((extra[1](d),) if extra else ()))
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    for r in rows:
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
    sys.stdout.flush()


def fleet_boot(opts, entry, taken, lock, flying, running):
    """Boots one device with `up --detach` on ports free now and not handed to another
    device of this fleet; fills in its endpoints. Returns an error text or None.
    `flying` holds the `up` processes running; `running` is emptied when the fleet stops."""
    err = ""
    for _ in range(3):  # a port taken by another program meanwhile: new ports
        with lock:
            ports = []
            while len(ports) < 2:
                port = free_tcp_port()
                if port not in taken and port_free(port, socket.SOCK_DGRAM):
                    taken.add(port)
                    ports.append(port)
        tcp, http = ports
        # The web servers are waited for all at once at the end: each comes some seconds after
        # its core answers, once the description file is built.
        argv = [os.path.join(TOP, "vdev", "vdev"), "up", "--detach", "--no-build", "--no-web-wait",
                "--manager", os.path.join(fleet_base(opts), FLEET_SOCKET),
                "--dir", entry["folder"], "--box", str(opts.box),
                "--tcp-port", str(tcp), "--udp-port", str(tcp), "--http-port", str(http)]
        if opts.fast:
            argv.append("--fast")
        with lock:
            if not running:
                return "stopped"
            # Its own session: a Ctrl-C reaches the fleet, which stops the boots itself.
            p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, start_new_session=True)
            flying.add(p)
        out, errs = p.communicate()
        with lock:
            flying.discard(p)
        r = subprocess.CompletedProcess(argv, p.returncode, out, errs)
        if r.returncode == 0:
            for line in r.stdout.splitlines():
                parts = line.split()
                if len(parts) == 2 and parts[0] in ("tcp", "udp", "rs232"):
                    entry[parts[0]] = (int(parts[1].rsplit(":", 1)[1]) if ":" in parts[1]
                                       else parts[1])
            entry["http"] = http
            return None
        # The launcher's own message (its first line), else the end of what it wrote.
        lines = (r.stderr.strip() or r.stdout.strip()).splitlines()
        said = [l for l in lines if l.startswith("vdev: ")]
        err = (said[-1][6:] if said else lines[-1] if lines else "status %d" % r.returncode)
        if "in use" not in err:
            break
    return err


def fleet_manager_pid(base):
    try:
        with open(os.path.join(base, "manager.pid")) as f:
            pid = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 0
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            argv = f.read().split(b"\0")
    except OSError:
        return 0
    return pid if b"_host" in argv and base.encode() in argv else 0


def start_fleet_manager(base):
    """One manager process for the whole fleet: a manager per device would cost each device
    a Python interpreter's memory (and an inotify instance, of which a user has 128)."""
    sock = os.path.join(base, FLEET_SOCKET)
    with open(os.path.join(base, "manager.log"), "ab") as log:
        p = subprocess.Popen([sys.executable, os.path.abspath(__file__), "_host", base],
                             stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                             start_new_session=True)
    limit = time.time() + 20
    while True:
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.connect(sock)  # an empty request: refused, and the manager stays
            return p
        except OSError:
            pass
        if p.poll() is not None or time.time() > limit:
            die("the fleet's manager did not start; see %s" % os.path.join(base, "manager.log"))
        time.sleep(0.02)


def fleet_wait_web(devices):
    """Waits for the web servers of the devices up, all at once; one that does not answer in
    time is named (its control ports work, as with `up`)."""
    say("waiting for the web servers (up to %d s)" % BOOT_LIMITS[1])
    limit = time.time() + BOOT_LIMITS[1]

    def one(entry):
        while not web_answers(entry["http"]):
            if time.time() > limit:
                return entry["name"]
            time.sleep(0.5)
        return None

    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        silent = [n for n in pool.map(one, devices) if n]
    if silent:
        print("vdev: warning: no web server answers on %s yet" % ", ".join(silent), file=sys.stderr)


def cmd_fleet_up(opts):
    base = fleet_base(opts)
    if not 1 <= opts.count <= 999:
        die("a fleet is 1-999 devices", 2)
    if opts.parallel < 1:
        die("--parallel is at least 1", 2)
    running = [d["name"] for d in fleet_read(base) if Device(d["folder"]).manager_pid()]
    if running or fleet_manager_pid(base):
        die("a fleet runs in %s (%s); 'vdev/vdev fleet down --base-dir %s' first"
            % (base, ", ".join(running), opts.base_dir))
    if not opts.no_build and not os.environ.get("MOX_VDEV_NO_BUILD"):
        say("installing what is missing and building (scripts/setup)")
        if subprocess.run([setup_command()]).returncode != 0:
            die("the build failed (see above); fix it or use --no-build to run what is built")
    os.makedirs(base, exist_ok=True)
    width = max(2, len(str(opts.count)))
    devices = [{"name": "dev%0*d" % (width, i), "folder": os.path.join(base, "dev%0*d" % (width, i)),
                "state": "booting"} for i in range(1, opts.count + 1)]
    host = start_fleet_manager(base)
    lock = threading.Lock()
    taken = set()
    # Written before the first boot, so that `fleet down` finds every device even when
    # this process does not live to write the rest.
    fleet_write(base, devices)
    say("booting %d devices in %s, %d at a time" % (opts.count, base, min(opts.parallel, opts.count)))
    t0 = time.time()
    failed = []

    flying = set()
    fleet_running = [True]

    def one(entry):
        err = fleet_boot(opts, entry, taken, lock, flying, fleet_running)
        with lock:
            if not fleet_running:
                return
            entry["state"] = "failed" if err else "up"
            if err:
                entry["error"] = err
                failed.append(entry)
                say("%s did not come up: %s" % (entry["name"], err))
            fleet_write(base, devices)

    signal.signal(signal.SIGTERM, interrupt)
    pool = concurrent.futures.ThreadPoolExecutor(min(opts.parallel, opts.count))
    try:
        for f in [pool.submit(one, d) for d in devices]:
            while not f.done():  # waits in steps, so that Ctrl-C is seen at once
                concurrent.futures.wait([f], 0.5)
    except KeyboardInterrupt:
        signal.signal(signal.SIGINT, signal.SIG_IGN)  # the clean-up is not cut short
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        say("interrupted; taking the fleet down")
        with lock:
            fleet_running.clear()
            boots = list(flying)
        for p in boots:  # `up` powers off what it started when told to stop
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        pool.shutdown(wait=True, cancel_futures=True)
        fleet_stop(base)
        return 130
    pool.shutdown(wait=True)
    up = [d for d in devices if d["state"] == "up"]
    if not up:
        fleet_stop(base)  # the manager, which has no device to run
    else:
        fleet_wait_web(up)
    say("%d of %d devices up in %.1f s; fleet.json: %s"
        % (len(up), len(devices), time.time() - t0, os.path.join(base, FLEET_FILE)))
    fleet_table(up)
    if failed:
        say("did not come up: " + ", ".join("%s (%s)" % (d["name"], d["error"]) for d in failed))
        return 1
    return 0


def fleet_state(entry):
    dev = Device(entry["folder"])
    if not dev.manager_pid():
        return "down"
    tcp = dev.ports().get("tcp")
    return "answers" if tcp and handshake(tcp) else "no answer"


def cmd_fleet_ls(opts):
    devices = fleet_read(fleet_base(opts))
    if not devices:
        die("no fleet in %s" % fleet_base(opts))
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        states = dict(zip((d["folder"] for d in devices), pool.map(fleet_state, devices)))
    fleet_table(devices, ("state", lambda d: states[d["folder"]]))
    return 0


def fleet_stop(base):
    """Powers off every device of the fleet; the names of those that were running."""
    devices = fleet_read(base)
    host = fleet_manager_pid(base)

    def one(entry):
        return entry["name"] if stop(Device(entry["folder"])) else None

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        stopped = [n for n in pool.map(one, devices) if n]
    # The fleet's manager ends with its last device; one that had none yet is told to.
    if host:
        if fleet_manager_pid(base) == host:
            os.kill(host, signal.SIGTERM)
        limit = time.time() + 30
        while alive(host) and time.time() < limit:
            time.sleep(0.05)
    if devices:
        for d in devices:
            if d.get("state") in ("up", "booting"):
                d["state"] = "down"
        fleet_write(base, devices)
    return stopped


def cmd_fleet_down(opts):
    base = fleet_base(opts)
    stopped = fleet_stop(base)
    say("%d devices powered off in %s" % (len(stopped), base) if stopped
        else "no device of a fleet runs in %s" % base)
    return 0


# -- a Q3 client for the shell

# A handshake under an address nobody gives the device: the port answers a line's commands in
# order, so its "~255@ OK" follows every reply to the command sent before it.
Q3_MARK = b"#255@\r"
Q3_MARK_REPLY = "~255@ OK"
Q3_NO_MARK = {"P6000", "PMOXA"}  # the port speaks another protocol after these
Q3_QUIET = 2.0  # without the mark's answer (busy device), this much silence ends the replies
Q3_ERR = re.compile(r"~\d+@\S* ?ERR \d{3}\s*$")


class Q3Lines:
    """The lines of one TCP connection to the device's control port."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.buf = b""

    def next(self, until):
        """The next line without its CR LF; None when nothing came before the time until."""
        while b"\n" not in self.buf:
            left = until - time.time() if until is not None else None
            if left is not None and left <= 0:
                return None
            if not select.select([self.sock], [], [], left)[0]:
                return None
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line.rstrip(b"\r").decode("latin-1")


def q3_ask(conn, cmd, limit):
    """Sends one command line and prints its replies; (replies, an ERR among them)."""
    name = cmd.split(" ", 1)[0].split("@")[-1].upper()
    marked = name not in Q3_NO_MARK
    conn.sock.sendall(b"#" + cmd.encode("latin-1") + b"\r" + (Q3_MARK if marked else b""))
    end = time.time() + limit
    got, err, last = 0, False, time.time()
    while True:
        until = min(end, last + Q3_QUIET) if got else end
        line = conn.next(until)
        if line is None:
            if not got and time.time() >= end:
                die("no reply to %r within %d s" % (cmd, limit))
            return got, err
        if marked and line == Q3_MARK_REPLY:
            return got, err
        print(line, flush=True)
        got += 1
        err = err or bool(Q3_ERR.match(line))
        last = time.time()


def cmd_q3(opts):
    dev = Device(opts.dir)
    port = dev.ports().get("tcp")
    if not dev.manager_pid() or not port:
        where = "" if opts.dir == "vdev-data" else " --dir " + opts.dir
        die("no device runs in %s; start one with 'vdev/vdev up%s'" % (dev.dir, where))
    cmds = []
    for c in opts.command:
        c = c[1:] if c.startswith("#") else c  # the '#' and the CR are added here
        if "\r" in c or "\n" in c or "#" in c:
            die("a command may not hold '#', CR or LF (one command per argument): %r" % c, 2)
        try:
            c.encode("latin-1")
        except UnicodeEncodeError:
            die("a command is plain text: %r" % c, 2)
        cmds.append(c)
    if not cmds and not opts.listen:
        die("usage: vdev/vdev q3 [--dir DIR] [--listen] COMMAND...   e.g. vdev/vdev q3 'VID 1>2' 'VID? *'", 2)
    failed = False
    try:
        # No greeting to wait for: the device greets only on its serial and USB ports.
        conn = Q3Lines(port)
        for c in cmds:
            got, err = q3_ask(conn, c, opts.timeout)
            failed = failed or err
        if opts.listen:
            signal.signal(signal.SIGTERM, interrupt)
            while True:
                print(conn.next(None), flush=True)
    except KeyboardInterrupt:
        pass
    except EOFError:
        die("the device closed the connection")
    except OSError as e:
        die("cannot reach the device on 127.0.0.1:%d (%s)" % (port, e))
    return 1 if failed else 0


# -- the front panel in a terminal

# LED and key numbers of the panel board and the names shown and sent for them.
PANEL_KEYS = [(str(d), d) for d in range(10)] + [
    ("ESC", 10), ("ENTER", 11), ("EXIT", 12), ("DEFAULT", 13), ("TAKE", 14), ("MENU", 15), ("LOCK", 16)]
PANEL_BACKLIGHT = 31
# Typed bytes -> panel key names; Esc alone (not the start of an escape sequence) is handled apart.
PANEL_TYPED = {b"\r": "ENTER", b"\n": "ENTER", b"\x7f": "ESC", b"\x08": "ESC", b"e": "ESC",
               b"t": "TAKE", b"m": "MENU", b"d": "DEFAULT", b"x": "EXIT", b"l": "LOCK",
               b"c": "ESC+ENTER+LOCK"}
PANEL_TYPED.update({str(d).encode(): str(d) for d in range(10)})
PANEL_HELP = [
    "keys: 0-9 digits   Enter ENTER   Esc/Backspace/e ESC   m MENU   t TAKE   d DEFAULT   x EXIT",
    "      l tap LOCK   L hold LOCK until the next key   c ESC+ENTER+LOCK   q or Ctrl-C quit",
]


class SimCtl:
    """One connection to the simulator's control socket, reopened when it breaks."""

    def __init__(self, path):
        self.path = path
        self.sock = None
        self.buf = b""

    def ask(self, line):
        """The answer lines before OK; None when the simulator cannot be reached or says ERR."""
        for _ in range(2):
            try:
                if self.sock is None:
                    self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                    self.sock.settimeout(5)
                    self.sock.connect(self.path)
                    self.buf = b""
                self.sock.sendall(line.encode() + b"\n")
                lines = []
                while True:
                    while b"\n" not in self.buf:
                        chunk = self.sock.recv(65536)
                        if not chunk:
                            raise OSError("closed")
                        self.buf += chunk
                    one, self.buf = self.buf.split(b"\n", 1)
                    one = one.decode(errors="replace")
                    if one == "OK":
                        return lines
                    if one.startswith("ERR"):
                        return None
                    lines.append(one)
            except OSError:
                if self.sock is not None:
                    self.sock.close()
                self.sock = None
        return None


def parse_panel(lines):
    """The `panel` answer as (lcd lines, steady mask, blink mask, keys mask), or None."""
    lcd, steady, blink, keys = ["", ""], 0, 0, 0
    try:
        for line in lines:
            if line.startswith("LCD0 ") or line.startswith("LCD1 "):
                lcd[int(line[3])] = line[5:].strip()[1:-1]
            elif line.startswith("LEDS "):
                steady, blink = (int(x, 16) for x in line.split()[1:3])
            elif line.startswith("KEYS "):
                keys = int(line.split()[1], 16)
    except (ValueError, IndexError):
        return None
    return lcd, steady, blink, keys


def panel_screen(state, phase, note, held_lock):
    """The lines of the drawn panel. Markers keep it readable without colours: [NAME] lit,
    {NAME} blinking, plain NAME dark."""
    if state is None:
        return ["", "  (the simulator does not answer: is the device up?)", ""] + PANEL_HELP
    lcd, steady, blink, _ = state
    light = bool((steady | blink) >> PANEL_BACKLIGHT & 1)
    text_on, text_off = ("\x1b[1m", "\x1b[0m") if light else ("\x1b[2m", "\x1b[0m")
    out = ["  +" + "-" * 42 + "+"]
    for line in lcd:
        out.append("  | " + text_on + line.ljust(40)[:40] + text_off + " |")
    out.append("  +" + "-" * 42 + "+")
    out.append("  backlight: " + ("blinking" if blink >> PANEL_BACKLIGHT & 1 else "on" if light else "off"))
    cells = []
    for name, n in PANEL_KEYS:
        if blink >> n & 1:
            cells.append(("\x1b[5;33m{%s}\x1b[0m" if phase else "{%s}") % name)
        elif steady >> n & 1:
            cells.append("\x1b[1;33m[%s]\x1b[0m" % name)
        else:
            cells.append(" %s " % name)
    out.append("  LEDs: " + " ".join(cells[:10]))
    out.append("        " + " ".join(cells[10:]))
    out.append("  " + ("LOCK held (the next key releases it)" if held_lock else note))
    out.append("")
    return out + PANEL_HELP


def cmd_panel(opts):
    dev = Device(opts.dir)
    ctl = SimCtl(os.path.join(dev.sim, "ctl"))
    if ctl.ask("panel") is None:
        die("cannot reach the simulator in %s; is the device up?" % dev.dir)
    fd_in = sys.stdin.fileno()
    saved = termios.tcgetattr(fd_in) if os.isatty(fd_in) else None
    out = sys.stdout

    def on_signal(*_):
        raise SystemExit(0)

    for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(sig, on_signal)
    held_lock = False
    note = "ready"
    drawn = None
    try:
        if saved is not None:
            tty.setraw(fd_in)
        out.write("\x1b[?25l\x1b[H\x1b[2J")
        while True:
            phase = int(time.monotonic() * 2) % 2
            state = None
            lines = ctl.ask("panel")
            if lines is not None:
                state = parse_panel(lines)
            screen = panel_screen(state, phase, note, held_lock)
            if screen != drawn:
                out.write("\x1b[H" + "".join(l + "\x1b[K\r\n" for l in screen) + "\x1b[J")
                out.flush()
                drawn = screen
            r, _, _ = select.select([fd_in], [], [], 0.2)
            if not r:
                continue
            data = os.read(fd_in, 64)
            if not data:
                break
            # An escape sequence (arrows, function keys) is one read that starts with Esc; Esc
            # alone is the ESC key. Anything else is taken byte by byte.
            typed = [data] if data.startswith(b"\x1b") else [bytes([b]) for b in data]
            for one in typed:
                if one in (b"q", b"\x03"):
                    return 0
                if held_lock:
                    ctl.ask("key LOCK up")
                    held_lock = False
                    note = "LOCK released"
                    if one == b"L":
                        continue
                if one == b"L":
                    held_lock = ctl.ask("key LOCK down") is not None
                    continue
                name = "ESC" if one == b"\x1b" else PANEL_TYPED.get(one)
                if name is None:
                    note = "not a panel key: %r" % one.decode(errors="replace")
                    continue
                ok = ctl.ask("key %s tap" % name) is not None
                note = ("sent %s" if ok else "could not send %s") % name
        return 0
    finally:
        if held_lock:
            ctl.ask("key LOCK up")
        out.write("\x1b[?25h\r\n")
        out.flush()
        if saved is not None:
            termios.tcsetattr(fd_in, termios.TCSADRAIN, saved)


def run_parser(run=None):
    """The arguments of one device's manager: `_run`'s, and what `up` hands a fleet's manager."""
    run = run or argparse.ArgumentParser(prog="vdev _run", add_help=False)
    run.add_argument("dir")
    run.add_argument("--box", type=int, default=16)
    run.add_argument("--chassis")
    run.add_argument("--scale", type=int, default=1000)
    run.add_argument("--line-rate", action="store_true")
    run.add_argument("--tcp-port", type=int, default=5000)
    run.add_argument("--udp-port", type=int, default=50000)
    run.add_argument("--http-port", type=int, default=0)
    return run


def main():
    p = argparse.ArgumentParser(prog="vdev", description=__doc__.split("\n")[0])
    sub = p.add_subparsers(dest="cmd", required=True)
    up = sub.add_parser("up", help="build, flash and power on the device")
    up.add_argument("--dir", default="vdev-data")
    up.add_argument("--box", type=int, choices=(16, 32, 64), default=16)
    up.add_argument("--chassis")
    up.add_argument("--fast", action="store_true", help="short hardware waits (tests)")
    up.add_argument("--scale", type=int, help="hardware wait scale in per mille (benchmarks)")
    up.add_argument("--line-rate", action="store_true",
                    help="card UART bytes take 10 bits at the line speed (benchmarks)")
    up.add_argument("--detach", action="store_true")
    up.add_argument("--tcp-port", type=int, default=5000)
    up.add_argument("--udp-port", type=int, default=50000)
    up.add_argument("--http-port", type=int, default=0,
                    help="host port of the web server (default: a free one)")
    up.add_argument("--factory", action="store_true", help="reset the settings to the factory image")
    up.add_argument("--keep-programs", action="store_true", help="do not flash the built programs")
    up.add_argument("--no-build", action="store_true", help="use what is built")
    up.add_argument("--no-web-wait", action="store_true",
                    help="return once the control ports answer, without the http line: the web "
                         "server comes some seconds later (harnesses that do not need it at once)")
    up.add_argument("--manager", metavar="SOCKET",
                    help="hand the device to a fleet's manager (fleet up does) instead of one of its own")
    up.add_argument("--no-panel", action="store_true",
                    help="boot without the front-panel program (a test plays the panel on its FIFO pair)")
    down = sub.add_parser("down", help="power off and stop everything")
    down.add_argument("--dir", default="vdev-data")
    cut = sub.add_parser("power-cut", help="cut the power (no shutdown) and power on again")
    cut.add_argument("--dir", default="vdev-data")
    for name in ("ctl", "exec"):
        c = sub.add_parser(name)
        c.add_argument("--dir", default="vdev-data")
        c.add_argument("command", nargs=argparse.REMAINDER)
    q3 = sub.add_parser("q3", help="send Q3 commands to the device's TCP port, print the replies")
    q3.add_argument("--dir", default="vdev-data")
    q3.add_argument("--listen", action="store_true",
                    help="then print every notification until Ctrl-C")
    q3.add_argument("--timeout", type=int, default=30, help="seconds to wait for a reply")
    q3.add_argument("command", nargs="*")
    pan = sub.add_parser("panel", help="the front panel in this terminal")
    pan.add_argument("--dir", default="vdev-data")
    fl = sub.add_parser("fleet", help="many devices, each in its own folder on its own ports")
    flsub = fl.add_subparsers(dest="fleet_cmd", required=True)
    flup = flsub.add_parser("up", help="boot N devices; print and write (fleet.json) their ports")
    flup.add_argument("count", type=int)
    flup.add_argument("--box", type=int, choices=(16, 32, 64), default=16)
    flup.add_argument("--fast", action="store_true", help="short hardware waits (tests)")
    flup.add_argument("--parallel", type=int, default=FLEET_PARALLEL, help="boots at a time")
    flup.add_argument("--no-build", action="store_true", help="use what is built")
    for name in ("ls", "down"):
        flsub.add_parser(name)
    for c in [flup] + [flsub.choices[n] for n in ("ls", "down")]:
        c.add_argument("--base-dir", default="vdev-fleet")
    run_parser(sub.add_parser("_run"))  # one device's manager, started by `up`
    host = sub.add_parser("_host")  # a fleet's manager, started by `fleet up`
    host.add_argument("base")
    opts = p.parse_args()
    if opts.cmd == "up":
        if not 0 <= opts.http_port < 65536:
            die("ports are 1-65535", 2)
        for v in (opts.tcp_port, opts.udp_port):
            if not 0 < v < 65536:
                die("ports are 1-65535", 2)
        if opts.scale is not None and not 1 <= opts.scale <= 100000:
            die("--scale is 1-100000 per mille", 2)
        if opts.chassis and not os.path.isfile(opts.chassis):
            die("chassis file %s not found" % opts.chassis, 2)
        return cmd_up(opts)
    if opts.cmd == "_run":
        host = Host()
        return host.main(Manager(Device(opts.dir), opts, host))
    if opts.cmd == "_host":
        return Host(os.path.abspath(opts.base)).main()
    if opts.cmd == "fleet":
        return {"up": cmd_fleet_up, "ls": cmd_fleet_ls, "down": cmd_fleet_down}[opts.fleet_cmd](opts)
    return {"down": cmd_down, "ctl": cmd_ctl, "exec": cmd_exec, "panel": cmd_panel, "q3": cmd_q3,
            "power-cut": cmd_power_cut}[opts.cmd](opts)


if __name__ == "__main__":
    sys.exit(main())
