# `cmake --install` into a staging root: exactly the shipped files, in their
# standard places, and a unit that starts the executable where the prefix
# put it. The test-only executable and test binaries never appear.
source "$(dirname "$0")/lib.sh"

stage "$scratch/usr-root" /usr
got=$(files_under "$scratch/usr-root")
want=$(printf '%s\n' usr/bin/quillmere-agent "$(unit_dir_under /usr)/quillmere-agent.service" \
	usr/share/bash-completion/completions/quillmere-agent \
	usr/share/man/man8/quillmere-agent.8.gz | sort)
[[ $got == "$want" ]] || fail "staged files:"$'\n'"$got"$'\n'"want:"$'\n'"$want"

root=$scratch/usr-root/usr
unit=$scratch/usr-root/$(unit_dir_under /usr)/quillmere-agent.service
[[ -x $root/bin/quillmere-agent ]] || fail "executable not executable"
version=$("$root/bin/quillmere-agent" --version) || fail "--version failed"
[[ $version == 0.1.1 ]] || fail "--version printed '$version'"
grep -qx 'ExecStart=/usr/bin/quillmere-agent' "$unit" ||
	fail "unit does not start /usr/bin/quillmere-agent"
mode=$(stat -c %a "$unit")
[[ $mode == 644 ]] || fail "unit mode $mode"
gzip -t "$root/share/man/man8/quillmere-agent.8.gz" || fail "manual page is not gzip"
if command -v man >/dev/null; then
	warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
		man --warnings -E UTF-8 -l -Tutf8 -Z "$root/share/man/man8/quillmere-agent.8.gz" 2>&1 >/dev/null) ||
		fail "man could not format the page"
	[[ -z $warnings ]] || fail "manual page warnings: $warnings"
fi

# Another prefix moves everything, ExecStart included.
stage "$scratch/opt-root" /opt/qm
got=$(files_under "$scratch/opt-root")
want=$(printf '%s\n' opt/qm/bin/quillmere-agent "$(unit_dir_under /opt/qm)/quillmere-agent.service" \
	opt/qm/share/bash-completion/completions/quillmere-agent \
	opt/qm/share/man/man8/quillmere-agent.8.gz | sort)
[[ $got == "$want" ]] || fail "staged files under /opt/qm:"$'\n'"$got"
grep -qx 'ExecStart=/opt/qm/bin/quillmere-agent' \
	"$scratch/opt-root/$(unit_dir_under /opt/qm)/quillmere-agent.service" ||
	fail "unit under /opt/qm does not start /opt/qm/bin/quillmere-agent"

# The install must not have touched the source unit.
grep -qx 'ExecStart=/usr/bin/quillmere-agent' "$src/packaging/quillmere-agent.service" ||
	fail "source unit changed"

finish
