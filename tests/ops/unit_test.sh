# The service unit passes systemd's own checks: it loads cleanly with every
# referenced executable and manual page resolved, and its sandbox keeps the
# exposure score at or below 2.5.
source "$(dirname "$0")/lib.sh"

command -v systemd-analyze >/dev/null || skip "systemd-analyze not installed"
unit=$src/packaging/quillmere-agent.service

# Offline security scoring reads the unit file alone; no service manager is
# needed.
report=$(systemd-analyze security --offline=yes "$unit" 2>&1) || true
echo "$report" | tail -n 1
if ! systemd-analyze security --offline=yes --threshold=25 "$unit" >/dev/null 2>&1; then
	fail "exposure above 2.5"
	echo "$report" | grep '✗' >&2 || true
fi
# Exposure 1.6 with this exact list left open; a new gap shows up here first.
gaps=$(echo "$report" | grep '✗' | awk '{print $2}' | sort | tr '\n' ' ')
want="DeviceAllow= IPAddressDeny= PrivateNetwork= PrivateUsers= RestrictAddressFamilies=~AF_(INET|INET6) RestrictAddressFamilies=~AF_NETLINK RestrictAddressFamilies=~AF_UNIX RootDirectory=/RootImage= User=/DynamicUser= "
[[ $gaps == "$want" ]] || fail "open items changed: got '$gaps', want '$want'"

# What no offline tool can run: the daemon's exit status 1 after a host-key
# namespace refresh must bring it back, and its exit status 0 must not.
restart=$(sed -n 's/^Restart=//p' "$unit")
[[ $restart == on-failure ]] || fail "Restart=$restart; exit 1 must restart and exit 0 must not"
grep -Eq '^(RestartPreventExitStatus|SuccessExitStatus)=.*\b1\b' "$unit" &&
	fail "exit status 1 excluded from restarts"
[[ $(sed -n 's/^Type=//p' "$unit") == notify ]] || fail "unit is not Type=notify"

# verify checks that ExecStart exists and that man:quillmere-agent(8)
# resolves. Stage the build so both are the shipped files; the installed
# path /usr/bin is not on this machine, so point the copy at the staged one.
stage "$scratch/root" /usr
staged=$scratch/root/$(unit_dir_under /usr)/quillmere-agent.service
mkdir -p "$scratch/unit"
sed "s|^ExecStart=/usr/bin/quillmere-agent\$|ExecStart=$scratch/root/usr/bin/quillmere-agent|" \
	"$staged" >"$scratch/unit/quillmere-agent.service"
grep -q "^ExecStart=$scratch/root/usr/bin/quillmere-agent\$" "$scratch/unit/quillmere-agent.service" ||
	fail "installed unit does not start /usr/bin/quillmere-agent"
if ! out=$(MANPATH=$scratch/root/usr/share/man \
	systemd-analyze verify "$scratch/unit/quillmere-agent.service" 2>&1); then
	fail "systemd-analyze verify: $out"
fi
[[ -z $out ]] || fail "systemd-analyze verify warned: $out"

finish
