#!/usr/bin/env bash
# Installs every Debian package that building and testing Varrowick needs.
# Safe to run again: packages already present are left as they are.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libboost1.81-dev libssl-dev libsqlite3-dev nlohmann-json3-dev
  libspdlog-dev libfmt-dev libexpected-dev libicu-dev
  libgtest-dev libgmock-dev
  iproute2
  # The desktop program and its window tests.
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev libqt6webenginecore6-bin
  qt6-image-formats-plugins qt6-svg-dev
  xvfb xauth xdotool dbus chromium fonts-noto-cjk
)
# The front end's build needs Node.js; a node that is already installed
# (whatever its origin) is kept.
if ! command -v node > /dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -ne 0 ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
