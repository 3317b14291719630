#!/usr/bin/env bash
# Draws the setup window and each of its dialogs into build/setup-screenshots/*.png, under a
# virtual X server (xvfb-run), on sample devices in a scratch configuration root.
# Usage: scripts/setup-screenshots.sh [build-dir]      (default: build/default; built first)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/default}"
out="build/setup-screenshots"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target krv-setup-screenshots ReceiptService receipt-install >/dev/null
shots="$(find "$build" -name krv-setup-screenshots -type f -perm -u+x | head -n1)"
install_tool="$(find "$build" -name receipt-install -type f -perm -u+x | head -n1)"
service="$(find "$build" -name libReceiptService.so | head -n1)"

root="$(mktemp -d "${TMPDIR:-/tmp}/krv-setup-shots-XXXXXX")"
trap 'rm -rf "$root"' EXIT
export OPOS_ROOT="$root"
"$install_tool" --data data --library "$service" >/dev/null

rm -rf "$out"
mkdir -p "$out"
# -a: a free display number; the screen is large enough for every dialog.
xvfb-run -a -s "-screen 0 1280x1024x24" "$shots" "$out"
echo "setup-screenshots: $(ls "$out"/*.png | wc -l) pictures in $out"
