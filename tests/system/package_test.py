#!/usr/bin/python3
"""The package as an administrator meets it, on a booted systemd.

apt installs the .deb built from this tree: the agent is enabled and
running, dormant, answers status, logs its start and rates well in
systemd's sandbox analysis. Its processes cannot write outside their two
directories. The production executable's link, with no cloud reachable,
fails cleanly and stores nothing. A stop is not held up by a client that
stops reading. A reinstall restarts the agent; removal stops it and keeps
the state; purge removes the state, warning when a binding was there.

Usage: package_test.py BUILD_DIR SOURCE_DIR. Exit 77 means skipped.
"""
import os
import sys
import time

import box
import stack
from box import Box, step
from stack import UNIT

# Where the unit's processes try to write: everything but their own two
# directories must refuse, or (PrivateTmp, PrivateDevices) keep the write
# to themselves.
PROBE_DIRS = ["/etc", "/usr", "/usr/local", "/var/lib", "/var/lib/systemd", "/var/log",
              "/var/cache", "/root", "/home", "/opt", "/srv", "/run", "/tmp", "/var/tmp",
              "/dev/shm"]
OWN_DIRS = ["/var/lib/quillmere", "/run/quillmere"]
PROBE = "quillmere-sandbox-probe"

RAW_PAIRING = r"""
import socket
s = socket.socket(socket.AF_UNIX)
s.connect("/run/quillmere/agent.sock")
s.sendall(b'{"op":"start_pairing","id":"p","params":{"host_key_preflight_complete":true}}\n')
print(s.makefile().readline())
"""

FLOODER = r"""
import socket, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect("/run/quillmere/agent.sock")
s.setblocking(False)
line = b'{"op":"get_status"}\n'
stalls = 0
while stalls < 20:
    try:
        s.send(line)
        stalls = 0
    except BlockingIOError:
        stalls += 1
        time.sleep(0.05)
open("/run/quillmere-flooder-stuck", "w").close()
time.sleep(600)
"""


def test(fail):
    build, src = sys.argv[1], sys.argv[2]
    deb = box.package(build, src)
    b = Box("qm-pkg-%d" % os.getpid())
    try:
        step("apt install " + os.path.basename(deb))
        r = stack.install(b, deb)
        if not fail.check(r.returncode == 0, "apt install failed:\n" + r.stdout + r.stderr):
            return
        fail.check(b.sh("systemctl is-enabled " + UNIT, check=False).stdout.strip() == "enabled",
                   "not enabled after install")
        fail.check(b.prop(UNIT, "ActiveState") == "active", "not running after install")
        fail.check(stack.status_text(b) == stack.DORMANT,
                   "StatusText %r" % stack.status_text(b))
        r = stack.cli(b, "status")
        fail.check(r.returncode == 0 and r.stdout.startswith("state: unlinked\n"),
                   "status: %d %r %r" % (r.returncode, r.stdout, r.stderr))
        log = stack.journal(b)
        for line in ("Sem estado local; daemon dormente aguardando vinculo pela CLI",
                     "Socket local do Quillmere disponível para a CLI",
                     "Quillmere Agent dormente: aguardando vinculo pela CLI"):
            fail.check(line in log, "journal lacks %r:\n%s" % (line, log))

        step("systemd-analyze security")
        r = b.sh("systemd-analyze security --no-pager " + UNIT, check=False)
        last = r.stdout.strip().splitlines()[-1] if r.stdout.strip() else ""
        print(last)
        try:
            exposure = float(last.split(":")[1].split()[0])
        except (IndexError, ValueError):
            exposure = None
        fail.check(exposure is not None and exposure <= 2.0, "exposure: %r" % last)

        step("the sandbox holds")
        check_sandbox(b, fail)

        step("a pairing request that skipped the key setup, under the foreign key")
        # The box's host key was made under another machine id: the daemon
        # sees it but cannot seal with it, so it must restart rather than
        # pair (the CLI would have made a new key first).
        restarts = int(b.prop(UNIT, "NRestarts"))
        b.write("/root/pair.py", RAW_PAIRING)
        r = b.sh("python3 /root/pair.py")
        fail.check('"code":"host_credential_namespace_refresh"' in r.stdout,
                   "answer: %r" % r.stdout)
        fail.check(b.wait_for("restart", lambda: int(b.prop(UNIT, "NRestarts")) == restarts + 1
                              and b.prop(UNIT, "ActiveState") == "active"),
                   "no restart (NRestarts %s)" % b.prop(UNIT, "NRestarts"))

        step("link with the production executable and no reachable cloud")
        r = stack.cli(b, "link", timeout=180)
        print(r.stdout + r.stderr, end="")
        fail.check(r.returncode == 1, "link status %d" % r.returncode)
        fail.check(r.stderr.endswith(": network_error\n"), "link error: %r" % r.stderr)
        failures = [l for l in stack.journal(b).splitlines()
                    if l.startswith("ERROR: Falha ao vincular: ")]
        fail.check(len(failures) == 1, "link failure lines in the journal: %r" % failures)
        # The daemon's lock on its store is the only file that may be there.
        left = [f for f in b.sh("ls -A /var/lib/quillmere").stdout.split() if f != "store.lock"]
        fail.check(left == [], "files left in /var/lib/quillmere: %s" % left)
        r = stack.cli(b, "status")
        fail.check(r.stdout.startswith("state: unlinked\n"), "status after: %r" % r.stdout)

        step("systemctl stop while a client stops reading")
        b.write("/root/flooder.py", FLOODER)
        b.service("quillmere-test-flooder", ["/usr/bin/python3", "/root/flooder.py"])
        stuck = b.wait_for("flooder", lambda: b.sh(
            "test -e /run/quillmere-flooder-stuck", check=False).returncode == 0, 30)
        fail.check(stuck, "the client never filled the socket")
        started = time.monotonic()
        b.sh("systemctl stop " + UNIT)
        took = time.monotonic() - started
        print("stopped in %.2f s" % took)
        fail.check(took < 2.5, "stop took %.2f s" % took)
        fail.check(b.prop(UNIT, "Result") == "success", "Result=%s" % b.prop(UNIT, "Result"))
        fail.check(b.prop(UNIT, "ExecMainStatus") == "0",
                   "exit status %s" % b.prop(UNIT, "ExecMainStatus"))
        b.sh("systemctl stop quillmere-test-flooder", check=False)
        b.sh("systemctl start " + UNIT)

        step("reinstall (an upgrade) restarts the agent")
        before = b.prop(UNIT, "MainPID")
        r = b.sh("cd /root && DEBIAN_FRONTEND=noninteractive apt-get install -y "
                 "--reinstall -o Dpkg::Use-Pty=0 /root/" + os.path.basename(deb), check=False,
                 timeout=300)
        fail.check(r.returncode == 0, "reinstall failed:\n" + r.stdout + r.stderr)
        after = b.prop(UNIT, "MainPID")
        fail.check(b.prop(UNIT, "ActiveState") == "active", "not running after reinstall")
        fail.check(after not in ("0", before), "MainPID %s before, %s after" % (before, after))

        step("apt remove stops the agent and keeps its state")
        # A binding as the daemon would have left it (the agent is stopped
        # before anything is removed, so it never reads this one).
        b.sh("printf '{}' > /var/lib/quillmere/state.json")
        r = b.sh("DEBIAN_FRONTEND=noninteractive apt-get remove -y -o Dpkg::Use-Pty=0 "
                 "quillmere-agent", check=False, timeout=300)
        fail.check(r.returncode == 0, "remove failed:\n" + r.stdout + r.stderr)
        fail.check(b.prop(UNIT, "ActiveState") in ("inactive", ""), "still running after remove")
        fail.check(b.sh("test -e /var/lib/quillmere/state.json", check=False).returncode == 0,
                   "remove deleted the state")

        step("apt purge removes the state, with a warning for the binding")
        r = b.sh("DEBIAN_FRONTEND=noninteractive apt-get purge -y -o Dpkg::Use-Pty=0 "
                 "quillmere-agent 2>&1", check=False, timeout=300)
        print(r.stdout, end="")
        fail.check(r.returncode == 0, "purge failed")
        fail.check("still counts this computer as linked" in r.stdout, "no warning on purge")
        fail.check(b.sh("test -e /var/lib/quillmere", check=False).returncode != 0,
                   "purge kept /var/lib/quillmere")

        step("purge without a binding says nothing about one")
        stack.install(b, deb)
        r = b.sh("DEBIAN_FRONTEND=noninteractive apt-get purge -y -o Dpkg::Use-Pty=0 "
                 "quillmere-agent 2>&1", check=False, timeout=300)
        fail.check(r.returncode == 0, "second purge failed")
        fail.check("linked" not in r.stdout, "warning without a binding:\n" + r.stdout)
    finally:
        b.close()


def check_sandbox(b, fail):
    """Runs a probe as one of the unit's own processes (ExecStartPost gets
    the unit's whole sandbox) and looks at what reached the machine."""
    dirs = PROBE_DIRS + OWN_DIRS
    script = "; ".join(
        "if touch %s/%s 2>/dev/null; then echo wrote %s; else echo refused %s; fi" % (d, PROBE, d, d)
        for d in dirs)
    dropin = "/etc/systemd/system/%s.d/probe.conf" % UNIT
    b.write(dropin, "[Service]\nExecStartPost=/bin/sh -c '(%s) > /run/quillmere/probe'\n" % script)
    b.sh("systemctl daemon-reload && systemctl restart " + UNIT)
    got = dict(reversed(l.split(" ", 1)) for l in b.sh("cat /run/quillmere/probe").stdout.split("\n")
               if l)
    for d in OWN_DIRS:
        fail.check(got.get(d) == "wrote", "the agent cannot write %s" % d)
    for d in PROBE_DIRS:
        reached = b.sh("test -e %s/%s" % (d, PROBE), check=False).returncode == 0
        fail.check(not reached, "a write of the agent reached %s (%s)" % (d, got.get(d)))
    # The probe's two restarts are the test's own. systemd 257 keeps a
    # unit's count of starts against its start limit (StartLimitBurst=5 a
    # minute) across daemon-reload, where systemd 252 began it anew: without
    # the reset, the steps after would have two starts fewer on Debian 13.
    b.sh("rm -f %s /var/lib/quillmere/%s /run/quillmere/%s /run/quillmere/probe && "
         "systemctl daemon-reload && systemctl restart %s && systemctl reset-failed %s" %
         (dropin, PROBE, PROBE, UNIT, UNIT))


if __name__ == "__main__":
    sys.exit(box.main(test))
