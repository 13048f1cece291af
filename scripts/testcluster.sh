#!/usr/bin/env bash
# The private, throwaway three-node MariaDB Galera cluster of the tests, on loopback.
#
#   testcluster.sh start DIR       create and start the cluster under DIR (replacing any
#                                  left there, its servers killed); creates the table
#   testcluster.sh stop DIR        stop every node and remove DIR
#   testcluster.sh kill DIR N      SIGKILL node N (1..3) and wait until it is gone
#   testcluster.sh restart DIR N   start node N again; it rejoins the others (IST or SST)
#                                  and is waited for until it is synced with every node
#                                  that runs. When the running nodes have lost the
#                                  quorum, the most advanced of them (highest committed
#                                  seqno) is made the primary component first
#                                  (pc.bootstrap); when no node runs, N starts a new
#                                  cluster if no other node is further ahead, else the
#                                  command fails naming the node to restart first
#   testcluster.sh sql DIR N       run SQL from standard input as the administrator on node N
#
# DIR/env holds what clients need, as shell assignments: NODES, ADDR1..3,
# PORT1..3, SOCKET1..3, DATABASE, USER, PASSWORD. Node N keeps its data, log and
# pid file in DIR/nodeN. Every wait is bounded: a node that does not come up or
# join in time fails the command with the tail of its log.
#
# By default every node listens on 127.0.0.1, on ports of its own. With
# HEATREC_CLUSTER_NETNS="ns1 ns2 ns3" and HEATREC_CLUSTER_ADDRS="a1 a2 a3" at
# start, node N runs in network namespace nsN (made by the caller) on address aN
# with the standard ports instead (DIR/env keeps NETNS1..3); the sockets stay on
# the shared file system, so the administrator's client reaches every node.
set -euo pipefail

cmd=${1:?usage: testcluster.sh start|stop|kill|restart|sql DIR [N]}
dir=${2:?usage: testcluster.sh start|stop|kill|restart|sql DIR [N]}
mkdir -p "$(dirname "$dir")"
dir=$(cd "$(dirname "$dir")" && pwd)/$(basename "$dir")

nodes=3
database=heatrec_test
user=heatrec
password=heatrec-pw
provider=/usr/lib/galera/libgalera_smm.so
# Seconds a node may take to start, and to join and catch up.
start_limit=${HEATREC_CLUSTER_START_LIMIT:-90}

die() {
  echo "testcluster: $*" >&2
  exit 1
}

node_dir() { echo "$dir/node$1"; }

# The value of NAME in DIR/env.
env_value() { sed -n "s/^$1=//p" "$dir/env"; }

# The pid of node N's server, when it runs from this directory: a pid file left by
# a killed server may name a process that has nothing to do with it by now.
node_pid() {
  local file pid
  file=$(node_dir "$1")/mariadb.pid
  [[ -f $file ]] || return 0
  pid=$(cat "$file" 2>/dev/null || true)
  [[ $pid =~ ^[0-9]+$ ]] || return 0
  if { tr "\0" " " <"/proc/$pid/cmdline"; } 2>/dev/null | grep -qF -- "--defaults-file=$(node_dir "$1")/my.cnf"; then
    echo "$pid"
  fi
}

wait_gone() {
  local pid=$1 tenths=$2
  for _ in $(seq 1 "$tenths"); do
    [[ -d /proc/$pid ]] || return 0
    # Not our child: a zombie is gone as far as anyone can tell.
    [[ $(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null) == Z ]] && return 0
    sleep 0.1
  done
  return 1
}

kill_node() {
  local pid
  pid=$(node_pid "$1")
  [[ -n $pid ]] || return 0
  kill -KILL "$pid" 2>/dev/null || true
  wait_gone "$pid" 100 || die "node $1 (pid $pid) outlived SIGKILL"
  rm -f "$(node_dir "$1")/mariadb.pid"
}

stop_node() {
  local pid
  pid=$(node_pid "$1")
  [[ -n $pid ]] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  wait_gone "$pid" 300 || kill_node "$1"
  rm -f "$(node_dir "$1")/mariadb.pid"
}

# Sets `port` to a loopback port that nothing listens on and this run has not taken.
taken=" "
free_port() {
  for _ in $(seq 1 200); do
    port=$((20000 + RANDOM % 30000))
    if [[ $taken != *" $port "* ]] && ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      taken+="$port "
      return 0
    fi
  done
  die "no free port found"
}

socket_of() {
  local d
  d=$(node_dir "$1")
  if (( ${#d} < 90 )); then
    echo "$d/mysqld.sock"
  else
    echo "$(mktemp -d /tmp/heatrec-sock-XXXXXX)/mysqld.sock"
  fi
}

admin_sql_on() {
  local n=$1
  shift
  mariadb --no-defaults --user=root --socket="$(env_value "SOCKET$n")" --connect-timeout=5 "$@"
}

# SHOW, unlike a query of a table, is answered also by a node out of the primary component.
status_of() {
  admin_sql_on "$1" --batch --skip-column-names -e "SHOW GLOBAL STATUS LIKE '$2'" 2>/dev/null |
    cut -f2 || true
}

# Node N accepts work: ready, synced, and one of `size` nodes in the primary component.
wait_synced() {
  local n=$1 size=$2 pid=$3
  for _ in $(seq 1 $((start_limit * 5))); do
    if [[ $(status_of "$n" WSREP_READY) == ON &&
          $(status_of "$n" WSREP_LOCAL_STATE_COMMENT) == Synced &&
          $(status_of "$n" WSREP_CLUSTER_SIZE) == "$size" ]]; then
      return 0
    fi
    [[ -d /proc/$pid ]] || break
    sleep 0.2
  done
  echo "testcluster: node $n did not become a synced member of $size nodes; its log:" >&2
  tail -n 40 "$(node_dir "$n")/error.log" >&2 || true
  return 1
}

# Node N's settings, in a file of its own: the state-transfer scripts read their
# settings from the server's option file, and with one of ours they read no
# system-wide file either.
write_config() {
  local n=$1 d gaddr peers=() i
  d=$(node_dir "$n")
  for i in $(seq 1 "$nodes"); do peers+=("$(env_value "ADDR$i"):$(env_value "GALERA$i")"); done
  gaddr=$(env_value "ADDR$n"):$(env_value "GALERA$n")
  # The group's time-outs are short so that a lost node leaves the group within
  # seconds, yet long enough for a machine that is busy with other tests.
  local options="gmcast.listen_addr=tcp://$gaddr;ist.recv_addr=$(env_value "ADDR$n"):$(env_value "IST$n")"
  options+=";gcache.size=64M;evs.keepalive_period=PT0.5S;evs.suspect_timeout=PT3S"
  options+=";evs.inactive_timeout=PT6S;evs.inactive_check_period=PT0.5S"
  options+=";evs.install_timeout=PT6S;pc.announce_timeout=PT1S"
  cat >"$d/my.cnf" <<CNF
[mysqld]
user = root
datadir = $d/data
socket = $(env_value "SOCKET$n")
pid-file = $d/mariadb.pid
port = $(env_value "PORT$n")
bind-address = $(env_value "ADDR$n")
skip-name-resolve
log-error = $d/error.log
innodb-buffer-pool-size = 64M
innodb-log-file-size = 16M
max-connections = 500
wsrep-on = ON
wsrep-provider = $provider
binlog-format = ROW
innodb-autoinc-lock-mode = 2
# A commit is safe once the group has it; a node's own log need only survive
# the node's process (it is killed, the machine is not), and a node that
# rejoins under load catches up the faster for it.
innodb-flush-log-at-trx-commit = 2
wsrep-slave-threads = 2
default-storage-engine = InnoDB
wsrep-cluster-name = heatrec_test
wsrep-node-name = node$n
wsrep-node-address = $gaddr
wsrep-cluster-address = gcomm://$(IFS=,; echo "${peers[*]}")
wsrep-provider-options = "$options"
wsrep-sst-method = mariabackup
wsrep-sst-receive-address = $(env_value "ADDR$n"):$(env_value "SST$n")

[sst]
# The transfer's own logs stay in the data directory.
sst-syslog = -1
sst-log-archive = 0
CNF
}

# start_node N [--wsrep-new-cluster | --wsrep-start-position=UUID:SEQNO]
start_node() {
  local n=$1 d
  d=$(node_dir "$n")
  rm -f "$(env_value "SOCKET$n")"
  local args=(--defaults-file="$d/my.cnf" "${@:2}")
  local ns=() netns
  netns=$(env_value "NETNS$n")
  # Each of these programs replaces itself with the next: the pid is the server's.
  [[ -z $netns ]] || ns=(ip netns exec "$netns")
  setsid "${ns[@]}" mariadbd "${args[@]}" </dev/null >/dev/null 2>&1 &
  echo "$!" >"$d/mariadb.pid"
}

# The size the cluster has once node N is back: every node that runs.
running_nodes() {
  local count=0 i
  for i in $(seq 1 "$nodes"); do
    [[ -n $(node_pid "$i") ]] && count=$((count + 1))
  done
  echo "$count"
}

# A killed node's state file does not say how far it got; the storage engine
# does, and with that the node needs only what it missed (IST), not a copy of
# everything (SST). Prints UUID:SEQNO, or nothing when it cannot be told.
recovered_position() {
  local d
  d=$(node_dir "$1")
  rm -f "$d/recover.log"
  timeout 60 mariadbd --defaults-file="$d/my.cnf" --wsrep-recover --log-error="$d/recover.log" \
    </dev/null >/dev/null 2>&1 || true
  sed -n 's/.*WSREP: Recovered position: *\([-0-9a-f]*:-\{0,1\}[0-9]*\).*/\1/p' \
    "$d/recover.log" 2>/dev/null | tail -n 1
}

# Seconds the running nodes may take to notice that the others are gone.
view_limit=${HEATREC_CLUSTER_VIEW_LIMIT:-30}

# Before node N starts: a primary component for it to join. The running nodes
# first settle their view (a node killed a moment ago may still count as a
# member). When none of them is primary, the quorum is lost and never comes
# back by itself: the most advanced of them is told to form the primary
# component alone. When no node runs, sets `bootstrap` if N may start a new
# cluster, and fails when another node is further ahead.
bootstrap=
ensure_primary() {
  local n=$1 i running=() best= best_seqno=-2 seqno status size
  for i in $(seq 1 "$nodes"); do
    [[ -n $(node_pid "$i") ]] && running+=("$i")
  done
  if (( ${#running[@]} == 0 )); then
    for i in $(seq 1 "$nodes"); do
      seqno=$(recovered_position "$i")
      seqno=${seqno##*:}
      [[ $seqno =~ ^-?[0-9]+$ ]] || seqno=-1
      if (( seqno > best_seqno )) || { (( seqno == best_seqno )) && [[ $i == "$n" ]]; }; then
        best=$i
        best_seqno=$seqno
      fi
    done
    [[ $best == "$n" ]] || die "no node runs and node $best is further ahead (seqno $best_seqno); restart it first"
    bootstrap=1
    return 0
  fi
  # A primary component must be seen twice in a row: while the view changes, a
  # node may name itself primary for a moment. A node that runs but does not
  # answer is still joining, and so not primary.
  local settled= primary_seen=
  for _ in $(seq 1 $((view_limit * 2))); do
    settled=1
    local primary=
    for i in "${running[@]}"; do
      status=$(status_of "$i" WSREP_CLUSTER_STATUS)
      size=$(status_of "$i" WSREP_CLUSTER_SIZE)
      # A member that is gone must have left the view too, or the component
      # formed below would count it, and fall apart again when it leaves.
      if [[ $size =~ ^[0-9]+$ ]] && ((size > ${#running[@]})); then
        settled=
      fi
      if [[ $status == Primary ]]; then
        settled=
        if [[ $size =~ ^[0-9]+$ ]] && ((size <= ${#running[@]})) &&
          [[ $(status_of "$i" WSREP_READY) == ON ]]; then
          primary=1
        fi
      fi
    done
    if [[ -n $primary ]]; then
      [[ -n $primary_seen ]] && return 0
      primary_seen=1
    else
      primary_seen=
    fi
    [[ -n $settled ]] && break
    sleep 0.5
  done
  [[ -n $settled ]] || die "the running nodes ${running[*]} did not settle their view within ${view_limit}s"
  for i in "${running[@]}"; do
    seqno=$(status_of "$i" WSREP_LAST_COMMITTED)
    [[ $seqno =~ ^-?[0-9]+$ ]] || continue
    if (( seqno > best_seqno )); then
      best=$i
      best_seqno=$seqno
    fi
  done
  [[ -n $best ]] || die "none of the running nodes ${running[*]} tells its position"
  echo "testcluster: quorum lost; node $best (seqno $best_seqno) forms the primary component" >&2
  admin_sql_on "$best" -e "SET GLOBAL wsrep_provider_options = 'pc.bootstrap=YES'"
  for _ in $(seq 1 $((start_limit * 5))); do
    [[ $(status_of "$best" WSREP_CLUSTER_STATUS) == Primary &&
       $(status_of "$best" WSREP_LOCAL_STATE_COMMENT) == Synced ]] && return 0
    sleep 0.2
  done
  die "node $best did not become primary after pc.bootstrap"
}

node_arg() {
  local n=${1:?node number missing}
  [[ $n =~ ^[1-9]$ ]] && (( n <= nodes )) || die "no node $n"
  echo "$n"
}

case $cmd in
  start)
    [[ -x $provider ]] || [[ -f $provider ]] || die "$provider missing (install galera-4)"
    for i in $(seq 1 "$nodes"); do kill_node "$i"; done
    if [[ -f $dir/env ]]; then
      for i in $(seq 1 "$nodes"); do
        s=$(env_value "SOCKET$i")
        [[ $s == /tmp/heatrec-sock-* ]] && rm -rf "$(dirname "$s")"
      done
    fi
    rm -rf "$dir"
    mkdir -p "$dir"
    echo "NODES=$nodes" >"$dir/env"
    read -r -a namespaces <<<"${HEATREC_CLUSTER_NETNS:-}"
    read -r -a addrs <<<"${HEATREC_CLUSTER_ADDRS:-}"
    if (( ${#namespaces[@]} > 0 )); then
      (( ${#namespaces[@]} == nodes && ${#addrs[@]} == nodes )) ||
        die "HEATREC_CLUSTER_NETNS and HEATREC_CLUSTER_ADDRS name $nodes namespaces and addresses"
    fi
    for i in $(seq 1 "$nodes"); do
      if (( ${#namespaces[@]} > 0 )); then
        # A host of its own: the standard ports are free there.
        printf 'NETNS%s=%s\nADDR%s=%s\nPORT%s=3306\nGALERA%s=4567\nIST%s=4568\nSST%s=4444\n' \
          "$i" "${namespaces[i - 1]}" "$i" "${addrs[i - 1]}" "$i" "$i" "$i" "$i" >>"$dir/env"
      else
        echo "ADDR$i=127.0.0.1" >>"$dir/env"
        for name in PORT GALERA IST SST; do
          free_port
          echo "$name$i=$port" >>"$dir/env"
        done
      fi
      echo "SOCKET$i=$(socket_of "$i")" >>"$dir/env"
    done
    printf 'DATABASE=%s\nUSER=%s\nPASSWORD=%s\n' "$database" "$user" "$password" >>"$dir/env"
    for i in $(seq 1 "$nodes"); do
      mkdir -p "$(node_dir "$i")"
      write_config "$i"
    done
    mariadb-install-db --no-defaults --user=root --datadir="$(node_dir 1)/data" \
      --auth-root-authentication-method=socket --skip-test-db >"$dir/install.log" 2>&1 || {
        cat "$dir/install.log" >&2
        exit 1
      }
    start_node 1 --wsrep-new-cluster
    wait_synced 1 1 "$(cat "$(node_dir 1)/mariadb.pid")"
    admin_sql_on 1 <<SQL
CREATE DATABASE $database;
CREATE USER '$user'@'%' IDENTIFIED BY '$password';
GRANT ALL ON *.* TO '$user'@'%';
USE $database;
$(cat "$(dirname "$0")/../server/schema.sql")
SQL
    # A full state transfer takes half a minute; nodes that start from a copy of
    # the first one's data, stopped cleanly, need only the changes since (IST).
    stop_node 1
    for i in $(seq 2 "$nodes"); do
      cp -a "$(node_dir 1)/data" "$(node_dir "$i")/data"
      rm -f "$(node_dir "$i")/data/galera.cache" "$(node_dir "$i")/data/gvwstate.dat"
    done
    start_node 1 --wsrep-new-cluster
    wait_synced 1 1 "$(cat "$(node_dir 1)/mariadb.pid")"
    for i in $(seq 2 "$nodes"); do start_node "$i"; done
    for i in $(seq 1 "$nodes"); do
      wait_synced "$i" "$nodes" "$(cat "$(node_dir "$i")/mariadb.pid")"
    done
    echo "testcluster: $nodes nodes synced, SQL on $(for i in $(seq 1 "$nodes"); do
      printf ' %s:%s' "$(env_value "ADDR$i")" "$(env_value "PORT$i")"; done)"
    ;;
  stop)
    if [[ -f $dir/env ]]; then
      for i in $(seq "$nodes" -1 1); do stop_node "$i"; done
      for i in $(seq 1 "$nodes"); do
        s=$(env_value "SOCKET$i")
        [[ $s == /tmp/heatrec-sock-* ]] && rm -rf "$(dirname "$s")"
      done
    fi
    rm -rf "$dir"
    ;;
  kill)
    kill_node "$(node_arg "${3:-}")"
    ;;
  restart)
    n=$(node_arg "${3:-}")
    [[ -z $(node_pid "$n") ]] || die "node $n is running"
    ensure_primary "$n"
    position=$(recovered_position "$n")
    if [[ -n $bootstrap ]]; then
      # Nothing runs and nobody is further ahead: a new primary component from here.
      sed -i 's/^safe_to_bootstrap:.*/safe_to_bootstrap: 1/' "$(node_dir "$n")/data/grastate.dat"
      start_node "$n" --wsrep-new-cluster ${position:+--wsrep-start-position="$position"}
    elif [[ -n $position ]]; then
      start_node "$n" --wsrep-start-position="$position"
    else
      start_node "$n"
    fi
    wait_synced "$n" "$(running_nodes)" "$(cat "$(node_dir "$n")/mariadb.pid")"
    ;;
  sql)
    admin_sql_on "$(node_arg "${3:-}")" "${@:4}"
    ;;
  *)
    die "usage: testcluster.sh start|stop|kill|restart|sql DIR [N]"
    ;;
esac
