#!/usr/bin/env bash
# Installs the build into a staging folder as its Debian package lays it out
# (prefix /usr under DESTDIR) and checks what arrives there: the program, its
# desktop entry and its icons and nothing else (no node, no test programs);
# the entry passes desktop-file-validate without a remark and starts the
# installed program with the installed icon; every icon is an RGBA PNG of its
# folder's size, at three sizes or more.
#
#   check_install.sh BUILD_DIR STAGE_DIR
set -euo pipefail
build="$1"
stage="$2"
id=com.varrowick.desktop

rm -rf "$stage"
DESTDIR="$stage" cmake --install "$build" --prefix /usr >/dev/null

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

entry="$stage/usr/share/applications/$id.desktop"
[ -f "$entry" ] || fail "no desktop entry at $entry"
remarks=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate: $remarks"
[ -z "$remarks" ] || fail "desktop-file-validate: $remarks"
echo "desktop-file-validate: no remarks on $entry"
field() { sed -n "s/^$1=//p" "$entry"; }
[ "$(field Exec)" = /usr/bin/Varrowick ] || fail "Exec is '$(field Exec)'"
[ "$(field TryExec)" = /usr/bin/Varrowick ] || fail "TryExec is '$(field TryExec)'"
[ "$(field Name)" = Varrowick ] || fail "Name is '$(field Name)'"
[ "$(field Icon)" = "$id" ] || fail "Icon is '$(field Icon)'"
[ -x "$stage/usr/bin/Varrowick" ] || fail "no program at /usr/bin/Varrowick"

icons=("$stage"/usr/share/icons/hicolor/*/apps/"$id".png)
[ "${#icons[@]}" -ge 3 ] || fail "icons at ${#icons[@]} sizes: ${icons[*]}"
python3 - "${icons[@]}" <<'PY'
import pathlib, struct, sys
for name in sys.argv[1:]:
    path = pathlib.Path(name)
    want = path.parent.parent.name  # "<n>x<n>"
    head = path.read_bytes()[:26]
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        sys.exit(f"FAIL: {path} is not a PNG")
    width, height = struct.unpack(">II", head[16:24])
    if f"{width}x{height}" != want or head[25] != 6:
        sys.exit(f"FAIL: {path} is {width}x{height}, colour type {head[25]}, in {want}")
    print(f"icon {want}: {width}x{height} RGBA")
PY

# Exactly these files: whatever else the install carried would ship too.
expected=$(
  echo usr/bin/Varrowick
  echo "usr/share/applications/$id.desktop"
  for icon in "${icons[@]}"; do echo "${icon#"$stage"/}"; done
)
installed=$(cd "$stage" && find . -type f -o -type l | sed 's|^\./||')
if [ "$(sort <<<"$installed")" != "$(sort <<<"$expected")" ]; then
  fail "installed files differ from the program, its entry and its icons:
$(diff <(sort <<<"$expected") <(sort <<<"$installed"))"
fi
echo "installed: $(wc -l <<<"$installed") files"
