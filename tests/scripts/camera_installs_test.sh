#!/usr/bin/env bash
# scripts/camera.sh on a machine without the build tools: it installs what is missing through
# apt-get, says what it installs, and goes on to the build, instead of stopping. dpkg-query,
# apt-get, id and cmake are stand-ins on PATH: dpkg-query reports cmake and g++ missing,
# apt-get records its arguments, and cmake stops the script where the build would begin.
#
#   camera_installs_test.sh <repo>
set -uo pipefail
repo=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/camera_installs.XXXXXX")
trap 'rm -rf "$work"' EXIT
bin=$work/bin
mkdir -p "$bin"

cat >"$bin/dpkg-query" <<'STUB'
#!/bin/sh
# dpkg-query -W -f='${Status}' PACKAGE
for last; do :; done
case "$last" in
    cmake|g++) exit 1 ;;
    *) printf 'install ok installed' ;;
esac
STUB
cat >"$bin/apt-get" <<STUB
#!/bin/sh
echo "apt-get \$*" >>"$work/apt.log"
STUB
printf '#!/bin/sh\necho 0\n' >"$bin/id"
cat >"$bin/cmake" <<STUB
#!/bin/sh
echo "cmake reached" >>"$work/apt.log"
exit 3
STUB
chmod +x "$bin"/*

out=$(PATH=$bin:$PATH ZMR_BUILD_ROOT=$work/build "$repo/scripts/camera.sh" 2>&1)
rc=$?
fail() {
    printf '%s\n--- output:\n%s\n--- apt-get and cmake calls:\n' "$1" "$out" >&2
    cat "$work/apt.log" >&2 2>/dev/null
    exit 1
}
printf '%s\n' "$out" | grep -qx '== installing: cmake g++' || fail "camera.sh did not say what it installs"
grep -q '^apt-get update' "$work/apt.log" || fail "no apt-get update"
grep -qx 'apt-get install -y -q --no-install-recommends cmake g++' "$work/apt.log" ||
    fail "apt-get was not asked for exactly the missing packages"
[ "$(tail -n 1 "$work/apt.log")" = "cmake reached" ] || fail "camera.sh did not go on to the build after installing"
[ "$rc" -ne 0 ] || fail "the stand-in cmake's failure was not passed on"
echo "camera_installs: camera.sh installed cmake and g++ and went on to the build"
