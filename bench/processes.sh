# shellcheck shell=bash
# Sourced by the bench scripts: their work folder, OpenSSL's built-in defaults for every program
# they start, and every process they start in the background ended by its PID on every way out.

work=$(mktemp -d)
chmod 755 "$work"

# The system's OpenSSL configuration on these machines puts P-384 first among the key-exchange
# groups, so every OpenSSL program would negotiate it, at 2.6 to 7 times X25519's cost a
# handshake. An empty file gives OpenSSL's built-in defaults (X25519 first), as on a stock Debian.
# Exported for every program started; a program started with `env -i` is handed it by name.
: >"$work/openssl.cnf"
export OPENSSL_CONF=$work/openssl.cnf

# Each background process is written to a file, so that those a subshell starts (a command or
# process substitution) are ended too.
started() { echo "$1" >>"$work/started"; }
# Takes an ended process off the list.
forget() { [[ ! -f $work/started ]] || sed -i "/^$1\$/d" "$work/started"; }

# True once process $1 has ended (a zombie has: only its parent's wait is left).
process_gone() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  [[ ${stat##*) } == Z* ]]
}

# Ends the processes given by PID: SIGTERM, SIGKILL for one still there after 5 s; reaps those
# that are children of this shell and takes them off the list.
end_processes() {
  local pid
  for pid in "$@"; do kill "$pid" 2>/dev/null || true; done
  for pid in "$@"; do
    for _ in $(seq 100); do
      process_gone "$pid" && break
      sleep 0.05
    done
    process_gone "$pid" || kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    forget "$pid"
  done
}

# Runs a command to its end in the background, on the list meanwhile, so that a signal to the
# script ends it too; returns its status.
run_to_end() {
  local pid status=0
  "$@" &
  pid=$!
  started "$pid"
  wait "$pid" || status=$?
  forget "$pid"
  return "$status"
}

end_all_started() {
  if [[ -f $work/started ]]; then
    # Newest first: a service before the upstream it calls.
    local newest_first
    mapfile -t newest_first < <(tac "$work/started")
    end_processes "${newest_first[@]}"
  fi
  rm -rf "$work"
}
trap end_all_started EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
