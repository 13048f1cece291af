#!/usr/bin/env bash
# The private, throwaway MariaDB instance of the tests and the demo.
#
#   testdb.sh start DIR    create and start an instance under DIR (replacing any left there)
#   testdb.sh stop DIR     stop it and remove DIR
#   testdb.sh down DIR     stop the server, keep its data (to test a database that went away)
#   testdb.sh up DIR       start the server again on the same port and data
#   testdb.sh sql DIR      run SQL from standard input as the administrator
#
# DIR/env holds what clients need, as shell assignments: PORT, SOCKET, CA_FILE,
# DATABASE, USER, PASSWORD, NOPW_USER, OLD_USER, OLD_PASSWORD, ED_USER, ED_PASSWORD
# (an account IDENTIFIED VIA ed25519; the server loads that method at start and
# has its function ed25519_password()).
set -euo pipefail

cmd=${1:?usage: testdb.sh start|stop|down|up|sql DIR}
dir=${2:?usage: testdb.sh start|stop|down|up|sql DIR}
mkdir -p "$(dirname "$dir")"
dir=$(cd "$(dirname "$dir")" && pwd)/$(basename "$dir")

database=heatrec_test
user=heatrec
password=heatrec-pw
nopw_user=heatrec_nopw
old_user=heatrec_old
old_password=old-pw
ed_user=heatrec_ed
ed_password=ed-pw

# The socket lives in DIR unless that path is too long for a Unix socket.
socket_path() {
  if [[ -f $dir/env ]]; then
    sed -n 's/^SOCKET=//p' "$dir/env"
  elif (( ${#dir} < 90 )); then
    echo "$dir/mysqld.sock"
  else
    echo "$(mktemp -d /tmp/heatrec-sock-XXXXXX)/mysqld.sock"
  fi
}

server_pid() {
  [[ -f $dir/mariadb.pid ]] && cat "$dir/mariadb.pid" 2>/dev/null || true
}

stop_server() {
  local pid
  pid=$(server_pid)
  [[ -n $pid ]] || return 0
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 300); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$dir/mariadb.pid"
}

free_port() {
  local port
  for _ in $(seq 1 200); do
    port=$((20000 + RANDOM % 30000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  echo "testdb: no free port found" >&2
  return 1
}

start_server() {
  local port=$1 socket=$2
  rm -f "$socket"
  setsid mariadbd --no-defaults --user=root \
    --datadir="$dir/data" --tmpdir="$dir/tmp" --socket="$socket" --pid-file="$dir/mariadb.pid" \
    --port="$port" --bind-address=127.0.0.1 --skip-name-resolve \
    --log-error="$dir/error.log" --innodb-buffer-pool-size=64M --innodb-log-file-size=16M \
    --max-connections=500 --skip-log-bin --plugin-load-add=auth_ed25519 \
    --ssl-ca="$dir/tls/ca.pem" --ssl-cert="$dir/tls/server.pem" --ssl-key="$dir/tls/server-key.pem" \
    </dev/null >/dev/null 2>&1 &
  for _ in $(seq 1 600); do
    if mariadb-admin --no-defaults --user=root --socket="$socket" ping >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.1
  done
  echo "testdb: server did not start; its log:" >&2
  tail -n 30 "$dir/error.log" >&2 || true
  return 1
}

make_certificates() {
  local t=$dir/tls
  mkdir -p "$t"
  openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=heatrec test CA" \
    -keyout "$t/ca-key.pem" -out "$t/ca.pem" >/dev/null 2>&1
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
    -keyout "$t/server-key.pem" -out "$t/server.csr" >/dev/null 2>&1
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' >"$t/ext.cnf"
  openssl x509 -req -in "$t/server.csr" -CA "$t/ca.pem" -CAkey "$t/ca-key.pem" -CAcreateserial \
    -days 3650 -extfile "$t/ext.cnf" -out "$t/server.pem" >/dev/null 2>&1
}

admin_sql() {
  mariadb --no-defaults --user=root --socket="${socket:-$(socket_path)}" "$@"
}

case $cmd in
  start)
    stop_server
    old_socket=$( [[ -f $dir/env ]] && socket_path || true)
    [[ $old_socket == /tmp/heatrec-sock-* ]] && rm -rf "$(dirname "$old_socket")"
    rm -rf "$dir"
    # A temporary folder of its own: instances set up side by side in /tmp clash.
    mkdir -p "$dir/tmp"
    make_certificates
    mariadb-install-db --no-defaults --user=root --datadir="$dir/data" --tmpdir="$dir/tmp" \
      --auth-root-authentication-method=socket --skip-test-db >"$dir/install.log" 2>&1 || {
        cat "$dir/install.log" >&2
        exit 1
      }
    port=$(free_port)
    socket=$(socket_path)
    start_server "$port" "$socket"
    admin_sql <<SQL
CREATE DATABASE $database;
CREATE USER '$user'@'%' IDENTIFIED BY '$password';
CREATE USER '$nopw_user'@'%';
SET old_passwords=1;
CREATE USER '$old_user'@'%' IDENTIFIED BY '$old_password';
SET old_passwords=0;
CREATE USER '$ed_user'@'%' IDENTIFIED VIA ed25519 USING PASSWORD('$ed_password');
CREATE FUNCTION ed25519_password RETURNS STRING SONAME 'auth_ed25519.so';
GRANT ALL ON *.* TO '$user'@'%';
GRANT ALL ON $database.* TO '$nopw_user'@'%';
GRANT ALL ON $database.* TO '$old_user'@'%';
GRANT ALL ON $database.* TO '$ed_user'@'%';
SQL
    cat >"$dir/env" <<ENV
PORT=$port
SOCKET=$socket
CA_FILE=$dir/tls/ca.pem
DATABASE=$database
USER=$user
PASSWORD=$password
NOPW_USER=$nopw_user
OLD_USER=$old_user
OLD_PASSWORD=$old_password
ED_USER=$ed_user
ED_PASSWORD=$ed_password
ENV
    echo "testdb: running on 127.0.0.1:$port and $socket"
    ;;
  stop)
    stop_server
    socket=$( [[ -f $dir/env ]] && socket_path || true)
    [[ $socket == /tmp/heatrec-sock-* ]] && rm -rf "$(dirname "$socket")"
    rm -rf "$dir"
    ;;
  down)
    stop_server
    ;;
  up)
    # shellcheck disable=SC1091
    source "$dir/env"
    start_server "$PORT" "$SOCKET"
    ;;
  sql)
    admin_sql "${@:3}"
    ;;
  *)
    echo "usage: testdb.sh start|stop|down|up|sql DIR" >&2
    exit 2
    ;;
esac
