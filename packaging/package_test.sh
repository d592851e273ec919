#!/usr/bin/env bash
# Builds the Debian package, checks its control fields, dependencies and contents, unpacks it
# into a scratch root and runs the unpacked binary there: /check and /say_hello (against the fake
# Messages API) under strace, so that what the service does can be held against what its unit
# allows. Then `systemd-analyze` verifies the unit and rates its sandboxing. Last, boot_test.sh
# installs the package with apt in a root of this machine's release booted with systemd.
# usage: package_test.sh BUILD_DIR VERSION FAKE_API_BINARY
set -euo pipefail

build=$1 version=$2 fake_api=$3
max_exposure=1.5
here=$(cd "$(dirname "$0")" && pwd)
. "$here/test_helpers.sh"

if [[ ${HELLO_MODEL_PRIVATE_NETWORK:-} != 1 ]]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" ||
    { cat "$work/cpack.log"; exit 1; }
  deb=$(echo "$work"/out/hello-model_*.deb)
  [[ -f $deb ]] || { cat "$work/cpack.log"; echo "FAIL: no package built" >&2; exit 1; }
  # Port 8080 is fixed: the package's own checks run in a network namespace of their own
  # (through a user namespace when not root), with loopback up. The booted container has its
  # own network, and making its root needs the archive: that part runs out here.
  flags=-n
  ((EUID == 0)) || flags=-rn
  status=0
  HELLO_MODEL_PRIVATE_NETWORK=1 HELLO_MODEL_PACKAGE=$deb unshare "$flags" -- bash "$0" "$@" ||
    status=$?
  release=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  bash "$here/boot_test.sh" "$release" "$deb" "$fake_api" || status=1
  exit "$status"
fi
ip link set lo up

deb=$HELLO_MODEL_PACKAGE
work=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# --- the package
dpkg-deb --info "$deb"

field() { dpkg-deb --field "$deb" "$1"; }
[[ $(field Package) == hello-model ]] || fail "Package is '$(field Package)'"
[[ $(field Version) == "$version" ]] || fail "Version is '$(field Version)', not $version"
[[ $(field Architecture) == "$(dpkg --print-architecture)" ]] ||
  fail "Architecture is '$(field Architecture)'"
[[ $(field Maintainer) =~ ^.+\ \<.+@.+\>$ ]] || fail "Maintainer is '$(field Maintainer)'"
[[ $(field Description) == *"/say_hello"* ]] || fail "Description is '$(field Description)'"
depends=$(field Depends)
# ca-certificates is named by hand; the libraries come from the scan (Debian 13 names libssl
# libssl3t64).
for dependency in ca-certificates libc6 libstdc++6 'libssl3*' 'libnghttp2-*'; do
  [[ ", $depends," == *", "$dependency[\ ,]* ]] || fail "Depends lacks $dependency: $depends"
done
# Each dependency is a package of this release, and installed here, where the package was built:
# apt would install it and nothing else.
plan=$(apt-get install --simulate -q "$deb" 2>&1) || fail "apt would not install the package:"$'\n'"$plan"
also=$(grep '^Inst ' <<<"$plan" | grep -v '^Inst hello-model ' || true)
[[ -z $also ]] || fail "apt would install more than the package:"$'\n'"$also"

# Every file root's, the binary 0755, the rest 0644 (systemd warns of writable units), whatever
# the umask of who built it. The units lie where this release's systemd keeps packages' units.
units=$(pkg-config --variable=systemdsystemunitdir systemd)
units=${units:-/lib/systemd/system}
listing=$(dpkg-deb --fsys-tarfile "$deb" | tar -tv)
contents=$(awk '$6 !~ /\/$/ { print $1, $6 }' <<<"$listing" | LC_ALL=C sort -k 2)
expected=$(LC_ALL=C sort -k 2 <<EOF
-rw-r--r-- .$units/hello-model.service
-rw-r--r-- .$units/hello-model.socket
-rwxr-xr-x ./usr/bin/hello-model
-rw-r--r-- ./usr/share/doc/hello-model/README.md
-rw-r--r-- ./usr/share/doc/hello-model/changelog.gz
-rw-r--r-- ./usr/share/doc/hello-model/copyright
-rw-r--r-- ./usr/share/man/man8/hello-model.8.gz
EOF
)
[[ $contents == "$expected" ]] || fail "files in the package:"$'\n'"$contents"
directories=$(awk '$6 ~ /\/$/ { print $1 }' <<<"$listing" | sort -u)
[[ $directories == drwxr-xr-x ]] || fail "directories in the package: $directories"
owners=$(awk '{ print $2 }' <<<"$listing" | sort -u)
[[ $owners == root/root ]] || fail "files not owned by root: $owners"

dpkg-deb --control "$deb" "$work/control"
for script in postinst prerm postrm; do
  [[ -x $work/control/$script ]] || fail "$script missing or not executable"
  sh -n "$work/control/$script" || fail "$script is not valid sh"
done

# What Debian's own checker says of the package: any error fails, warnings are shown. The
# changelog's newest entry is the package's version.
newest=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/hello-model/changelog.gz |
  gzip -dc | sed -n '1s/^hello-model (\([^)]*\)).*/\1/p')
[[ $newest == "$version" ]] || fail "the changelog's newest entry is '$newest', not $version"
lintian_report=$(lintian "$deb" 2>&1 | grep -v '^running with root privileges' || true)
echo "lintian: ${lintian_report:-no tags}"
grep -q '^E: ' <<<"$lintian_report" && fail "lintian reports errors"

root=$work/root
dpkg -x "$deb" "$root"
unit=$root$units/hello-model.service
grep -qx 'ExecStart=/usr/bin/hello-model' "$unit" || fail "the unit does not start /usr/bin/hello-model"

# --- the unpacked binary, end to end
waitFor() {  # waitFor FILE PATTERN: up to 10 s for a line matching PATTERN
  local i
  for ((i = 0; i < 200; i++)); do
    grep -qE "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}
"$fake_api" --tls "$work/fake-api.pem" >"$work/fake-api.out" 2>&1 &
pids+=($!)
waitFor "$work/fake-api.out" '^listening on ' || { cat "$work/fake-api.out"; exit 1; }
# By name, so that the service resolves a host as it does for the real API.
url=$(sed -n 's/^listening on //p' "$work/fake-api.out" | sed 's,//127\.0\.0\.1:,//localhost:,')

# The unit gives the service soft and hard limits alike, so there is nothing to raise there.
ulimit -Sn "$(ulimit -Hn)"
env -i ANTHROPIC_API_KEY=test-key ANTHROPIC_BASE_URL="$url" SSL_CERT_FILE="$work/fake-api.pem" \
  "$(command -v strace)" -f -qq -o "$work/trace" -- "$root/usr/bin/hello-model" \
  >"$work/stdout" 2>"$work/stderr" &
tracer=$!
pids+=("$tracer")
service=
for ((i = 0; i < 200; i++)); do
  read -r service _ <"/proc/$tracer/task/$tracer/children" 2>/dev/null || true
  [[ -n $service ]] && (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null && break
  sleep 0.05
done
[[ -n $service ]] && pids=("$service" "${pids[@]}")

[[ $(call /check) == "HTTP/1.1 200 OK" ]] || fail "/check not answered 200"
waitFor "$work/stdout" '^checked$' || fail "/check did not print 'checked'"
[[ $(call /say_hello) == "HTTP/1.1 200 OK" ]] || fail "/say_hello not answered 200"
waitFor "$work/stdout" '^&\{\[0x[0-9a-f]+\]\}$' || fail "/say_hello printed no reply"
echo "service printed:"
sed 's/^/  /' "$work/stdout" "$work/stderr"
[[ -n $service ]] && kill "$service" && wait "$tracer" || true

# --- what the service did, against what its unit allows
values() { sed -n "s/^$1=//p" "$unit"; }
expandGroup() {  # the system calls a filter entry names, groups expanded
  if [[ $1 == @* ]]; then
    systemd-analyze syscall-filter "$1" | sed -n '2,$s/^ *\([@a-z0-9_-]\+\)$/\1/p' |
      while read -r entry; do expandGroup "$entry"; done
  else
    echo "$1"
  fi
}
declare -A allowed=()
while read -r line; do
  deny=0
  [[ $line == ~* ]] && deny=1 && line=${line#\~}
  for entry in $line; do
    while read -r call; do
      if ((deny)); then unset "allowed[$call]"; else allowed[$call]=1; fi
    done < <(expandGroup "$entry")
  done
done < <(values SystemCallFilter)
((${#allowed[@]})) || fail "the unit has no system call filter"
used=$(sed -n 's/^[0-9]\+ \+\([a-z0-9_]\+\)(.*/\1/p' "$work/trace" | sort -u)
[[ -n $used ]] || fail "strace saw no system calls"
for call in $used; do
  [[ -n ${allowed[$call]:-} ]] || fail "system call $call is outside SystemCallFilter"
done

families=" $(values RestrictAddressFamilies) "
for family in $(grep -o 'socket(AF_[A-Z0-9]\+' "$work/trace" | sed 's/socket(//' | sort -u); do
  [[ $families == *" $family "* ]] || fail "socket family $family is outside RestrictAddressFamilies"
done
if grep -E 'mmap\([^)]*PROT_WRITE\|PROT_EXEC|mprotect\([^)]*PROT_EXEC' "$work/trace"; then
  fail "writable and executable memory, which MemoryDenyWriteExecute refuses"
fi
if grep -E 'open(at)?\([^)]*"/proc/' "$work/trace" | grep -vE '"/proc/(self|thread-self|[0-9]+)/'; then
  fail "/proc beyond the process's own entries, which ProcSubset=pid hides"
fi
if grep -E 'open(at)?\([^)]*O_(WRONLY|RDWR|CREAT)' "$work/trace" | grep -v '"/dev/null"'; then
  fail "a file opened for writing, which ProtectSystem=strict refuses"
fi

# --- the unit itself. verify wants ExecStart to exist on this machine, so it checks a copy that
# names the unpacked binary.
mkdir "$work/units"
sed "s,^ExecStart=/usr/bin/,ExecStart=$root/usr/bin/," "$unit" >"$work/units/hello-model.service"
cp "$root$units/hello-model.socket" "$work/units/"
# verify returns 0 for unknown or malformed settings it skips: any message fails.
if ! verified=$(systemd-analyze verify "$work/units/hello-model.service" \
  "$work/units/hello-model.socket" 2>&1) || [[ -n $verified ]]
then
  fail "systemd-analyze verify: $verified"
fi
security=$(systemd-analyze security --offline=true "$work/units/hello-model.service" 2>&1) || true
exposure=$(sed -n 's/^→ Overall exposure level for hello-model.service: \([0-9.]\+\).*/\1/p' <<<"$security")
echo "exposure $exposure; still exposed:"
grep '^✗' <<<"$security" | sed 's/^/  /'
[[ -n $exposure ]] || fail "no exposure level in: $security"
[[ -n $exposure ]] && awk -v e="$exposure" -v m="$max_exposure" 'BEGIN { exit !(e > m) }' &&
  fail "exposure $exposure is above $max_exposure"

((failures == 0))
