#!/usr/bin/python3
"""The daemon under a Type=notify unit, as a whole process.

A datagram socket stands in for the service manager. The daemon (the
test-only executable, pointed at a scratch state directory and socket)
must report READY=1 only once its control socket accepts connections,
report its dormant condition, and report STOPPING=1 on SIGTERM before
exiting 0. Its output must be the same as a run without NOTIFY_SOCKET.
A daemon whose control socket cannot listen keeps running without it, so
it must still report READY=1: the manager would otherwise kill it at the
start time-out and start it again, over and over.

Usage: readiness_test.py BUILD_DIR SOURCE_DIR. Exit 77 means skipped.
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading

SKIP = 77
WAIT = 15.0
DORMANT = "STATUS=Dormant: waiting for a link (quillmere-agent link)"

failures = []


def fail(msg):
    print("FAIL: " + msg, file=sys.stderr)
    failures.append(msg)


class Daemon:
    """The test-only daemon with its output collected line by line."""

    def __init__(self, exe, scratch, notify_path, socket_path=None):
        env = {
            "PATH": "/usr/bin:/bin",
            "INVOCATION_ID": "0123456789abcdef0123456789abcdef",
            "QUILLMERE_STATE_DIR": os.path.join(scratch, "state"),
            "QUILLMERE_SOCKET": os.path.join(scratch, "run", "agent.sock"),
            "QUILLMERE_API_BASE": "https://127.0.0.1:9",
            "QUILLMERE_HOST_KEY_PATH": os.path.join(scratch, "no-host-key"),
            "QUILLMERE_DBUS_ADDRESS": "unix:path=" + os.path.join(scratch, "no-bus"),
            "LANG": "C.UTF-8",
        }
        if socket_path:
            env["QUILLMERE_SOCKET"] = socket_path
        if notify_path:
            env["NOTIFY_SOCKET"] = notify_path
        # A sanitizer build's daemon fails on a report as the tests do.
        for name in ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        self.socket_path = env["QUILLMERE_SOCKET"]
        self.lines = []
        self.cond = threading.Condition()
        self.proc = subprocess.Popen([exe], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.readers = [threading.Thread(target=self._read, args=(s, p), daemon=True)
                        for s, p in ((self.proc.stdout, "out: "), (self.proc.stderr, "err: "))]
        for r in self.readers:
            r.start()

    def _read(self, stream, prefix):
        for line in stream:
            with self.cond:
                self.lines.append(prefix + line.rstrip("\n"))
                self.cond.notify_all()

    def wait_line(self, needle):
        with self.cond:
            return self.cond.wait_for(lambda: any(needle in l for l in self.lines), WAIT)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            status = self.proc.wait(WAIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            status = self.proc.wait()
        for r in self.readers:
            r.join(WAIT)
        return status

    def accepts(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(self.socket_path)
            return True
        except OSError:
            return False
        finally:
            s.close()


def main():
    build = sys.argv[1]
    exe = os.path.join(build, "quillmere-agent-testbed")
    if not os.access(exe, os.X_OK):
        print("SKIP: no quillmere-agent-testbed in " + build, file=sys.stderr)
        return SKIP
    if os.geteuid() != 0:
        print("SKIP: the daemon runs as root only", file=sys.stderr)
        return SKIP

    scratch = tempfile.mkdtemp(prefix="qm-ops-ready.")
    try:
        manager = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        notify_path = os.path.join(scratch, "notify")
        manager.bind(notify_path)
        manager.settimeout(WAIT)

        def next_message():
            try:
                return manager.recv(4096).decode()
            except socket.timeout:
                return None

        d = Daemon(exe, os.path.join(scratch, "a"), notify_path)
        # READY=1 and the first status may come in either order: the socket
        # is opened by a task of its own.
        seen = []
        while "READY=1" not in seen or DORMANT not in seen:
            m = next_message()
            if m is None:
                break
            seen.append(m)
            if m == "READY=1" and not d.accepts():
                fail("READY=1 sent before the control socket accepts connections")
        if "READY=1" not in seen or DORMANT not in seen:
            fail("want READY=1 and %r at start; got %r" % (DORMANT, seen))
        status = d.stop()
        rest = []
        while True:
            manager.settimeout(0.5)
            m = next_message()
            if m is None:
                break
            rest.append(m)
        if "STOPPING=1" not in rest:
            fail("no STOPPING=1 on SIGTERM; got %r" % rest)
        if status != 0:
            fail("exit status %d after SIGTERM" % status)
        with_manager = d.lines

        # The same start without a manager: nothing but the notifications
        # may differ.
        plain = Daemon(exe, os.path.join(scratch, "b"), None)
        for needle in ("Quillmere Agent dormente", "Socket local do Quillmere"):
            if not plain.wait_line(needle):
                fail("without NOTIFY_SOCKET the daemon never printed %r: %r" % (needle, plain.lines))
        status = plain.stop()
        if status != 0:
            fail("exit status %d after SIGTERM without NOTIFY_SOCKET" % status)
        # Each stream's lines, in an order that does not depend on which
        # task printed first.
        if sorted(plain.lines) != sorted(with_manager):
            fail("output differs with NOTIFY_SOCKET:\n%r\nwithout:\n%r" % (with_manager, plain.lines))

        # The socket's directory cannot be made: a file stands in its way.
        blocked = os.path.join(scratch, "not-a-dir")
        with open(blocked, "w"):
            pass
        manager.settimeout(WAIT)
        d = Daemon(exe, os.path.join(scratch, "c"), notify_path,
                   socket_path=os.path.join(blocked, "agent.sock"))
        seen = []
        while "READY=1" not in seen:
            m = next_message()
            if m is None:
                break
            seen.append(m)
        if "READY=1" not in seen:
            fail("no READY=1 when the control socket cannot listen; got %r" % seen)
        if not d.wait_line("Servidor de socket local encerrou"):
            fail("no warning about the control socket: %r" % d.lines)
        status = d.stop()
        if status != 0:
            fail("exit status %d after SIGTERM without a control socket" % status)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    if failures:
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
