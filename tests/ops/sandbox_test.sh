# The unit runs the daemon as root without any capability, with /proc
# reduced to processes it may see, and with /var/lib/systemd reduced to the
# read-only host key. systemd-creds, which the daemon runs to encrypt and
# decrypt its credentials, must work in that view. The test builds the view
# in a private mount namespace with its own host key; the machine's key is
# never touched.
source "$(dirname "$0")/lib.sh"

[[ $(id -u) == 0 ]] || skip "needs root"
command -v unshare >/dev/null && command -v setpriv >/dev/null || skip "needs util-linux unshare and setpriv"
[[ -x /usr/bin/systemd-creds ]] || skip "needs /usr/bin/systemd-creds"
unshare --mount --pid --fork true 2>/dev/null || skip "cannot create namespaces here"

cat >"$scratch/inner.sh" <<'INNER'
set -eu
scratch=$1
mount -t proc -o subset=pid,hidepid=invisible proc /proc || exit 77
mkdir -p /var/lib/systemd
mount -t tmpfs -o mode=0755 tmpfs /var/lib/systemd
/usr/bin/systemd-creds setup >/dev/null 2>&1
mount --bind /var/lib/systemd/credential.secret /var/lib/systemd/credential.secret
mount -o remount,bind,ro /var/lib/systemd/credential.secret
mount -o remount,ro /var/lib/systemd
# As the unit's daemon: no capabilities, no way to gain any.
capless() { setpriv --no-new-privs --bounding-set=-all --inh-caps=-all --ambient-caps=-all "$@"; }
[ "$(capless grep CapEff /proc/self/status | awk '{print $2}')" = 0000000000000000 ]
printf 'secret-token' | capless env -i /usr/bin/systemd-creds encrypt --with-key=host \
	--name=credentials.cred - - >"$scratch/cred"
capless env -i /usr/bin/systemd-creds decrypt --name=credentials.cred - - <"$scratch/cred" >"$scratch/plain"
INNER

set +e
unshare --mount --pid --fork --propagation private sh "$scratch/inner.sh" "$scratch" 2>"$scratch/err"
rc=$?
set -e
[[ $rc == 77 ]] && skip "cannot mount a restricted /proc here"
[[ $rc == 0 ]] || fail "systemd-creds in the sandboxed view failed ($rc): $(cat "$scratch/err")"
[[ $rc != 0 || $(cat "$scratch/plain") == secret-token ]] || fail "decrypted text differs"

finish
