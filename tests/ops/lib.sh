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

# Where `cmake --install` with prefix $1 puts the unit, relative to the
# staging root: under the prefix unless the build named an absolute
# directory (the Debian package's: systemd's own).
unit_dir_under() {
	local dir
	dir=$(sed -n 's/^QUILLMERE_UNIT_DIR:[A-Z]*=//p' "$build/CMakeCache.txt")
	if [[ $dir == /* ]]; then echo "${dir#/}"; else echo "${1#/}/$dir"; fi
}

# The files (not directories) under $1, as sorted relative paths.
files_under() {
	(cd "$1" && find . -type f -o -type l | sed 's|^\./||' | sort)
}

# The .deb that dpkg-buildpackage left beside the source tree, if it was
# built from this build tree: its executable carries the tree's build id.
# Prints its path, or why there is none (and fails).
built_package() {
	local version arch deb tree shipped
	version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
	arch=$(dpkg --print-architecture)
	deb=$(cd "$src/.." && pwd)/quillmere-agent_${version}_${arch}.deb
	if [[ ! -f $deb ]]; then
		echo "no $deb: build the package (dpkg-buildpackage -b, see scripts/test)"
		return 1
	fi
	build_id() { readelf -n "$1" 2>/dev/null | sed -n 's/.*Build ID: //p'; }
	tree=$(build_id "$build/quillmere-agent")
	mkdir -p "$scratch/deb"
	dpkg-deb -x "$deb" "$scratch/deb"
	shipped=$(build_id "$scratch/deb/usr/bin/quillmere-agent")
	if [[ -z $tree || $tree != "$shipped" ]]; then
		echo "$deb was not built from $build"
		return 1
	fi
	echo "$deb"
}
