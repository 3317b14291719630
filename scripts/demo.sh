#!/usr/bin/env bash
# The main job: installs what is needed, builds the receipt demo and runs it. The demo starts a
# virtual receipt printer on 127.0.0.1, installs the receipt services into a configuration root,
# registers a logical POSPrinter device for the printer, prints a sample receipt through the
# POSPrinter control object and writes the printer's command listing and a PNG of the paper.
#
# Usage: scripts/demo.sh [krv-receipt-demo options]   (see krv-receipt-demo --help)
# The configuration root is $OPOS_ROOT when it is set, else a fresh build/demo/opos-root;
# the listing and the picture go to build/demo/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target krv-receipt-demo -j "$(nproc)"

out="build/demo"
if [ -n "${OPOS_ROOT:-}" ]; then
  root="$OPOS_ROOT"
else
  # Our own folder below build/: start from an empty configuration root every time.
  root="$out/opos-root"
  rm -rf -- "$root"
fi
echo "demo: running the receipt demo"
status=0
build/default/tools/demo/krv-receipt-demo --out "$out" --root "$root" "$@" || status=$?
if [ "$status" -ne 0 ]; then
  echo "demo: FAILED (krv-receipt-demo exit status $status); the messages above name the failing step" >&2
fi
exit "$status"
