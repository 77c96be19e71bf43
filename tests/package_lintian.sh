#!/bin/sh
# Builds the Debian package in a folder of its own and has lintian check it:
# with the pedantic and informational tags too, it must report nothing. The
# tags that cannot be fixed are overridden in the package itself
# (packaging/lintian-overrides, each with its reason; the README lists them).
#   package_lintian.sh BUILD_DIR
set -eu
build=$1
if ! command -v lintian >/dev/null 2>&1; then
    echo "lintian is not installed (package lintian): package not checked"
    # ./test installs it: missing there is a failure, not a skip.
    [ "${CFP_TEST_REQUIRE_ALL:-}" = 1 ] && exit 1
    exit 77
fi
if ! command -v hardening-check >/dev/null 2>&1; then
    echo "hardening-check is not installed (package devscripts): package not checked"
    [ "${CFP_TEST_REQUIRE_ALL:-}" = 1 ] && exit 1
    exit 77
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out" >"$out/cpack.log" 2>&1 || {
    cat "$out/cpack.log"
    exit 1
}
set -- "$out"/*.deb
[ -f "$1" ] || {
    echo "cpack made no package"
    exit 1
}
# Lintian's own remark about running as root is no finding on the package.
status=0
lintian --pedantic -I "$@" >"$out/report" 2>"$out/errors" || status=$?
grep -v '^running with root privileges is not recommended!$' "$out/errors" >>"$out/report" || true
if [ -s "$out/report" ] || [ "$status" -ne 0 ]; then
    cat "$out/report"
    echo "lintian exit status $status"
    exit 1
fi
# Lintian has no tag for the stack protector: hardening-check (devscripts)
# checks the packaged programs for it, PIE, RELRO and immediate binding.
# Fortify is lintian's to check: hardening-check fails a program with no
# call that can be fortified (its manual says so), which ours are; and
# control-flow protection is no Debian 12 flag.
dpkg-deb -x "$1" "$out/root"
if ! hardening-check --quiet --nofortify --nocfprotection "$out/root/usr/bin/"* >"$out/hardening" 2>&1; then
    cat "$out/hardening"
    echo "hardening-check failed"
    exit 1
fi
