#!/usr/bin/python3
"""Signed shutdown against the real logind of a booted systemd.

With a blocking shutdown inhibitor held, the agent refuses (the failed
event, the journal line) and the container stays up. With only a delay
inhibitor, a signed shutdown powers the container off: systemd-nspawn
ends.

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

        step("a blocking inhibitor: refused, the container stays up")
        b.service("quillmere-test-block", ["systemd-inhibit", "--what=shutdown", "--mode=block",
                                           "--who=test", "--why=blocking", "sleep", "300"])
        b.wait_for("inhibitor", lambda: "block" in b.sh("systemd-inhibit --list --no-pager").stdout)
        stack.publish(b, stack.signed("shutdown", "sys-off-1"))
        failed = stack.wait_event(b, "agent.shutdown.failed", "sys-off-1")
        fail.check(failed, "no shutdown.failed event: %r" % stack.events(b))
        fail.check("Falha ao executar shutdown: poweroff: shutdown_inhibited" in stack.journal(b),
                   "no refusal line in the journal")
        fail.check(not b.wait_exit(3), "the container powered off despite the inhibitor")
        fail.check(b.sh("systemctl is-system-running", check=False).stdout.strip() in
                   ("running", "degraded"), "the system is going down")

        step("a delay inhibitor does not stop it: the container powers off")
        b.sh("systemctl stop quillmere-test-block")
        b.service("quillmere-test-delay", ["systemd-inhibit", "--what=shutdown", "--mode=delay",
                                           "--who=test", "--why=delaying", "sleep", "300"])
        stack.publish(b, stack.signed("shutdown", "sys-off-2"))
        fail.check(b.wait_exit(60), "the container is still up after a signed shutdown")
    finally:
        b.close()


if __name__ == "__main__":
    sys.exit(box.main(test))
