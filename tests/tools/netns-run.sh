#!/bin/sh
# Runs a command inside a private network namespace with loopback and one veth pair
# (198.18.0.1/24, an address range reserved for tests), so that WebRTC traffic and
# everything else a test does stays on this machine.
if [ -z "$TOVI_IN_NETNS" ]; then
  export TOVI_IN_NETNS=1
  exec unshare -n "$0" "$@"
fi
ip link set lo up
ip link add v0 type veth peer name v1
ip addr add 198.18.0.1/24 dev v0
ip link set v0 up
ip link set v1 up
exec "$@"
