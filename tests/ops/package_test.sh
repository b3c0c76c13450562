# The Debian package that dpkg-buildpackage made from this build tree: its
# files and control fields, and lintian finds nothing to warn about in it
# or in the source package made from the same tree.
source "$(dirname "$0")/lib.sh"

command -v dpkg-deb >/dev/null || skip "dpkg-deb not installed"
deb=$(built_package) || skip "$deb"
echo "checking $(basename "$deb") ($(stat -c %s "$deb") bytes)"

got=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | sort -k3)
# The unit's directory is the release's (debian/rules).
want=$(printf '%s\n' "-rw-r--r-- root/root ./$(unit_dir_under /usr)/quillmere-agent.service" \
	"-rwxr-xr-x root/root ./usr/bin/quillmere-agent" \
	"-rw-r--r-- root/root ./usr/share/bash-completion/completions/quillmere-agent" \
	"-rw-r--r-- root/root ./usr/share/doc/quillmere-agent/changelog.gz" \
	"-rw-r--r-- root/root ./usr/share/doc/quillmere-agent/copyright" \
	"-rw-r--r-- root/root ./usr/share/man/man8/quillmere-agent.8.gz" | sort -k3)
[[ $got == "$want" ]] || fail "package files:"$'\n'"$got"$'\n'"want:"$'\n'"$want"

field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == quillmere-agent ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)" ]] ||
	fail "Version: $(field Version)"
[[ $(field Architecture) == "$(dpkg --print-architecture)" ]] || fail "Architecture: $(field Architecture)"
depends=$(field Depends)
# Named in debian/control (systemd-creds) and found by dpkg-shlibdeps (the
# C and C++ runtimes); the libraries loaded only when needed follow.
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

if command -v lintian >/dev/null; then
	lintian --fail-on error,warning --tag-display-limit 0 "$deb" >"$scratch/lintian.log" 2>&1 ||
		{ cat "$scratch/lintian.log" >&2; fail "lintian on the binary package"; }
	# The source package of the tracked files as they are in the tree.
	if git -C "$src" rev-parse --git-dir >/dev/null 2>&1; then
		mkdir "$scratch/src"
		git -C "$src" ls-files -z --cached --others --exclude-standard | (cd "$src" && tar --null -T - -cf -) | tar -xf - -C "$scratch/src"
		(cd "$scratch" && dpkg-source -b src >"$scratch/dpkg-source.log" 2>&1) ||
			{ cat "$scratch/dpkg-source.log" >&2; fail "dpkg-source -b"; }
		dsc=("$scratch"/*.dsc)
		lintian --fail-on error,warning --tag-display-limit 0 "${dsc[0]}" >"$scratch/lintian-src.log" 2>&1 ||
			{ cat "$scratch/lintian-src.log" >&2; fail "lintian on the source package"; }
	fi
else
	echo "lintian not installed: not checked"
fi

finish
