"""The agent's world inside a Box: the package installed with apt, and for
the whole loop the test-only executable behind the installed unit (a
drop-in), a TLS mosquitto and an HTTPS cloud running inside as units, and
signed commands published to the broker."""
import hashlib
import hmac
import json
import os
import tempfile
import time

from box import run

UNIT = "quillmere-agent.service"
THING = "thing-system"
SIGNING_KEY = "sign-system"
ENDPOINT = "ep-system"
TEST_DIR = "/etc/quillmere-test"  # under /etc: the unit's PrivateTmp hides /tmp
CLOUD_LOG = "/var/log/quillmere-test-cloud.log"
EXPIRY_FILE = TEST_DIR + "/token-days"
EVENTS_LOG = "/var/log/quillmere-test-events.log"
DORMANT = "Dormant: waiting for a link (quillmere-agent link)"
CONNECTED = "Linked and connected"
HERE = os.path.dirname(os.path.abspath(__file__))


def install(box, deb):
    """apt installs the package from a file, as an administrator would; the
    box has no network, so every dependency must be there already."""
    name = os.path.basename(deb)
    box.copy_in(deb, "/root/" + name, 0o644)
    return box.sh("cd /root && DEBIAN_FRONTEND=noninteractive apt-get install -y "
                  "-o Dpkg::Use-Pty=0 /root/" + name, check=False, timeout=300)


def make_certs(box):
    """A throwaway CA and a certificate for localhost, in the box."""
    with tempfile.TemporaryDirectory(prefix="qm-certs.") as d:
        def ossl(*args):
            run(["openssl"] + list(args), cwd=d)
        ossl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-days", "2", "-subj", "/CN=Quillmere system test CA", "-keyout", "ca.key",
             "-out", "ca.pem", "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign")
        ossl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-subj", "/CN=localhost", "-keyout", "server.key", "-out", "server.csr")
        with open(os.path.join(d, "ext"), "w") as f:
            f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
        ossl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
             "-set_serial", "1", "-days", "2", "-extfile", "ext", "-out", "server.pem")
        for name in ("ca.pem", "server.pem", "server.key"):
            with open(os.path.join(d, name)) as f:
                box.write(TEST_DIR + "/" + name, f.read(), 0o644)


def start_services(box, expiry_days=365):
    """The broker on localhost:8883 and the cloud on https://localhost:8443,
    as units inside the box that start before the agent at every boot, and
    a subscriber that keeps the agent's events in EVENTS_LOG."""
    box.write(TEST_DIR + "/mosquitto.conf", "\n".join([
        "listener 8883 127.0.0.1", "allow_anonymous true", "persistence false", "user root",
        "certfile %s/server.pem" % TEST_DIR, "keyfile %s/server.key" % TEST_DIR, ""]))
    box.copy_in(os.path.join(HERE, "cloud.py"), TEST_DIR + "/cloud.py")
    set_token_lifetime(box, expiry_days)
    units = {
        "quillmere-test-broker": "/usr/sbin/mosquitto -c %s/mosquitto.conf" % TEST_DIR,
        "quillmere-test-cloud": "/usr/bin/python3 %s/cloud.py 8443 %s/server.pem %s/server.key "
                                "%s %s %s %s" % (TEST_DIR, TEST_DIR, TEST_DIR, THING, SIGNING_KEY,
                                                 EXPIRY_FILE, CLOUD_LOG),
        "quillmere-test-events": "/usr/bin/mosquitto_sub -h localhost -p 8883 --cafile %s/ca.pem "
                                 "-q 1 -t quillmere/%s/events" % (TEST_DIR, THING),
    }
    for name, cmd in units.items():
        box.write("/etc/systemd/system/%s.service" % name, "\n".join([
            "[Unit]", "Before=%s" % UNIT, "[Service]", "ExecStart=" + cmd,
            "Restart=on-failure", "RestartSec=200ms",
            "StandardOutput=append:%s" % EVENTS_LOG if name.endswith("events") else "",
            "[Install]", "WantedBy=multi-user.target", ""]))
    box.sh("systemctl daemon-reload && systemctl enable --now --quiet %s" % " ".join(units))
    box.sh("for i in $(seq 100); do ss -ltn | grep -q ':8883 ' && ss -ltn | grep -q ':8443 ' "
           "&& exit 0; sleep 0.1; done; exit 1")


def set_token_lifetime(box, days):
    """How many days the IoT tokens that the cloud issues from now on last."""
    box.write(EXPIRY_FILE, "%s\n" % days)


def use_testbed(box, build):
    """The installed unit runs the test-only executable, pointed at the
    box's own broker and cloud; everything else is the package's."""
    box.copy_in(os.path.join(build, "quillmere-agent-testbed"),
                "/usr/local/bin/quillmere-agent-testbed")
    box.write("/etc/systemd/system/%s.d/testbed.conf" % UNIT, "\n".join([
        "[Service]", "ExecStart=", "ExecStart=/usr/local/bin/quillmere-agent-testbed",
        "Environment=QUILLMERE_API_BASE=https://localhost:8443",
        "Environment=QUILLMERE_CA_FILE=%s/ca.pem" % TEST_DIR,
        "Environment=QUILLMERE_MQTT_ROOT_CA=%s/ca.pem" % TEST_DIR,
        "Environment=QUILLMERE_MQTT_PORT=8883", ""]))


def cloud_requests(box, path=None):
    r = box.sh("cat %s 2>/dev/null || true" % CLOUD_LOG)
    reqs = [json.loads(l) for l in r.stdout.splitlines() if l.strip()]
    return [q for q in reqs if path is None or q["path"] == path]


def events(box):
    r = box.sh("cat %s 2>/dev/null || true" % EVENTS_LOG)
    out = []
    for l in r.stdout.splitlines():
        try:
            out.append(json.loads(l))
        except ValueError:
            pass
    return out


def wait_event(box, event_type, command_id, timeout=20):
    def find():
        for e in events(box):
            if e.get("event_type") == event_type and e.get("command_id") == command_id:
                return e
        return None
    return box.wait_for(event_type, find, timeout)


def signed(action, command_id, mac="", key=SIGNING_KEY, endpoint=ENDPOINT):
    expires = int(time.time()) + 60
    canonical = ('{"action":"%s","command_id":"%s","endpoint_id":"%s","expires_at":%d,%s'
                 '"thing_name":"%s"}') % (action, command_id, endpoint, expires,
                                          '"target_mac":"%s",' % mac if mac else "", THING)
    sig = hmac.new(key.encode(), canonical.encode(), hashlib.sha256).hexdigest()
    return json.dumps({"action": action, "command_id": command_id, "endpoint_id": endpoint,
                       "target_mac": mac, "expires_at": expires, "thing_name": THING,
                       "sig": sig}, separators=(",", ":"))


def publish(box, payload):
    box.sh("mosquitto_pub -h localhost -p 8883 --cafile %s/ca.pem -q 1 -t quillmere/%s/commands "
           "-s" % (TEST_DIR, THING), input=payload)


def status_text(box):
    return box.prop(UNIT, "StatusText")


def wait_status(box, text, timeout=30):
    return box.wait_for(text, lambda: status_text(box) == text, timeout)


def journal(box, unit=UNIT):
    return box.sh("journalctl -q -o cat -u %s --no-pager" % unit).stdout


def cli(box, args, input=None, timeout=120):
    return box.sh("quillmere-agent " + args, check=False, input=input, timeout=timeout)
