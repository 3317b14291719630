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
cmake --build "$build" --target krv-setup-screenshots ReceiptService receipt-install krv-vprinter >/dev/null
shots="$(find "$build" -name krv-setup-screenshots -type f -perm -u+x | head -n1)"
install_tool="$(find "$build" -name receipt-install -type f -perm -u+x | head -n1)"
service="$(find "$build" -name libReceiptService.so | head -n1)"
vprinter="$(find "$build" -name krv-vprinter -type f -perm -u+x | head -n1)"

root="$(mktemp -d "${TMPDIR:-/tmp}/krv-setup-shots-XXXXXX")"
vp_pid=""
cleanup() {
  if [ -n "$vp_pid" ]; then kill "$vp_pid" 2>/dev/null || true; wait "$vp_pid" 2>/dev/null || true; fi
  rm -rf "$root"
}
trap cleanup EXIT
export OPOS_ROOT="$root"
"$install_tool" --data data --library "$service" >/dev/null

# A virtual printer for the picture of the printer's interactive health check.
"$vprinter" --port 0 --port-file "$root/vprinter.port" >/dev/null 2>&1 &
vp_pid=$!
for _ in $(seq 1 100); do [ -s "$root/vprinter.port" ] && break; sleep 0.1; done
if [ -s "$root/vprinter.port" ]; then
  export KRV_SHOTS_PRINTER_PORT="$(cut -d' ' -f1 "$root/vprinter.port")"
fi

rm -rf "$out"
mkdir -p "$out"
# -a: a free display number; the screen is large enough for every dialog.
xvfb-run -a -s "-screen 0 1280x1024x24" "$shots" "$out"
echo "setup-screenshots: $(ls "$out"/*.png | wc -l) pictures in $out"
