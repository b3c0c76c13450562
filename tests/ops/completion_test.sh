# The bash completion offers the commands, then enable|disable after
# diagnostics, each command's options once a dash is typed (those already
# given left out), and nothing else.
source "$(dirname "$0")/lib.sh"

source "$src/packaging/bash-completion/quillmere-agent"

# complete_line WORD... : COMPREPLY for the last word of the line, sorted.
complete_line() {
	COMP_WORDS=(quillmere-agent "$@")
	COMP_CWORD=$#
	_quillmere_agent
	printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' '
}

check() {
	local want=$1
	shift
	local got
	got=$(complete_line "$@")
	[[ $got == "$want" ]] || fail "'$*': got '$got', want '$want'"
}

check "--help --version diagnostics link relink status unlink wake " ""
check "link " "l"
check "relink " "r"
check "--help --version " "--"
check "--version " "--v"
check "diagnostics " "d"
check "disable enable " "diagnostics" ""
check "enable " "diagnostics" "e"
check " " "status" ""
check " " "diagnostics" "enable" ""
check " " "bogus"
check "--help --json " "status" "-"
check "--json " "status" "--j"
check "--help " "status" "--json" "-"
check "--help --qr " "link" "--"
check "--help --yes " "unlink" "-"
check "--help --qr --yes " "relink" "--"
check "--help --qr " "relink" "-y" "--"
check "--qr " "relink" "--yes" "--q"
check "--help " "diagnostics" "-"
check "--help " "diagnostics" "enable" "-"
check " " "bogus" "-"
check "wake " "w"
check "--help --json --wait " "wake" "AA:BB:CC:DD:EE:FF" "-"
check "--help --json " "wake" "AA:BB:CC:DD:EE:FF" "--wait" "-"

complete -p quillmere-agent | grep -q -- '-F _quillmere_agent' || fail "completion not registered"

finish
