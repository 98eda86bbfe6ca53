#!/usr/bin/env bash
# Installs every Debian package that building and testing Varrowick needs,
# then the front end's npm packages. Safe to run again: what is already
# present is left as it is.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  ccache  # scripts/test.sh and scripts/fuzz.sh compile through it when present
  libboost1.81-dev libssl-dev libsqlite3-dev nlohmann-json3-dev
  libspdlog-dev libfmt-dev libexpected-dev libicu-dev
  libgtest-dev libgmock-dev
  # The desktop program and its window tests (Xvfb, xdotool, a tray host;
  # the harness talks to X through a small python script).
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev libqt6webenginecore6-bin
  qt6-image-formats-plugins qt6-svg-dev
  qt6-translations-l10n  # Qt's own texts (the file dialogs) in the page's language
  libjpeg-dev  # thumbnails: baseline JPEG without chroma subsampling
  libcurl4-openssl-dev ca-certificates  # link previews, checked against Debian's roots
  xvfb xauth xdotool dbus fonts-noto-cjk fonts-noto-color-emoji trayer python3
  x11-utils  # xprop and xwininfo: the harness reads the windows' properties
  imagemagick  # import: the window tests' screenshots of the whole display
  clang libclang-rt-14-dev  # libFuzzer and the sanitizer runtimes, for fuzz/
  clang-format-14  # scripts/format.sh and the cpp_style test
  iproute2 nftables  # network namespaces and a dropping rule inside one
  # The install and the Debian package: the entry's validator, and
  # dpkg-shlibdeps (with file) for the package's dependencies.
  desktop-file-utils dpkg-dev file
  # bench/transfer --compare-scp: scp and rsync over a private sshd of its own.
  openssh-server openssh-client rsync
  # The front end's browser tests drive Debian's Chromium.
  chromium
)

# Debian's nodejs only where no node is installed, never over a newer one.
if ! command -v node >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The front end's packages, exactly as its lock file pins them. npm ci starts
# from an empty node_modules, so it runs only when the lock file changed since
# the last install (npm keeps its own copy in node_modules/.package-lock.json).
web="$(cd "$(dirname "${BASH_SOURCE[0]}")/../desktop/web" && pwd)"
if [ ! -f "$web/node_modules/.package-lock.json" ] ||
   [ "$web/package-lock.json" -nt "$web/node_modules/.package-lock.json" ] ||
   [ "$web/package.json" -nt "$web/node_modules/.package-lock.json" ]; then
  (cd "$web" && npm ci --no-audit --no-fund)
fi
