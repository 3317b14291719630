#!/usr/bin/env bash
# Installs every build, test and run-time dependency from Debian packages.
# Idempotent and quiet when everything is already there. Run as root (or with sudo available).
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  clang libclang-rt-14-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev liblzma-dev rapidjson-dev python3-cryptography-vectors
  libpng-dev libjpeg62-turbo-dev libgif-dev xz-utils
  libfreetype-dev fonts-dejavu-core
  libzint-dev zxing-cpp-tools
  fonts-tlwg-typo-ttf fonts-khmeros fonts-wqy-microhei
  umockdev
  libxml2-utils
  qt6-base-dev xvfb xauth
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
