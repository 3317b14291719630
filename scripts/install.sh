#!/usr/bin/env bash
# Installs the receipt services into the configuration root ($OPOS_ROOT, default /var/lib/opos):
# copies the shipped INF files (data/) to "$OPOS_ROOT/install", records that folder as the
# registry value "Installdir" of HKLM\Software\OLEforRetail\ServiceInfo\KORVANE OPOS and
# registers ReceiptService and PanelService through their DllRegisterServer.
# Usage: scripts/install.sh [build-dir]      (default: build/default; built first)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/default}"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target ReceiptService PanelService receipt-install
"$build/posprinter/receipt-install" --data data --library "$build/posprinter/libReceiptService.so" \
  --library "$build/linedisplay/libPanelService.so"
