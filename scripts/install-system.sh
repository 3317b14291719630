#!/usr/bin/env bash
# System part of the installation (run as root, once per machine): the group "pos" whose
# members may open POS printer device nodes, the udev rule that gives the nodes to that group,
# and the Bluetooth device toggle with the single capability it needs. The services themselves
# never run as root: add the account they run under to "pos" (usermod -aG pos ACCOUNT).
# Usage: scripts/install-system.sh [build-dir] [library-dir]
#   library-dir: where the service libraries are installed (krv-devtoggle goes beside them).
# The configuration root ($OPOS_ROOT, default /var/lib/opos) is given to the group too: its
# members run krv-setup and krv-setup-gui as themselves, everyone else reads the store.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/default}"
libdir="${2:-}"
if [ "$(id -u)" -ne 0 ]; then
  echo "install-system.sh: run as root" >&2
  exit 1
fi
getent group pos >/dev/null || groupadd --system pos

# The configuration store. Folders root:pos 2775 (new files inherit the group), the store, its
# lock and setup.inf 0664; writers keep a file's mode and group when they replace it, whatever
# their umask, so the services of any account keep reading it. receipt-install run later gives
# the setup.inf it copies group write in such a folder as well.
root_dir="${OPOS_ROOT:-/var/lib/opos}"
for d in "$root_dir" "$root_dir/install" "$root_dir/install/Log" "$root_dir/dosdevices"; do
  install -d -m 2775 -o root -g pos "$d"
  chgrp pos "$d" && chmod 2775 "$d"   # an existing folder as well
done
if [ ! -e "$root_dir/registry.reg" ]; then
  printf 'Windows Registry Editor Version 5.00\n\n' > "$root_dir/registry.reg"
fi
[ -e "$root_dir/registry.lock" ] || : > "$root_dir/registry.lock"
for f in "$root_dir/registry.reg" "$root_dir/registry.lock" "$root_dir/install/setup.inf"; do
  if [ -f "$f" ] && [ ! -L "$f" ]; then
    chgrp pos "$f" && chmod 0664 "$f"
  fi
done
install -m 0644 data/udev/60-krv-pos.rules /etc/udev/rules.d/60-krv-pos.rules
# Reload only where udev runs (not in containers or chroots without it).
if [ -S /run/udev/control ] && command -v udevadm >/dev/null; then
  udevadm control --reload-rules
  udevadm trigger --subsystem-match=tty --subsystem-match=usbmisc --subsystem-match=printer
fi
# Where krv-devtoggle keeps a released binding (address and channel): each file is readable by
# the account that released it only (0600); the folder admits the group pos and no one else.
install -d -m 2770 -o root -g pos /var/lib/krv-devtoggle
if [ -n "$libdir" ] && [ -x "$build/tools/devtoggle/krv-devtoggle" ]; then
  install -m 0755 "$build/tools/devtoggle/krv-devtoggle" "$libdir/krv-devtoggle"
  if command -v setcap >/dev/null; then
    setcap cap_net_admin+ep "$libdir/krv-devtoggle"
  else
    echo "install-system.sh: setcap missing (package libcap2-bin): krv-devtoggle cannot rebind" >&2
  fi
fi
