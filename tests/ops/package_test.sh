# CPack builds the Debian package: its files, its control fields, and
# maintainer scripts that register and enable the unit without starting a
# newly installed agent.
source "$(dirname "$0")/lib.sh"

command -v dpkg-deb >/dev/null || skip "dpkg-deb not installed"
[[ -f $build/CPackConfig.cmake ]] || fail "no CPackConfig.cmake in $build"

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/pkg" >"$scratch/cpack.log" 2>&1 ||
	{ cat "$scratch/cpack.log" >&2; fail "cpack failed"; finish; }
debs=("$scratch"/pkg/*.deb)
[[ ${#debs[@]} == 1 && -f ${debs[0]} ]] || { fail "expected one .deb, got: ${debs[*]}"; finish; }
deb=${debs[0]}
echo "built $(basename "$deb") ($(stat -c %s "$deb") bytes)"

got=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | sort -k3)
want="-rwxr-xr-x root/root ./usr/bin/quillmere-agent
-rw-r--r-- root/root ./usr/lib/systemd/system/quillmere-agent.service
-rw-r--r-- root/root ./usr/share/bash-completion/completions/quillmere-agent
-rw-r--r-- root/root ./usr/share/man/man8/quillmere-agent.8.gz"
[[ $got == "$want" ]] || fail "package files:"$'\n'"$got"$'\n'"want:"$'\n'"$want"

field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == quillmere-agent ]] || fail "Package: $(field Package)"
[[ $(field Version) == 0.1.1 ]] || fail "Version: $(field Version)"
[[ $(field Architecture) == "$(dpkg --print-architecture)" ]] || fail "Architecture: $(field Architecture)"
depends=$(field Depends)
# dpkg-shlibdeps ran: the C and C++ runtimes are always among the results.
for dep in 'systemd (>= 250)' libc6 libstdc++6; do
	[[ $depends == *"$dep"* ]] || fail "Depends lacks $dep: $depends"
done
# A library the agent loads only while an operation needs it (dlopen) is
# named in its .note.dlopen ELF notes, not in its dynamic section, so
# dpkg-shlibdeps cannot see it: the package must name it all the same, a
# required one in Depends:, a recommended one in Depends: or Recommends:.
dpkg-deb -x "$deb" "$scratch/root"
objcopy -O binary --only-section=.note.dlopen "$scratch/root/usr/bin/quillmere-agent" "$scratch/notes"
dlopened=$(/usr/bin/python3 - "$scratch/notes" <<'PY'
import json, struct, sys
data = open(sys.argv[1], "rb").read()
pad = lambda n: (n + 3) & ~3
at = 0
while at + 12 <= len(data):
    namesz, descsz, kind = struct.unpack_from("<III", data, at)
    name = data[at + 12:at + 12 + namesz].rstrip(b"\0")
    desc = data[at + 12 + pad(namesz):at + 12 + pad(namesz) + descsz].rstrip(b"\0")
    at += 12 + pad(namesz) + pad(descsz)
    if name == b"FDO" and kind == 0x407C0C0A:
        for entry in json.loads(desc):
            print(entry.get("priority", "recommended"), entry["soname"][0])
PY
)
[[ -n $dlopened ]] || fail "no library named in the .note.dlopen notes"
recommends=$(field Recommends)
while read -r priority soname; do
	[[ -n $soname ]] || continue
	owner=$(dpkg -S "*/$soname" 2>/dev/null | head -n1 | cut -d: -f1)
	[[ -n $owner ]] || { fail "no installed package provides $soname"; continue; }
	case $priority in
	required) [[ $depends == *"$owner"* ]] || fail "Depends lacks $owner ($soname): $depends" ;;
	recommended) [[ "$depends, $recommends" == *"$owner"* ]] ||
		fail "neither Depends nor Recommends names $owner ($soname)" ;;
	esac
done <<<"$dlopened"

dpkg-deb -e "$deb" "$scratch/control"
for script in postinst prerm postrm; do
	[[ -x $scratch/control/$script ]] || fail "$script missing or not executable"
	sh -n "$scratch/control/$script" || fail "$script does not parse"
done

# Run postinst with the service tools replaced by recorders.
fakebin=$scratch/fakebin
mkdir -p "$fakebin"
for tool in systemctl deb-systemd-helper deb-systemd-invoke; do
	printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$scratch/calls" >"$fakebin/$tool"
	chmod +x "$fakebin/$tool"
done
run_script() {
	: >"$scratch/calls"
	PATH=$fakebin:/usr/bin:/bin sh "$scratch/control/$1" "${@:2}" || fail "$1 $* failed"
	cat "$scratch/calls"
}

calls=$(run_script postinst configure "")
grep -qx 'deb-systemd-helper enable quillmere-agent.service' <<<"$calls" ||
	fail "first install does not enable the unit: $calls"
if grep -Eq ' (start|restart|try-restart|reload-or-restart)( |$)' <<<"$calls"; then
	fail "first install starts the agent: $calls"
fi
if [[ -d /run/systemd/system ]]; then
	grep -qx 'systemctl --system daemon-reload' <<<"$calls" || fail "no daemon-reload: $calls"
fi

calls=$(run_script postinst configure 0.1.0)
grep -q 'enable' <<<"$calls" && fail "upgrade re-enables a unit the administrator may have disabled: $calls"
if [[ -d /run/systemd/system ]]; then
	grep -qx 'systemctl try-restart quillmere-agent.service' <<<"$calls" || fail "upgrade: $calls"
fi

calls=$(run_script prerm upgrade 0.1.2)
[[ -z $calls ]] || fail "prerm upgrade touched the service: $calls"
calls=$(run_script prerm remove)
grep -qx 'deb-systemd-helper disable quillmere-agent.service' <<<"$calls" || fail "prerm remove: $calls"
calls=$(run_script postrm purge)
grep -qx 'deb-systemd-helper purge quillmere-agent.service' <<<"$calls" || fail "postrm purge: $calls"

finish
