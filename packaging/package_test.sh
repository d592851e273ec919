#!/usr/bin/env bash
# Builds the Debian packages, checks their control fields, dependencies and contents, that two
# runs make the same bytes, the binary's hardening and what lintian says. Then it unpacks the
# package into a scratch root and runs the unpacked binary there: /check and /say_hello (against
# the fake Messages API) under strace, so that what the service does can be held against what its
# unit allows. Then `systemd-analyze` verifies the unit and rates its sandboxing. Last,
# boot_test.sh installs the package with apt in a root of this machine's release booted with
# systemd, and upgrades it to a package of a higher version made here from the same build.
# usage: package_test.sh BUILD_DIR VERSION FAKE_API_BINARY
set -euo pipefail

build=$1 version=$2 fake_api=$3
max_exposure=1.5
here=$(cd "$(dirname "$0")" && pwd)
. "$here/test_helpers.sh"

if [[ ${HELLO_MODEL_PRIVATE_NETWORK:-} != 1 ]]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  # The packages twice, to compare their bytes, and a package of a higher version for the boot
  # test's upgrade.
  for out in out again; do
    cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/$out" >"$work/cpack.log" ||
      { cat "$work/cpack.log"; exit 1; }
  done
  cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/upgrade" \
    -D CPACK_DEBIAN_PACKAGE_VERSION="$version+test1" >"$work/cpack.log" ||
    { cat "$work/cpack.log"; exit 1; }
  deb=$(echo "$work"/out/hello-model_*.deb)
  upgrade=$(echo "$work"/upgrade/hello-model_*.deb)
  [[ -f $deb && -f $upgrade ]] || { cat "$work/cpack.log"; echo "FAIL: no package built" >&2; exit 1; }
  # Port 8080 is fixed: the package's own checks run in a network namespace of their own
  # (through a user namespace when not root), with loopback up. The booted container has its
  # own network, and making its root needs the archive: that part runs out here.
  flags=-n
  ((EUID == 0)) || flags=-rn
  status=0
  HELLO_MODEL_PRIVATE_NETWORK=1 HELLO_MODEL_PACKAGES=$work unshare "$flags" -- bash "$0" "$@" ||
    status=$?
  release=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  bash "$here/boot_test.sh" "$release" "$deb" "$upgrade" "$fake_api" || status=1
  exit "$status"
fi
ip link set lo up

packages=$HELLO_MODEL_PACKAGES
deb=$(echo "$packages"/out/hello-model_*.deb)
dbgsym=$(echo "$packages"/out/hello-model-dbgsym_*.deb)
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
binary=$(mktemp "$work/binary.XXXXXX")
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/bin/hello-model >"$binary"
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
debug_tree=$(dpkg-deb --fsys-tarfile "$dbgsym" | tar -tv)
directories=$(awk '$6 ~ /\/$/ { print $1 }' <<<"$listing"$'\n'"$debug_tree" | sort -u)
[[ $directories == drwxr-xr-x ]] || fail "directories in the package: $directories"
owners=$(awk '{ print $2 }' <<<"$listing"$'\n'"$debug_tree" | sort -u)
[[ $owners == root/root ]] || fail "files not owned by root: $owners"

dpkg-deb --control "$deb" "$work/control"
for script in postinst prerm postrm; do
  [[ -x $work/control/$script ]] || fail "$script missing or not executable"
  sh -n "$work/control/$script" || fail "$script is not valid sh"
done

# The debug package: the binary's debug information under its build id, where gdb looks, for
# the service's package of the same version; the binary keeps none of it, nor .comment.
build_id=$(LC_ALL=C readelf -n "$binary" | sed -n 's/^ *Build ID: \([0-9a-f]\+\)$/\1/p')
[[ -n $build_id ]] || fail "the binary has no build id"
debug_file=./usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug
[[ $(dpkg-deb --field "$dbgsym" Package) == hello-model-dbgsym ]] || fail "no hello-model-dbgsym"
[[ $(dpkg-deb --field "$dbgsym" Depends) == "hello-model (= $version)" ]] ||
  fail "the debug package depends on '$(dpkg-deb --field "$dbgsym" Depends)'"
debug_listing=$(dpkg-deb --fsys-tarfile "$dbgsym" | tar -tv | awk '$6 !~ /\/$/ { print $1, $6 }')
[[ $debug_listing == "-rw-r--r-- $debug_file"$'\n'"lrwxrwxrwx ./usr/share/doc/hello-model-dbgsym" ]] ||
  fail "files in the debug package:"$'\n'"$debug_listing"
dpkg-deb --fsys-tarfile "$dbgsym" | tar -xO "$debug_file" >"$work/debug"
# A debug file keeps the program header but not the interpreter it names: readelf says so.
# Its output is read whole, then searched (as everywhere here: grep -q would leave the pipe early).
debug_sections=$(LC_ALL=C readelf -S "$work/debug" 2>/dev/null)
grep -q ' \.debug_info ' <<<"$debug_sections" || fail "no .debug_info in $debug_file"
sections=$(LC_ALL=C readelf -S "$binary")
grep -qE ' \.(debug_[a-z]+|symtab|comment) ' <<<"$sections" &&
  fail "the binary keeps debug information, symbols or .comment"

# Two runs of cpack give the same bytes (the files' times are the changelog's), and no file names
# the directory it was built in, so that another checkout builds them alike.
for file in "$packages"/out/*.deb; do
  cmp -s "$file" "$packages/again/${file##*/}" || fail "two runs made different ${file##*/}"
done
mkdir "$work/unpacked"
for file in "$deb" "$dbgsym"; do dpkg -x "$file" "$work/unpacked"; done
source_dir=$(cd "$here/.." && pwd)
for path in "$source_dir" "$(cd "$build" && pwd)"; do
  named=$(grep -rlaF "$path" "$work/unpacked" || true)
  [[ -z $named ]] || fail "files naming $path: $named"
done

# Built as Debian builds its packages: every hardening feature there. Each processor's own
# control-flow marking is asked of the binary where it can be had: hardening-check of Debian 13
# asks for ARM's (BTI, PAC) everywhere, and x86's (IBT, SHSTK) is set by the linker only when
# every object carries it, the C library's start files too, which neither release's do yet.
hardening=(hardening-check)
hardening_options=$(hardening-check --help 2>&1 || true)
architecture=$(dpkg --print-architecture)
if [[ $architecture != arm64 && $hardening_options == *--nobranchprotection* ]]; then
  hardening+=(--nobranchprotection)
fi
start_notes=$(LC_ALL=C readelf -n "$(g++ -print-file-name=Scrt1.o)")
if [[ $architecture != amd64 ]] || ! grep -q 'x86 feature: IBT, SHSTK' <<<"$start_notes"; then
  hardening+=(--nocfprotection)
fi
"${hardening[@]}" "$binary" || fail "hardening-check: ${hardening[*]} fails"

# What Debian's own checker says of the packages, every tag shown: any not listed here with its
# reason fails. The changelog's newest entry is the package's version.
newest=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/hello-model/changelog.gz |
  gzip -dc | sed -n '1s/^hello-model (\([^)]*\)).*/\1/p')
[[ $newest == "$version" ]] || fail "the changelog's newest entry is '$newest', not $version"
manual=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/man/man8/hello-model.8.gz | gzip -dc)
[[ ${manual%%$'\n'*} == *'"hello-model '"$version"'"'* ]] ||
  fail "the manual page's title names another version: ${manual%%$'\n'*}"
declare -A accepted=(
  # The service needs what only its units give: the socket handed over, readiness and the
  # watchdog, the sandbox and a user made up at start; an init.d script could give none of them.
  [package-supports-alternative-init-but-no-init.d-script]=1
)
lintian_report=$(lintian -I --pedantic "$deb" "$dbgsym" 2>&1 |
  grep -v '^running with root privileges' || true)
echo "lintian: ${lintian_report:-no tags}"
while read -r _ _ tag _; do
  [[ -z $tag || -n ${accepted[$tag]:-} ]] || fail "lintian: $tag"
done < <(grep -E '^[EWIPX]: ' <<<"$lintian_report")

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

# The C library's resolver asks the kernel for the machine's addresses over netlink to sort a
# name's addresses (RFC 6724); refused that, it keeps the order the name gave, and the client
# tries the families in turn anyway: the unit refuses it, and so may the test.
families=" $(values RestrictAddressFamilies) AF_NETLINK "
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
