#!/usr/bin/python3
"""Signed shutdown against the real logind of a booted systemd.

With a blocking shutdown inhibitor held (block, and block-weak where
systemd has it), the agent refuses (the failed event, the journal line)
and the container stays up. With only a delay inhibitor, a signed
shutdown powers the container off: systemd-nspawn ends.

Usage: logind_test.py BUILD_DIR SOURCE_DIR. Exit 77 means skipped.
"""
import os
import sys

import box
import stack
from box import Box, step
from stack import UNIT


def test(fail):
    build, src = sys.argv[1], sys.argv[2]
    deb = box.package(build, src)
    b = Box("qm-logind-%d" % os.getpid())
    try:
        stack.make_certs(b)
        stack.start_services(b)
        stack.use_testbed(b, build)
        step("install and link")
        r = stack.install(b, deb)
        if not fail.check(r.returncode == 0, "apt install failed:\n" + r.stdout + r.stderr):
            return
        r = stack.cli(b, "link", timeout=120)
        if not fail.check(r.returncode == 0, "link failed: %r" % r.stderr):
            return
        if not fail.check(stack.wait_status(b, stack.CONNECTED), "not connected"):
            return

        # systemd 257 added block-weak, which privileged callers may pass
        # unless they ask for inhibitors to count (the agent does), and made
        # block hold even for them unless they ask to skip it (the agent
        # does not): both refuse on every release that has them.
        modes = ["block"] + (["block-weak"] if systemd_version(b) >= 257 else [])
        for n, mode in enumerate(modes, 1):
            step("a %s inhibitor: refused, the container stays up" % mode)
            unit = "quillmere-test-" + mode
            b.service(unit, ["systemd-inhibit", "--what=shutdown", "--mode=" + mode,
                             "--who=test", "--why=held-" + mode, "sleep", "300"])
            b.wait_for("inhibitor", lambda: "held-" + mode in b.sh(
                "systemd-inhibit --list --no-pager").stdout)
            stack.publish(b, stack.signed("shutdown", "sys-off-%s" % mode))
            failed = stack.wait_event(b, "agent.shutdown.failed", "sys-off-%s" % mode)
            fail.check(failed, "%s: no shutdown.failed event: %r" % (mode, stack.events(b)))
            refusals = stack.journal(b).count(
                "Falha ao executar shutdown: poweroff: shutdown_inhibited")
            fail.check(refusals == n, "%s: %d refusal lines in the journal" % (mode, refusals))
            fail.check(not b.wait_exit(3), "the container powered off despite a %s inhibitor" % mode)
            fail.check(b.sh("systemctl is-system-running", check=False).stdout.strip() in
                       ("running", "degraded"), "the system is going down")
            b.sh("systemctl stop " + unit)

        step("a delay inhibitor does not stop it: the container powers off")
        b.service("quillmere-test-delay", ["systemd-inhibit", "--what=shutdown", "--mode=delay",
                                           "--who=test", "--why=delaying", "sleep", "300"])
        stack.publish(b, stack.signed("shutdown", "sys-off-2"))
        fail.check(b.wait_exit(60), "the container is still up after a signed shutdown")
    finally:
        b.close()


def systemd_version(b):
    return int(b.sh("systemctl --version").stdout.split()[1])


if __name__ == "__main__":
    sys.exit(box.main(test))
