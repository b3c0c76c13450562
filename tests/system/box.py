"""A throwaway machine with a real booted systemd, for the system tests.

Each Box is an overlay of a root file system, this machine's own or the one
QUILLMERE_BOX_LOWER names (another release's, scripts/debian13), booted
with systemd-nspawn under a fresh machine id: systemd, journald, dbus,
logind and polkit run inside as on any installed computer. Its network is
loopback only, or a network namespace that the test made (see Lan), never
a route anywhere else. Long-lived helpers run inside as units, so that
nothing started from outside holds up a power-off.

Everything a Box sets up (the nspawn process, its cgroups, the overlay
mount, its directories, the namespaces of a Lan) is put away by close(), and
leftovers() tells whether anything of ours is still there.
"""
import os
import shlex
import shutil
import signal
import subprocess
import tempfile
import time

SKIP = 77
PREFIX = "qm-sys."
BOOT_WAIT = 90
# The overlay's lower layer: the root file system that a Box boots.
LOWER = os.environ.get("QUILLMERE_BOX_LOWER") or "/"

# What this process made, for leftovers(): tests run in parallel, and each
# answers for its own.
_made_dirs = []
_made_netns = []
_made_cgroups = []


class Skip(Exception):
    pass


class Failures:
    """Collects failed checks; a test script exits 1 when there are any."""

    def __init__(self):
        self.items = []

    def __call__(self, msg):
        print("FAIL: " + msg, flush=True)
        self.items.append(msg)

    def check(self, ok, msg):
        if not ok:
            self(msg)
        return ok


def step(msg):
    print("== " + msg, flush=True)


def run(argv, check=True, **kw):
    kw.setdefault("stdout", subprocess.PIPE)
    kw.setdefault("stderr", subprocess.PIPE)
    kw.setdefault("text", True)
    r = subprocess.run(argv, **kw)
    if check and r.returncode != 0:
        raise RuntimeError("%s: status %d\n%s%s" % (" ".join(argv), r.returncode, r.stdout, r.stderr))
    return r


def require_host():
    if os.geteuid() != 0:
        raise Skip("needs root")
    for tool in ("/usr/bin/systemd-nspawn", "/usr/bin/nsenter", "/usr/sbin/ip"):
        if not os.access(tool, os.X_OK):
            raise Skip("needs " + tool)


CATCHER = r"""
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", int(sys.argv[1])))
print("ready", flush=True)
end = time.monotonic() + float(sys.argv[2])
while (left := end - time.monotonic()) > 0:
    s.settimeout(left)
    try:
        data, src = s.recvfrom(2048)
    except socket.timeout:
        break
    print(src[0], data.hex(), flush=True)
"""


class Lan:
    """Two network namespaces of the test's own joined by a veth pair: the
    container's (10.78.0.1/24, no default route) and a LAN peer's
    (10.78.0.2/24)."""

    def __init__(self):
        tag = "%d%d" % (os.getpid(), int(time.monotonic() * 1000) % 100000)
        self.host = "qmsys-h" + tag
        self.lan = "qmsys-l" + tag
        _made_netns.extend([self.host, self.lan])
        run(["ip", "netns", "add", self.host])
        try:
            run(["ip", "netns", "add", self.lan])
            for ns in (self.host, self.lan):
                run(["ip", "-n", ns, "link", "set", "lo", "up"])
            run(["ip", "-n", self.host, "link", "add", "lan0", "type", "veth", "peer", "name",
                 "peer0", "netns", self.lan])
            run(["ip", "-n", self.host, "addr", "add", "10.78.0.1/24", "brd", "+", "dev", "lan0"])
            run(["ip", "-n", self.lan, "addr", "add", "10.78.0.2/24", "brd", "+", "dev", "peer0"])
            run(["ip", "-n", self.host, "link", "set", "lan0", "up"])
            run(["ip", "-n", self.lan, "link", "set", "peer0", "up"])
        except Exception:
            self.close()
            raise

    @property
    def path(self):
        return "/run/netns/" + self.host

    def catch_udp(self, port, seconds):
        """Starts a catcher of UDP datagrams to `port` in the LAN namespace
        for `seconds`; returns a function that waits for it and gives what
        arrived, as (source address, bytes) pairs."""
        catcher = subprocess.Popen(
            ["ip", "netns", "exec", self.lan, "/usr/bin/python3", "-c", CATCHER, str(port),
             str(seconds)], stdout=subprocess.PIPE, text=True)
        if catcher.stdout.readline().strip() != "ready":
            raise RuntimeError("the UDP catcher did not start")

        def result():
            out, _ = catcher.communicate(timeout=seconds + 10)
            return [(l.split()[0], bytes.fromhex(l.split()[1])) for l in out.splitlines() if l]
        return result

    def close(self):
        for ns in (self.host, self.lan):
            subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)


def cgroup_parents():
    """Where a container's own cgroups go: this process's cgroup in each
    hierarchy that systemd-nspawn places a container in (the unified one,
    and on a hybrid layout the named systemd one as well)."""
    own = {}
    with open("/proc/self/cgroup") as f:
        for line in f:
            _, hierarchy, path = line.rstrip("\n").split(":", 2)
            own[hierarchy] = path
    parents = []
    for mount, marker, hierarchy in (("/sys/fs/cgroup", "cgroup.controllers", ""),
                                     ("/sys/fs/cgroup/unified", "cgroup.controllers", ""),
                                     ("/sys/fs/cgroup/systemd", "cgroup.procs", "name=systemd")):
        if os.path.exists(os.path.join(mount, marker)) and hierarchy in own:
            parents.append(mount + own[hierarchy].rstrip("/"))
    return parents


def remove_cgroup(path, timeout=10):
    """Removes a cgroup and those below it, once their processes are gone."""
    end = time.monotonic() + timeout
    while os.path.exists(path):
        for d, _, _ in os.walk(path, topdown=False):
            try:
                os.rmdir(d)
            except OSError:
                pass
        if not os.path.exists(path) or time.monotonic() > end:
            break
        time.sleep(0.1)


class Box:
    """A booted container. `upper` keeps its changes across boots: a Box
    made with the upper directory of one that powered off boots the same
    machine again."""

    def __init__(self, name, lan=None, upper_from=None, lower=None):
        self.name = name
        self.lower = upper_from.lower if upper_from else lower or LOWER
        self.lan = lan
        self.proc = None
        self.pid1 = None
        self.console = None
        self.cgroups = []
        self.owned_dir = upper_from is None
        self.dir = upper_from.dir if upper_from else tempfile.mkdtemp(prefix=PREFIX)
        _made_dirs.append(self.dir)
        self.upper = os.path.join(self.dir, "upper")
        self.work = os.path.join(self.dir, "work")
        self.root = os.path.join(self.dir, "root")
        self.mounted = False
        try:
            for d in (self.upper, self.work, self.root):
                os.makedirs(d, exist_ok=True)
            run(["mount", "-t", "overlay", "overlay", "-o", "lowerdir=%s,upperdir=%s,workdir=%s" %
                 (self.lower, self.upper, self.work), self.root])
            self.mounted = True
            if upper_from is None:
                # Another machine id than this machine's (nspawn refuses the
                # same one), as a cloned VM has.
                machine_id = run(["systemd-id128", "new"]).stdout.strip()
                self.write("/etc/machine-id", machine_id + "\n")
                # A container image's ban on starting services has no place
                # on the installed computer this box stands for.
                if os.path.lexists(self.path("/usr/sbin/policy-rc.d")):
                    os.remove(self.path("/usr/sbin/policy-rc.d"))
            self.boot()
        except Exception:
            self.close()
            raise

    def path(self, p):
        return os.path.join(self.root, p.lstrip("/"))

    def write(self, p, text, mode=0o644):
        full = self.path(p)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)
        os.chmod(full, mode)

    def copy_in(self, src, dest, mode=0o755):
        full = self.path(dest)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        shutil.copyfile(src, full)
        os.chmod(full, mode)

    def boot(self):
        net = (["--network-namespace-path=" + self.lan.path] if self.lan
               else ["--private-network"])
        self.console = open(os.path.join(self.dir, "console-%d.log" % time.time_ns()), "w")
        # With --keep-unit, nspawn puts the container's cgroups under its
        # own: started in ours, the containers of tests running side by side
        # would share one tree, each one's systemd creating and removing the
        # cgroups of the other's units of the same name (systemd 257 then
        # fails to start a unit whose cgroup the other removed). Each
        # container gets a cgroup of its own.
        self.cgroups = [os.path.join(p, os.path.basename(self.dir)) for p in cgroup_parents()]
        _made_cgroups.extend(self.cgroups)
        for c in self.cgroups:
            os.makedirs(c, exist_ok=True)

        def enter_cgroups():
            for c in self.cgroups:
                with open(os.path.join(c, "cgroup.procs"), "w") as f:
                    f.write("0")
        self.proc = subprocess.Popen(
            ["systemd-nspawn", "-q", "-D", self.root, "-b", "--register=no", "--keep-unit",
             "--link-journal=no", "--tmpfs=/tmp", "-M", self.name] + net,
            stdin=subprocess.DEVNULL, stdout=self.console, stderr=subprocess.STDOUT,
            start_new_session=True, preexec_fn=enter_cgroups)
        end = time.monotonic() + BOOT_WAIT
        while self.pid1 is None and time.monotonic() < end:
            if self.proc.poll() is not None:
                raise RuntimeError("systemd-nspawn exited with %d" % self.proc.returncode)
            # nspawn's first child is a helper that forks the container's
            # init and exits (a loaded machine shows it for seconds): only
            # the child that has become systemd is the container's PID 1.
            kids = run(["pgrep", "-P", str(self.proc.pid), "-x", "systemd|init"],
                       check=False).stdout.split()
            if kids:
                self.pid1 = int(kids[0])
            else:
                time.sleep(0.1)
        if self.pid1 is None:
            raise RuntimeError("the container's init never started")
        state = ""
        while time.monotonic() < end:
            r = self.sh("systemctl is-system-running --wait", check=False,
                        timeout=max(1, end - time.monotonic()))
            state = r.stdout.strip()
            if state in ("running", "degraded"):
                break
            time.sleep(0.2)
        if state not in ("running", "degraded"):
            raise RuntimeError("the container did not boot: %r" % state)
        if state == "degraded":
            failed = self.sh("systemctl --failed --no-legend", check=False).stdout
            print("note: booted degraded:\n" + failed, flush=True)

    def sh(self, script, check=True, input=None, timeout=120):
        """Runs a short shell script inside (it must not outlive the call)."""
        r = subprocess.run(
            ["nsenter", "-t", str(self.pid1), "-a", "/usr/bin/env", "-i",
             "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8",
             "/bin/sh", "-c", script],
            input=input, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            timeout=timeout)
        if check and r.returncode != 0:
            raise RuntimeError("in %s: %s: status %d\n%s%s" % (self.name, script, r.returncode,
                                                              r.stdout, r.stderr))
        return r

    def service(self, unit, argv, *props):
        """Starts a long-lived helper inside as a transient unit."""
        cmd = ["systemd-run", "--unit", unit, "--quiet"]
        for p in props:
            cmd += ["-p", p]
        self.sh(" ".join(shlex.quote(a) for a in cmd + list(argv)))

    def prop(self, unit, name):
        return self.sh("systemctl show -P %s %s" % (name, unit)).stdout.strip()

    def wait_for(self, what, predicate, timeout=30):
        end = time.monotonic() + timeout
        while True:
            v = predicate()
            if v or time.monotonic() > end:
                return v
            time.sleep(0.25)

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def wait_exit(self, timeout):
        """Whether systemd-nspawn ended (the container powered off)."""
        try:
            self.proc.wait(timeout)
            return True
        except subprocess.TimeoutExpired:
            return False

    def poweroff(self, timeout=60):
        """Powers off from inside and waits for nspawn to end."""
        if not self.running():
            return True
        self.sh("systemctl poweroff --no-block", check=False)
        return self.wait_exit(timeout)

    def stop(self):
        if self.proc is None:
            return
        if self.proc.poll() is None and not self.poweroff(30):
            # SIGTERM asks nspawn to power the container off; then no mercy.
            os.killpg(self.proc.pid, signal.SIGTERM)
            if not self.wait_exit(15):
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.proc = None
        self.pid1 = None
        if self.console:
            self.console.close()

    def close(self, keep_upper=False):
        """Stops the container and removes the overlay; with keep_upper the
        upper directory stays for another boot (a later close removes it)."""
        self.stop()
        for c in self.cgroups:
            remove_cgroup(c)
        if self.mounted:
            run(["umount", self.root], check=False)
            if os.path.ismount(self.root):
                run(["umount", "-l", self.root], check=False)
            self.mounted = False
        if not keep_upper:
            shutil.rmtree(self.dir, ignore_errors=True)


def leftovers():
    """What this process made and is still there: overlays, directories,
    nspawn processes, namespaces, cgroups."""
    found = []
    with open("/proc/self/mountinfo") as f:
        mounts = [line.split()[4] for line in f]
    for d in _made_dirs:
        found += ["mount: " + m for m in mounts if m.startswith(d + "/")]
        if os.path.exists(d):
            found.append("directory: " + d)
        ps = run(["pgrep", "-a", "-f", "systemd-nspawn .*-D " + d], check=False).stdout
        found += ["process: " + l for l in ps.splitlines()]
    found += ["netns: " + n for n in _made_netns if os.path.exists("/run/netns/" + n)]
    found += ["cgroup: " + c for c in _made_cgroups if os.path.exists(c)]
    return sorted(set(found))


def package(build, src):
    """The .deb that dpkg-buildpackage made from this build tree, or Skip.
    The package's executable must carry the build id of the tree's own:
    what is tested is what this tree shipped."""
    version = run(["dpkg-parsechangelog", "-l", os.path.join(src, "debian/changelog"),
                   "-S", "Version"]).stdout.strip()
    arch = run(["dpkg", "--print-architecture"]).stdout.strip()
    deb = os.path.join(os.path.dirname(os.path.abspath(src)),
                       "quillmere-agent_%s_%s.deb" % (version, arch))
    if not os.path.exists(deb):
        raise Skip("no %s: build the package (dpkg-buildpackage -b, see scripts/test)" % deb)
    tree = build_id(os.path.join(build, "quillmere-agent"))
    with tempfile.TemporaryDirectory(prefix="qm-deb.") as d:
        run(["dpkg-deb", "-x", deb, d])
        shipped = build_id(os.path.join(d, "usr/bin/quillmere-agent"))
    if not tree or tree != shipped:
        raise Skip("%s was not built from %s (build id %s, the tree's %s)" %
                   (deb, build, shipped, tree))
    return deb


def build_id(exe):
    r = run(["readelf", "-n", exe], check=False)
    for line in r.stdout.splitlines():
        if "Build ID:" in line:
            return line.split("Build ID:")[1].strip()
    return None


def main(test):
    """Runs test(failures) and reports; makes sure nothing is left."""
    fails = Failures()
    started = time.monotonic()
    try:
        require_host()
        test(fails)
    except Skip as e:
        print("SKIP: %s" % e, flush=True)
        # A run that exists to test a package (scripts/debian13) fails
        # rather than skip.
        if not os.environ.get("QUILLMERE_SYSTEM_NO_SKIP"):
            return SKIP
        fails("skipped where it must run")
    except Exception as e:  # a broken step ends the test, cleaned up
        fails("%s: %s" % (type(e).__name__, e))
    left = leftovers()
    fails.check(not left, "left behind: %s" % left)
    print("took %.1f s" % (time.monotonic() - started), flush=True)
    if fails.items:
        print("%d check(s) failed" % len(fails.items), flush=True)
        return 1
    print("all checks passed", flush=True)
    return 0
