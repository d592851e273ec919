#!/usr/bin/env bash
# hello-model's Debian package under systemd: installed with apt in a root of the release that
# built it, booted in a container (systemd-nspawn). Installing leaves the service disabled and
# stopped; the README's set-up gives a key file of mode 0600 and a running service; then calls,
# the journal, a restart with calls in flight, many connections, its sandboxing as rated live, a
# reboot, a stop, a missing key under socket activation, an upgrade to a higher version with calls
# in flight, a removal and a purge. The root holds the package's dependencies and the fake
# Messages API's libraries, so apt needs no archive. systemd-nspawn cannot boot from inside a
# chroot, so this runs on the machine itself: the package's test calls it, and scripts/fresh-root
# calls it from the host for a fresh root's package. Inside a chroot it skips and says so;
# anywhere else it boots or fails.
# usage: boot_test.sh RELEASE DEB UPGRADE_DEB FAKE_API_BINARY [BUILD_ROOT]
#   UPGRADE_DEB is the same package at a higher version; BUILD_ROOT (default /) is the root the
#   fake Messages API was built in.
set -euo pipefail

release=$1 deb=$2 upgrade_deb=$3 fake_api=$4 built_in=${5:-/}
max_exposure=1.5
here=$(cd "$(dirname "$0")" && pwd)
. "$here/test_helpers.sh"

# The last line says whether the container booted, for .ci/run to report.
notBooted() {
  fail "$*"
  echo "boot test on $release: did not boot"
  exit 1
}

# systemd's own test: 0 only where this root is not PID 1's. Where PID 1's root cannot be read
# (a machine whose init holds capabilities that root here lacks) it fails, and the container is
# booted: a host is never taken for a chroot.
if systemd-detect-virt --quiet --chroot 2>/dev/null; then
  echo "SKIP: the package under systemd on $release: this is a chroot, where systemd-nspawn cannot" \
    "boot a container; scripts/fresh-root boots this package from the host"
  echo "boot test on $release: skipped in a chroot"
  exit 0
fi
[[ $release == bookworm || $release == trixie ]] ||
  notBooted "Debian 12 (bookworm) or 13 (trixie) wanted, not '$release'"
((EUID == 0)) || notBooted "not root (systemd-nspawn, mmdebstrap)"
for tool in systemd-nspawn mmdebstrap; do
  command -v "$tool" >/dev/null || notBooted "no $tool on this machine (scripts/install-deps)"
done
version=$(dpkg-deb --field "$deb" Version)
upgrade_version=$(dpkg-deb --field "$upgrade_deb" Version)
dpkg --compare-versions "$upgrade_version" gt "$version" ||
  notBooted "the upgrade's version $upgrade_version is not above $version"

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
  notBooted "the fake Messages API ($fake_api) is not inside the root it was built in ($built_in)"
libraries=$(libraryPackages) && [[ -n $libraries ]] ||
  notBooted "no packages found for the libraries of $fake_api in $built_in"
mapfile -t packages < <(dpkg-deb --field "$deb" Depends | tr ',' '\n' | sed -E 's/^ +//; s/[ (|].*//'
  echo "$libraries")
if ! tarball=$(timeout 900 bash "$here/make_root.sh" "$release" boot "${packages[@]}" \
  2>"$work/make_root.log"); then
  notBooted "no $release root to boot:"$'\n'"$(tail -n 8 "$work/make_root.log")"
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
# awaitBoot: waits up to a minute for the container's systemd to be up; sets leader and state.
awaitBoot() {
  local i
  state=""  # stays empty when the container ends before its PID 1 answers
  for ((i = 0; i < 120; i++)); do
    kill -0 "$container" 2>/dev/null || break
    # The container's PID 1 is systemd-nspawn's child once the helper before it has gone.
    leader=
    read -r leader _ <"/proc/$container/task/$container/children" 2>/dev/null || true
    if [[ -n $leader ]]; then
      state=$(timeout 5 nsenter -t "$leader" -a -- systemctl is-system-running 2>/dev/null) || true
      [[ $state == running || $state == degraded ]] && return 0
    fi
    sleep 0.5
  done
  return 1
}
inside() {  # inside COMMAND...: runs a command of the container's, in all its namespaces
  timeout 120 nsenter -t "$leader" -a -- "$@"
}
onItsNetwork() {  # onItsNetwork SCRIPT: runs a bash script of ours on the container's loopback
  timeout 120 nsenter -t "$leader" -n -- bash -c "$(declare -f call); $1"
}
# Read whole, then searched: grep -q leaving a pipe early would kill journalctl with SIGPIPE,
# which pipefail reports as a failure.
journalOf() { inside journalctl -q -b -u hello-model.service -o cat "$@"; }
replyLines() { journalOf | grep -cE '^&\{\[0x[0-9a-f]+\]\}$' || true; }
startFakeApi() {  # the fake Messages API on https://localhost:8443, each call answered in 1.5 s
  local i
  inside systemd-run -q --unit=fake-api -p Type=exec /usr/local/bin/fake-messages-api \
    --port 8443 --tls /run/fake-api.pem --delay-ms 1500
  for ((i = 0; i < 100; i++)); do inside test -s /run/fake-api.pem && break; sleep 0.1; done
  inside chmod 644 /run/fake-api.pem || {
    inside journalctl -q -u fake-api.service -o cat
    fail "the fake Messages API did not start in the container"
    exit 1
  }
}
unitStates() {  # unitStates: "enabled-state active-state" of the socket, then of the service
  local unit
  for unit in hello-model.socket hello-model.service; do
    echo "$(inside systemctl is-enabled "$unit" || true) $(inside systemctl is-active "$unit" || true)"
  done | paste -sd ' '
}
envFile() { inside stat -c '%a %U:%G' /etc/hello-model/env 2>&1 || true; }

boot=$work/root
mkdir "$boot"
tar -C "$boot" -xf "$tarball"
cp "$deb" "$boot/root/hello-model.deb"
cp "$upgrade_deb" "$boot/root/hello-model-upgrade.deb"
cp "$fake_api" "$boot/usr/local/bin/fake-messages-api"
grep -qs '^127\.0\.0\.1.*localhost' "$boot/etc/hosts" || echo '127.0.0.1 localhost' >>"$boot/etc/hosts"
bootContainer() {  # starts the container on the root and waits for its systemd to be up
  systemd-nspawn -b --register=no --keep-unit --private-network -D "$boot" \
    >>"$work/container.log" 2>&1 </dev/null &
  container=$!
  awaitBoot ||
    notBooted "the container did not boot (state '${state:-none}'):"$'\n'"$(tail -n 15 "$work/container.log")"
}
bootContainer
echo "container booted ($state)"

# --- installed: the service needs its key first, so nothing is enabled or started.
inside apt-get install -y -q /root/hello-model.deb >"$work/apt.log" 2>&1 || {
  cat "$work/apt.log"
  fail "apt could not install the package in a $release root"
  exit 1
}
states=$(unitStates)
[[ $states == "disabled inactive disabled inactive" ]] ||
  fail "after installing, socket and service are: $states"
[[ -z $(onItsNetwork 'call /check 2>/dev/null' || true) ]] ||
  fail "after installing, something answers on 127.0.0.1:8080"
echo "installed: socket and service $states"

# --- the README's set-up, as written there (the key typed at its prompt), with the fake
# Messages API's address and certificate given in a drop-in.
startFakeApi
inside mkdir -p /etc/systemd/system/hello-model.service.d
printf '%s\n' '[Service]' 'Environment=ANTHROPIC_BASE_URL=https://localhost:8443' \
  'Environment=SSL_CERT_FILE=/run/fake-api.pem' |
  inside sh -c 'cat >/etc/systemd/system/hello-model.service.d/fake-api.conf'
inside systemctl daemon-reload
setup=$(inside cat /usr/share/doc/hello-model/README.md |
  awk '/^```sh$/ { block = ""; inside = 1; next }
       inside && /^```$/ { inside = 0; if (block ~ /\/etc\/hello-model\/env/) { printf "%s", block; exit } }
       inside { block = block $0 "\n" }')
[[ $setup == *"systemctl enable --now hello-model"* ]] ||
  fail "no set-up block in the installed README:"$'\n'"$setup"
echo test-key | inside bash -c "set -e; $setup" >"$work/setup.log" 2>&1 ||
  fail "the README's set-up failed:"$'\n'"$(cat "$work/setup.log")"
[[ $(envFile) == "600 root:root" ]] || fail "the env file is $(envFile), not 600 root:root"
[[ $(inside cat /etc/hello-model/env) == ANTHROPIC_API_KEY=test-key ]] ||
  fail "the env file holds: $(inside cat /etc/hello-model/env)"
states=$(unitStates)
[[ $states == "enabled active enabled active" ]] || fail "after the set-up, socket and service are: $states"
echo "set up as the README says: env file $(envFile); socket and service $states"

# Ready means serving: a call made right after start is answered.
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
lines=$(replyLines)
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

# --- a reboot: the system is shut down and booted again from the same root (systemd-nspawn's own
# reboot wants /run on tmpfs, which not every machine has); the enabled socket and service come
# up with it, and serve.
inside systemctl poweroff || fail "systemctl poweroff failed"
for ((i = 0; i < 120; i++)); do kill -0 "$container" 2>/dev/null || break; sleep 0.5; done
shutdown=0
wait "$container" || shutdown=$?
container=
((shutdown == 0)) || fail "the container's shutdown ended with status $shutdown"
bootContainer
startFakeApi
states=$(unitStates)
[[ $states == "enabled active enabled active" ]] || fail "after a reboot, socket and service are: $states"
[[ $(onItsNetwork 'call /check') == "HTTP/1.1 200 OK" ]] || fail "/check after a reboot not 200"
[[ $(onItsNetwork 'call /say_hello') == "HTTP/1.1 200 OK" ]] || fail "/say_hello after a reboot not 200"
lines=$(replyLines)
((lines == 1)) || fail "$lines reply lines in the journal since the reboot, not 1"
echo "rebooted ($state): socket and service $states, $lines reply line since"

# "can still be activated by the socket" is the point here.
inside systemctl stop hello-model.service 2>/dev/null
[[ $(inside systemctl show -P Result hello-model.service) == success ]] ||
  fail "the stop did not end in success: $(inside systemctl show -P Result,ExecMainStatus hello-model.service)"

# --- a missing key under socket activation: the connection starts the service, whose first
# /say_hello ends it with status 1 and an error in the journal. Nothing starts it again until the
# next connection, which reads the env file anew: once the key is written, calls are served.
inside sed -i '/^ANTHROPIC_API_KEY=/d' /etc/hello-model/env
onItsNetwork 'call /say_hello' >/dev/null || true
for ((i = 0; i < 50; i++)); do
  errors=$(journalOf -p err)
  grep -q 'missing the Anthropic API key' <<<"$errors" && break
  sleep 0.1
done
grep -q 'missing the Anthropic API key' <<<"$errors" ||
  fail "the missing key's line is not an error in the journal"
sleep 2
ended=$(for property in ActiveState Result ExecMainStatus NRestarts; do
  inside systemctl show -P "$property" hello-model.service
done | paste -sd ' ')
[[ $ended == "failed exit-code 1 0" ]] ||
  fail "without its key the service is '$ended', not 'failed exit-code 1 0' (state, result, status, restarts)"
[[ $(inside systemctl is-active hello-model.socket || true) == active ]] ||
  fail "the socket stopped with the service"
echo "without its key: the service is $ended (state, result, status, restarts); the socket listens"
writeKey() { echo ANTHROPIC_API_KEY=test-key | inside sh -c 'cat >>/etc/hello-model/env'; }
writeKey
before=$(replyLines)
[[ $(onItsNetwork 'call /say_hello') == "HTTP/1.1 200 OK" ]] || fail "/say_hello once the key is back not 200"
after=$(replyLines)
((after == before + 1)) || fail "once the key is back, $((after - before)) reply lines, not 1"
[[ $(inside systemctl is-active hello-model.service || true) == active ]] ||
  fail "once the key is back, the next connection did not start the service"
echo "the key written again: the next call started the service and was answered"

# Calls that end it faster than systemd's start limit allows (5 starts in 10 s) stop the socket
# too; a reset and a start bring both back.
inside sed -i '/^ANTHROPIC_API_KEY=/d' /etc/hello-model/env
inside systemctl stop hello-model.service 2>/dev/null
onItsNetwork 'for i in {1..6}; do call /say_hello; sleep 0.2; done' >/dev/null 2>&1 || true
socket=$(inside systemctl show -P ActiveState hello-model.socket)/$(inside systemctl show -P Result hello-model.socket)
[[ $socket == failed/service-start-limit-hit ]] ||
  fail "6 ends in a row left the socket $socket, not failed/service-start-limit-hit"
writeKey
inside systemctl reset-failed hello-model.socket hello-model.service
inside systemctl start hello-model.service || fail "no start after a reset"
[[ $(onItsNetwork 'call /check') == "HTTP/1.1 200 OK" ]] || fail "/check after a reset not 200"
echo "6 ends in a row: the socket $socket; after a reset and a start, served again"

# --- an upgrade to a higher version with 20 calls in flight: the running service is restarted
# on the new binary, every call is answered, and the units stay enabled.
before=$(inside systemctl show -P MainPID hello-model.service)
lines_before=$(replyLines)
answers=$(onItsNetwork 'for i in {1..20}; do call /say_hello & done; wait' &
  sleep 0.5
  inside apt-get install -y -q /root/hello-model-upgrade.deb >>"$work/apt.log" 2>&1 ||
    echo "apt failed"
  wait)
[[ $answers != *"apt failed"* ]] || fail "apt could not upgrade the package to $upgrade_version"
answered=$(grep -c '^HTTP/1.1 200 OK$' <<<"$answers" || true)
((answered == 20)) || fail "an upgrade with 20 calls in flight: $answered answered"$'\n'"$answers"
installed=$(inside dpkg-query -W -f '${Version}' hello-model)
[[ $installed == "$upgrade_version" ]] || fail "after the upgrade hello-model is at $installed"
after=$(inside systemctl show -P MainPID hello-model.service)
[[ $after != 0 && $after != "$before" ]] ||
  fail "an upgrade did not restart the running service (main PID $before, then $after)"
lines=$(replyLines)
((lines == lines_before + 20)) || fail "$((lines - lines_before)) reply lines for the upgrade's 20 calls"
states=$(unitStates)
[[ $states == "enabled active enabled active" ]] || fail "after the upgrade, socket and service are: $states"
echo "upgrade $version to $installed with 20 calls in flight: $answered answered; main PID $before, then $after"

# --- a removal stops the service and its socket, a purge removes the links that enabled them
# and leaves the administrator's env file as it was.
inside apt-get remove -y -q hello-model >>"$work/apt.log" 2>&1 || fail "apt could not remove the package"
for unit in hello-model.socket hello-model.service; do
  state=$(inside systemctl is-active "$unit" || true)
  [[ $state == inactive ]] || fail "$unit is $state after the package's removal"
done
inside apt-get purge -y -q hello-model >>"$work/apt.log" 2>&1 || fail "apt could not purge the package"
links=$(inside find /etc/systemd/system -name 'hello-model.*' -not -name '*.d')
[[ -z $links ]] || fail "links left after a purge: $links"
[[ $(envFile) == "600 root:root" ]] || fail "after a purge the env file is $(envFile)"
echo "removal and purge: nothing left running or enabled; the env file stays, $(envFile)"
if ((failures)); then
  echo "the units' journal since the last boot:"
  inside journalctl -q -b -u hello-model.socket -u hello-model.service --no-pager | tail -n 40
fi
powerOff

if ((failures)); then
  echo "boot test on $release: booted; $failures checks failed"
  exit 1
fi
echo "boot test on $release: booted; installed, set up, rebooted, upgraded and removed as expected"
