#!/usr/bin/env bash
# Makes the Debian packages of the build tree with CPack into a scratch folder,
# unpacks them with dpkg-deb -x (the system is not touched) and checks their
# files, control data, maintainer scripts, systemd unit and manual pages, and
# that a project finds the unpacked development package.
#
#   package_test.sh BUILD_DIR SCRATCH_DIR LIBDIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/check.sh"
build=$1 scratch=$2 libdir=$3
out=$scratch/out root=$scratch/root
fresh_dir "$scratch"
mkdir -p "$out" "$root"

if ! cpack --config "$build/CPackConfig.cmake" -B "$out" >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log"
  echo "FAIL: cpack"
  exit 1
fi
shopt -s nullglob
server_deb=("$out"/heatrec_*.deb)
dev_deb=("$out"/heatrec-dev_*.deb)
all_debs=("$out"/*.deb)
if [[ ${#server_deb[@]} -ne 1 || ${#dev_deb[@]} -ne 1 || ${#all_debs[@]} -ne 2 ]]; then
  echo "FAIL: wanted heatrec and heatrec-dev, got: ${all_debs[*]##*/}"
  exit 1
fi
ok "packages: ${all_debs[*]##*/}"
server_deb=${server_deb[0]} dev_deb=${dev_deb[0]}

# Each package holds its own files and no other's. Listings go to files
# first: grep -q in a pipe would end it early.
dpkg-deb -c "$server_deb" >"$scratch/heatrec.list"
dpkg-deb -c "$dev_deb" >"$scratch/heatrec-dev.list"
in_package() { awk '{print $6}' "$scratch/$1.list" | grep -xF "./$2" >/dev/null; }
for f in $(printf 'usr/%s\n' $(server_files)) etc/heatrec/heatrecsv.env; do
  check "heatrec has /$f" in_package heatrec "$f"
  check "heatrec-dev lacks /$f" eval '! in_package heatrec-dev "$f"'
done
for f in $(dev_files "$libdir"); do
  check "heatrec-dev has /usr/$f" in_package heatrec-dev "usr/$f"
  check "heatrec lacks /usr/$f" eval '! in_package heatrec "usr/$f"'
done
check "environment file is -rw-r----- root/root" \
  grep -qE '^-rw-r----- root/root .* \./etc/heatrec/heatrecsv\.env$' "$scratch/heatrec.list"

# Control data: the run-time libraries that dpkg-shlibdeps found, and the
# packages that the maintainer scripts and the libraries need.
depends_on() {
  local deps
  deps=$(dpkg-deb -f "$1" Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//')
  grep -qxF "$2" <<<"$deps"
}
for dep in libc6 libstdc++6 libssl3 libdate-tz3 adduser tzdata; do
  check "heatrec depends on $dep" depends_on "$server_deb" "$dep"
done
for dep in libssl-dev libhowardhinnant-date-dev; do
  check "heatrec-dev depends on $dep" depends_on "$dev_deb" "$dep"
done
ctrl=$scratch/control
dpkg-deb -e "$server_deb" "$ctrl"
check "environment file is a conffile" grep -qxF /etc/heatrec/heatrecsv.env "$ctrl/conffiles"
for script in postinst prerm postrm; do
  check "$script is executable" test -x "$ctrl/$script"
  check "$script parses" sh -n "$ctrl/$script"
done
# Continued lines joined, so that a command reads as one line.
postinst=$(sed -e ':a' -e '/\\$/{N;s/\\\n *//;ba' -e '}' "$ctrl/postinst")
check "postinst makes the system user heatrec" \
  grep -qE '^ *adduser --system --group .*heatrec$' <<<"$postinst"
check "postinst gives the environment file to root:heatrec 0640" \
  eval 'grep -q "chown root:heatrec \"\$env_file\"" "$ctrl/postinst" && grep -q "chmod 0640 \"\$env_file\"" "$ctrl/postinst"'

dpkg-deb -x "$server_deb" "$root"
dpkg-deb -x "$dev_deb" "$root"

unit=$root/usr/lib/systemd/system/heatrecsv.service
check_unit "$unit" "$root" /usr /etc/heatrec/heatrecsv.env
if command -v systemd-analyze >/dev/null; then
  # verify looks for the program and the manual page on this system: point it
  # at the unpacked ones. It reports problems on standard error but still
  # exits 0 for some, so any output fails.
  mkdir -p "$scratch/unit"
  sed "s#=/usr/bin/#=$root/usr/bin/#" "$unit" >"$scratch/unit/heatrecsv.service"
  verify=$(MANPATH=$root/usr/share/man systemd-analyze verify "$scratch/unit/heatrecsv.service" 2>&1)
  check "systemd-analyze verify: ${verify:-clean}" test -z "$verify"
else
  echo "skip: systemd-analyze is not installed"
fi

for page in heatrecsv kvtcall; do
  file=$root/usr/share/man/man1/$page.1
  check "$page.1 begins with its .TH line" grep -qE "^\.TH \"?$page\"? 1( |\$)" <(head -n 1 "$file")
  if command -v man >/dev/null; then
    warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$file" 2>&1 >/dev/null)
    check "$page.1 formats without warnings${warnings:+: $warnings}" test -z "$warnings"
  fi
done

# The packaged, stripped programs still run.
rundir=$(mktemp -d)
trap 'rm -rf "$rundir"' EXIT
usage=$(KVT_RUNDIR=$rundir timeout 20 "$root/usr/bin/heatrecsv" -- --help)
check "packaged heatrecsv prints its usage" grep -q "^Usage of heatrecsv:" <<<"$usage"
usage=$(timeout 20 "$root/usr/bin/kvtcall" </dev/null 2>&1)
check "packaged kvtcall refuses a call without a service" grep -q "usage: kvtcall" <<<"$usage"

# The development package is found where it was unpacked, every library
# file its targets name present.
if cmake -S "$here/external" -B "$scratch/find" -DCMAKE_PREFIX_PATH="$root/usr" \
  >"$scratch/find.log" 2>&1; then
  ok "find_package(heatrec) in the unpacked heatrec-dev"
else
  fail "find_package(heatrec) in the unpacked heatrec-dev: $(cat "$scratch/find.log")"
fi

finish
