#!/usr/bin/env bash
# hello-model's Debian package under systemd: installed with apt in a root of the release that
# built it, booted in a container (systemd-nspawn): start, calls, journal, a restart with calls
# in flight, many connections, its sandboxing as rated live, stop, a missing key. The root holds
# the package's dependencies and the fake Messages API's libraries, so apt needs no archive.
# systemd-nspawn cannot boot from inside a chroot, so this runs on the machine itself: the
# package's test calls it, and scripts/fresh-root calls it from the host for a fresh root's
# package. A machine that cannot make or boot the root skips it and says why.
# usage: boot_test.sh RELEASE DEB FAKE_API_BINARY [BUILD_ROOT]
#   BUILD_ROOT (default /) is the root the fake Messages API was built in.
set -euo pipefail

release=$1 deb=$2 fake_api=$3 built_in=${4:-/}
max_exposure=1.5
here=$(cd "$(dirname "$0")" && pwd)
. "$here/test_helpers.sh"

skip() {
  echo "SKIP: the package under systemd on $release: $*"
  exit 0
}

# Whether this shell's root differs from the machine's. PID 1's root may be hidden from us (the
# machine's init holding capabilities we lack); the first kernel thread's is then compared.
inChroot() {
  local pid root
  for pid in 1 2; do
    if root=$(stat -Lc %d:%i "/proc/$pid/root" 2>/dev/null); then
      [[ $root != "$(stat -c %d:%i /)" ]]
      return
    fi
  done
  return 1
}

[[ $release == bookworm || $release == trixie ]] ||
  skip "Debian 12 (bookworm) or 13 (trixie) wanted, not '$release'"
((EUID == 0)) || skip "not root (systemd-nspawn, mmdebstrap)"
inChroot && skip "this is a chroot, where systemd-nspawn cannot boot a container;" \
  "scripts/fresh-root boots this package from the host"
for tool in systemd-nspawn mmdebstrap; do
  command -v "$tool" >/dev/null || skip "no $tool on this machine"
done

work=$(mktemp -d /var/tmp/hello-model-boot.XXXXXX)
container=
cleanup() {
  [[ -n $container ]] && powerOff
  rm -rf "$work"
}
trap cleanup EXIT

# --- the root: the package's Depends (the first of alternatives, without versions: the root
# comes from the archive of the same release), and the packages holding the fake Messages
# API's libraries, as the root it was built in names them.
libraryPackages() {
  local binary=/${fake_api#"${built_in%/}"/} lib alias
  chroot "$built_in" ldd "$binary" | awk '$2 == "=>" && $3 ~ /^\// { print $3 }' |
    while read -r lib; do
      # Debian 12 registers some libraries under /lib, others under /usr/lib.
      if [[ $lib == /usr/* ]]; then alias=${lib#/usr}; else alias=/usr$lib; fi
      chroot "$built_in" dpkg-query --search "$lib" "$alias" 2>/dev/null || true
    done | sed 's/[:,].*//' | sort -u
}
[[ $fake_api == /* && $fake_api == "${built_in%/}"/* ]] ||
  { fail "the fake Messages API ($fake_api) is not inside the root it was built in ($built_in)"; exit 1; }
libraries=$(libraryPackages) && [[ -n $libraries ]] ||
  { fail "no packages found for the libraries of $fake_api in $built_in"; exit 1; }
mapfile -t packages < <(dpkg-deb --field "$deb" Depends | tr ',' '\n' | sed -E 's/^ +//; s/[ (|].*//'
  echo "$libraries")
if ! tarball=$(timeout 900 bash "$here/make_root.sh" "$release" boot "${packages[@]}" \
  2>"$work/make_root.log"); then
  skip "no $release root to boot:"$'\n'"$(tail -n 8 "$work/make_root.log")"
fi
echo "root to boot: $tarball"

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
# Read whole, then searched: grep -q leaving a pipe early would kill journalctl with SIGPIPE,
# which pipefail reports as a failure.
journalOf() { inside journalctl -q -u hello-model.service -o cat "$@"; }

boot=$work/root
mkdir "$boot"
tar -C "$boot" -xf "$tarball"
cp "$deb" "$boot/root/hello-model.deb"
cp "$fake_api" "$boot/usr/local/bin/fake-messages-api"
grep -qs '^127\.0\.0\.1.*localhost' "$boot/etc/hosts" || echo '127.0.0.1 localhost' >>"$boot/etc/hosts"
systemd-nspawn -b --register=no --keep-unit --private-network -D "$boot" \
  >"$work/container.log" 2>&1 </dev/null &
container=$!
leader=
state=""  # stays empty when the container ends before its PID 1 answers
for ((i = 0; i < 120; i++)); do
  kill -0 "$container" 2>/dev/null || break
  # The container's PID 1 is systemd-nspawn's child once the helper before it has gone.
  read -r leader _ <"/proc/$container/task/$container/children" 2>/dev/null || true
  if [[ -n $leader ]]; then
    state=$(timeout 5 nsenter -t "$leader" -a -- systemctl is-system-running 2>/dev/null) || true
    [[ $state == running || $state == degraded ]] && break
  fi
  sleep 0.5
done
if [[ $state != running && $state != degraded ]]; then
  skip "this machine does not boot the container (state '${state:-none}'):"$'\n'"$(tail -n 15 "$work/container.log")"
fi
echo "container booted ($state)"

inside apt-get install -y -q /root/hello-model.deb >"$work/apt.log" 2>&1 || {
  cat "$work/apt.log"
  fail "apt could not install the package in a $release root"
  exit 1
}
inside systemd-run -q --unit=fake-api -p Type=exec /usr/local/bin/fake-messages-api --port 8443 \
  --tls /run/fake-api.pem --delay-ms 1500
for ((i = 0; i < 100; i++)); do inside test -s /run/fake-api.pem && break; sleep 0.1; done
inside chmod 644 /run/fake-api.pem || {
  inside journalctl -q -u fake-api.service -o cat
  fail "the fake Messages API did not start in the container"
  exit 1
}
inside mkdir -p /etc/hello-model
printf '%s\n' ANTHROPIC_API_KEY=test-key ANTHROPIC_BASE_URL=https://localhost:8443 \
  SSL_CERT_FILE=/run/fake-api.pem | inside sh -c 'umask 077; cat >/etc/hello-model/env'

# Ready means serving: a call made right after start is answered.
inside systemctl start hello-model.service || fail "systemctl start hello-model.service failed"
[[ $(onItsNetwork 'call /check') == "HTTP/1.1 200 OK" ]] || fail "/check right after start not 200"
[[ $(onItsNetwork 'call /say_hello') == "HTTP/1.1 200 OK" ]] || fail "/say_hello not 200"
journal=$(journalOf)
grep -qx checked <<<"$journal" || fail "no 'checked' in the journal"
grep -qE '^&\{\[0x[0-9a-f]+\]\}$' <<<"$journal" || fail "no reply line in the journal"
echo "open files under the unit: $(inside systemctl show -P LimitNOFILESoft hello-model.service)"

# A restart with 20 calls in flight: every one is answered, by the old process or the new.
answers=$(onItsNetwork 'for i in {1..20}; do call /say_hello & done; wait' &
  sleep 0.5
  inside systemctl restart hello-model.service
  wait)
answered=$(grep -c '^HTTP/1.1 200 OK$' <<<"$answers" || true)
((answered == 20)) || fail "a restart with 20 calls in flight: $answered answered"$'\n'"$answers"
echo "a restart with 20 calls in flight: $answered answered"
lines=$(journalOf | grep -cE '^&\{\[0x[0-9a-f]+\]\}$' || true)
((lines == 21)) || fail "$lines reply lines in the journal, not 21"

# Many keep-alive connections at once, each answered, and a new one still is: more than the
# usual soft limit of open files, 1,024.
connections=${HELLO_MODEL_BOOT_CONNECTIONS:-1300}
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

score=$(inside systemd-analyze security hello-model.service 2>&1 |
  sed -n 's/^→ Overall exposure level for hello-model.service: \([0-9.]\+\).*/\1/p')
echo "live exposure: ${score:-none}"
[[ -n $score ]] || fail "no live exposure level"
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
  errors=$(journalOf -p err)
  grep -q 'missing the Anthropic API key' <<<"$errors" && break
  sleep 0.1
done
grep -q 'missing the Anthropic API key' <<<"$errors" ||
  fail "the missing key's line is not an error in the journal"
inside systemctl stop hello-model.socket hello-model.service

# The package's life: an upgrade restarts a running service, a removal stops the service and its
# socket, a purge removes the links that enabled them and leaves the administrator's env file.
inside sed -i '1i ANTHROPIC_API_KEY=test-key' /etc/hello-model/env
inside systemctl enable -q --now hello-model.socket hello-model.service ||
  fail "the units could not be enabled and started"
before=$(inside systemctl show -P MainPID hello-model.service)
inside apt-get install -y -q --reinstall /root/hello-model.deb >>"$work/apt.log" 2>&1 ||
  fail "apt could not install the package over itself"
after=$(inside systemctl show -P MainPID hello-model.service)
[[ $after != 0 && $after != "$before" ]] ||
  fail "an upgrade did not restart the running service (main PID $before, then $after)"
[[ $(onItsNetwork 'call /check') == "HTTP/1.1 200 OK" ]] || fail "/check after an upgrade not 200"
inside apt-get remove -y -q hello-model >>"$work/apt.log" 2>&1 || fail "apt could not remove the package"
for unit in hello-model.socket hello-model.service; do
  state=$(inside systemctl is-active "$unit" || true)
  [[ $state == inactive ]] || fail "$unit is $state after the package's removal"
done
inside apt-get purge -y -q hello-model >>"$work/apt.log" 2>&1 || fail "apt could not purge the package"
links=$(inside find /etc/systemd/system -name 'hello-model.*')
[[ -z $links ]] || fail "links left after a purge: $links"
inside test -f /etc/hello-model/env || fail "a purge removed /etc/hello-model/env"
echo "upgrade, removal and purge: main PID $before, then $after after the upgrade; nothing left"
powerOff

((failures == 0)) || exit 1
echo "the package under systemd on $release: installed, booted and checked"
