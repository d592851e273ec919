#!/usr/bin/env bash
# Makes a Debian 12 root that boots with systemd and holds what hello-model's package needs, so
# that the package test installs it with apt without reaching any archive. The root is made once
# with debootstrap, from the Debian mirror this machine's apt uses, and kept as a tar file.
# usage: make_boot_root.sh TAR_FILE
set -euo pipefail

tarball=$1
[[ -s $tarball ]] && exit 0

# The first Debian mirror apt is set up with, in either source format.
mirror() {
  local file
  for file in /etc/apt/sources.list.d/*.sources; do
    [[ -f $file ]] || continue
    awk '/^URIs:/ { uri = $2 } /^Suites:/ && / bookworm( |$)/ && uri != "" { print uri; exit }
         /^$/ { uri = "" }' "$file"
  done
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f $file ]] || continue
    awk '$1 == "deb" && $3 == "bookworm" { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }' "$file"
  done
}
url=$(mirror | head -n 1)
[[ -n $url ]] || { echo "no bookworm mirror in this machine's apt sources" >&2; exit 1; }

# systemd as PID 1; the package's run-time dependencies (its Depends, and what the fake Messages
# API run inside needs), so that installing it needs no network.
include=systemd,systemd-sysv,dbus,libcurl4,ca-certificates,libssl3,libfmt9,libsimdjson14
include+=,libboost-url1.81.0,libsystemd0

mkdir -p "$(dirname "$tarball")"
work=$(mktemp -d "$(dirname "$tarball")/.root-XXXXXX")
trap 'rm -rf "$work"' EXIT
debootstrap --variant=minbase --include="$include" bookworm "$work/root" "$url" \
  >"$work/debootstrap.log" 2>&1 || { tail -n 30 "$work/debootstrap.log" >&2; exit 1; }
# A container booted without a terminal: no getty, no machine id yet (made at boot).
rm -f "$work/root/etc/machine-id"
chroot "$work/root" systemctl mask console-getty.service getty@tty1.service \
  systemd-networkd-wait-online.service >/dev/null 2>&1 || true
chroot "$work/root" apt-get clean
tar -C "$work/root" --numeric-owner -cf "$work/root.tar" .
mv "$work/root.tar" "$tarball"
