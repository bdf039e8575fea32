#!/bin/sh
# Runs a command inside a private network namespace with loopback and one veth pair
# (198.18.0.1/24, an address range reserved for tests), so that WebRTC traffic and
# everything else a test does stays on this machine.
if [ -z "$TOVI_IN_NETNS" ]; then
  export TOVI_IN_NETNS=1
  exec unshare -n "$0" "$@"
fi
ip link set lo up
# The veths' link-local IPv6 addresses are final before the command starts: no duplicate
# address detection, and a wait for any still tentative. An address that changes while a
# browser loads a page makes it abort the page's requests (net::ERR_NETWORK_CHANGED).
sysctl -qw net.ipv6.conf.default.accept_dad=0 net.ipv6.conf.all.accept_dad=0 2>/dev/null
ip link add v0 type veth peer name v1
ip addr add 198.18.0.1/24 dev v0
ip link set v0 up
ip link set v1 up
n=0
while [ -n "$(ip -6 addr show tentative)" ] && [ $n -lt 50 ]; do
  sleep 0.1
  n=$((n + 1))
done
exec "$@"
