#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build, the tests, the demo and the
# benchmarks need and the machine lacks. Does nothing when everything is present.
set -euo pipefail

packages=(
  build-essential cmake pkg-config dpkg-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev libsodium-dev libhowardhinnant-date-dev tzdata
  mariadb-server mariadb-client openssl
  galera-4 mariadb-backup socat linux-perf iproute2
  clang libclang-rt-dev clang-format
  libmariadb-dev libre2-dev
  lintian man-db systemd strace
  prometheus jq
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
  echo "install-deps: missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# A database or metrics server that this run installed starts system-wide (on
# 3306 and 9090); the project never uses them, as the tests start their own:
# those are stopped. One that was installed before, and may be the user's
# own, is left running.
for pair in mariadb-server:mariadb prometheus:prometheus; do
  package=${pair%%:*} unit=${pair#*:}
  [[ " ${missing[*]} " == *" $package "* ]] || continue
  if command -v systemctl >/dev/null && systemctl is-active --quiet "$unit" 2>/dev/null; then
    systemctl stop "$unit" || true
  fi
done
