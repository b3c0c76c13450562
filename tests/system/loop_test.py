#!/usr/bin/python3
"""The whole loop under a booted systemd: the installed unit runs the
test-only executable (a drop-in points it at a TLS broker and an HTTPS
cloud inside the container), driven through the real command-line tool.

The container is a cloned machine: its host key was made under another
machine id. It runs in a network namespace of the test's own, joined by a
veth pair to a LAN namespace where magic packets are caught.

1. first link with the foreign host key (the daemon must restart once to
   see the key that "systemd-creds setup" made anew); its token is due for
   a refresh as soon as the daemon connects;
2. a signed wake whose packet arrives on the LAN;
3. diagnostics enable, relink (its new binding due for a refresh too),
   unlink; a local `wake --wait` of a computer on the LAN that wakes on its
   packet (the unlinked daemon, in its sandbox, confirms it);
4. first link with no host key at all (restart once under Restart=);
5. kill -9: systemd restarts the daemon, which reconnects with its binding;
6. the broker stopped: the failed connection is a warning in the journal;
7. power-off and a new boot of the same machine: still linked, reconnects.

Usage: loop_test.py BUILD_DIR SOURCE_DIR. Exit 77 means skipped.
"""
import os
import subprocess
import sys
import time

import box
import stack
from box import Box, Lan, step
from stack import UNIT

MAC = "AA:BB:CC:DD:EE:0F"
RESTART_LINE = "Reiniciando uma unica vez para atualizar a visao da chave host (ALU-D-023)"


def link(b, fail, what):
    """Links through the CLI; the cloud approves at once."""
    restarts = int(b.prop(UNIT, "NRestarts"))
    r = stack.cli(b, "link", timeout=120)
    print(r.stdout + r.stderr, end="")
    ok = fail.check(r.returncode == 0, "%s: link failed (%d): %s" % (what, r.returncode, r.stderr))
    fail.check(int(b.prop(UNIT, "NRestarts")) == restarts + 1,
               "%s: the daemon did not restart exactly once (NRestarts %s -> %s)" %
               (what, restarts, b.prop(UNIT, "NRestarts")))
    return ok


def connected(b, fail, what, timeout=30):
    if stack.wait_status(b, stack.CONNECTED, timeout):
        return True
    tail = "\n".join(stack.journal(b).splitlines()[-25:])
    return fail.check(False, "%s: not connected: StatusText %r; the journal ends:\n%s" %
                      (what, stack.status_text(b), tail))


# In the LAN namespace: peer0 sleeps (its address gone) until a magic packet
# for its MAC arrives, then takes the address in argv[2].
SLEEPER = r"""
import socket, subprocess, sys
dev, cidr, old = sys.argv[1:4]
mac = open("/sys/class/net/%s/address" % dev).read().strip()
magic = b"\xff" * 6 + bytes.fromhex(mac.replace(":", "")) * 16
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3))
s.bind((dev, 0))
s.settimeout(60)
subprocess.run(["ip", "addr", "del", old, "dev", dev], check=True)
print("ready " + mac, flush=True)
while magic not in s.recv(65536):
    pass
subprocess.run(["ip", "addr", "add", cidr, "dev", dev], check=True)
print("woke", flush=True)
"""


def wake_and_wait(b, lan, fail):
    """`wake --wait` for the LAN's peer, which wakes on its packet."""
    sleeper = subprocess.Popen(["ip", "netns", "exec", lan.lan, "/usr/bin/python3", "-c", SLEEPER,
                                "peer0", "10.78.0.9/24", "10.78.0.2/24"],
                               stdout=subprocess.PIPE, text=True)
    try:
        mac = sleeper.stdout.readline().split()[1]
        b.write("/var/lib/quillmere/settings.json",
                '{"wake_targets":{"%s":{"address":"10.78.0.9"}}}' % mac, mode=0o600)
        r = stack.cli(b, "wake %s --wait" % mac, timeout=60)
        print(r.stdout + r.stderr, end="")
        fail.check(r.returncode == 0, "wake --wait: %d" % r.returncode)
        fail.check(sleeper.stdout.readline().strip() == "woke", "the peer never got its packet")
        fail.check("Wake confirmado mac=%s endereco=10.78.0.9" % mac.upper() in stack.journal(b),
                   "no confirmation in the journal")
    finally:
        sleeper.kill()
        sleeper.wait()
        b.sh("rm -f /var/lib/quillmere/settings.json")
        for args in (["del", "10.78.0.9/24"], ["add", "10.78.0.2/24", "brd", "+"]):
            subprocess.run(["ip", "-n", lan.lan, "addr"] + args + ["dev", "peer0"],
                           stderr=subprocess.DEVNULL)


def test(fail):
    build, src = sys.argv[1], sys.argv[2]
    deb = box.package(build, src)
    lan = Lan()
    b = None
    try:
        b = Box("qm-loop-%d" % os.getpid(), lan=lan)
        stack.make_certs(b)
        # Tokens that expire in 7 days: a refresh is due at every start.
        stack.start_services(b, expiry_days=7)
        stack.use_testbed(b, build)
        step("install")
        r = stack.install(b, deb)
        if not fail.check(r.returncode == 0, "apt install failed:\n" + r.stdout + r.stderr):
            return
        fail.check(stack.wait_status(b, stack.DORMANT), "not dormant after install")

        step("first link, host key made under another machine id")
        before = b.sh("stat -c %i /var/lib/systemd/credential.secret").stdout
        if link(b, fail, "foreign key"):
            fail.check(b.sh("stat -c %i /var/lib/systemd/credential.secret").stdout != before,
                       "the CLI did not make a new host key")
            connected(b, fail, "after the first link")
        fail.check(RESTART_LINE in stack.journal(b), "no restart line in the journal")

        step("the refresh due at start")
        refreshed = b.wait_for("refresh", lambda: stack.cloud_requests(b, "/agent/token/refresh"))
        fail.check(refreshed, "no refresh request")
        fail.check(b.wait_for("renewed", lambda: "Credenciais renovadas; reconectando com o novo token"
                              in stack.journal(b)), "no renewal line")
        connected(b, fail, "after the refresh")

        step("a signed wake reaches the LAN")
        caught = lan.catch_udp(9, 8)
        stack.publish(b, stack.signed("wake", "sys-wake-1", MAC))
        fail.check(stack.wait_event(b, "agent.wake.emitted", "sys-wake-1"), "no wake.emitted event")
        packets = caught()
        magic = bytes.fromhex("ff" * 6 + MAC.replace(":", "") * 16)
        fail.check(any(src == "10.78.0.1" and data == magic for src, data in packets),
                   "no magic packet on the LAN: %r" % packets)

        step("diagnostics enable")
        r = stack.cli(b, "diagnostics enable")
        fail.check(r.returncode == 0, "diagnostics: %r" % r.stderr)
        fail.check(b.wait_for("consent", lambda: any(
            e.get("event_type") == "diagnostics.consent.updated" for e in stack.events(b))),
            "no consent event")

        step("relink, the new binding due for a refresh as it connects")
        r = stack.cli(b, "relink", input="y\n", timeout=120)
        fail.check(r.returncode == 0, "relink: %r %r" % (r.stdout, r.stderr))
        revokes = stack.cloud_requests(b, "/agent/uninstall")
        fail.check(len(revokes) == 1 and revokes[0]["body"].get("reason") == "relink",
                   "relink revocations: %r" % revokes)
        connected(b, fail, "after relink")
        fail.check("Falha no relink" not in stack.journal(b), "the relink logged a failure")

        step("unlink")
        r = stack.cli(b, "unlink", input="y\n")
        fail.check(r.returncode == 0, "unlink: %r" % r.stderr)
        fail.check(stack.wait_status(b, stack.DORMANT), "not dormant after unlink")
        fail.check(len(stack.cloud_requests(b, "/agent/uninstall")) == 2, "no revocation")

        step("wake --wait, unlinked: the computer answers once its packet wakes it")
        wake_and_wait(b, lan, fail)

        step("first link with no host key at all")
        b.sh("systemctl stop %s && rm /var/lib/systemd/credential.secret && systemctl start %s" %
             (UNIT, UNIT))
        if link(b, fail, "no key"):
            connected(b, fail, "after the link without a key")

        step("kill -9: systemd restarts the daemon, which reconnects")
        pid = b.prop(UNIT, "MainPID")
        restarts = int(b.prop(UNIT, "NRestarts"))
        b.sh("kill -9 " + pid)
        fail.check(b.wait_for("restart", lambda: int(b.prop(UNIT, "NRestarts")) == restarts + 1
                              and b.prop(UNIT, "MainPID") not in ("0", pid)),
                   "no restart after kill -9")
        # Its token is due, but still works: it connects at once and renews
        # later, within a minute spread over a fleet started together.
        connected(b, fail, "after kill -9", timeout=15)

        step("a failed connection is a warning in the journal")
        # Under its priority, not as information: an operator's
        # "journalctl -p warning" sees it, without the prefix that told
        # journald which.
        # The links and the kill above started the unit four times within
        # its start limit's minute; this restart is the test's own.
        b.sh("systemctl stop quillmere-test-broker && systemctl reset-failed %s && "
             "systemctl restart %s" % (UNIT, UNIT))
        warnings = lambda: b.sh("journalctl -q -o cat -p warning -u %s --no-pager" % UNIT).stdout
        fail.check(b.wait_for("warning", lambda: "WARNING: Falha ao conectar ao IoT Core" in
                              warnings()), "no failed connection under -p warning:\n" + warnings())
        fail.check("Socket local do Quillmere disponível para a CLI" not in warnings(),
                   "an information line under -p warning")
        fail.check(not any(l.startswith("<") for l in stack.journal(b).splitlines()),
                   "a priority prefix left in the journal's text")
        b.sh("systemctl start quillmere-test-broker")

        step("power off and boot the same machine again")
        fail.check(b.poweroff(), "the container did not power off")
        b.close(keep_upper=True)
        b = Box(b.name, lan=lan, upper_from=b)
        fail.check(b.wait_for("active", lambda: b.prop(UNIT, "ActiveState") == "active"),
                   "not started at boot")
        r = stack.cli(b, "status")
        fail.check("state: linked\n" in r.stdout, "status after boot: %r" % r.stdout)
        connected(b, fail, "after a new boot", timeout=60)
    finally:
        if b:
            b.close()
        lan.close()


if __name__ == "__main__":
    sys.exit(box.main(test))
