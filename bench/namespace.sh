# Sourced first by each bench script, from the top of the tree: runs the script again in a network
# namespace of its own with loopback up, and a mount namespace whose /etc/hosts is bench/hosts
# (Debian's names for loopback), so no bench depends on the machine's network or hosts file.
if [[ -z ${HELLO_BENCH_INSIDE:-} ]]; then
  exec env HELLO_BENCH_INSIDE=1 unshare -n -m bash -c \
    'ip link set lo up && mount --bind bench/hosts /etc/hosts && exec bash "$0" "$@"' \
    "bench/$(basename "$0")" "$@"
fi
