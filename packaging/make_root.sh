#!/usr/bin/env bash
# Makes a Debian 12 (bookworm) or Debian 13 (trixie) root with mmdebstrap and keeps it as a tar
# file: a minimal one for scripts/fresh-root, or one that boots with systemd and holds the
# packages named, for the package's boot test. Prints the tar file's path. A root older than 30
# days is made again, so the checks follow what a new machine gets.
# usage: make_root.sh RELEASE minbase
#        make_root.sh RELEASE boot [PACKAGE...]
# HELLO_MODEL_CACHE: where the roots are kept (/var/cache/hello-model).
set -euo pipefail

usage() {
  echo "usage: make_root.sh bookworm|trixie minbase | boot [PACKAGE...]" >&2
  exit 2
}
(($# >= 2)) || usage
release=$1 kind=$2
shift 2
[[ $release == bookworm || $release == trixie ]] || usage
arch=$(dpkg --print-architecture)
cache=${HELLO_MODEL_CACHE:-/var/cache/hello-model}
options=(--variant=minbase --mode=root --format=tar)
case $kind in
  minbase)
    (($# == 0)) || usage
    name=$release-minbase-$arch
    ;;
  boot)
    # systemd as PID 1, and the caller's packages, so that what it installs there with apt needs
    # no archive. The name holds the list: another list is another root.
    packages=$(printf '%s\n' systemd systemd-sysv dbus "$@" | sort -u)
    name=$release-boot-$arch-$(sha256sum <<<"$packages" | cut -c 1-12)
    options+=(--include="$(paste -sd, <<<"$packages")"
      # Booted without a terminal: no getty, nothing waiting for a network it will not have.
      --customize-hook='chroot "$1" systemctl mask console-getty.service getty@tty1.service \
        systemd-networkd-wait-online.service >/dev/null')
    ;;
  *) usage ;;
esac
tarball=$cache/$name.tar

mkdir -p "$cache"
# One maker a root at a time; the second waits and finds it made.
exec {lock}>"$cache/.$name.lock"
flock "$lock"
if [[ -s $tarball && -z $(find "$tarball" -mtime +30) ]]; then
  echo "$tarball"
  exit 0
fi

work=$(mktemp -d "$cache/.$name.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The archive this machine's apt uses, through its own sources (either format): its entries for
# its own release, renamed to the release asked for (bookworm-security becomes trixie-security).
# Without any, Debian's own mirror, to which mmdebstrap adds the updates and security suites.
host=$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}") || true
mirrors=()
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [[ -f $file && -n $host ]] || continue
  out=$work/$(basename "$file")
  [[ $file == *.sources ]] || out=${out%.list}.list
  awk -v from="$host" -v to="$release" -v deb822="$([[ $file == *.sources ]] && echo 1)" '
    function rename(suite) {
      if (suite == from || index(suite, from "-") == 1) return to substr(suite, length(from) + 1)
      return ""
    }
    deb822 {  # paragraphs: kept when a suite of theirs is this release, with every suite renamed
      if ($0 ~ /^[ \t]*$/) { if (keep) printf "%s\n", paragraph; paragraph = ""; keep = 0; next }
      if ($1 == "Suites:") {
        line = "Suites:"
        for (i = 2; i <= NF; i++) if ((suite = rename($i)) != "") { line = line " " suite; keep = 1 }
        $0 = line
      }
      paragraph = paragraph $0 "\n"
      next
    }
    $1 == "deb" {  # one line: deb [options] URI SUITE COMPONENT...
      for (i = 2; i <= NF && $i !~ /:\/\//; i++) {}
      if (i < NF && (suite = rename($(i + 1))) != "") { $(i + 1) = suite; print }
    }
    END { if (deb822 && keep) printf "%s", paragraph }' "$file" >"$out"
  [[ -s $out ]] && mirrors+=("$out")
done

if ((${#mirrors[@]})); then
  echo "make_root: $name, from this machine's apt sources renamed for $release" >&2
else
  echo "make_root: $name, from Debian's own mirror" >&2
fi
if ! mmdebstrap "${options[@]}" "$release" "$work/root.tar" "${mirrors[@]}" \
  >"$work/mmdebstrap.log" 2>&1; then
  tail -n 30 "$work/mmdebstrap.log" >&2
  exit 1
fi
mv "$work/root.tar" "$tarball"
# Roots made for package lists no longer asked for go once they are as old as a root is kept.
find "$cache" -maxdepth 1 -name "$release-boot-$arch-*.tar" -mtime +30 -delete
echo "$tarball"
