#!/usr/bin/env bash
# The private three-node MariaDB Galera cluster of the tests, each node a host of
# its own: a network namespace per host, joined by a bridge that lives inside one
# outer namespace, so that nothing sent between them can leave. Needs root.
#
#   netcluster.sh start DIR        make the namespaces and start the cluster in them
#                                  (testcluster.sh, its directory DIR/cluster);
#                                  first removes what earlier runs left behind
#   netcluster.sh stop DIR         stop the cluster, end what still runs in the
#                                  namespaces, remove them and DIR
#   netcluster.sh cut DIR N        take host N's link down: it is cut off from the
#                                  others and from the outer namespace
#   netcluster.sh heal DIR N       bring host N's link up again
#   netcluster.sh exec DIR N CMD.. run CMD in host N's namespace (it replaces this
#                                  script: the pid is CMD's)
#   netcluster.sh clean            remove the namespaces of earlier runs whose owner
#                                  has ended, and end what runs in them
#
# Namespaces are named hrnc-OWNER-outer and hrnc-OWNER-hN, OWNER being the pid
# of the process that owns the run (HEATREC_NETCLUSTER_OWNER, by default the
# caller of `start`): a run whose owner is gone is stale. The subnet 10.213.0.0/24
# exists only inside the outer namespace: the bridge has 10.213.0.1, host N has
# 10.213.0.(10+N), and no namespace has a route anywhere else. Unix sockets, which
# go by path on the shared file system, reach every host: the administrator's
# client and the middleware's run directory work as on one machine.
#
# DIR/net holds, as shell assignments: OUTER, HOST1..3, ADDR1..3.
set -euo pipefail

prefix=hrnc-
nodes=3
subnet=10.213.0
here=$(cd "$(dirname "$0")" && pwd)

die() {
  echo "netcluster: $*" >&2
  exit 1
}

usage="usage: netcluster.sh start|stop|cut|heal|exec DIR [N [CMD...]] | clean"
cmd=${1:?$usage}

command -v ip >/dev/null || die "ip missing (install iproute2)"

# Ends every process that runs in namespace NS (only processes of this harness
# ever run there), waits for them, and removes the namespace.
remove_ns() {
  local ns=$1 pids
  # The owner of the run may have entered a namespace itself; it is never ended.
  pids=$(ip netns pids "$ns" 2>/dev/null | grep -vx "${HEATREC_NETCLUSTER_OWNER:-0}" || true)
  if [[ -n $pids ]]; then
    # shellcheck disable=SC2086
    kill -KILL $pids 2>/dev/null || true
    for _ in $(seq 1 100); do
      [[ -z $(ip netns pids "$ns" 2>/dev/null | grep -vx "${HEATREC_NETCLUSTER_OWNER:-0}" || true) ]] && break
      sleep 0.1
    done
  fi
  ip netns delete "$ns" 2>/dev/null || true
}

clean_stale() {
  local ns owner
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}'); do
    [[ $ns == "$prefix"* ]] || continue
    owner=${ns#"$prefix"}
    owner=${owner%%-*}
    [[ $owner =~ ^[0-9]+$ ]] || continue
    if [[ ! -d /proc/$owner ]]; then
      echo "netcluster: removing $ns, left by an earlier run" >&2
      remove_ns "$ns"
    fi
  done
}

if [[ $cmd == clean ]]; then
  clean_stale
  exit 0
fi

dir=${2:?$usage}
mkdir -p "$(dirname "$dir")"
dir=$(cd "$(dirname "$dir")" && pwd)/$(basename "$dir")

net_value() { sed -n "s/^$1=//p" "$dir/net" 2>/dev/null; }

host_arg() {
  local n=${1:?node number missing}
  [[ $n =~ ^[1-9]$ ]] && ((n <= nodes)) || die "no host $n"
  echo "$n"
}

remove_all() {
  local ns i
  [[ -f $dir/net ]] || return 0
  for i in $(seq 1 "$nodes"); do
    ns=$(net_value "HOST$i")
    [[ -n $ns ]] && remove_ns "$ns"
  done
  ns=$(net_value OUTER)
  [[ -n $ns ]] && remove_ns "$ns"
  return 0
}

case $cmd in
  start)
    clean_stale
    if [[ -f $dir/net ]]; then
      "$here/testcluster.sh" stop "$dir/cluster" || true
      remove_all
    fi
    rm -rf "$dir"
    mkdir -p "$dir"
    owner=${HEATREC_NETCLUSTER_OWNER:-$PPID}
    outer=$prefix$owner-outer
    for ns in "$outer" $(for i in $(seq 1 "$nodes"); do echo "$prefix$owner-h$i"; done); do
      ip netns list | awk '{print $1}' | grep -qxF "$ns" && die "$ns exists: owner $owner runs another cluster"
    done
    {
      echo "OUTER=$outer"
      for i in $(seq 1 "$nodes"); do
        echo "HOST$i=$prefix$owner-h$i"
        echo "ADDR$i=$subnet.$((10 + i))"
      done
    } >"$dir/net"
    # What a failed start made is removed again.
    trap 'remove_all' ERR
    ip netns add "$outer"
    ip -n "$outer" link set lo up
    ip -n "$outer" link add br0 type bridge
    ip -n "$outer" addr add "$subnet.1/24" dev br0
    ip -n "$outer" link set br0 up
    namespaces=()
    addrs=()
    for i in $(seq 1 "$nodes"); do
      host=$(net_value "HOST$i")
      ip netns add "$host"
      ip -n "$host" link set lo up
      # The host's end is its eth0; the outer end, vN, is the link that `cut` takes down.
      ip -n "$outer" link add "v$i" type veth peer name eth0 netns "$host"
      ip -n "$outer" link set "v$i" master br0
      ip -n "$outer" link set "v$i" up
      ip -n "$host" addr add "$(net_value "ADDR$i")/24" dev eth0
      ip -n "$host" link set eth0 up
      namespaces+=("$host")
      addrs+=("$(net_value "ADDR$i")")
    done
    HEATREC_CLUSTER_NETNS="${namespaces[*]}" HEATREC_CLUSTER_ADDRS="${addrs[*]}" \
      "$here/testcluster.sh" start "$dir/cluster" || {
      "$here/testcluster.sh" stop "$dir/cluster" || true
      remove_all
      exit 1
    }
    trap - ERR
    ;;
  stop)
    if [[ -f $dir/net ]]; then
      "$here/testcluster.sh" stop "$dir/cluster" || true
      remove_all
    fi
    rm -rf "$dir"
    ;;
  cut | heal)
    n=$(host_arg "${3:-}")
    state=down
    [[ $cmd == heal ]] && state=up
    ip -n "$(net_value OUTER)" link set "v$n" "$state"
    ;;
  exec)
    n=$(host_arg "${3:-}")
    shift 3
    (($# > 0)) || die "$usage"
    exec ip netns exec "$(net_value "HOST$n")" "$@"
    ;;
  *)
    die "$usage"
    ;;
esac
