# shellcheck shell=bash
# Sourced first by each bench script, from the top of the tree: runs the script again in a network
# namespace of its own with loopback up. Its programs are given 127.0.0.1, not a name, so none
# depends on the machine's resolver or hosts file.
if [[ -z ${HELLO_BENCH_INSIDE:-} ]]; then
  exec env HELLO_BENCH_INSIDE=1 unshare -n bash -c 'ip link set lo up && exec bash "$0" "$@"' \
    "bench/$(basename "$0")" "$@"
fi
