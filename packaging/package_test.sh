#!/usr/bin/env bash
# Builds the Debian package, checks its control fields and contents, unpacks it into a scratch
# root and runs the unpacked binary there: /check and /say_hello (against the fake Messages API)
# under strace, so that what the service does can be held against what its unit allows. Then
# `systemd-analyze` verifies the unit and rates its sandboxing. Last, the package is installed
# with apt in a fresh Debian 12 root booted with systemd (systemd-nspawn): start, calls, journal,
# a restart with calls in flight, many connections, stop. A machine that cannot boot a container
# skips that part and says so.
# usage: package_test.sh BUILD_DIR VERSION FAKE_API_BINARY
set -euo pipefail

build=$1 version=$2 fake_api=$3
max_exposure=1.5
here=$(cd "$(dirname "$0")" && pwd)

# Port 8080 is fixed: run in a network namespace of our own (through a user namespace when
# not root), with loopback up.
if [[ ${HELLO_MODEL_PRIVATE_NETWORK:-} != 1 ]]; then
  # The root to boot comes from the Debian archive the first time (minutes), so it is made
  # now, outside the private network, while the rest of the test runs; later runs find it cached.
  export HELLO_MODEL_BOOT_ROOT=${HELLO_MODEL_CACHE:-/var/cache/hello-model}/bookworm-systemd-root.tar
  HELLO_MODEL_BOOT_STATUS=$(mktemp)
  export HELLO_MODEL_BOOT_STATUS
  if ((EUID == 0)) && command -v systemd-nspawn debootstrap >/dev/null; then
    (
      timeout 900 bash "$here/make_boot_root.sh" "$HELLO_MODEL_BOOT_ROOT" \
        >"$HELLO_MODEL_BOOT_STATUS.log" 2>&1
      echo $? >"$HELLO_MODEL_BOOT_STATUS"
    ) &
  else
    echo "not root, or no systemd-nspawn or debootstrap" >"$HELLO_MODEL_BOOT_STATUS.log"
    echo 1 >"$HELLO_MODEL_BOOT_STATUS"
  fi
  flags=-n
  ((EUID == 0)) || flags=-rn
  HELLO_MODEL_PRIVATE_NETWORK=1 exec unshare "$flags" -- bash "$0" "$@"
fi
ip link set lo up

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

work=$(mktemp -d)
pids=()
container=
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [[ -n $container ]] && powerOff
  wait 2>/dev/null || true
  rm -rf "$work" "$HELLO_MODEL_BOOT_STATUS" "$HELLO_MODEL_BOOT_STATUS.log"
}
trap cleanup EXIT

# --- the package
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" ||
  { cat "$work/cpack.log"; exit 1; }
deb=$(echo "$work"/out/hello-model_*.deb)
[[ -f $deb ]] || { cat "$work/cpack.log"; echo "FAIL: no package built" >&2; exit 1; }
dpkg-deb --info "$deb"

field() { dpkg-deb --field "$deb" "$1"; }
[[ $(field Package) == hello-model ]] || fail "Package is '$(field Package)'"
[[ $(field Version) == "$version" ]] || fail "Version is '$(field Version)', not $version"
[[ $(field Architecture) == "$(dpkg --print-architecture)" ]] ||
  fail "Architecture is '$(field Architecture)'"
[[ $(field Maintainer) =~ ^.+\ \<.+@.+\>$ ]] || fail "Maintainer is '$(field Maintainer)'"
[[ $(field Description) == *"/say_hello"* ]] || fail "Description is '$(field Description)'"
depends=$(field Depends)
# libcurl4 is named by hand (it is loaded at run time); libc6 and libstdc++6 come from the scan.
for dependency in libcurl4 ca-certificates libc6 libstdc++6; do
  [[ ", $depends," == *", $dependency"[\ ,]* ]] || fail "Depends lacks $dependency: $depends"
done

contents=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sort)
expected=$'./lib/systemd/system/hello-model.service\n./lib/systemd/system/hello-model.socket
./usr/bin/hello-model\n./usr/share/doc/hello-model/README.md'
[[ $contents == "$expected" ]] || fail "files in the package:"$'\n'"$contents"
owners=$(dpkg-deb --fsys-tarfile "$deb" | tar -tv | awk '{print $2}' | sort -u)
[[ $owners == root/root ]] || fail "files not owned by root: $owners"

dpkg-deb --control "$deb" "$work/control"
for script in postinst prerm postrm; do
  [[ -x $work/control/$script ]] || fail "$script missing or not executable"
  sh -n "$work/control/$script" || fail "$script is not valid sh"
done

root=$work/root
dpkg -x "$deb" "$root"
unit=$root/lib/systemd/system/hello-model.service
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
call() {  # call PATH: one HTTP request to the service; prints the status line
  local status
  exec 3<>/dev/tcp/127.0.0.1/8080 || return 1
  printf 'GET %s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n' "$1" >&3
  IFS= read -r status <&3
  cat <&3 >/dev/null
  exec 3<&-
  echo "${status%$'\r'}"
}

"$fake_api" --tls "$work/fake-api.pem" >"$work/fake-api.out" 2>&1 &
pids+=($!)
waitFor "$work/fake-api.out" '^listening on ' || { cat "$work/fake-api.out"; exit 1; }
# By name, so that libcurl resolves a host as it does for the real API.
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
cp "$root/lib/systemd/system/hello-model.socket" "$work/units/"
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

# --- the package under systemd, in a fresh Debian 12 root booted in a container
skipBoot() {
  echo "SKIP: the package under systemd: $*"
}
powerOff() {  # ends the container: the manager is asked, then killed if it does not go in time
  local i
  kill -TERM "$container" 2>/dev/null || true
  for ((i = 0; i < 60; i++)); do kill -0 "$container" 2>/dev/null || break; sleep 0.5; done
  kill -KILL "$container" 2>/dev/null || true
  wait "$container" 2>/dev/null || true
  container=
}
inside() {  # inside COMMAND...: runs a command of the container's, in all its namespaces
  timeout 120 nsenter -t "$leader" -a -- "$@"
}
onItsNetwork() {  # onItsNetwork SCRIPT: runs a bash script of ours on the container's loopback
  timeout 120 nsenter -t "$leader" -n -- bash -c "$(declare -f call); $1"
}
journalOf() { inside journalctl -q -u hello-model.service -o cat "$@"; }

bootAndCheck() {
  local i state=""  # stays empty when the container ends before its PID 1 answers
  for ((i = 0; i < 1200; i++)); do [[ -s $HELLO_MODEL_BOOT_STATUS ]] && break; sleep 0.5; done
  if [[ $(cat "$HELLO_MODEL_BOOT_STATUS") != 0 ]]; then
    skipBoot "no Debian 12 root to boot: $(tail -n 5 "$HELLO_MODEL_BOOT_STATUS.log")"
    return 0
  fi
  local boot=$work/boot
  mkdir "$boot"
  tar -C "$boot" -xf "$HELLO_MODEL_BOOT_ROOT"
  cp "$deb" "$boot/root/hello-model.deb"
  cp "$fake_api" "$boot/usr/local/bin/fake-messages-api"
  grep -qs '^127\.0\.0\.1.*localhost' "$boot/etc/hosts" || echo '127.0.0.1 localhost' >>"$boot/etc/hosts"
  systemd-nspawn -b --register=no --keep-unit --private-network -D "$boot" \
    >"$work/container.log" 2>&1 </dev/null &
  container=$!
  leader=
  for ((i = 0; i < 120; i++)); do
    kill -0 "$container" 2>/dev/null || break
    # The container's PID 1 is systemd-nspawn's child once the helper before it has gone.
    leader=$(ps --ppid "$container" -o pid= 2>/dev/null | head -n 1 | tr -d ' ') || true
    if [[ -n $leader ]]; then
      state=$(timeout 5 nsenter -t "$leader" -a -- systemctl is-system-running 2>/dev/null) || true
      [[ $state == running || $state == degraded ]] && break
    fi
    sleep 0.5
  done
  if [[ $state != running && $state != degraded ]]; then
    skipBoot "this machine does not boot the container (state '${state:-none}'):"$'\n'"$(tail -n 15 "$work/container.log")"
    powerOff
    return 0
  fi
  echo "container booted ($state)"

  inside apt-get install -y -q /root/hello-model.deb >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log"; fail "apt could not install the package"; return 0; }
  inside systemd-run -q --unit=fake-api -p Type=exec /usr/local/bin/fake-messages-api --port 8443 \
    --tls /run/fake-api.pem --delay-ms 1500
  for ((i = 0; i < 100; i++)); do inside test -s /run/fake-api.pem && break; sleep 0.1; done
  inside chmod 644 /run/fake-api.pem
  inside mkdir -p /etc/hello-model
  printf '%s\n' ANTHROPIC_API_KEY=test-key ANTHROPIC_BASE_URL=https://localhost:8443 \
    SSL_CERT_FILE=/run/fake-api.pem | inside sh -c 'umask 077; cat >/etc/hello-model/env'

  # Ready means serving: a call made right after start is answered.
  inside systemctl start hello-model.service || fail "systemctl start hello-model.service failed"
  [[ $(onItsNetwork 'call /check') == "HTTP/1.1 200 OK" ]] || fail "/check right after start not 200"
  [[ $(onItsNetwork 'call /say_hello') == "HTTP/1.1 200 OK" ]] || fail "/say_hello not 200"
  journalOf | grep -qx checked || fail "no 'checked' in the journal"
  journalOf | grep -qE '^&\{\[0x[0-9a-f]+\]\}$' || fail "no reply line in the journal"
  local limit
  limit=$(inside systemctl show -P LimitNOFILESoft hello-model.service)
  echo "open files under the unit: $limit"

  # A restart with 20 calls in flight: every one is answered, by the old process or the new.
  local answers
  answers=$(onItsNetwork 'for i in {1..20}; do call /say_hello & done; wait' &
    sleep 0.5
    inside systemctl restart hello-model.service
    wait)
  local answered
  answered=$(grep -c '^HTTP/1.1 200 OK$' <<<"$answers" || true)
  ((answered == 20)) || fail "a restart with 20 calls in flight: $answered answered"$'\n'"$answers"
  echo "a restart with 20 calls in flight: $answered answered"
  local lines
  lines=$(journalOf | grep -cE '^&\{\[0x[0-9a-f]+\]\}$' || true)
  ((lines == 21)) || fail "$lines reply lines in the journal, not 21"

  # Many keep-alive connections at once, each answered, and a new one still is: more than the
  # usual soft limit of open files, 1,024.
  local held connections=${HELLO_MODEL_BOOT_CONNECTIONS:-1300}
  held=$(onItsNetwork "ulimit -n $((connections + 100)); connections=$connections"'
    n=0
    for ((i = 0; i < connections; i++)); do
      exec {fd}<>/dev/tcp/127.0.0.1/8080 || break
      printf "GET /check HTTP/1.1\r\nHost: localhost\r\n\r\n" >&$fd
      fds+=($fd)
    done
    for fd in "${fds[@]}"; do
      IFS= read -r -t 20 status <&$fd && [[ $status == "HTTP/1.1 200 OK"* ]] && n=$((n + 1))
    done
    echo "$n $(call /check)"')
  echo "keep-alive connections answered at once: ${held%% *}"
  [[ $held == "$connections HTTP/1.1 200 OK" ]] || fail "of $connections connections: $held"

  local score
  score=$(inside systemd-analyze security hello-model.service 2>&1 |
    sed -n 's/^→ Overall exposure level for hello-model.service: \([0-9.]\+\).*/\1/p')
  echo "live exposure: ${score:-none}"
  [[ -n $score ]] && awk -v e="$score" -v m="$max_exposure" 'BEGIN { exit !(e > m) }' &&
    fail "live exposure $score is above $max_exposure"

  inside systemctl stop hello-model.service
  [[ $(inside systemctl show -P Result hello-model.service) == success ]] ||
    fail "the stop did not end in success: $(inside systemctl show -P Result,ExecMainStatus hello-model.service)"

  # Without its key the service ends on the first /say_hello; the journal holds why, as an error.
  inside sed -i '/^ANTHROPIC_API_KEY=/d' /etc/hello-model/env
  inside systemctl start hello-model.service
  onItsNetwork 'call /say_hello' >/dev/null || true
  for ((i = 0; i < 50; i++)); do
    journalOf -p err | grep -q 'missing the Anthropic API key' && break
    sleep 0.1
  done
  journalOf -p err | grep -q 'missing the Anthropic API key' ||
    fail "the missing key's line is not an error in the journal"
  inside systemctl stop hello-model.socket hello-model.service
  powerOff
}
bootAndCheck

((failures == 0))
