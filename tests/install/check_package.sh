#!/usr/bin/env bash
# Builds the Debian package of the build with CPack and checks it: its name,
# the program's version, dependencies found by dpkg-shlibdeps (Qt, OpenSSL,
# SQLite, the C++ runtime) beside the web engine's renderer, and exactly the
# files the staged install holds (check_install.sh), at the same paths.
#
#   check_package.sh BUILD_DIR STAGE_DIR OUT_DIR
set -euo pipefail
build="$1"
stage="$2"
out="$3"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

rm -rf "$out"
mkdir -p "$out"
cpack --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 || fail "cpack: $(cat "$out/cpack.log")"
debs=("$out"/varrowick-desktop_*.deb)
[ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || fail "no single package in $out: ${debs[*]}"
deb="${debs[0]}"
echo "package: ${deb##*/}"

field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = varrowick-desktop ] || fail "Package is '$(field Package)'"
version=$(sed -n 's/^inline constexpr std::string_view VERSION = "\(.*\)";/\1/p' "$(dirname "$0")/../../desktop/context/app_info.hpp")
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', the program's is '$version'"
depends=$(field Depends)
echo "Depends: $depends"
for want in libqt6webenginecore6 libqt6webenginecore6-bin libqt6gui6 libssl3 libsqlite3-0 libstdc++6; do
  tr -d ' ' <<<"$depends" | tr ',' '\n' | sed 's/(.*//' | grep -qxF "$want" || fail "Depends lacks $want"
done

packaged=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\./||' | sort)
staged=$(cd "$stage" && find . -type f -o -type l | sed 's|^\./||' | sort)
[ "$packaged" = "$staged" ] || fail "the package's files differ from the install's:
$(diff <(echo "$staged") <(echo "$packaged"))"
echo "files: $(wc -l <<<"$packaged"), as installed"
