# Shared by the shell tests: argument handling, a scratch directory removed
# on exit, and failure reporting. Exit status 77 marks a skipped test.
set -euo pipefail
build=$1
src=$2
scratch=$(mktemp -d /tmp/qm-ops.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
failures=0

fail() {
	echo "FAIL: $*" >&2
	failures=$((failures + 1))
}

skip() {
	echo "SKIP: $*" >&2
	exit 77
}

finish() {
	if ((failures > 0)); then
		echo "$failures check(s) failed" >&2
		exit 1
	fi
	echo "all checks passed"
}

# Installs the build into $1 (DESTDIR) with prefix $2.
stage() {
	DESTDIR=$1 cmake --install "$build" --prefix "$2" >/dev/null
}

# The files (not directories) under $1, as sorted relative paths.
files_under() {
	(cd "$1" && find . -type f -o -type l | sed 's|^\./||' | sort)
}
